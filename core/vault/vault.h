#pragma once
// `Vault`: the opened vault of one device - the in-memory handle through which every other
// part of the system reads and changes the vault folder.
//
// A vault folder holds four files: vault.header (key wraps and KDF costs, header.h),
// vault.db (the encrypted database, core/store/db.h), device.key and device.exchange.key (the
// device's sealed secrets, device_keys.h). A `Vault` is made by `open_vault` and its siblings
// (open.h) or by `init_vault` (create.h) and lives until its holder drops it (lock, auto-lock,
// quit, replacement); dropping it closes the database and wipes the key material (the
// ProtectedKey and the signing seed zero-fill themselves).
//
// Ownership and threads: exactly one holder (normally the unlocked-vault session); it is
// never shared and takes no lock of its own - the holder serialises all use, so the single
// database connection serves one operation at a time. Move-only.
//
// Time and randomness come from the `VaultServices` the vault was opened with; they must
// outlive it (the defaults are the process-wide real ones).
//
// Secrets: `key` holds the vault key masked (unmask it into a SecretArray<32> only for the
// step that needs it); `signing_key` holds the Ed25519 seed in a wiped buffer. The X25519
// exchange secret is not held: read device.exchange.key when it is needed.
//
// The folder: a vault holds its folder open (`folder_handle`) from its open to its drop, and
// every file of it is reached through that descriptor (`reach()`, /proc/self/fd/<n>), never
// by the folder's name again: another user who can write a folder above it and moves it away,
// putting a link or a folder of their own under its name, changes nothing of what the vault
// reads and writes. Its database connection is opened through the same path, so the
// descriptor must stay the same number for the connection's life (it is closed after it).
// A step that changes the vault's files on disk (a password change, a rotation, a new
// recovery key) or hands them to another device first checks that the name still leads to
// the held folder (`check_folder_in_place`): a user who sees the vault under its name must
// find the change there.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include "core/common/clock.h"
#include "core/common/random.h"
#include "core/common/unique_fd.h"
#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crdt/hlc.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/sign.h"
#include "core/records/header.h"
#include "core/store/db.h"
#include "core/sync/envelope_cache.h"

namespace kitewharf::vault {

inline constexpr std::string_view kVaultDbFileName = "vault.db";
// The inactivity timeout of every opened or created vault.
inline constexpr std::chrono::seconds kDefaultInactivityTimeout{300};

// Where a vault's time, randomness and diagnostics come from. All pointers are non-null and
// must outlive the vault; the defaults are the real ones.
struct VaultServices {
  const Clock* clock = &system_clock();               // wall time: clock stamps, last_seen
  const MonotonicClock* monotonic = &steady_clock();  // inactivity measurement
  RandomSource* random = &os_random();                // ids, masks, nonces, keys
  std::ostream* diagnostics = nullptr;                // warning lines; null means std::cerr
};

// The stream warning lines go to.
[[nodiscard]] std::ostream& diagnostics_of(const VaultServices& services);

class Vault {
 public:
  // Assembles an opened vault. The device id is the header's; the clock starts at
  // `hlc_now`, the last sequence number at 0, the last activity now, the inactivity timeout
  // at 300 s. Openers and the creator adjust `clock` and `last_seq` afterwards.
  // `folder_handle` is the folder `folder` names, held open; `db` was opened through it.
  Vault(crypto::ProtectedKey key, records::VaultHeader header, std::filesystem::path folder, Fd folder_handle,
        store::Database db, crypto::SigningKey signing_key, const VaultServices& services);

  Vault(Vault&&) noexcept = default;
  Vault& operator=(Vault&&) noexcept = default;
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;
  ~Vault() = default;

  // The held folder, through its descriptor: "/proc/self/fd/<n>".
  [[nodiscard]] std::filesystem::path reach() const;
  // The four files of the folder, through its descriptor.
  [[nodiscard]] std::filesystem::path header_path() const { return reach() / records::kVaultHeaderFileName; }
  [[nodiscard]] std::filesystem::path db_path() const { return reach() / kVaultDbFileName; }
  [[nodiscard]] std::filesystem::path device_key_path() const;
  [[nodiscard]] std::filesystem::path exchange_key_path() const;

  // Sets the last-activity instant to now (after an operation passed `check_auto_lock`).
  void touch() { last_activity = services.monotonic->now(); }

  crypto::ProtectedKey key;     // the vault key, masked
  records::VaultHeader header;  // kept in step with vault.header by every writer
  // The folder's name as the vault was opened or placed there: for showing and recording it,
  // and for `check_folder_in_place`; never to reach a file.
  std::filesystem::path folder;
  // The folder itself, held from the open to the drop (above); declared before `db`, so that
  // the connection closes first.
  Fd folder_handle;
  std::optional<std::chrono::nanoseconds> inactivity_timeout;  // absent: never locks
  store::Database db;                                          // the one connection
  crypto::SigningKey signing_key;                              // this device's Ed25519 key
  Uuid device_id;                                              // == header.device_id
  crdt::Hlc clock;                                             // the last local stamp
  std::uint64_t last_seq = 0;                                  // highest own sequence number used
  // Set while this device may not write (local_write.h, `hold_own_writes`): every local
  // change is refused with this error.
  std::optional<VaultError> own_write_hold;
  // Set while this device knows it is revoked (local_write.h, `refresh_revoked_hold`): every
  // local change is refused with this error.
  std::optional<VaultError> revoked_hold;
  // The operations this program wrote as this device since it opened the folder, each as its
  // stamp (time, counter) and a digest of its sealed payload (local_write.h,
  // `note_written_since_open`), the newest kWrittenSinceOpenKept of them. A copy of the folder
  // cannot hold them: only a writer that runs beside this one, at the same time, can have taken
  // them from this device. (A stamp alone does not name one: lineages of a folder put back
  // count on from the same clock floor.)
  std::set<std::tuple<std::uint64_t, std::uint32_t, std::array<std::uint8_t, 16>>> written_since_open;
  // The lowest seq any of them took (some may have been set aside since, and the seq taken
  // back from others): no operation this program wrote lies below it.
  std::optional<std::uint64_t> lowest_seq_written_since_open;
  // Digests of the sync requests this program signed, the newest kOwnRequestsKept
  // (vault_sync/contact.h, `note_own_request`): a request of this device's id with one of them
  // is this program's own come back to it, not one of another copy of its folder.
  std::deque<std::array<std::uint8_t, 32>> own_requests;
  std::chrono::nanoseconds last_activity{0};  // monotonic reading
  VaultServices services;
  // This device's envelopes of its latest exports (exchange, relay push), so that a record
  // exported again is not signed again.
  sync::EnvelopeCache signed_envelopes;
};

// Success while `vault.folder` still names the folder the vault holds (the same device and
// inode, following links on the way as any name does); otherwise Io `vault_folder_moved()`.
// Thread-safety: as the vault. Reads no secret.
[[nodiscard]] Status check_folder_in_place(const Vault& vault);

// The error of a vault whose folder's name no longer leads to the folder it holds.
[[nodiscard]] std::error_code vault_folder_moved();

// The error of a folder that cannot be reached through its descriptor because the process
// file system is not mounted at /proc.
[[nodiscard]] std::error_code process_files_unavailable();

// The path through which a process reaches the folder it holds open as `folder_fd`, whatever
// name the folder has now: "/proc/self/fd/<folder_fd>".
[[nodiscard]] std::filesystem::path descriptor_path(int folder_fd);

// Opens `folder` (following links, as its name does now) for a vault to hold, and checks that
// the folder is reachable through the descriptor. Errors: Io with the operating system's code,
// Io `process_files_unavailable()` without /proc.
[[nodiscard]] Result<Fd> hold_folder(const std::filesystem::path& folder);

// Success while the vault is within its inactivity timeout (an elapsed time equal to the
// timeout still passes), `AutoLocked` once the time since the last activity is greater. A
// vault without a timeout always passes. Does not refresh the activity time.
[[nodiscard]] Status check_auto_lock(const Vault& vault);

}  // namespace kitewharf::vault

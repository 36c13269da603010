#pragma once
// Per-vault settings and bookkeeping values, kept in the `vault_meta` table (key TEXT primary
// key, value BLOB) of the encrypted vault database.
//
// Every key, its storage class, and what a missing or malformed value reads as:
//   relay_url                      TEXT, the URL as the relay URL policy normalised it;
//                                  missing, NULL or empty: no URL
//   p2p_enabled                    TEXT "1" / "0"; anything but exactly "1": off
//   p2p_identity_seed              BLOB of 32 random bytes; missing or another length: a new
//                                  seed is drawn and stored
//   sync_vv_floor                  BLOB, a VersionVector's CBOR; missing or empty: no floor
//   last_backup_ms                 TEXT, decimal ms; integer cast 0 or below: never backed up
//   auto_relay_sync                TEXT "1" / "0"; as p2p_enabled
//   auto_relay_sync_interval_secs  TEXT, decimal seconds, always 30..86400 when written here;
//                                  missing or unparsable: 60; read values are clamped too
//   rekey_epoch, rekey_pending_epoch            TEXT, decimal (written by the re-key code)
//   rekey_pending_wrapped_new_vault_key,
//   rekey_pending_recovery_wrapped_vk           BLOB (written by the re-key code)
// The storage class is part of the format: raw reads (the seed, the floor) accept only a BLOB
// and fail with `Database` on any other class, NULL included; the text and integer reads cast
// and accept any class. A text read that is not valid UTF-8 is a `Database` error.
//
// Every write is the one statement "INSERT OR REPLACE INTO vault_meta (key, value) VALUES
// (?1, ?2)" with the value bound in the class above.
//
// None of these accessors runs the vault's inactivity check or refreshes its activity time.
// Errors: `Database` for every SQLite failure (nothing written by the failing call), the
// relay URL policy's refusal unchanged (core/relay/url_policy.h), and for
// `local_version_vector` InvalidHeader "bad device UUID: {}" or Serialization "VV
// deserialization: {}". Malformed flags, intervals, URLs and backup times never fail.
//
// Threads: on the thread that holds the vault (no lock of their own). Secrets: the identity
// seed is the secret of the device's peer-to-peer identity and is returned in a SecretBytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/vault_error.h"
#include "core/crdt/vv.h"
#include "core/crypto/secret.h"
#include "core/store/db.h"
#include "core/vault/vault.h"

namespace kitewharf::vault {

inline constexpr std::string_view kMetaRelayUrl = "relay_url";
inline constexpr std::string_view kMetaP2pEnabled = "p2p_enabled";
inline constexpr std::string_view kMetaP2pIdentitySeed = "p2p_identity_seed";
inline constexpr std::string_view kMetaSyncVvFloor = "sync_vv_floor";
inline constexpr std::string_view kMetaRelayDeclaredVv = "relay_declared_vv";
inline constexpr std::string_view kMetaRelayServedVv = "relay_served_vv";
inline constexpr std::string_view kMetaLastBackupMs = "last_backup_ms";
inline constexpr std::string_view kMetaAutoRelaySync = "auto_relay_sync";
inline constexpr std::string_view kMetaAutoRelaySyncInterval = "auto_relay_sync_interval_secs";

inline constexpr std::uint32_t kAutoRelaySyncIntervalDefault = 60;
inline constexpr std::uint32_t kAutoRelaySyncIntervalMin = 30;
inline constexpr std::uint32_t kAutoRelaySyncIntervalMax = 86400;
inline constexpr std::size_t kP2pIdentitySeedSize = 32;

// ---- The write statement, for every writer of vault_meta ----------------------------------
[[nodiscard]] Status store_meta_text(store::Database& db, std::string_view key, std::string_view value);
[[nodiscard]] Status store_meta_blob(store::Database& db, std::string_view key,
                                     std::span<const std::uint8_t> value);

// ---- Relay URL ---------------------------------------------------------------------------
[[nodiscard]] Result<std::optional<std::string>> load_relay_url(Vault& vault);
// Normalises `url` with the relay URL policy and stores the normalised text; a refusal is
// returned unchanged and nothing is stored.
[[nodiscard]] Status store_relay_url(Vault& vault, std::string_view url);

// ---- Flags ---------------------------------------------------------------------------------
[[nodiscard]] Result<bool> load_p2p_enabled(Vault& vault);
[[nodiscard]] Status store_p2p_enabled(Vault& vault, bool enabled);
[[nodiscard]] Result<bool> load_auto_relay_sync(Vault& vault);
[[nodiscard]] Status store_auto_relay_sync(Vault& vault, bool enabled);

// ---- Auto relay sync interval ---------------------------------------------------------------
// The stored seconds: an optional "+" then ASCII digits only, within 32 bits, clamped to
// 30..86400; anything else (or no row) gives 60.
[[nodiscard]] Result<std::uint32_t> load_auto_relay_sync_interval(Vault& vault);
// Stores the decimal text of `seconds` clamped to 30..86400.
[[nodiscard]] Status store_auto_relay_sync_interval(Vault& vault, std::uint32_t seconds);
// The reading rule alone: the value a stored text reads as.
[[nodiscard]] std::uint32_t parse_auto_relay_sync_interval(std::string_view text);

// ---- Last backup ----------------------------------------------------------------------------
[[nodiscard]] Result<std::optional<std::uint64_t>> load_last_backup_ms(Vault& vault);
[[nodiscard]] Status store_last_backup_ms(Vault& vault, std::uint64_t time_ms);

// ---- Peer-to-peer identity seed -------------------------------------------------------------
// The stored 32-byte seed; when there is none (or it has another length) a new one is drawn
// from the vault's random source, stored and returned. A value stored with another class is
// a Database error and no seed is made. A failing write drops the drawn seed.
[[nodiscard]] Result<crypto::SecretBytes> get_or_create_p2p_identity_seed(Vault& vault);

// ---- Version vector -------------------------------------------------------------------------
// Stores the vector's CBOR form as the floor (the join flow seeds a joined vault with it).
[[nodiscard]] Status store_sync_vv_floor(Vault& vault, const crdt::VersionVector& floor);
// The version vector the relay declared in its last pull reply (vault_meta
// "relay_declared_vv", a VersionVector's CBOR): a push carries the logged operations of other
// devices above it. None stored: an empty vector. Errors: Database; Serialization for a
// stored value that does not decode.
[[nodiscard]] Status store_relay_declared_vector(Vault& vault, const crdt::VersionVector& declared);
[[nodiscard]] Result<crdt::VersionVector> relay_declared_vector(Vault& vault);
// Per device, how far the relay was last seen to serve its operations without a gap (vault_meta
// "relay_served_vv", a VersionVector's CBOR; core/vault_sync/relay_gaps.h). None stored: no
// pull has looked yet. Errors: Database; Serialization for a stored value that does not decode.
[[nodiscard]] Status store_relay_served_vector(Vault& vault, const crdt::VersionVector& served);
[[nodiscard]] Result<std::optional<crdt::VersionVector>> relay_served_vector(Vault& vault);
// Keeps the encoded snapshot a joined vault was filled from as the base its rows are made
// again from when a revocation takes operations back (core/sync/revocation.h, R10). The join
// flow stores it next to the floor. Error: Database.
[[nodiscard]] Status store_join_base(Vault& vault, std::span<const std::uint8_t> encoded_snapshot);
// The vector of operations this vault holds: per op-log device its highest seq, raised to
// the stored floor (every device of the floor gets at least the floor's counter).
[[nodiscard]] Result<crdt::VersionVector> local_version_vector(Vault& vault);

}  // namespace kitewharf::vault

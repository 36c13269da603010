/*
 * Reads and writes single values of the vault_meta table, and works out the vault's version vector
 * from the op log, a stored floor and the revocations. The three private readers share one path:
 * prepare, bind the key, step once, and give an empty optional when there is no row, so the caller
 * picks the default. The writers end in store_meta_text or store_meta_blob, which replace the
 * whole row. Nothing is cached here, so a load sees the row as it is in the database at that
 * moment.
 */
#include "core/vault/settings.h"

#include <algorithm>
#include <charconv>

#include "core/common/utf8.h"
#include "core/records/hlc_vv_codec.h"
#include "core/relay/url_policy.h"
#include "core/store/statement_cache.h"
#include "core/store/typed_column.h"
#include "core/sync/revocation.h"

namespace kitewharf::vault {
namespace {

// OR REPLACE removes a row that already has this key, so one statement serves both the first write
// and later ones.
constexpr std::string_view kWrite = "INSERT OR REPLACE INTO vault_meta (key, value) VALUES (?1, ?2)";
// COALESCE turns a NULL value into '', while a missing key still yields no row at all, so step()
// can tell the two apart.
constexpr std::string_view kReadText =
    "SELECT COALESCE(CAST(value AS TEXT), '') FROM vault_meta WHERE key = ?1";
// SQLite casts the leading integer of a text: "42ms" gives 42 and "abc" gives 0. NULL becomes 0 as
// well.
constexpr std::string_view kReadInteger =
    "SELECT COALESCE(CAST(value AS INTEGER), 0) FROM vault_meta WHERE key = ?1";
// No cast here, so the value's storage class reaches read_blob_column and can be refused there.
constexpr std::string_view kReadRaw = "SELECT value FROM vault_meta WHERE key = ?1";

// The text form of a key's value, or none when there is no row.
Result<std::optional<std::string>> read_text(store::Database& db, std::string_view key) {
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(kReadText));
  KW_TRY(stmt.bind_text(1, key));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<std::string>{};
  KW_TRY_ASSIGN(std::string text, store::read_text_column(stmt, 0, "vault_meta.value"));
  return std::optional<std::string>(std::move(text));
}

// An empty result means no row. A 0 may be a real 0, a NULL or a text without a leading number, so
// the caller must decide what 0 stands for.
Result<std::optional<std::int64_t>> read_integer(store::Database& db, std::string_view key) {
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(kReadInteger));
  KW_TRY(stmt.bind_text(1, key));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<std::int64_t>{};
  KW_TRY_ASSIGN(const std::int64_t value, store::read_int_column(stmt, 0, "vault_meta.value"));
  return std::optional<std::int64_t>(value);
}

// The raw value, which must be a BLOB (any other class, NULL included, is a Database error).
Result<std::optional<std::vector<std::uint8_t>>> read_blob(store::Database& db, std::string_view key) {
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(kReadRaw));
  KW_TRY(stmt.bind_text(1, key));
  KW_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<std::vector<std::uint8_t>>{};
  KW_TRY_ASSIGN(auto value, store::read_blob_column(stmt, 0, "vault_meta.value"));
  return std::optional<std::vector<std::uint8_t>>(std::move(value));
}

// The comparison is on the cast text, so an INTEGER 1 or a BLOB holding the character 1 also reads
// as on.
Result<bool> load_flag(Vault& vault, std::string_view key) {
  KW_TRY_ASSIGN(const auto text, read_text(vault.db, key));
  return text.has_value() && *text == "1";
}

Status store_flag(Vault& vault, std::string_view key, bool enabled) {
  return store_meta_text(vault.db, key, enabled ? "1" : "0");
}

// Shared by the parser and the writer so both keep one range: 5 becomes 30 and 100000 becomes
// 86400.
std::uint32_t clamp_interval(std::uint32_t seconds) {
  return std::clamp(seconds, kAutoRelaySyncIntervalMin, kAutoRelaySyncIntervalMax);
}

}  // namespace

// Binds the value as TEXT. Keys that are read through read_blob must not be written with this, or
// their next read fails.
Status store_meta_text(store::Database& db, std::string_view key, std::string_view value) {
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(kWrite));
  KW_TRY(stmt.bind_text(1, key));
  KW_TRY(stmt.bind_text(2, value));
  return stmt.run();
}

Status store_meta_blob(store::Database& db, std::string_view key, std::span<const std::uint8_t> value) {
  KW_TRY_ASSIGN(store::Statement stmt, db.prepare(kWrite));
  KW_TRY(stmt.bind_text(1, key));
  KW_TRY(stmt.bind_blob(2, value));
  return stmt.run();
}

Result<std::optional<std::string>> load_relay_url(Vault& vault) {
  KW_TRY_ASSIGN(auto text, read_text(vault.db, kMetaRelayUrl));
  // The query has already made NULL an empty text, so these two tests cover a missing row, NULL
  // and ''.
  if (!text || text->empty()) return std::optional<std::string>{};
  return text;
}

Status store_relay_url(Vault& vault, std::string_view url) {
  // A refusal returns here, before the write, so the URL stored earlier stays in place.
  KW_TRY_ASSIGN(const std::string normalized, relay::normalize_relay_url(url));
  return store_meta_text(vault.db, kMetaRelayUrl, normalized);
}

Result<bool> load_p2p_enabled(Vault& vault) { return load_flag(vault, kMetaP2pEnabled); }
Status store_p2p_enabled(Vault& vault, bool enabled) { return store_flag(vault, kMetaP2pEnabled, enabled); }
Result<bool> load_auto_relay_sync(Vault& vault) { return load_flag(vault, kMetaAutoRelaySync); }
Status store_auto_relay_sync(Vault& vault, bool enabled) {
  return store_flag(vault, kMetaAutoRelaySync, enabled);
}

// The default and the clamp are separate outcomes: "0" is a valid number and becomes 30, while
// "4.5" is no valid text and becomes 60. The plus sign is removed by hand because from_chars does
// not accept one.
std::uint32_t parse_auto_relay_sync_interval(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // all_of is true for an empty range, so "" and a lone "+" need the explicit test.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kAutoRelaySyncIntervalDefault;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits alone may still overflow: "4294967296" is out of range and gives 60, while "4294967295"
  // fits and is clamped to 86400.
  if (ec != std::errc() || end != digits.data() + digits.size()) return kAutoRelaySyncIntervalDefault;
  return clamp_interval(value);
}

Result<std::uint32_t> load_auto_relay_sync_interval(Vault& vault) {
  KW_TRY_ASSIGN(const auto text, read_text(vault.db, kMetaAutoRelaySyncInterval));
  if (!text) return kAutoRelaySyncIntervalDefault;
  return parse_auto_relay_sync_interval(*text);
}

Status store_auto_relay_sync_interval(Vault& vault, std::uint32_t seconds) {
  return store_meta_text(vault.db, kMetaAutoRelaySyncInterval, std::to_string(clamp_interval(seconds)));
}

Result<std::optional<std::uint64_t>> load_last_backup_ms(Vault& vault) {
  KW_TRY_ASSIGN(const auto value, read_integer(vault.db, kMetaLastBackupMs));
  // Zero is also what the cast makes of NULL or "abc". Dropping negatives here keeps the
  // conversion to unsigned below from producing a huge time.
  if (!value || *value <= 0) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*value));
}

Status store_last_backup_ms(Vault& vault, std::uint64_t time_ms) {
  return store_meta_text(vault.db, kMetaLastBackupMs, std::to_string(time_ms));
}

Result<crypto::SecretBytes> get_or_create_p2p_identity_seed(Vault& vault) {
  KW_TRY_ASSIGN(auto stored, read_blob(vault.db, kMetaP2pIdentitySeed));
  if (stored && stored->size() == kP2pIdentitySeedSize) {
    crypto::SecretBytes seed = crypto::SecretBytes::from(*stored);
    // The bytes from read_blob sit in an ordinary vector, so they are overwritten, but only after
    // the seed has been built from them.
    crypto::secure_zero(stored->data(), stored->size());
    return seed;
  }
  if (stored) crypto::secure_zero(stored->data(), stored->size());
  crypto::SecretBytes seed = crypto::SecretBytes::zeroed(kP2pIdentitySeedSize);
  vault.services.random->fill(seed.mutable_span());
  // Stored before it is returned: a seed handed out but not saved would be followed by a different
  // one on the next call, changing the device's identity.
  KW_TRY(store_meta_blob(vault.db, kMetaP2pIdentitySeed, seed.span()));
  return seed;
}

Status store_sync_vv_floor(Vault& vault, const crdt::VersionVector& floor) {
  // Replaces the old floor without merging. The merge with the log happens on reading, in
  // local_version_vector.
  return store_meta_blob(vault.db, kMetaSyncVvFloor, records::encode_version_vector(floor));
}

Status store_relay_declared_vector(Vault& vault, const crdt::VersionVector& declared) {
  return store_meta_blob(vault.db, kMetaRelayDeclaredVv, records::encode_version_vector(declared));
}

Result<crdt::VersionVector> relay_declared_vector(Vault& vault) {
  KW_TRY_ASSIGN(const auto bytes, read_blob(vault.db, kMetaRelayDeclaredVv));
  if (!bytes || bytes->empty()) return crdt::VersionVector{};
  return records::decode_version_vector(*bytes);
}

Status store_relay_served_vector(Vault& vault, const crdt::VersionVector& served) {
  return store_meta_blob(vault.db, kMetaRelayServedVv, records::encode_version_vector(served));
}

// Unlike relay_declared_vector, this keeps "nothing stored" apart from a stored vector that has no
// entries.
Result<std::optional<crdt::VersionVector>> relay_served_vector(Vault& vault) {
  KW_TRY_ASSIGN(const auto bytes, read_blob(vault.db, kMetaRelayServedVv));
  if (!bytes || bytes->empty()) return std::optional<crdt::VersionVector>{};
  KW_TRY_ASSIGN(crdt::VersionVector served, records::decode_version_vector(*bytes));
  return std::optional<crdt::VersionVector>(std::move(served));
}

Status store_join_base(Vault& vault, std::span<const std::uint8_t> encoded_snapshot) {
  return store_meta_blob(vault.db, sync::kJoinBaseMetaKey, encoded_snapshot);
}

// The order matters: highest logged seq, then the floor, then the revocation limits. With 5 logged
// and a floor of 7 a device stands at 7; if it is revoked and 4 operations count, it ends at 4.
// Applying the floor last would lift it back to 7.
Result<crdt::VersionVector> local_version_vector(Vault& vault) {
  crdt::VersionVector vv;
  {
    KW_TRY_ASSIGN(store::Statement stmt,
                  vault.db.prepare("SELECT device_id, MAX(seq) FROM op_log GROUP BY device_id"));
    while (true) {
      KW_TRY_ASSIGN(const bool row, stmt.step());
      if (!row) break;
      KW_TRY_ASSIGN(const std::string id_text, store::read_text_column(stmt, 0, "op_log.device_id"));
      KW_TRY_ASSIGN(const std::uint64_t seq, store::read_u64_column(stmt, 1, "op_log.seq"));
      const auto device = Uuid::parse_any_form(id_text);
      // One unreadable id fails the whole call, since skipping it would return a vector that
      // silently lacks logged operations.
      if (!device) return fail(VaultError::invalid_header("bad device UUID: invalid UUID text"));
      // Grouping is by the id's text, so two spellings of one UUID arrive as two rows. A new entry
      // starts at 0 and the larger seq wins in either order.
      auto& counter = vv.entries[*device];
      counter = std::max(counter, seq);
    }
  }
  KW_TRY_ASSIGN(const auto floor_bytes, read_blob(vault.db, kMetaSyncVvFloor));
  // Declared outside the branch because the revocation loop needs the floor's own counters, apart
  // from the merged ones in vv.
  crdt::VersionVector floor;
  if (floor_bytes && !floor_bytes->empty()) {
    KW_TRY_ASSIGN(floor, records::decode_version_vector(*floor_bytes));
    crdt::merge_version_vector_floor(vv, floor);
  }
  // A revoked device counts up to its cut-off and no further: what lies above is refused
  // here and everywhere (a sync floor from before the revocation may say more). A cut-off
  // that a mutual revocation raised counts only what is logged of the rest (counted_up_to).
  store::StatementCache sql(vault.db);
  KW_TRY_ASSIGN(const auto revocations, sync::load_revocations(sql));
  for (const auto& [device, revocation] : revocations) {
    const auto counter = vv.entries.find(device);
    // The vault's own device is left as it is, even when a revocation names it.
    if (counter == vv.entries.end() || device == vault.device_id) continue;
    KW_TRY_ASSIGN(
        const std::uint64_t counted,
        sync::counted_up_to(sql, device, revocation.cutoff_seq, crdt::version_vector_counter(floor, device)));
    // The limit only lowers a counter; a device that is behind its cut-off is not raised to it.
    if (counter->second <= counted) continue;
    if (counted == 0) {
      // A device with nothing counted loses its entry instead of staying in the vector at 0.
      vv.entries.erase(counter);
    } else {
      counter->second = counted;
    }
  }
  return vv;
}

}  // namespace kitewharf::vault

#include "core/vault/entries.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/agent/audit_log.h"
#include "core/crdt/entry_merge.h"
#include "core/crdt/hlc.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/seal.h"
#include "core/records/operation_record.h"
#include "core/store/typed_column.h"
#include "core/vault/local_write.h"

namespace kitewharf::vault {
namespace {

// Entry blobs and the deltas of entry operations carry no associated data.
constexpr std::span<const std::uint8_t> kNoAssociatedData{};

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The vault key, recombined for one step and zero-filled when the step's scope ends.
class UnmaskedKey {
 public:
  explicit UnmaskedKey(const Vault& vault) { crypto::unmask_vault_key(vault.key, key_.span()); }
  [[nodiscard]] std::span<const std::uint8_t, 32> span() const { return key_.span(); }

 private:
  crypto::SecretArray<32> key_;
};

Result<std::vector<std::uint8_t>> seal(const Vault& vault, const UnmaskedKey& key,
                                       std::span<const std::uint8_t> plaintext) {
  return crypto::seal_xchacha(key.span(), plaintext, kNoAssociatedData, *vault.services.random);
}

Status bind_stamp(store::Statement& stmt, int first, const crdt::Hlc& stamp) {
  KW_TRY(stmt.bind_int64(first, static_cast<std::int64_t>(stamp.wall_time)));
  KW_TRY(stmt.bind_int64(first + 1, static_cast<std::int64_t>(stamp.logical)));
  return stmt.bind_text(first + 2, stamp.device_id.to_string());
}

// The stamp of the entry row's last accepted write, or nothing without a (readable) row.
Result<std::optional<crdt::Hlc>> read_row_stamp(store::Database& db, const Uuid& entry_id) {
  KW_TRY_ASSIGN(store::Statement select,
                db.prepare("SELECT hlc_wall, hlc_logical, hlc_device FROM entries WHERE id = ?1"));
  KW_TRY(select.bind_text(1, entry_id.to_string()));
  KW_TRY_ASSIGN(const bool row, select.step());
  if (!row) return std::optional<crdt::Hlc>{};
  const std::int64_t wall = select.column_int64(0);
  const std::int64_t logical = select.column_int64(1);
  const std::optional<Uuid> device = Uuid::parse(select.column_text(2));
  if (wall < 0 || logical < 0 || logical > std::int64_t{UINT32_MAX} || !device)
    return std::optional<crdt::Hlc>{};
  return std::optional<crdt::Hlc>(
      crdt::Hlc{static_cast<std::uint64_t>(wall), static_cast<std::uint32_t>(logical), *device});
}

// Agent and session ids of the rows recorded for the local user's own actions.
Uuid repeated_byte_uuid(std::uint8_t byte) {
  Uuid id;
  id.bytes.fill(byte);
  return id;
}

}  // namespace

Status add_entry(Vault& vault, const Uuid& entry_id, std::span<const FieldInput> fields) {
  const crdt::Hlc stamp = tick_vault_clock(vault);
  records::EntryContent content;
  for (const FieldInput& field : fields) {
    content.fields.insert_or_assign(
        std::string(field.name),
        records::LwwField{crypto::SecretBytes::from(text_bytes(field.value)), stamp});
  }
  return insert_entry(vault, entry_id, content);
}

Status insert_entry(Vault& vault, const Uuid& entry_id, const records::EntryContent& content) {
  KW_TRY(pass_inactivity_gate(vault));
  KW_TRY_ASSIGN(LocalWrite write, LocalWrite::begin(vault));
  KW_TRY(insert_entry_within(vault, write, entry_id, content));
  return write.commit();
}

Status insert_entry_within(Vault& vault, LocalWrite& write, const Uuid& entry_id,
                           const records::EntryContent& content) {
  std::vector<std::uint8_t> row_blob;
  std::vector<std::uint8_t> op_delta;
  {
    const crypto::SecretBytes encoded = records::encode_entry_content(content);
    const UnmaskedKey key(vault);
    KW_TRY_ASSIGN(row_blob, seal(vault, key, encoded.span()));
    KW_TRY_ASSIGN(op_delta, seal(vault, key, encoded.span()));  // its own nonce
  }

  const crdt::Hlc stamp = write.stamp();
  KW_TRY(write.append(stamp, records::OpType::Create, entry_id, std::nullopt, std::move(op_delta)));

  KW_TRY_ASSIGN(
      store::Statement insert,
      write.db().prepare("INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, "
                         "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  KW_TRY(insert.bind_text(1, entry_id.to_string()));
  KW_TRY(insert.bind_blob(2, row_blob));
  KW_TRY(bind_stamp(insert, 3, stamp));
  KW_TRY(insert.bind_int64(6, static_cast<std::int64_t>(stamp.wall_time)));
  return insert.run();
}

Result<std::optional<crypto::SecretBytes>> read_entry_blob(Vault& vault, const Uuid& entry_id) {
  KW_TRY(pass_inactivity_gate(vault));
  KW_TRY_ASSIGN(store::Statement select,
                vault.db.prepare("SELECT encrypted_blob, deleted FROM entries WHERE id = ?1"));
  KW_TRY(select.bind_text(1, entry_id.to_string()));
  KW_TRY_ASSIGN(const bool row, select.step());
  if (!row || select.column_int64(1) != 0) return std::optional<crypto::SecretBytes>{};
  const std::vector<std::uint8_t> sealed = select.column_blob(0);
  const UnmaskedKey key(vault);
  KW_TRY_ASSIGN(crypto::SecretBytes plaintext, crypto::open_sealed(key.span(), sealed, kNoAssociatedData));
  return std::optional<crypto::SecretBytes>(std::move(plaintext));
}

Result<std::optional<records::EntryContent>> get_entry_content(Vault& vault, const Uuid& entry_id) {
  KW_TRY_ASSIGN(std::optional<crypto::SecretBytes> plaintext, read_entry_blob(vault, entry_id));
  if (!plaintext) return std::optional<records::EntryContent>{};
  KW_TRY_ASSIGN(records::EntryContent content, records::decode_entry_content(plaintext->span()));
  return std::optional<records::EntryContent>(std::move(content));
}

Status visit_live_entry_contents(
    Vault& vault, const std::function<void(const Uuid&, const records::EntryContent&)>& visit) {
  KW_TRY(pass_inactivity_gate(vault));
  KW_TRY_ASSIGN(
      store::Statement select,
      vault.db.prepare("SELECT id, encrypted_blob FROM entries WHERE deleted = 0 ORDER BY created_at DESC"));
  const UnmaskedKey key(vault);
  while (true) {
    KW_TRY_ASSIGN(const bool row, select.step());
    if (!row) return {};
    KW_TRY_ASSIGN(const std::string text, store::read_text_column(select, 0, "entries.id"));
    const std::optional<Uuid> id = Uuid::parse(text);
    if (!id) return fail(VaultError::serialization("entry id is not a UUID: " + text));
    const std::vector<std::uint8_t> sealed = select.column_blob(1);
    KW_TRY_ASSIGN(const crypto::SecretBytes plaintext,
                  crypto::open_sealed(key.span(), sealed, kNoAssociatedData));
    KW_TRY_ASSIGN(const records::EntryContent content, records::decode_entry_content(plaintext.span()));
    visit(*id, content);
  }
}

Status edit_entry(Vault& vault, const Uuid& entry_id, std::span<const FieldInput> changes) {
  KW_TRY_ASSIGN(std::optional<records::EntryContent> stored, get_entry_content(vault, entry_id));
  if (!stored) return fail(VaultError::entry_not_found(entry_id));
  records::EntryContent content = std::move(*stored);

  const UnmaskedKey key(vault);
  KW_TRY_ASSIGN(LocalWrite write, LocalWrite::begin(vault));
  // The row's stamp only grows, as on every device that takes these edits: a field added
  // below it (the row came from a device whose clock ran ahead) leaves it as it is.
  KW_TRY_ASSIGN(std::optional<crdt::Hlc> row_stamp, read_row_stamp(write.db(), entry_id));
  for (const FieldInput& change : changes) {
    const auto value = text_bytes(change.value);
    // A field that already holds this value keeps its stamp: re-stamping it would make an
    // untouched field of a full-form save win over a concurrent edit on another device.
    if (const auto stored_value = crdt::get_field(content, change.name);
        stored_value && std::ranges::equal(*stored_value, value)) {
      continue;
    }
    // A local edit is the newest write of the field: it stamps above the stamp it replaces,
    // which a device whose clock ran ahead may have made, so that it wins on every device and
    // not only here.
    const auto replaced = content.fields.find(std::string(change.name));
    const crdt::Hlc stamp =
        replaced == content.fields.end() ? write.stamp() : write.stamp_above(replaced->second.hlc);
    content.fields.insert_or_assign(std::string(change.name),
                                    records::LwwField{crypto::SecretBytes::from(value), stamp});
    if (!row_stamp || stamp > *row_stamp) row_stamp = stamp;
    const crypto::SecretBytes delta = records::encode_field_delta(
        records::FieldDelta{std::string(change.name), crypto::SecretBytes::from(value)});
    KW_TRY_ASSIGN(std::vector<std::uint8_t> sealed_delta, seal(vault, key, delta.span()));
    KW_TRY(write.append(stamp, records::OpType::Update, entry_id, std::string(change.name),
                        std::move(sealed_delta)));
  }

  const crypto::SecretBytes encoded = records::encode_entry_content(content);
  KW_TRY_ASSIGN(const std::vector<std::uint8_t> blob, seal(vault, key, encoded.span()));
  if (!row_stamp)
    row_stamp = content.fields.empty() ? write.clock() : crdt::max_field_hlc(content.fields, {});

  KW_TRY_ASSIGN(store::Statement update,
                write.db().prepare("UPDATE entries SET encrypted_blob = ?1, hlc_wall = ?2, hlc_logical = ?3, "
                                   "hlc_device = ?4 WHERE id = ?5"));
  KW_TRY(update.bind_blob(1, blob));
  KW_TRY(bind_stamp(update, 2, *row_stamp));
  KW_TRY(update.bind_text(5, entry_id.to_string()));
  KW_TRY(update.run());
  return write.commit();
}

Status tombstone_entry(Vault& vault, const Uuid& entry_id) {
  KW_TRY(pass_inactivity_gate(vault));
  {
    KW_TRY_ASSIGN(LocalWrite write, LocalWrite::begin(vault));
    // A deletion counts only against a row no newer than itself (on every device): it stamps
    // above the row's last write, which a device whose clock ran ahead may have made.
    KW_TRY_ASSIGN(const std::optional<crdt::Hlc> row_stamp, read_row_stamp(write.db(), entry_id));
    const crdt::Hlc stamp = row_stamp ? write.stamp_above(*row_stamp) : write.stamp();
    KW_TRY(write.append(stamp, records::OpType::Delete, entry_id, std::nullopt, {}));
    KW_TRY_ASSIGN(store::Statement update,
                  write.db().prepare("UPDATE entries SET deleted = 1, deleted_at = ?1 WHERE id = ?2"));
    KW_TRY(update.bind_int64(1, static_cast<std::int64_t>(stamp.wall_time)));
    KW_TRY(update.bind_text(2, entry_id.to_string()));
    KW_TRY(update.run());  // an id without a row changes nothing; the operation still stands
    KW_TRY(write.commit());
  }
  record_local_audit(vault, "delete", entry_id, std::nullopt);
  return {};
}

void record_local_audit(Vault& vault, std::string_view action, const std::optional<Uuid>& entry_id,
                        std::optional<std::string_view> detail) {
  agent::AuditAppend row;
  row.agent_id = repeated_byte_uuid(0x11);
  row.session_id = repeated_byte_uuid(0x22);
  row.action = std::string(action);
  row.entry_id = entry_id;
  if (detail) row.purpose = std::string(*detail);
  row.approval_method = "local_user";
  row.approved_by = "local_owner";
  row.result = "ok";
  row.process_info = "source_device=" + vault.device_id.to_string();
  // The action itself has committed; a failed audit append must not undo or fail it.
  (void)agent::append_audit_entry(vault.db, row, *vault.services.clock, *vault.services.random);
}

}  // namespace kitewharf::vault

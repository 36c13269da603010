#pragma once
// Entries of an opened vault: creating, reading, editing and tombstoning one entry, each
// change recorded as signed operations in the same transaction (local_write.h), and the
// audit row of a local user's action.
//
// Storage (`entries` row): `encrypted_blob` is the sealed box of the CBOR EntryContent under
// the vault key with empty associated data; `hlc_wall`/`hlc_logical`/`hlc_device` the row
// stamp; `deleted` 0 live, non-zero tombstoned; `deleted_at` the Delete operation's wall
// time; `created_at` the Create operation's wall time. `favorite`/`last_accessed` are
// local-only and never written here.
//
// Operations:
//   create   Create  entry id, no field key, a second sealed box of the same content
//                    (own nonce)
//   edit     Update  one per changed field, in order: field key = name, sealed
//                    FieldDelta {name, new value}; stamps strictly increase, sequence
//                    numbers are consecutive
//   delete   Delete  entry id, no field key, empty delta (not sealed)
//
// Every operation runs the inactivity gate first (AutoLocked, nothing changed). Errors:
//   entry absent or tombstoned (edit)           EntryNotFound with the id
//   content encoding / decoding                 Serialization "entry decode: ..."
//   sealing                                     EncryptionFailed
//   blob does not open under the vault key      WrongPasswordOrTampered
//   any statement, COMMIT included              Database; the transaction is rolled back:
//                                               no row change and no operation remain
// A failure after a stamp was made leaves the vault's clock at that stamp; the own-sequence
// counter only moves with a committed transaction, so the stored numbers have no gaps.
//
// Thread-safety: the caller holds the session lock; the vault is used by one thread.
// Secrets: field values are plaintext; they are taken as borrowed views and copied only into
// SecretBytes. The vault key is unmasked into a local SecretArray for the step that seals or
// opens, and zero-filled on every path. Plaintexts returned are SecretBytes.

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"
#include "core/crypto/secret.h"
#include "core/records/entry_content_record.h"
#include "core/vault/local_write.h"
#include "core/vault/vault.h"

namespace kitewharf::vault {

// One (field name, value text) pair of a new entry or an edit; both borrowed from the caller
// for the length of the call.
struct FieldInput {
  std::string_view name;
  std::string_view value;
};

// Creates an entry from (name, value) pairs: one stamp (stored as the vault's clock at once)
// for every field; a later pair with the same name replaces an earlier one; then
// `insert_entry`. An empty list makes an entry without fields.
[[nodiscard]] Status add_entry(Vault& vault, const Uuid& entry_id, std::span<const FieldInput> fields);

// Stores `content` as a new entry with its Create operation, in one transaction. The
// operation's stamp is later than the field stamps; it gives the row stamp and `created_at`.
// An id that already has a row (live or tombstone) fails with Database and stores nothing.
[[nodiscard]] Status insert_entry(Vault& vault, const Uuid& entry_id, const records::EntryContent& content);

// The storing steps of `insert_entry` inside a LocalWrite the caller holds (no gate, no
// commit): seals the content twice, appends the Create operation with a new stamp of the
// write and inserts the row. For a change that stores several entries in one transaction
// (CSV import). Errors as `insert_entry`; the caller undoes or drops the write.
[[nodiscard]] Status insert_entry_within(Vault& vault, LocalWrite& write, const Uuid& entry_id,
                                         const records::EntryContent& content);

// The opened CBOR content of a live entry; nullopt when there is no row or it is tombstoned.
[[nodiscard]] Result<std::optional<crypto::SecretBytes>> read_entry_blob(Vault& vault, const Uuid& entry_id);

// The decoded content of a live entry; nullopt as for `read_entry_blob`.
[[nodiscard]] Result<std::optional<records::EntryContent>> get_entry_content(Vault& vault,
                                                                             const Uuid& entry_id);

// Every live entry's id and decoded content, newest creation first (the order of
// `list_live_entry_ids`), read with one query and handed to `visit` one at a time; each
// content is zero-filled once its visit returns. Passes the inactivity gate once. Errors: the
// gate's, Database, Serialization "entry id is not a UUID: {}", and those of opening and
// decoding a content; the first one ends the walk.
[[nodiscard]] Status visit_live_entry_contents(
    Vault& vault, const std::function<void(const Uuid&, const records::EntryContent&)>& visit);

// Sets each changed field, in order, to its new text with a fresh stamp (whatever the stored
// stamp), one Update operation each; a pair whose text equals the field's current value is
// skipped (no stamp, no operation), so that saving a whole form re-stamps only what the user
// changed. Then stores the re-sealed content with the row stamp =
// the greatest field stamp (the vault's clock for a content without fields). An empty list
// writes no operation but still re-seals the blob. Leaves `deleted`, `deleted_at`,
// `created_at`, `favorite` and `last_accessed` unchanged.
[[nodiscard]] Status edit_entry(Vault& vault, const Uuid& entry_id, std::span<const FieldInput> changes);

// Marks the entry tombstoned (deleted = 1, deleted_at = the Delete operation's wall time) and
// appends the Delete operation; then, after the commit, records the local audit row "delete".
// An id without a row still writes the operation and the audit row; a tombstone gets a new
// `deleted_at`. Blob, stamp and `created_at` are kept (the entry is in the trash).
[[nodiscard]] Status tombstone_entry(Vault& vault, const Uuid& entry_id);

// Appends one agent audit row for an action of the local user: agent 11..11, session 22..22,
// the action, the entry id (or NULL), `detail` as purpose (or NULL), approval_method
// "local_user", approved_by "local_owner", result "ok", process_info "source_device={this
// device's id}". A failure of the append is dropped: the action has already committed.
void record_local_audit(Vault& vault, std::string_view action, const std::optional<Uuid>& entry_id,
                        std::optional<std::string_view> detail);

}  // namespace kitewharf::vault

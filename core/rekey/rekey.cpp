/*
 * Moves a vault to a new key in small steps that can be taken up again after a stop. begin_rekey
 * or adopt_remote_rekey writes a journal and then a header holding the new key's wraps and the
 * first phase; finish_reencryption then calls rekey_reencrypt_batches until it reports the end,
 * and run_rekey joins both halves for a local rotation. The phase is kept in the header, and a
 * value shows by the key that opens it whether it is done, so a repeated batch rewrites only what
 * is still under the old key. After a stop, recover_rotation_keys gets both keys back from the
 * journal, the header and one secret.
 */
#include "core/rekey/rekey.h"

#include <cassert>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "core/agent/identity.h"
#include "core/common/atomic_file.h"
#include "core/common/crash_point.h"
#include "core/common/uuid.h"
#include "core/crypto/labels.h"
#include "core/crypto/seal.h"
#include "core/records/cbor_record.h"
#include "core/sync/rekey_rows.h"

// Phases of the stored header (`rekey_phase`) and the work of one step in each:
//   2  entries.encrypted_blob       one batch of 100 after the in-memory cursor (id)
//   3  nothing: op_log.encrypted_delta is what each operation's author signed, and re-sealing
//      it would break every signature over it (core/vault/rotation.h); the phase ends at once
//   4  conflict_history.old_value   one batch after id; NULL and empty values skipped
//   5  policies.config_enc, agents.name_enc (agent-name associated data), devices.name_enc,
//      each whole
//   6  the database re-keyed, the new wraps made current, the mark cleared
// A batch of fewer than 100 rows ends its phase: the next phase is stored in the header.

namespace kitewharf::rekey {
namespace {

using records::VaultHeader;

// The phase stored when a rotation starts. A finished header goes back to phase 0, which the step
// function does not accept while a rotation is marked as running.
constexpr std::uint8_t kFirstPhase = 2;

// The stored form of the journal. Both keys appear in it only sealed, each under the other, so
// whoever can obtain one of them can read the other.
inline constexpr auto kJournalRecord = records::cbor_record(
    "RekeyJournal", records::cbor_field<&RekeyJournal::from_epoch, records::cbor_kind::U64>("from_epoch"),
    records::cbor_field<&RekeyJournal::to_epoch, records::cbor_kind::U64>("to_epoch"),
    records::cbor_field<&RekeyJournal::origin, records::cbor_kind::U8>("origin"),
    records::cbor_field<&RekeyJournal::new_key_under_old, records::cbor_kind::ByteString>(
        "new_key_under_old"),
    records::cbor_field<&RekeyJournal::old_key_under_new, records::cbor_kind::ByteString>(
        "old_key_under_new"));

// Takes 32 bytes without checking the size, so pass only buffers made with that length or returned
// by open_key. The result points into `bytes`, which must outlive it.
Key key_of(const crypto::SecretBytes& bytes) { return Key(bytes.data(), 32); }

// Adds a length check to the opening: a wrap that opens but does not hold 32 bytes is an error,
// which is what makes the result fit for key_of.
Result<crypto::SecretBytes> open_key(Key key, std::span<const std::uint8_t> sealed,
                                     std::span<const std::uint8_t> associated_data) {
  KW_TRY_ASSIGN(crypto::SecretBytes opened, crypto::open_sealed(key, sealed, associated_data));
  if (opened.size() != 32) return fail(VaultError::invalid_key_length(32, opened.size()));
  return opened;
}

// The journal of a rotation from `header`'s current epoch to `to_epoch`, written crash-safely.
Status write_journal(const VaultHeader& header, const std::filesystem::path& header_path,
                     std::uint64_t to_epoch, RekeyOrigin origin, Key old_key, Key new_key,
                     RandomSource& random) {
  RekeyJournal journal;
  // Taken from the header before its epoch is raised. Callers must pass the unchanged header, not
  // the copy they are preparing, or both epochs would be equal and recovery could not tell a
  // rotation that never started from one that did.
  journal.from_epoch = header.rekey_epoch;
  journal.to_epoch = to_epoch;
  journal.origin = static_cast<std::uint8_t>(origin);
  // The two seals use different labels as associated data, and recover_rotation_keys must name the
  // same label for the same direction. This one serves recovery with the old recovery key, the
  // next one all other cases.
  KW_TRY_ASSIGN(journal.new_key_under_old,
                crypto::seal_xchacha(old_key, new_key, crypto::label_bytes(crypto::kRekeyWrapLabel), random));
  KW_TRY_ASSIGN(
      journal.old_key_under_new,
      crypto::seal_xchacha(new_key, old_key, crypto::label_bytes(crypto::kRekeyJournalLabel), random));
  return write_file_atomically(rekey_journal_path(header_path),
                               records::encode_cbor_record(kJournalRecord, journal));
}

// Changes only the header in memory; the caller has to write it. The cleared cursor makes the
// first batch begin at the lowest id.
void mark_started(VaultHeader& header) {
  header.rekey_in_progress = true;
  header.rekey_phase = kFirstPhase;
  header.rekey_cursor.clear();
}

// Re-seals one value read by a batch; an update is needed unless it was already under the new key.
Result<std::optional<std::vector<std::uint8_t>>> reseal(Key old_key, Key new_key,
                                                        std::span<const std::uint8_t> sealed,
                                                        std::span<const std::uint8_t> associated_data,
                                                        RandomSource& random) {
  KW_TRY_ASSIGN(OpenedValue opened, open_under_either(old_key, new_key, sealed, associated_data));
  // No value means nothing to write. After a stop the phase runs again from its first row, and
  // this test is what keeps rows finished earlier from being sealed a second time.
  if (opened.under == SealedUnder::NewKey) return std::nullopt;
  KW_TRY_ASSIGN(std::vector<std::uint8_t> resealed,
                crypto::seal_xchacha(new_key, opened.plaintext.span(), associated_data, random));
  return resealed;
}

std::span<const std::uint8_t> no_associated_data() { return {}; }

// Phase 2 or 4: one keyed batch after `cursor`; the number of rows read.
template <class Row>
Result<std::size_t> id_batch(store::Database& db, std::string_view select, std::string_view update,
                             Result<std::optional<Row>> (*next)(store::Statement&),
                             std::vector<std::uint8_t> Row::*value, std::string& cursor, Key old_key,
                             Key new_key, RandomSource& random) {
  // The rows are copied out and the select statement is closed at the end of the inner block,
  // before the transaction starts to update the same table.
  std::vector<Row> rows;
  {
    KW_TRY_ASSIGN(store::Statement stmt, db.prepare(select));
    KW_TRY(stmt.bind_text(1, cursor));
    KW_TRY(stmt.bind_int64(2, kRekeyBatchSize));
    KW_TRY_ASSIGN(rows, sync::collect_rows(stmt, next));
  }
  // Nothing left after the cursor. Returning here avoids an empty transaction and keeps
  // rows.back() below from being called on an empty vector.
  if (rows.empty()) return std::size_t{0};
  KW_TRY_ASSIGN(store::Transaction transaction, store::Transaction::begin(db));
  {
    // One prepared update serves the whole batch, so it must be reset after each run before new
    // values are bound. The block closes it before the commit.
    KW_TRY_ASSIGN(store::Statement write, db.prepare(update));
    for (const Row& row : rows) {
      KW_TRY_ASSIGN(auto resealed, reseal(old_key, new_key, row.*value, no_associated_data(), random));
      // A skipped row still counts in the number returned, because that number tells whether the
      // table has more rows, not how many were changed.
      if (!resealed) continue;
      KW_TRY(write.bind_blob(1, *resealed));
      KW_TRY(write.bind_text(2, row.id));
      KW_TRY(write.run());
      KW_TRY(write.reset());
    }
  }
  KW_TRY(transaction.commit());
  // Moves only after the commit, so when a batch fails the next call reads the same rows again.
  // The cursor is the last id read, even if that row needed no update.
  cursor = rows.back().id;
  // With 250 rows the calls return 100, 100 and 50, and the third ends the phase. With 200 they
  // return 100, 100 and 0, so a full last batch costs one more call. Returning the rows rewritten
  // instead would end a repeated phase too early.
  return rows.size();
}

// Call it only when the phase's work is committed, since a restart never goes back to an earlier
// phase. The cursor is cleared because it holds an id of the table just finished, and the next
// keyed phase would skip the rows that sort below it.
Status next_phase(VaultHeader& header, const std::filesystem::path& header_path) {
  header.rekey_phase = static_cast<std::uint8_t>(header.rekey_phase + 1);
  header.rekey_cursor.clear();
  return records::write_vault_header(header, header_path);
}

Result<crypto::SecretBytes> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(VaultError::io(std::make_error_code(std::errc::io_error)));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return crypto::SecretBytes::from(bytes);
}

}  // namespace

std::filesystem::path rekey_journal_path(const std::filesystem::path& header_path) {
  return header_path.parent_path() / kRekeyJournalFileName;
}

// Tells three outcomes apart: a journal, no journal (success with an empty optional), and a
// failure to look or to decode. Callers rely on the second to mean that no rotation left a journal
// behind.
Result<std::optional<RekeyJournal>> read_rekey_journal(const std::filesystem::path& header_path) {
  const std::filesystem::path path = rekey_journal_path(header_path);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // exists() returns false on an error as well, so the code must be checked before the journal
    // is taken as absent; otherwise an unreadable directory would look like a vault without a
    // rotation.
    if (ec) return fail(VaultError::io(ec));
    return std::nullopt;
  }
  KW_TRY_ASSIGN(const crypto::SecretBytes bytes, read_file(path));
  auto journal = records::decode_cbor_record(bytes.span(), kJournalRecord);
  if (!journal) return fail(records::cbor_invalid_header_error("rekey journal", journal.error()));
  return std::optional<RekeyJournal>(std::move(*journal));
}

// Succeeds when the journal is already gone, because filesystem::remove reports a missing file
// through its return value and not through the error code. It can thus be called again after a
// stop.
Status remove_rekey_journal(const std::filesystem::path& header_path) {
  std::error_code ec;
  crash_point();
  std::filesystem::remove(rekey_journal_path(header_path), ec);
  if (ec) return fail(VaultError::io(ec));
  return {};
}

Result<OpenedValue> open_under_either(Key old_key, Key new_key, std::span<const std::uint8_t> sealed,
                                      std::span<const std::uint8_t> associated_data) {
  // A failure under the old key is not reported, since it is the normal sign of a value already
  // re-sealed. If the new key fails too, the caller sees only that second error.
  if (auto opened = crypto::open_sealed(old_key, sealed, associated_data)) {
    return OpenedValue{std::move(*opened), SealedUnder::OldKey};
  }
  KW_TRY_ASSIGN(crypto::SecretBytes opened, crypto::open_sealed(new_key, sealed, associated_data));
  return OpenedValue{std::move(opened), SealedUnder::NewKey};
}

// Returns the recovery key it drew, or nothing when the caller supplied one. A drawn key is stored
// nowhere in the clear, so the caller must take it from the result. The vault key itself is not
// returned; run_rekey opens it again from the header.
Result<std::optional<crypto::SecretBytes>> begin_rekey(VaultHeader& header,
                                                       const std::filesystem::path& header_path, Key old_key,
                                                       Key master_key, std::optional<Key> recovery_key,
                                                       RandomSource& random) {
  if (header.rekey_in_progress) return fail(VaultError::rekey_in_progress(header.rekey_phase));
  crypto::SecretBytes new_key = crypto::SecretBytes::zeroed(32);
  random.fill(new_key.mutable_span());
  std::optional<crypto::SecretBytes> drawn_recovery;
  if (!recovery_key) {
    drawn_recovery = crypto::SecretBytes::zeroed(32);
    random.fill(drawn_recovery->mutable_span());
  }
  // Points either at the caller's key or into `drawn_recovery`, which therefore has to stay in
  // place until the wrap below is sealed.
  const Key recovery = recovery_key ? *recovery_key : key_of(*drawn_recovery);

  // Works on a copy, so a failure on the way leaves the caller's header as it was. The current
  // wraps stay in the copy beside the new ones until phase 6.
  VaultHeader next = header;
  // Raised before sealing, because the associated data of the wraps is computed from `next`. The
  // recovery wrap is bound to the vault id and epoch, so sealing it under the old epoch would make
  // it fail to open later.
  next.rekey_epoch = header.rekey_epoch + 1;
  KW_TRY_ASSIGN(
      next.new_vault_key_enc,
      crypto::seal_xchacha(master_key, new_key.span(), records::vault_key_associated_data(next), random));
  KW_TRY_ASSIGN(
      next.new_recovery_wrapped_vk,
      crypto::seal_xchacha(recovery, new_key.span(), records::recovery_associated_data(next), random));
  mark_started(next);

  // The journal must be stored before the header. A stop between the two writes leaves an idle
  // header at the old epoch, and recovery just removes the journal. In the other order the header
  // would say a rotation is running with no journal to get the keys from, and recovery would
  // refuse it.
  KW_TRY(write_journal(header, header_path, next.rekey_epoch, RekeyOrigin::Local, old_key, key_of(new_key),
                       random));
  KW_TRY(records::write_vault_header(next, header_path));
  header = std::move(next);
  return drawn_recovery;
}

Status adopt_remote_rekey(VaultHeader& header, const std::filesystem::path& header_path, Key old_key,
                          Key master_key, std::uint64_t remote_epoch, Key new_key,
                          std::span<const std::uint8_t> recovery_wrapped_new_key, RandomSource& random) {
  if (header.rekey_in_progress) return fail(VaultError::rekey_in_progress(header.rekey_phase));
  // Only a higher epoch is taken. At local epoch 3 a remote 3 is refused and a remote 5 is
  // accepted, so epochs may be skipped.
  if (header.rekey_epoch >= remote_epoch) {
    return fail(VaultError::invalid_header("remote rekey epoch " + std::to_string(remote_epoch) +
                                           " is not newer than local " + std::to_string(header.rekey_epoch)));
  }
  VaultHeader next = header;
  next.rekey_epoch = remote_epoch;
  KW_TRY_ASSIGN(next.new_vault_key_enc,
                crypto::seal_xchacha(master_key, new_key, records::vault_key_associated_data(next), random));
  // The function gets no recovery key, so it cannot make this wrap itself and stores the one it
  // was handed. The master-key wrap above is sealed here, since the master key is a parameter.
  next.new_recovery_wrapped_vk.assign(recovery_wrapped_new_key.begin(), recovery_wrapped_new_key.end());
  mark_started(next);

  KW_TRY(write_journal(header, header_path, remote_epoch, RekeyOrigin::Remote, old_key, new_key, random));
  KW_TRY(records::write_vault_header(next, header_path));
  header = std::move(next);
  return {};
}

// Handles a column in one transaction, without batches or a cursor: either all its rows change or
// none do. Each of the three updates takes the new value as ?1 and the row's key as ?2, which the
// shared loop depends on.
Status rekey_reencrypt_column(store::Database& db, SealedColumn column, Key old_key, Key new_key,
                              RandomSource& random) {
  std::string_view select = sync::kPolicyConfigSql;
  std::string_view update = "UPDATE policies SET config_enc = ?1 WHERE policy_id = ?2";
  if (column == SealedColumn::AgentName) {
    select = sync::kAgentNameSql;
    update = "UPDATE agents SET name_enc = ?1 WHERE agent_id = ?2";
  } else if (column == SealedColumn::DeviceName) {
    select = sync::kDeviceNameSql;
    update = "UPDATE devices SET name_enc = ?1 WHERE device_id = ?2";
  }
  std::vector<sync::KeyedBlobRow> rows;
  {
    KW_TRY_ASSIGN(store::Statement stmt, db.prepare(select));
    KW_TRY_ASSIGN(rows, sync::collect_rows(stmt, &sync::next_keyed_blob_row));
  }
  if (rows.empty()) return {};
  KW_TRY_ASSIGN(store::Transaction transaction, store::Transaction::begin(db));
  {
    KW_TRY_ASSIGN(store::Statement write, db.prepare(update));
    for (const sync::KeyedBlobRow& row : rows) {
      std::vector<std::uint8_t> associated_data;
      // Only agent names are bound to their row, through the agent's id. Policies and device names
      // are sealed with empty associated data, and passing anything else would make them fail to
      // open under both keys.
      if (column == SealedColumn::AgentName) {
        const Uuid agent_id = Uuid::parse(row.key).value_or(Uuid{});
        const auto ad = agent::agent_name_associated_data(agent_id);
        associated_data.assign(ad.begin(), ad.end());
      }
      KW_TRY_ASSIGN(auto resealed, reseal(old_key, new_key, row.value, associated_data, random));
      if (!resealed) continue;
      KW_TRY(write.bind_blob(1, *resealed));
      KW_TRY(write.bind_text(2, row.key));
      KW_TRY(write.run());
      KW_TRY(write.reset());
    }
  }
  return transaction.commit();
}

// Does one step and returns true once the rotation is over. The caller repeats it with the same
// header, which carries the phase and, within a phase, the cursor between calls. False means call
// again, even when the step found nothing to do.
Result<bool> rekey_reencrypt_batches(VaultHeader& header, const std::filesystem::path& header_path,
                                     store::Database& db, Key old_key, Key new_key, RandomSource& random) {
  // A header without the mark counts as finished, so a further call after the last step changes
  // nothing.
  if (!header.rekey_in_progress) return true;
  std::size_t rows = 0;
  switch (header.rekey_phase) {
    case 2: {
      // The header's own cursor is passed by reference and advanced there. It is not written to
      // disk after each batch, so a restart begins the phase again at its first row.
      KW_TRY_ASSIGN(
          rows, id_batch(db, sync::kEntryBlobBatchSql, "UPDATE entries SET encrypted_blob = ?1 WHERE id = ?2",
                         &sync::next_entry_blob_row, &sync::EntryBlobRow::encrypted_blob, header.rekey_cursor,
                         old_key, new_key, random));
      break;
    }
    case 3:
      break;  // rows stays 0: the phase ends
    case 4: {
      KW_TRY_ASSIGN(rows, id_batch(db, sync::kConflictValueBatchSql,
                                   "UPDATE conflict_history SET old_value = ?1 WHERE id = ?2",
                                   &sync::next_conflict_value_row, &sync::ConflictValueRow::old_value,
                                   header.rekey_cursor, old_key, new_key, random));
      break;
    }
    case 5: {
      // Each column commits by itself, but the phase is stored only after all three. A stop in
      // between repeats all of them, and columns already done are read but not rewritten.
      for (const SealedColumn column :
           {SealedColumn::PolicyConfig, SealedColumn::AgentName, SealedColumn::DeviceName}) {
        KW_TRY(rekey_reencrypt_column(db, column, old_key, new_key, random));
      }
      // Ends the phase directly and returns, because this case does not set `rows` and has no
      // further batch to wait for.
      KW_TRY(next_phase(header, header_path));
      return false;
    }
    case 6: {
      // The database changes key before the header drops the old wraps. If the step stops between
      // the two, the header still shows phase 6 and still holds the wraps of both keys.
      KW_TRY(store::rekey_vault_db(db, old_key, new_key));
      // Built as a copy and assigned back only once it is on disk. The epoch is not touched: it
      // was raised at the start, and the wraps that become current here were sealed for that
      // value.
      VaultHeader done = header;
      done.encrypted_vault_key = std::move(done.new_vault_key_enc);
      done.recovery_wrapped_vk = std::move(done.new_recovery_wrapped_vk);
      // A moved-from vector has no guaranteed contents, so the fields are cleared explicitly
      // before the header is written.
      done.new_vault_key_enc.clear();
      done.new_recovery_wrapped_vk.clear();
      done.rekey_in_progress = false;
      done.rekey_phase = 0;
      done.rekey_cursor.clear();
      KW_TRY(records::write_vault_header(done, header_path));
      header = std::move(done);
      return true;
    }
    // Reached when the header says a rotation is running but names a phase outside 2 to 6, such as
    // 0 or 7. Failing keeps such a header from being taken for a finished one.
    default:
      return fail(VaultError::rekey_in_progress(header.rekey_phase));
  }
  // Phases 2, 3 and 4 end here. Phase 3 always does, with its row count of 0; the keyed phases do
  // once a batch comes back short.
  if (rows < static_cast<std::size_t>(kRekeyBatchSize)) KW_TRY(next_phase(header, header_path));
  return false;
}

// Can start from any stored phase, so it serves a fresh rotation as well as a resumed one. The
// hook also runs after the last step, before the function returns, and an error ends the loop
// without calling it.
Status finish_reencryption(VaultHeader& header, const std::filesystem::path& header_path, store::Database& db,
                           Key old_key, Key new_key, const StepHook& after_step, RandomSource& random) {
  while (true) {
    KW_TRY_ASSIGN(const bool done,
                  rekey_reencrypt_batches(header, header_path, db, old_key, new_key, random));
    if (after_step) after_step();
    if (done) return {};
  }
}

Result<std::optional<crypto::SecretBytes>> run_rekey(VaultHeader& header,
                                                     const std::filesystem::path& header_path,
                                                     store::Database& db, Key old_key, Key master_key,
                                                     std::optional<Key> recovery_key,
                                                     const StepHook& after_step, RandomSource& random) {
  KW_TRY_ASSIGN(std::optional<crypto::SecretBytes> drawn,
                begin_rekey(header, header_path, old_key, master_key, recovery_key, random));
  if (after_step) after_step();
  // begin_rekey hands back only a recovery key, so the new vault key is opened from the wrap just
  // stored. This also proves that the master key opens that wrap before any row is re-sealed.
  KW_TRY_ASSIGN(const crypto::SecretBytes new_key,
                open_key(master_key, header.new_vault_key_enc, records::vault_key_associated_data(header)));
  KW_TRY(finish_reencryption(header, header_path, db, old_key, key_of(new_key), after_step, random));
  return drawn;
}

// Compares the journal's epochs with the header. For a journal from 3 to 4: an idle header at 3
// means the rotation never started, and the journal is removed; a header at 4 gives both keys,
// whether still running or already finished; any other pairing is an error. An empty result means
// there is nothing to resume. The header may be rewritten on the way when a recovery key is used.
Result<std::optional<RotationKeys>> recover_rotation_keys(VaultHeader& header,
                                                          const std::filesystem::path& header_path,
                                                          const OpeningSecret& secret, RandomSource& random) {
  KW_TRY_ASSIGN(std::optional<RekeyJournal> journal, read_rekey_journal(header_path));
  if (!journal) {
    // The old key can be had only with the journal's help, so a running rotation without one
    // cannot be continued from here.
    if (header.rekey_in_progress) return fail(VaultError::rekey_in_progress(header.rekey_phase));
    return std::nullopt;
  }
  if (!header.rekey_in_progress && header.rekey_epoch != journal->to_epoch) {
    if (header.rekey_epoch != journal->from_epoch) {
      return fail(VaultError::invalid_header("rekey journal does not match header"));
    }
    KW_TRY(remove_rekey_journal(header_path));  // never started: nothing to undo
    return std::nullopt;
  }
  // An idle header with another epoch has already been dealt with above, so this catches a running
  // rotation whose header belongs to a different journal.
  if (header.rekey_epoch != journal->to_epoch) {
    return fail(VaultError::invalid_header("rekey journal does not match header"));
  }

  // The new key from the secret; with the recovery key before the swap, possibly only the old one.
  std::optional<crypto::SecretBytes> new_key;
  // Set early only on the path that starts from the old recovery wrap; otherwise it is opened from
  // the journal at the end.
  std::optional<crypto::SecretBytes> old_key;
  if (secret.recovery_key) {
    // While the rotation runs, the wrap of the new key is in the pending field; phase 6 moves it
    // to the current one. Its associated data stays the same, because the epoch does not change
    // with the move.
    const auto& wrap = header.rekey_in_progress ? header.new_recovery_wrapped_vk : header.recovery_wrapped_vk;
    if (auto opened = open_key(*secret.recovery_key, wrap, records::recovery_associated_data(header))) {
      new_key = std::move(*opened);
    } else if (header.rekey_in_progress) {
      // The recovery key did not open the new wrap, so it may be the one from before the rotation.
      // The old wrap was sealed for the earlier epoch, while the header already holds the later
      // one, so the associated data is built from the journal's from_epoch.
      KW_TRY_ASSIGN(old_key,
                    open_key(*secret.recovery_key, header.recovery_wrapped_vk,
                             records::recovery_associated_data(header.vault_id, journal->from_epoch)));
      // Goes from the old key to the new one through the journal, the reverse of the direction
      // used at the end of the function.
      KW_TRY_ASSIGN(new_key, open_key(key_of(*old_key), journal->new_key_under_old,
                                      crypto::label_bytes(crypto::kRekeyWrapLabel)));
      // The new wrap is for a recovery key that was never shown: wrap for the one in use.
      VaultHeader rewrapped = header;
      KW_TRY_ASSIGN(rewrapped.new_recovery_wrapped_vk,
                    crypto::seal_xchacha(*secret.recovery_key, new_key->span(),
                                         records::recovery_associated_data(header), random));
      // Stored before the keys are returned, because phase 6 will make the pending wrap the
      // current one. Without this write the vault would end up with a recovery wrap that the key
      // in use cannot open.
      KW_TRY(records::write_vault_header(rewrapped, header_path));
      header = std::move(rewrapped);
    } else {
      // After the swap the header holds a single recovery wrap, so there is no older one to try
      // and the first error is final.
      return fail(opened.error());
    }
  } else {
    // The caller must supply a password when it gives no recovery key; the assert checks this only
    // in builds that keep asserts.
    assert(secret.password != nullptr);
    KW_TRY_ASSIGN(const Key master_key, secret.password->for_header(header));
    const auto& wrap = header.rekey_in_progress ? header.new_vault_key_enc : header.encrypted_vault_key;
    KW_TRY_ASSIGN(new_key, open_key(master_key, wrap, records::vault_key_associated_data(header)));
  }
  // Both the password path and a recovery key that opened the new wrap arrive here with the new
  // key alone, which opens the journal's copy of the old one.
  if (!old_key) {
    KW_TRY_ASSIGN(old_key, open_key(key_of(*new_key), journal->old_key_under_new,
                                    crypto::label_bytes(crypto::kRekeyJournalLabel)));
  }
  return std::optional<RotationKeys>(
      RotationKeys{std::move(*old_key), std::move(*new_key), std::move(*journal)});
}

}  // namespace kitewharf::rekey

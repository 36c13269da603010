/*
 * Moves signed snapshots and checkpoints between devices of one vault and checks what the receiver
 * accepts, ignores or refuses. Vault A, made by the fixture, authorizes further devices whose
 * databases start either empty or as a copy of A's. The tests then change rows through raw SQL,
 * let one device create a snapshot or checkpoint, and hand it to another in the same process.
 * Results are read back through SQL, state hashes and exact error texts. A manual clock shared by
 * the vaults sets the timestamps, so moving it before a create call decides which item is newer.
 */
#include "core/vault_sync/vault_snapshots.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/hex.h"
#include "core/records/header.h"
#include "core/sync/state_hash.h"
#include "core/vault/device_keys.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/testing/device_fixture.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {

using vault::active_signers;
using vault::add_entry;
using vault::authorize_device_via_pairing;
using vault::FieldInput;
using vault::get_entry_content;
using vault::open_vault;
using vault::Vault;
using vault::VaultServices;
using vault::write_device_key_file;
using vault::write_exchange_key_file;

namespace {

using kitewharf::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Start of the manual clock in milliseconds. Expected timestamps are written as this value plus
// what the test has advanced, so a test that moves the clock differently must change its
// expectations too.
constexpr std::int64_t kSnapshotsStart = 1'700'000'000'000;

// Gives "ok" for success, so comparing the result with an expected error text fails readably when
// the call unexpectedly succeeds.
std::string error_text(const auto& result) { return result ? "ok" : format_vault_error(result.error()); }

// A second device of `first`'s vault, authorized there, whose own database starts empty
// (it has nothing but the schema until it bootstraps from a snapshot).
Vault make_empty_device(Vault& first, const std::filesystem::path& folder, const VaultServices& services) {
  // The identity and both key pairs are made here, since `first` must register the public halves
  // while the private halves go into the new device's own folder.
  const Uuid device_id = Uuid::random_v4(os_random());
  const crypto::SigningKey signing_key = crypto::generate_signing_key();
  const crypto::ExchangeKeypair exchange = crypto::generate_exchange_keypair();
  // This writes to the database of `first` alone. The new device's database gets no device rows
  // from it, not even one for itself, which the bootstrap tests rely on.
  EXPECT_TRUE(authorize_device_via_pairing(first, device_id, exchange.public_key, signing_key.public_key()));
  std::filesystem::create_directories(folder);
  // The header is a copy with just the device id replaced, and it is wrapped around the key of
  // `first`, so both devices open the same vault with the fixture password.
  records::VaultHeader header = first.header;
  header.device_id = device_id;
  EXPECT_TRUE(records::rewrap_vault_key(header, folder / records::kVaultHeaderFileName, first.key,
                                        vault::testing::fixture_password()));
  const auto key = vault::testing::clear_vault_key(first);
  // The key files go into the folder before open_vault below, which is given nothing but the
  // folder, the password and the services.
  EXPECT_TRUE(write_device_key_file(folder, key, signing_key));
  EXPECT_TRUE(
      write_exchange_key_file(folder, key, std::span<const std::uint8_t, 32>(exchange.secret.data(), 32)));
  auto opened = open_vault(folder, vault::testing::fixture_password(), services);
  // There is no Vault to return here, and ADD_FAILURE alone would let execution reach the
  // dereference below, so the whole test program stops.
  if (!opened) {
    ADD_FAILURE() << format_vault_error(opened.error());
    std::abort();
  }
  return std::move(*opened);
}

// Runs one statement with text parameters. ASSERT leaves just this helper when it fails: the test
// is marked failed, but its next line still runs.
void exec(Vault& vault, std::string_view sql, const std::vector<std::string>& texts = {}) {
  auto stmt = vault.db.prepare(sql);
  ASSERT_TRUE(stmt.has_value()) << format_vault_error(stmt.error());
  // SQL parameters count from 1 while the vector counts from 0, so texts[0] is bound to ?1 and
  // texts[1] to ?2.
  for (std::size_t i = 0; i < texts.size(); ++i)
    ASSERT_TRUE(stmt->bind_text(static_cast<int>(i + 1), texts[i]));
  ASSERT_TRUE(stmt->run());
}

// Returns the first column of the first row as text, with SQL NULL spelled "NULL". It uses EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value.
std::string query(Vault& vault, std::string_view sql, const std::vector<std::string>& texts = {}) {
  auto stmt = vault.db.prepare(sql);
  EXPECT_TRUE(stmt.has_value());
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_TRUE(stmt->bind_text(static_cast<int>(i + 1), texts[i]));
  // A row is required: a lookup that matches nothing is a failure, not an empty string. A count(*)
  // query yields a row even when it counts 0.
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  return stmt->column_is_null(0) ? "NULL" : stmt->column_text(0);
}

// A fresh random id per call lets tests add the same title repeatedly and still get separate
// entries, as the checkpoint trigger test does 49 times in a row.
void add_titled_entry(Vault& vault, std::string_view title) {
  const FieldInput fields[] = {{"title", title}, {"password", "hunter2"}};
  const auto added = add_entry(vault, Uuid::random_v4(os_random()), fields);
  ASSERT_TRUE(added) << error_text(added);
}

// An agent and its policy, written directly (their writers live elsewhere).
void add_agent(Vault& vault, std::string_view agent_id, std::string_view status) {
  // The policy goes in before the agent that names it; "agent-1" gets "pol-agent-1". Its
  // updated_at is 2, which leaves room for a test to write an older version with 0.
  exec(vault,
       "INSERT INTO policies (policy_id, name, config_enc, created_at, updated_at) VALUES ('pol-' || ?1, "
       "'Default', "
       "x'0102', 1, 2)",
       {std::string(agent_id)});
  // The numbered parameter ?1 appears twice, so a single bound text supplies both the agent id and
  // the tail of its policy id.
  exec(vault,
       "INSERT INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at, status) "
       "VALUES (?1, x'aa', 'cli', 'pol-' || ?1, 'dev', 3, ?2)",
       {std::string(agent_id), std::string(status)});
}

// Tests compare this hash before and after a refused import to show that nothing was written, and
// between devices to show equal state. A failed computation is reported by the EXPECT, since the
// default hash returned in its place could compare equal to another.
sync::StateHash vault_state_hash(Vault& vault) {
  auto hash = sync::compute_state_hash(vault.db);
  EXPECT_TRUE(hash.has_value()) << error_text(hash);
  return hash.value_or(sync::StateHash{});
}

// Holds vault A and builds further devices beside it in the same temporary folder. They share one
// services object, so advancing the clock moves time for A and its peers alike.
class VaultSnapshotsTest : public ::testing::Test {
 protected:
  VaultSnapshotsTest() {
    services_.clock = &clock_;
    // A is built in the constructor body, after the clock pointer is set, because make_vault
    // receives the services. That is why the member is an optional.
    a_.emplace(vault::testing::make_vault(dir_.path() / "a", services_));
  }
  Vault& a() { return *a_; }
  Vault empty_device(std::string_view name) { return make_empty_device(a(), dir_.path() / name, services_); }
  Vault copied_device(std::string_view name) {
    return vault::testing::make_second_device(a(), dir_.path() / name, services_);
  }

  // Declaration order matters: members are destroyed in reverse, so the vault goes first, then the
  // services, the clock it points to, and last the folder holding its files.
  TempDir dir_;
  ManualClock clock_{kSnapshotsStart};
  VaultServices services_;
  std::optional<Vault> a_;
};

TEST_F(VaultSnapshotsTest, EmptyDeviceBootstrapsFromASnapshot) {
  add_titled_entry(a(), "mail");
  add_titled_entry(a(), "bank");
  add_agent(a(), "agent-1", "active");
  Vault b = empty_device("b");
  // Both devices are authorized before the snapshot is taken, so it lists three: A, b and c.
  Vault untrusting = empty_device("c");
  clock_.advance_ms(10);
  auto snapshot = create_local_snapshot(a());
  ASSERT_TRUE(snapshot.has_value()) << error_text(snapshot);
  EXPECT_EQ(snapshot->state_hash, vault_state_hash(a()));
  EXPECT_EQ(snapshot->created_at, static_cast<std::uint64_t>(kSnapshotsStart + 10));

  // Without the bootstrap permission an unknown signer is refused and nothing is written.
  const sync::StateHash empty = vault_state_hash(untrusting);
  EXPECT_EQ(error_text(verify_snapshot_signer(untrusting, *snapshot)),
            "invalid header: snapshot signer " + a().device_id.to_string() + " is not trusted locally");
  EXPECT_EQ(vault_state_hash(untrusting), empty);

  // B does not even know A here, so the signer's key can come only from the snapshot itself, which
  // the permission flag below allows.
  ASSERT_EQ(query(b, "SELECT count(*) FROM devices"), "0");
  const auto applied = verify_snapshot_signer(b, *snapshot, /*allow_bundle_signer=*/true);
  ASSERT_TRUE(applied) << error_text(applied);
  EXPECT_EQ(vault_state_hash(b), snapshot->state_hash);
  EXPECT_EQ(query(b, "SELECT count(*) FROM entries"), "2");
  EXPECT_EQ(query(b, "SELECT count(*) FROM devices"), "3");
  EXPECT_EQ(query(b, "SELECT status FROM agents"), "active");
  EXPECT_EQ(query(b, "SELECT name FROM policies"), "Default");
  // B can read what A wrote: the rows are sealed under the one vault key.
  auto stmt = b.db.prepare("SELECT id FROM entries LIMIT 1");
  // The statement must stay on this row, because its id column is read on the next line.
  ASSERT_TRUE(stmt && stmt->step().value());
  auto content = get_entry_content(b, *Uuid::parse(stmt->column_text(0)));
  ASSERT_TRUE(content.has_value() && content->has_value()) << error_text(content);
  EXPECT_TRUE((*content)->fields.contains("title"));

  // Now that B knows A, the same snapshot verifies against A's stored key too.
  EXPECT_TRUE(verify_snapshot_signer(b, *snapshot));
  EXPECT_EQ(vault_state_hash(b), snapshot->state_hash);
}

// A snapshot from a trusted peer cannot undo what this vault decided about devices and
// agents: it lists a device and an agent revoked here as active, and carries other keys for
// this vault's own device.
TEST_F(VaultSnapshotsTest, ApplyingKeepsLocalTrustDecisions) {
  // Device x and the agent exist before the first snapshot, so the peer learns both as active. The
  // revocations come afterwards and are known to A alone, which makes the peer's later snapshot
  // contradict A.
  const Uuid x = Uuid::random_v4(os_random());
  const crypto::SigningKey x_key = crypto::generate_signing_key();
  ASSERT_TRUE(authorize_device_via_pairing(a(), x, crypto::generate_exchange_keypair().public_key,
                                           x_key.public_key()));
  add_agent(a(), "agent-1", "active");
  Vault peer = empty_device("peer");
  auto first = create_local_snapshot(a());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(verify_snapshot_signer(peer, *first, true));

  // Here: x and the agent are revoked, and the peer's device row got a name.
  exec(a(), "UPDATE devices SET revoked = 1 WHERE device_id = ?1", {x.to_string()});
  exec(a(), "UPDATE agents SET status = 'revoked'");
  exec(a(), "UPDATE devices SET name_enc = x'beef' WHERE device_id = ?1", {peer.device_id.to_string()});
  // Joining both keys into one string lets a single comparison catch a change to either.
  const std::string own_keys_before =
      query(a(), "SELECT hex(signing_key) || hex(exchange_key) FROM devices WHERE device_id = ?1",
            {a().device_id.to_string()});
  // There: the peer holds other keys for this vault's device.
  const crypto::SigningKey impostor = crypto::generate_signing_key();
  // The helper binds text only, so the keys travel as hex and SQL turns them back into blobs. The
  // list order matches the numbering: device id, signing key, exchange key.
  exec(peer, "UPDATE devices SET signing_key = unhex(?2), exchange_key = unhex(?3) WHERE device_id = ?1",
       {a().device_id.to_string(), crypto::hex_lower(impostor.public_key()),
        crypto::hex_lower(crypto::generate_exchange_keypair().public_key)});
  clock_.advance_ms(5);
  auto from_peer = create_local_snapshot(peer);
  ASSERT_TRUE(from_peer.has_value()) << error_text(from_peer);

  // No bootstrap permission is needed, as A registered the peer when it was made. The import must
  // succeed as a whole: conflicting rows are passed over, not reported as errors.
  const auto applied = verify_snapshot_signer(a(), *from_peer);
  ASSERT_TRUE(applied) << error_text(applied);
  EXPECT_EQ(query(a(), "SELECT revoked FROM devices WHERE device_id = ?1", {x.to_string()}), "1");
  EXPECT_EQ(query(a(), "SELECT status FROM agents WHERE agent_id = 'agent-1'"), "revoked");
  EXPECT_EQ(
      query(a(), "SELECT hex(name_enc) FROM devices WHERE device_id = ?1", {peer.device_id.to_string()}),
      "BEEF");
  EXPECT_EQ(query(a(), "SELECT hex(signing_key) || hex(exchange_key) FROM devices WHERE device_id = ?1",
                  {a().device_id.to_string()}),
            own_keys_before);
  // The revoked device's checkpoints stay unwelcome, as before the apply.
  auto signers = active_signers(a());
  ASSERT_TRUE(signers.has_value());
  EXPECT_FALSE(signers->contains(x));
}

TEST_F(VaultSnapshotsTest, RevokedSignersAreRefused) {
  Vault peer = empty_device("peer");
  Vault newcomer = empty_device("newcomer");
  auto base = create_local_snapshot(a());
  ASSERT_TRUE(base.has_value());
  ASSERT_TRUE(verify_snapshot_signer(peer, *base, true));
  // Gives the peer's snapshot a row that A lacks, so A's unchanged hash later really shows that
  // the import was refused.
  add_titled_entry(peer, "from peer");
  clock_.advance_ms(5);
  auto signed_by_peer = create_local_snapshot(peer);
  ASSERT_TRUE(signed_by_peer.has_value());

  // While the peer is active its snapshot is taken (shown on a copy of A's state).
  Vault copy = copied_device("copy");
  ASSERT_TRUE(verify_snapshot_signer(copy, *signed_by_peer)) << "control";

  exec(a(), "UPDATE devices SET revoked = 1 WHERE device_id = ?1", {peer.device_id.to_string()});
  // Taken after the revocation is written, so the comparison measures the two refused imports and
  // not the UPDATE.
  const sync::StateHash before = vault_state_hash(a());
  const std::string revoked_text = "device revoked: " + peer.device_id.to_string();
  EXPECT_EQ(error_text(verify_snapshot_signer(a(), *signed_by_peer)), revoked_text);
  // The bootstrap permission does not override a revocation that this vault already holds.
  EXPECT_EQ(error_text(verify_snapshot_signer(a(), *signed_by_peer, true)), revoked_text);
  EXPECT_EQ(vault_state_hash(a()), before);

  // A bootstrap trusts the bundle's own row only when that row is not revoked.
  exec(peer, "UPDATE devices SET revoked = 1 WHERE device_id = ?1", {peer.device_id.to_string()});
  clock_.advance_ms(5);
  auto self_revoked = create_local_snapshot(peer);
  ASSERT_TRUE(self_revoked.has_value());
  // The newcomer has no device rows of its own, so this refusal can come only from the revoked row
  // inside the snapshot.
  EXPECT_EQ(error_text(verify_snapshot_signer(newcomer, *self_revoked, true)), revoked_text);
  EXPECT_EQ(query(newcomer, "SELECT count(*) FROM entries"), "0");
}

// A trusted peer's snapshot whose rows revoke the owner's device, then its own signer, and
// hold an older policy and agent: this vault revokes, admits and replaces nothing, and a real
// revocation still takes effect afterwards.
TEST_F(VaultSnapshotsTest, SnapshotRowsRevokeAndReplaceNothing) {
  add_agent(a(), "agent-1", "active");
  Vault owner = empty_device("owner");
  Vault peer = empty_device("peer");
  auto base = create_local_snapshot(a());
  ASSERT_TRUE(base.has_value());
  ASSERT_TRUE(verify_snapshot_signer(peer, *base, true));
  // An updated_at of 0 is older than the 2 written by add_agent, so the peer's policy name must
  // lose against A's.
  exec(peer, "UPDATE policies SET name = 'Stale', updated_at = 0");
  exec(peer, "UPDATE agents SET status = 'suspended'");
  const auto revoked_flag = [&](const Uuid& device) {
    return query(a(), "SELECT revoked FROM devices WHERE device_id = ?1", {device.to_string()});
  };

  struct Case {
    std::string_view name;
    Uuid target;
  };
  // The rounds build on each other: the peer's rows are not reset, so the second snapshot revokes
  // both the owner and its own signer.
  for (const Case& c :
       {Case{"revokes the owner", owner.device_id}, Case{"revokes its signer", peer.device_id}}) {
    SCOPED_TRACE(c.name);
    // A cut-off above every counter, so that the snapshot's vector does not show it up.
    exec(peer, "UPDATE devices SET revoked = 1 WHERE device_id = ?1", {c.target.to_string()});
    exec(peer, "INSERT OR REPLACE INTO vault_meta (key, value) VALUES ('revocation:' || ?1, '1000,1')",
         {c.target.to_string()});
    clock_.advance_ms(5);
    auto hostile = create_local_snapshot(peer);
    ASSERT_TRUE(hostile.has_value()) << error_text(hostile);
    const auto applied = verify_snapshot_signer(a(), *hostile);
    // The snapshot is accepted although it carries revocations; the checks that follow show that
    // those rows had no effect on A.
    ASSERT_TRUE(applied) << error_text(applied);
    EXPECT_EQ(revoked_flag(owner.device_id), "0");
    EXPECT_EQ(revoked_flag(peer.device_id), "0");
    // The flag alone is not enough: the revocation records in vault_meta must stay out as well.
    EXPECT_EQ(query(a(), "SELECT count(*) FROM vault_meta WHERE key LIKE 'revocation:%'"), "0");
    auto signers = active_signers(a());
    ASSERT_TRUE(signers.has_value());
    EXPECT_TRUE(signers->contains(owner.device_id));
    EXPECT_TRUE(signers->contains(peer.device_id));
    EXPECT_EQ(query(a(), "SELECT name FROM policies"), "Default");
    EXPECT_EQ(query(a(), "SELECT status FROM agents WHERE agent_id = 'agent-1'"), "active");
  }

  // Uses the real revocation call rather than a raw UPDATE, to show that the ignored rows left
  // nothing behind that blocks it, and that it hits the peer but not the owner.
  const auto revoked = vault::revoke_device(a(), peer.device_id);
  ASSERT_TRUE(revoked) << error_text(revoked);
  EXPECT_EQ(revoked_flag(peer.device_id), "1");
  EXPECT_EQ(revoked_flag(owner.device_id), "0");
}

TEST_F(VaultSnapshotsTest, SnapshotOnlyWhenThePeerIsNotCovered) {
  crdt::VersionVector peer;
  // The outer value is the success of the call, the inner one whether a snapshot is offered. With
  // nothing stored, even an empty peer vector gets none.
  EXPECT_FALSE(snapshot_if_not_covered(a(), peer).value().has_value());  // nothing stored yet
  auto stored = create_local_snapshot(a());
  ASSERT_TRUE(stored.has_value());
  // Guards the rest of the test: an empty stored vector would be covered by the empty peer, and
  // the last call could not produce anything.
  ASSERT_FALSE(stored->version_vector.entries.empty());
  // A peer whose vector equals the stored one counts as covered.
  EXPECT_FALSE(snapshot_if_not_covered(a(), stored->version_vector).value().has_value());
  clock_.advance_ms(1);
  auto fresh = snapshot_if_not_covered(a(), peer);
  ASSERT_TRUE(fresh.has_value() && fresh->has_value()) << error_text(fresh);
  // The time is start + 1, while the stored snapshot was made at start, so a new snapshot was
  // created instead of the old one being handed out.
  EXPECT_EQ((*fresh)->created_at, static_cast<std::uint64_t>(kSnapshotsStart + 1));
}

TEST_F(VaultSnapshotsTest, CheckpointTrigger) {
  // No own checkpoint yet: the elapsed time is the whole epoch time.
  auto first = maybe_create_checkpoint(a());
  ASSERT_TRUE(first.has_value() && first->has_value()) << error_text(first);
  // The first checkpoint has no predecessor, which is expressed as a default-constructed hash.
  EXPECT_EQ((*first)->prev_hash, sync::CheckpointHash{});
  EXPECT_EQ((*first)->timestamp, static_cast<std::uint64_t>(kSnapshotsStart));

  clock_.advance_ms(1000);
  for (int i = 0; i < 49; ++i) add_titled_entry(a(), "entry");
  // One millisecond short of the interval since the first checkpoint, with 49 entries added:
  // neither limit is reached. At exactly the interval, the next call creates one, so the time
  // limit is inclusive.
  clock_.set_ms(kSnapshotsStart + kCheckpointIntervalMs - 1);
  EXPECT_FALSE(maybe_create_checkpoint(a()).value().has_value()) << "49 operations, 59 minutes";
  clock_.set_ms(kSnapshotsStart + kCheckpointIntervalMs);
  auto by_time = maybe_create_checkpoint(a());
  ASSERT_TRUE(by_time.has_value() && by_time->has_value()) << "one hour";

  clock_.advance_ms(1000);
  // The operation count starts again at each checkpoint: 98 entries have been added by now, but
  // only these 49 since the last one.
  for (int i = 0; i < 49; ++i) add_titled_entry(a(), "entry");
  // The clock now stands a whole interval before the latest checkpoint. The negative elapsed time
  // must not pass for a long one, as it would if an unsigned subtraction wrapped.
  clock_.set_ms(kSnapshotsStart);
  EXPECT_FALSE(maybe_create_checkpoint(a()).value().has_value())
      << "clock behind the checkpoint, 49 operations";
  // Brings the count since the last checkpoint from 49 to 50, which is enough by itself whatever
  // the clock says.
  add_titled_entry(a(), "fiftieth");
  auto by_count = maybe_create_checkpoint(a());
  ASSERT_TRUE(by_count.has_value() && by_count->has_value()) << "the clock is behind, the count decides";
}

// The decisions between two devices of one vault whose databases began as copies.
TEST_F(VaultSnapshotsTest, CheckpointDecisions) {
  Vault b = copied_device("b");
  // Creates and stores a checkpoint on the given device and returns it encoded, the form in which
  // a peer's tip is imported. The 10 ms step gives each tip its own timestamp.
  const auto tip_of = [&](Vault& v) {
    clock_.advance_ms(10);
    auto made = create_local_checkpoint(v);
    EXPECT_TRUE(made.has_value()) << error_text(made);
    return sync::encode_checkpoint(made.value_or(sync::Checkpoint{}));
  };
  // An absent tip stands for a peer that has no checkpoint. The fallback value merely satisfies
  // the return type, as the EXPECT has already recorded the error.
  const auto decide = [&](std::optional<Bytes> tip) {
    auto decision = tip ? import_remote_checkpoint(a(), std::span<const std::uint8_t>(*tip))
                        : import_remote_checkpoint(a(), std::nullopt);
    EXPECT_TRUE(decision.has_value()) << error_text(decision);
    return decision.value_or(CheckpointDecision::NotComparable);
  };

  const Bytes b0 = tip_of(b);
  EXPECT_EQ(decide(b0), CheckpointDecision::NotComparable) << "no own checkpoint yet";
  const Bytes a0 = tip_of(a());
  EXPECT_EQ(decide(std::nullopt), CheckpointDecision::NotComparable);
  EXPECT_EQ(decide(a0), CheckpointDecision::Same) << "own tip";
  // The two tips differ in author and time, yet neither device has added an entry, so equal state
  // is what decides.
  EXPECT_EQ(decide(b0), CheckpointDecision::Same) << "equal state hashes";
  Vault stranger =
      vault::testing::make_second_device(b, dir_.path() / "stranger", services_);  // unknown to A
  EXPECT_EQ(decide(tip_of(stranger)), CheckpointDecision::NotComparable) << "unknown author";

  add_titled_entry(b, "on b");
  const Bytes b1 = tip_of(b);
  EXPECT_EQ(decide(b1), CheckpointDecision::RemoteAhead);

  add_titled_entry(a(), "on a");
  // The returned bytes are not needed; the call matters because it stores A's new tip. That tip
  // has "on a" and b1 has "on b", so neither contains the other, while b0 predates both entries.
  tip_of(a());
  EXPECT_EQ(decide(b1), CheckpointDecision::Diverged);
  EXPECT_EQ(decide(b0), CheckpointDecision::LocalAhead);

  // Another state-hash version diverges whatever the vectors say; the tip is re-signed.
  sync::Checkpoint versioned = *sync::decode_checkpoint(b0);
  versioned.state_hash_version = 2;
  ASSERT_TRUE(sync::sign_checkpoint(versioned, b.signing_key));
  EXPECT_EQ(decide(sync::encode_checkpoint(versioned)), CheckpointDecision::Diverged);

  // A revoked author is still judged; a bad signature, a short key and junk are errors.
  exec(a(), "UPDATE devices SET revoked = 1 WHERE device_id = ?1", {b.device_id.to_string()});
  EXPECT_EQ(decide(b0), CheckpointDecision::LocalAhead);
  // Flips a single bit, so the checkpoint still decodes and fails at the signature.
  versioned.signature[0] ^= 1;
  const Bytes bad_signature = sync::encode_checkpoint(versioned);
  EXPECT_EQ(error_text(import_remote_checkpoint(a(), std::span<const std::uint8_t>(bad_signature))),
            "signature verification failed");
  // The blob is two bytes long, hence the 2 in the expected message. This destroys the stored key
  // of b, so checks that need a valid one must come earlier.
  exec(a(), "UPDATE devices SET signing_key = x'0102' WHERE device_id = ?1", {b.device_id.to_string()});
  EXPECT_EQ(error_text(import_remote_checkpoint(a(), std::span<const std::uint8_t>(b0))),
            "invalid header: remote checkpoint signer key length invalid: 2");
  const Bytes junk = {0x01};
  EXPECT_EQ(
      error_text(import_remote_checkpoint(a(), std::span<const std::uint8_t>(junk))),
      "serialization error: checkpoint decode: semantic error: invalid type: integer `1`, expected map");
  // Nothing of the peer's was stored by any of this.
  EXPECT_EQ(query(a(), "SELECT count(*) FROM checkpoints WHERE device_id <> ?1", {a().device_id.to_string()}),
            "0");
}

TEST_F(VaultSnapshotsTest, ImportingPeerCheckpoints) {
  Vault b = copied_device("b");
  std::vector<Bytes> chain;
  for (int i = 0; i < 2; ++i) {
    clock_.advance_ms(10);
    auto made = create_local_checkpoint(b);
    ASSERT_TRUE(made.has_value()) << error_text(made);
    chain.push_back(sync::encode_checkpoint(*made));
  }
  const auto stored_of_b = [&] {
    return query(a(), "SELECT count(*) FROM checkpoints WHERE device_id = ?1", {b.device_id.to_string()});
  };

  // The older one after the newer is skipped without an error.
  ASSERT_TRUE(import_checkpoint_batch(a(), {chain[0], chain[1], chain[0]}));
  EXPECT_EQ(stored_of_b(), "2");
  auto times = latest_checkpoint_times(a());
  ASSERT_TRUE(times.has_value());
  const auto newest = sync::decode_checkpoint(chain[1])->timestamp;
  EXPECT_EQ(times->at(b.device_id.to_string()), static_cast<std::int64_t>(newest));
  EXPECT_EQ(latest_checkpoint_of_device(a(), b.device_id).value(), newest);
  // Importing from b gives A no checkpoint of its own, so both this lookup and the export are
  // empty until A creates one below.
  EXPECT_FALSE(latest_checkpoint_of_device(a(), a().device_id).value().has_value());
  EXPECT_FALSE(export_latest_checkpoint(a()).value().has_value());

  // Own checkpoints and those of revoked devices are not stored.
  clock_.advance_ms(10);
  auto own = create_local_checkpoint(a());
  ASSERT_TRUE(own.has_value());
  const Bytes own_bytes = sync::encode_checkpoint(*own);
  EXPECT_EQ(export_latest_checkpoint(a()).value(), own_bytes);
  // A skipped checkpoint is reported as a successful false, not as an error.
  EXPECT_FALSE(import_checkpoint_with_signers(a(), own_bytes).value());
  clock_.advance_ms(10);
  // Made after everything stored so far, at start + 40 against b's newest at start + 20, so its
  // age cannot be why it is skipped; the revocation is.
  auto third = create_local_checkpoint(b);
  ASSERT_TRUE(third.has_value());
  exec(a(), "UPDATE devices SET revoked = 1 WHERE device_id = ?1", {b.device_id.to_string()});
  EXPECT_FALSE(import_checkpoint_with_signers(a(), sync::encode_checkpoint(*third)).value());
  // Revoking b keeps new checkpoints out but leaves the two stored earlier in place.
  EXPECT_EQ(stored_of_b(), "2");

  // This byte is an empty CBOR map, so decoding gets as far as looking for fields, unlike a value
  // that is no map at all.
  const Bytes junk = {0xa0};
  EXPECT_EQ(error_text(import_checkpoint_batch(a(), {junk})),
            "serialization error: checkpoint decode: semantic error: missing field `device_id`");
}

TEST_F(VaultSnapshotsTest, CheckpointPages) {
  // One more than a full page of 128. The clock moves for each checkpoint because pages continue
  // from a timestamp, so the stamps run from start + 1 to start + 129 without repeats.
  for (int i = 0; i < 129; ++i) {
    clock_.advance_ms(1);
    ASSERT_TRUE(create_local_checkpoint(a()).has_value());
  }
  auto page = export_checkpoint_page(a(), std::nullopt, kCheckpointPageMaxCount, kCheckpointPageMaxBytes);
  ASSERT_TRUE(page.has_value()) << error_text(page);
  ASSERT_EQ(page->checkpoints.size(), 128u);
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(sync::decode_checkpoint(page->checkpoints.front())->timestamp,
            static_cast<std::uint64_t>(kSnapshotsStart + 1));
  const std::uint64_t cursor = sync::decode_checkpoint(page->checkpoints.back())->timestamp;
  EXPECT_EQ(cursor, static_cast<std::uint64_t>(kSnapshotsStart + 128));

  // The cursor is exclusive: passing start + 128, the last stamp of the first page, returns just
  // the one at start + 129.
  auto rest = export_checkpoint_page(a(), cursor, kCheckpointPageMaxCount, kCheckpointPageMaxBytes);
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->checkpoints.size(), 1u);
  EXPECT_FALSE(rest->has_more);
  EXPECT_EQ(sync::decode_checkpoint(rest->checkpoints[0])->timestamp,
            static_cast<std::uint64_t>(kSnapshotsStart + 129));

  auto none =
      export_checkpoint_page(a(), kSnapshotsStart + 129, kCheckpointPageMaxCount, kCheckpointPageMaxBytes);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->checkpoints.empty());
  EXPECT_FALSE(none->has_more);

  // A count limit of 0 gives an empty page but still reports more, because the checkpoint at start
  // + 129 lies beyond the cursor.
  auto zero = export_checkpoint_page(a(), cursor, 0, kCheckpointPageMaxBytes);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->checkpoints.empty());
  EXPECT_TRUE(zero->has_more);

  // At least one checkpoint goes out even when it exceeds the byte limit; otherwise a caller could
  // never move its cursor past a large one.
  auto tiny = export_checkpoint_page(a(), std::nullopt, kCheckpointPageMaxCount, 1);
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->checkpoints.size(), 1u) << "a checkpoint larger than the byte limit goes out alone";
  EXPECT_TRUE(tiny->has_more);
}

}  // namespace
}  // namespace kitewharf::vault_sync

/*
 * Passes signed device authorizations and revocations to apply and checks the reported outcome
 * against the rows left in devices and op_log. The helpers build a payload, seal and sign it, and
 * read one column back. A refused operation does not advance its author's counter, so tests that
 * continue after a refusal adjust the counter or the signer's last seq by hand; otherwise the next
 * operation would be held as a causal gap and never reach the handler.
 */
#include "core/sync/device_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/hex.h"
#include "core/records/op_payloads.h"
#include "core/sync/testing/apply_fixture.h"

namespace kitewharf::sync {
namespace {

using records::DeviceAuthPayload;
using records::Operation;
using records::OpType;
using testing::kNow;
using testing::query_int;
using testing::seal_for_test;
using testing::sim_uuid;
using testing::SimDevice;
using testing::text_bytes;

class DeviceHandlers : public testing::ApplyFixture {
 protected:
  // The exchange key is 32 bytes of 9, so a payload for a device already stored with another
  // exchange key is refused as an overwrite unless the test changes the row first.
  DeviceAuthPayload payload_for(const SimDevice& device,
                                std::optional<std::uint64_t> last_seen = kNow - 500) {
    return DeviceAuthPayload{
        device.id(), std::vector<std::uint8_t>(32, 9),
        std::vector<std::uint8_t>(device.public_key().begin(), device.public_key().end()), last_seen};
  }
  // The target is passed apart from the payload, so that a test can make the two disagree or leave
  // the target out.
  Operation auth_op(const DeviceAuthPayload& payload, std::optional<Uuid> target, std::uint64_t wall) {
    const std::string json = records::write_device_auth_payload(payload);
    return a.sign(a.stamp(wall), OpType::DeviceAuth, target, std::nullopt, seal_for_test(text_bytes(json)));
  }
  // The column name is spliced into the text because SQLite can bind values but not identifiers.
  std::int64_t device_int(const Uuid& id, std::string_view column) {
    return query_int(
        db, "SELECT " + std::string(column) + " FROM devices WHERE device_id = '" + id.to_string() + "'");
  }
};

// The cases follow the order of the handler's checks, from a payload that will not open to keys
// that clash with a stored row.
TEST_F(DeviceHandlers, RefusedAuthorizationsWriteAndLogNothing) {
  SimDevice fresh(sim_uuid(0xd0, 1), 0xd1);
  DeviceAuthPayload short_key = payload_for(fresh);
  short_key.exchange_key.pop_back();
  DeviceAuthPayload small_order = payload_for(fresh);
  small_order.signing_key.assign(32, 0);
  small_order.signing_key[0] = 1;  // the identity point
  DeviceAuthPayload overwrite = payload_for(b);
  overwrite.signing_key = std::vector<std::uint8_t>(fresh.public_key().begin(), fresh.public_key().end());
  DeviceAuthPayload new_exchange = payload_for(b);  // b is stored with an all-zero exchange key

  struct Case {
    std::string_view name;
    Operation op;
    // Compared as a whole string, so a change to the handler's wording has to be made here too.
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not sealed",
       a.sign(a.stamp(kNow - 900), OpType::DeviceAuth, fresh.id(), std::nullopt,
              std::vector<std::uint8_t>(60, 1)),
       "invalid device auth payload"},
      {"sealed but not a payload",
       a.sign(a.stamp(kNow - 899), OpType::DeviceAuth, fresh.id(), std::nullopt,
              seal_for_test(text_bytes(R"({"device_id":"x"})"))),
       "invalid device auth payload"},
      {"31-byte exchange key", auth_op(short_key, fresh.id(), kNow - 898),
       "invalid device auth payload key length"},
      {"small-order signing key", auth_op(small_order, fresh.id(), kNow - 897),
       "device " + fresh.id().to_string() + " has an unusable signing key"},
      {"entry id names another device", auth_op(payload_for(fresh), b.id(), kNow - 896),
       "device auth target mismatch (entry_id != payload.device_id)"},
      {"new signing key for an active device", auth_op(overwrite, b.id(), kNow - 895),
       "device auth key overwrite forbidden for active device"},
      {"new exchange key for an active device", auth_op(new_exchange, b.id(), kNow - 894),
       "device auth key overwrite forbidden for active device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases were signed beforehand with rising seqs, while refusals leave the counter where it
    // was. Without this line the second case would already be one seq too far ahead.
    vv.entries[a.id()] = c.op.seq - 1;  // each case is next in line
    auto out = apply({c.op});
    ASSERT_TRUE(out) << format_vault_error(out.error());
    ASSERT_EQ(out->rejected.size(), 1u);
    EXPECT_EQ(out->rejected[0].reason, c.reason);
  }
  EXPECT_EQ(count("op_log"), 0);
  EXPECT_EQ(count("devices"), 2);
  // The row count alone would miss a key replaced in place, so the stored signing key is compared
  // as well.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM devices WHERE device_id = '" + b.id().to_string() +
                              "' AND signing_key = x'" + crypto::hex_lower(b.public_key()) + "'"),
            1);
}

TEST_F(DeviceHandlers, KnownDevicesOnlyMoveLastSeenForwardAndRevokedOnesStayOut) {
  // Stores the exchange key that payload_for uses, so that the authorizations below count as
  // having the same keys and get as far as last_seen.
  ASSERT_TRUE(db.exec("UPDATE devices SET last_seen = " + std::to_string(kNow - 100) + ", exchange_key = x'" +
                      crypto::hex_lower(std::vector<std::uint8_t>(32, 9)) + "' WHERE device_id = '" +
                      b.id().to_string() + "'"));
  // Its stored keys are zeros and differ from those in its payload. The Superseded result below
  // therefore also shows that revocation is looked at before the keys are compared.
  SimDevice gone(sim_uuid(0xd2, 2), 0xd3);
  ASSERT_TRUE(db.exec("INSERT INTO devices (device_id, exchange_key, signing_key, revoked) VALUES ('" +
                      gone.id().to_string() + "', zeroblob(32), zeroblob(32), 1)"));

  const Operation older = auth_op(payload_for(b, kNow - 200), b.id(), kNow - 90);
  // With no last_seen in the payload the stamp's wall time stands in, and kNow - 80 is later than
  // the stored kNow - 100.
  const Operation newer =
      auth_op(payload_for(b, std::nullopt), std::nullopt, kNow - 80);  // no last_seen, no target
  const Operation revoked = auth_op(payload_for(gone), gone.id(), kNow - 70);
  const Operation empty = a.sign(a.stamp(kNow - 60), OpType::DeviceAuth, std::nullopt, std::nullopt, {});

  // Applied on its own, so that the unchanged kNow - 100 can be seen before the newer operation
  // raises it.
  auto out = apply({older});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->applied, 1u);
  EXPECT_EQ(device_int(b.id(), "last_seen"), static_cast<std::int64_t>(kNow - 100));
  out = apply({newer, revoked, empty});
  ASSERT_TRUE(out);
  // The two applied are the newer authorization and the empty one.
  EXPECT_EQ(out->applied, 2u);
  EXPECT_EQ(out->superseded, 1u);
  EXPECT_EQ(device_int(b.id(), "last_seen"), static_cast<std::int64_t>(newer.hlc.wall_time));
  EXPECT_EQ(device_int(gone.id(), "revoked"), 1);
  EXPECT_EQ(count("devices"), 3);
  // All four operations are logged, the superseded one included.
  EXPECT_EQ(count("op_log"), 4);
}

TEST_F(DeviceHandlers, RevokePayloadIsCheckedOnlyWhenItLooksLikeJson) {
  struct Case {
    std::string_view name;
    std::optional<std::string> field_key;
    bool applied;
  };
  const std::vector<Case> cases = {
      {"no field key", std::nullopt, true},
      {"plain words", "lost the laptop {", true},
      {"a JSON object", R"(  {"reason": "lost", "at": [1, 2]} )", true},
      {"a brace after blanks, then no JSON", "  {lost", false},
      {"JSON then more text", R"({"a":1} x)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signed inside the loop, so that each seq follows whatever the case before it left behind.
    const Operation revoke = a.sign(a.stamp(kNow - 50), OpType::DeviceRevoke, b.id(), c.field_key, {});
    auto out = apply({revoke});
    ASSERT_TRUE(out);
    if (c.applied) {
      EXPECT_EQ(out->applied, 1u);
      EXPECT_EQ(device_int(b.id(), "revoked"), 1);
    } else {
      ASSERT_EQ(out->rejected.size(), 1u);
      EXPECT_EQ(out->rejected[0].reason, "invalid device revoke payload");
      EXPECT_EQ(device_int(b.id(), "revoked"), 0);
      // Gives the refused seq back to the signer: if seq 4 was refused, the counter still stands
      // at 3 and the next case must be signed as 4 again.
      a.set_last_seq(a.last_seq() - 1);
    }
    // Clears the mark, so that the next case's flag shows only its own effect.
    ASSERT_TRUE(db.exec("UPDATE devices SET revoked = 0"));
  }
}

TEST_F(DeviceHandlers, ARevocationAndItsLogRowAreWrittenTogether) {
  // The handler sets revoked before it inserts the log row, so failing that insert stops it
  // halfway, with a row change already made.
  ASSERT_TRUE(
      db.exec("CREATE TEMP TRIGGER fail_log BEFORE INSERT ON op_log "
              "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;"));
  const Operation revoke = a.sign(a.stamp(kNow - 50), OpType::DeviceRevoke, b.id(), std::nullopt, {});
  auto out = apply({revoke});
  // A database failure comes back as an error of the whole batch, not as a rejected operation.
  ASSERT_FALSE(out);
  EXPECT_EQ(device_int(b.id(), "revoked"), 0);
  ASSERT_TRUE(db.exec("DROP TRIGGER fail_log;"));
  // The same operation can be applied again because the failed run left neither a log row nor a
  // raised counter, either of which would make it a duplicate.
  ASSERT_TRUE(apply({revoke}));
  EXPECT_EQ(device_int(b.id(), "revoked"), 1);
  EXPECT_EQ(count("op_log"), 1);
}

}  // namespace
}  // namespace kitewharf::sync

/*
 * Drives the relay client over HTTP against RelayDouble, a test relay that records the requests it
 * gets and can be told to misbehave on a given path. Small builders make operations, checkpoints,
 * snapshots and signed envelopes; a push packs them into one request, and a pull turns the reply
 * back into a batch that is compared with what was sent. The tests register the vault before they
 * expect a push or pull to succeed, and faults are set on the double just before the call they
 * should hit. Token derivation, error-text matching, batch conversion and query encoding are
 * tested without the double. Errors are mostly compared as shown text, so changing a message's
 * wording or prefix breaks tests here.
 */
#include "core/relay/relay_client.h"
#include "core/relay/relay_error_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/common/clock.h"
#include "core/common/testing/error_text.h"
#include "core/crypto/hex.h"
#include "core/crypto/labels.h"
#include "core/crypto/sign.h"
#include "core/records/snapshot_records.h"
#include "core/relay/testing/client_settings.h"
#include "core/relay/testing/relay_double.h"
#include "core/sync/approval_envelope.h"
#include "core/sync/audit_envelope.h"
#include "core/sync/checkpoint.h"
#include "testing/allocation_meter.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"

namespace kitewharf::relay {
namespace {

using records::Bytes;
using testing::RelayDouble;

using testing::kVault;
const Uuid kDeviceA = *Uuid::parse("0b7e4a52-5f0c-4a6e-9d2e-3c1f00a1b2c3");
const Uuid kDeviceB = *Uuid::parse("f0e1d2c3-b4a5-4697-8877-665544332211");
constexpr std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                               12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                               23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// Only the first byte is given, so the other 31 are zero; what matters is that it differs from
// kKey and so yields another token for the same vault.
constexpr std::array<std::uint8_t, 32> kOtherKey = {9};
constexpr std::size_t kCap = kMaxRelayReplyBytes;

// The text a user sees: "serialization error: " and the message.
using kitewharf::testing::shown;

using testing::quick;

// Builds an operation whose content depends only on device and seq, so two calls with the same
// arguments compare equal and tests can rebuild the expected value instead of keeping it. The
// signature is 64 filler bytes, not made by a key; the round trip relies on it being carried
// through unchanged.
records::Operation op(const Uuid& device, std::uint64_t seq) {
  records::Operation o;
  o.device_id = device;
  o.seq = seq;
  // The prefix lacks exactly one hex digit, so the modulo keeps the UUID well formed: seq 1 ends
  // in 1, and seq 11 would too. Appending a seq of 10 or more whole would make the text too long
  // to parse.
  o.tracking_id = Uuid::parse("11111111-2222-4333-8444-55555555555" + std::to_string(seq % 10)).value();
  o.hlc = {1'700'000'000'000 + seq, 0, device};
  o.op_type = records::OpType::Update;
  o.entry_id = kDeviceB;
  o.field_key = "title";
  o.encrypted_delta = {static_cast<std::uint8_t>(seq), 0xAB};
  o.signature.assign(64, 0x5A);
  return o;
}

// Encodes a checkpoint whose version vector names the other device at 3 and, if own_counter is
// set, the device itself at 7. For kDeviceA that gives {A:7, B:3} or just {B:3}; the second form
// shows what the push metadata does when the own counter is absent.
Bytes checkpoint_bytes(const Uuid& device, std::uint64_t timestamp, bool own_counter) {
  sync::Checkpoint cp;
  cp.device_id = device;
  if (own_counter) cp.version_vector.entries[device] = 7;
  // Picks whichever of the two devices is not the checkpoint's own, so this entry can't overwrite
  // the 7 set above.
  cp.version_vector.entries[kDeviceB == device ? kDeviceA : kDeviceB] = 3;
  cp.timestamp = timestamp;
  cp.signature.assign(64, 1);
  return sync::encode_checkpoint(cp);
}

Bytes snapshot_bytes() {
  records::Snapshot snapshot;
  snapshot.device_id = kDeviceA;
  snapshot.version_vector.entries[kDeviceA] = 2;
  snapshot.data = {1, 2, 3};
  snapshot.signature.assign(64, 2);
  snapshot.created_at = 1'700'000'000'500;
  return records::encode_snapshot(snapshot);
}

// The key is made once from a fixed seed and lives until the program ends, so the returned
// reference stays valid and repeated calls sign with the same key.
const crypto::SigningKey& signer() {
  static const std::array<std::uint8_t, 32> seed = {42};
  static const crypto::SigningKey key = crypto::SigningKey::from_seed(seed);
  return key;
}

// Returns two signed envelopes in a fixed order that tests index into: the undecided request
// first, then the decided one. The decision time of 150 differs from the creation time of 100, so
// a test can tell which of them ended up in the push metadata.
std::vector<std::string> approval_envelopes() {
  agent::ApprovalRecord pending;
  pending.request.request_id = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
  pending.request.created_at_ms = 100;
  pending.request.expires_at_ms = 200;
  pending.request.tool_name = "t";
  pending.request.operation = "read";
  // Copied before a decision exists, so the two records share their request fields but for the id,
  // and pending stays undecided.
  agent::ApprovalRecord decided = pending;
  decided.request.request_id = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000002");
  decided.decision = agent::ApprovalDecision{agent::ApprovalDecisionKind::Approved, "me", "desktop", 150};
  ManualClock clock(1000);
  const std::vector<agent::ApprovalRecord> records = {pending, decided};
  return sync::sign_approval_records(records, kDeviceA, signer(), clock);
}

// The entry's own time is 321 while the signing clock stands at 1000, which lets a test prove that
// the metadata timestamp is taken from the entry and not from the moment of signing.
std::vector<std::string> audit_envelopes() {
  agent::AuditEntry entry;
  entry.id = *Uuid::parse("bbbbbbbb-0000-4000-8000-000000000001");
  entry.timestamp = 321;
  entry.agent_id = kDeviceB;
  entry.session_id = kDeviceB;
  entry.action = "read";
  ManualClock clock(1000);
  const std::vector<agent::AuditEntry> entries = {entry};
  return sync::sign_audit_entries(entries, kDeviceA, signer(), clock);
}

// GoogleTest builds a new fixture for each test, so each starts with an empty directory and a
// relay that knows no vault. dir_ must stay declared before relay_: the relay's storage path is
// taken from it, and members are destroyed in reverse order, so the relay is gone before its
// directory.
class RelayClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a relay that
  // did not start.
  void SetUp() override { ASSERT_TRUE(relay_.running()); }

  // Makes a client for kVault. The extra slash after the base URL is deliberate input: the
  // round-trip test expects recorded paths to start with a single "/vault/", so the client has to
  // cope with a trailing slash. EXPECT is used because ASSERT can't stand in a function that
  // returns a value.
  RelayClient authed(const std::array<std::uint8_t, 32>& key = kKey, RelayHttpSettings settings = quick()) {
    auto client = new_authed_relay_client(relay_.base_url() + "/", kVault, key, settings);
    EXPECT_TRUE(client) << (client ? "" : shown(client.error()));
    return std::move(*client);
  }

  kitewharf::testing::TempDir dir_;
  RelayDouble relay_{dir_.path() / "relay.json"};
};

// The token has to be 64 characters, stable for the same input, and different when either the
// vault id or the key changes. The last part compares it with an outside tool, which catches a
// wrong context string or a wrong order of the inputs that the self-comparisons would miss.
TEST(RelayAuthToken, IsBlake3DeriveKeyOfVaultIdThenKey) {
  const std::string token = derive_relay_auth_token(kKey, kVault);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token, derive_relay_auth_token(kKey, kVault));
  EXPECT_NE(token, derive_relay_auth_token(kKey, kDeviceA));
  EXPECT_NE(token, derive_relay_auth_token(kOtherKey, kVault));

  // b3sum, an implementation of its own, over the same 48 bytes.
  kitewharf::testing::TempDir dir;
  const auto input = dir.path() / "input";
  {
    // The inner scope closes the stream, which flushes the file before b3sum opens it. The order
    // is the 16 vault id bytes, then the 32 key bytes; swapping them would give another hash.
    std::ofstream out(input, std::ios::binary);
    out.write(reinterpret_cast<const char*>(kVault.bytes.data()), 16);
    out.write(reinterpret_cast<const char*>(kKey.data()), 32);
  }
  // Needs b3sum on the PATH; without it the exit status is not 0 and the test fails rather than
  // being skipped. The context and path are wrapped in single quotes for the shell, so neither may
  // contain one.
  const auto run = kitewharf::testing::run_command("b3sum --no-names --derive-key '" +
                                                   std::string(crypto::kRelayAuthTokenContext) + "' '" +
                                                   input.string() + "'");
  ASSERT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, token + "\n");
}

TEST(RelayErrorTexts, HealthCodesAndUntrustedMark) {
  // Two codes are present and the one standing later in the text is expected, so a search that
  // returns the first bracketed code it meets would fail here.
  EXPECT_EQ(find_relay_health_code("x [RELAY_HEALTH_BAD_STATUS] y [RELAY_HEALTH_UNREACHABLE]"),
            std::string_view("RELAY_HEALTH_UNREACHABLE"));
  // A bare code name does not count; the square brackets are part of what is matched.
  EXPECT_EQ(find_relay_health_code("RELAY_HEALTH_UNREACHABLE without brackets"), std::nullopt);
  EXPECT_EQ(find_relay_health_code("[RELAY_HEALTH_PROTOCOL_MISMATCH]"),
            std::string_view("RELAY_HEALTH_PROTOCOL_MISMATCH"));
  EXPECT_TRUE(is_untrusted_relay_error("pull ops: " + std::string(kUntrustedRelayMessage)));
  // Upper case must match too, and the code word in the next line must match without the phrase.
  EXPECT_TRUE(is_untrusted_relay_error("RELAY NODE IS UNTRUSTED"));
  EXPECT_TRUE(is_untrusted_relay_error("code RELAY_UNTRUSTED_NODE"));
  EXPECT_FALSE(is_untrusted_relay_error("relay node is trusted"));
}

// Runs one client without a key through a series of faulty health replies, then tries a port with
// no relay behind it. Each failure must carry the bracketed code that find_relay_health_code looks
// for.
TEST_F(RelayClientTest, HealthCodesAndTexts) {
  auto probe = new_relay_client(relay_.base_url(), Uuid{}, quick());
  ASSERT_TRUE(probe);
  EXPECT_TRUE(check_relay_health(*probe)) << "a well relay";

  // kind and arg go to the double's fault call. want is the start of the shown error, and an empty
  // want means that the health check has to succeed.
  struct Case {
    std::string_view name;
    std::string kind, arg;
    std::string want;
  };
  // Body faults take their bytes as hex text, which keeps quotes and braces out of the argument;
  // the "-" in the empty body case stands for no bytes.
  const auto hex = [](std::string_view text) {
    return crypto::hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  const std::string h = "serialization error: [RELAY_HEALTH_";
  // The first case shows that unknown members and a numeric "v" are ignored. The others separate
  // the codes: a non-200 answer, including a redirect that is not followed, is UNREACHABLE; a body
  // that is not JSON or lacks a string field is INVALID_RESPONSE; a well-formed but wrong value
  // gets BAD_STATUS or PROTOCOL_MISMATCH. A numeric status counts as missing, not as a bad status.
  const Case cases[] = {
      {"extra members", "body", hex(R"({"status":"ok","protocol":"kitewharf-relay-3","v":1})"), ""},
      {"503", "status", "503", h + "UNREACHABLE] relay /health http 503: relay fault 503"},
      {"302", "redirect", "1", h + "UNREACHABLE] relay /health http 302: "},
      {"capital OK", "body", hex(R"({"status":"OK","protocol":"kitewharf-relay-3"})"),
       h + "BAD_STATUS] relay /health returned status 'OK', expected 'ok'"},
      {"numeric status", "body", hex(R"({"status":1})"),
       h + "INVALID_RESPONSE] relay /health missing string field 'status'"},
      {"array", "body", hex("[]"), h + "INVALID_RESPONSE] relay /health missing string field 'status'"},
      {"no protocol", "body", hex(R"({"status":"ok"})"),
       h + "INVALID_RESPONSE] relay /health missing string field 'protocol'"},
      {"other protocol", "body", hex(R"({"status":"ok","protocol":"kitewharf-relay-2"})"),
       h + "PROTOCOL_MISMATCH] relay /health returned protocol 'kitewharf-relay-2', expected "
           "'kitewharf-relay-3'"},
      {"empty body", "body", "-", h + "INVALID_RESPONSE] relay /health must return JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is not cleared between rounds, so the one set here has to take over from the
    // previous case.
    ASSERT_TRUE(relay_.fault(c.kind, c.arg, "/health"));
    auto health = check_relay_health(*probe);
    if (c.want.empty()) {
      EXPECT_TRUE(health) << shown(health.error());
    } else {
      ASSERT_FALSE(health);
      // Only the start is compared, because some messages go on with text that the table does not
      // fix, such as the JSON parser's. If the message is shorter than want, substr returns what
      // there is and the comparison fails.
      EXPECT_EQ(shown(health.error()).substr(0, c.want.size()), c.want) << shown(health.error());
    }
  }

  // Port 1 on the loopback address is expected to have no listener, so the connection itself fails
  // and the error is a transport error rather than an HTTP status.
  auto nobody = new_relay_client("http://127.0.0.1:1", Uuid{}, quick());
  ASSERT_TRUE(nobody);
  auto down = check_relay_health(*nobody);
  ASSERT_FALSE(down);
  EXPECT_EQ(find_relay_health_code(shown(down.error())), std::string_view("RELAY_HEALTH_UNREACHABLE"))
      << shown(down.error());
  EXPECT_NE(shown(down.error()).find("relay /health transport error: "), std::string::npos);

  for (const auto& seen : relay_.requests()) {
    EXPECT_FALSE(seen.authorization) << "the health request carries no token";
    EXPECT_FALSE(seen.protocol);
  }
}

// Follows a vault through registration, one push and three pulls, then inspects the recorded
// requests, and at last reads the same data from a second relay. Registering twice is allowed: the
// result is true when the vault is new and false when it was already there.
TEST_F(RelayClientTest, PushThenPullRoundTripsEveryRecordAndSurvivesARestart) {
  RelayClient a = authed();
  auto first = register_relay_vault(a);
  ASSERT_TRUE(first) << shown(first.error());
  EXPECT_TRUE(*first);
  auto again = register_relay_vault(a);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  const std::vector<records::Operation> ops = {op(kDeviceA, 1), op(kDeviceA, 2), op(kDeviceB, 1)};
  const Bytes checkpoint = checkpoint_bytes(kDeviceA, 500, true);
  const std::vector<Bytes> checkpoints{checkpoint};
  const Bytes snapshot = snapshot_bytes();
  const auto approvals = approval_envelopes();
  const auto audits = audit_envelopes();
  auto accepted = push_relay_ops(a, ops, checkpoints, snapshot, approvals, audits);
  ASSERT_TRUE(accepted) << shown(accepted.error());
  // The count covers each kind of record sent: 3 operations, 1 checkpoint, 1 snapshot, 2 approvals
  // and 1 audit entry, 8 in total.
  EXPECT_EQ(*accepted, 3u + 1 + 1 + 2 + 1);

  // Shared by the pull before and the pull after the restart. The vector holds the highest seq per
  // device: A pushed 1 and 2 and so stands at 2, B stands at 1. An ASSERT that fails in here
  // leaves only the lambda, not the test.
  const auto expect_everything = [&](const RelayPullBatch& batch) {
    EXPECT_EQ(batch.ops, ops);
    EXPECT_EQ(batch.checkpoints, std::vector<Bytes>{checkpoint});
    EXPECT_EQ(batch.snapshots, std::vector<Bytes>{snapshot});
    ASSERT_EQ(batch.approvals.size(), 2u);
    EXPECT_EQ(std::string(batch.approvals[1].begin(), batch.approvals[1].end()), approvals[1]);
    ASSERT_EQ(batch.audits.size(), 1u);
    EXPECT_EQ(std::string(batch.audits[0].begin(), batch.audits[0].end()), audits[0]);
    EXPECT_EQ(batch.version_vector.entries, (std::map<Uuid, std::uint64_t>{{kDeviceA, 2}, {kDeviceB, 1}}));
    EXPECT_FALSE(batch.checkpoints_has_more);
  };
  auto pulled = pull_relay_ops(a, {}, {}, false);
  ASSERT_TRUE(pulled) << shown(pulled.error());
  expect_everything(*pulled);

  // A device that holds everything gets no op back.
  auto caught_up = pull_relay_ops(a, pulled->version_vector, {{kDeviceA.to_string(), 500}}, false);
  ASSERT_TRUE(caught_up) << shown(caught_up.error());
  EXPECT_TRUE(caught_up->ops.empty());
  EXPECT_TRUE(caught_up->checkpoints.empty());

  // A relay replaying an old batch: the client passes it on as sent (the pull-apply step
  // tells duplicates from news); it neither filters nor fails.
  ASSERT_TRUE(relay_.fault("replay", "-", "/ops"));
  auto replayed = pull_relay_ops(a, pulled->version_vector, {}, false);
  ASSERT_TRUE(replayed) << shown(replayed.error());
  EXPECT_EQ(replayed->ops, ops);
  ASSERT_TRUE(relay_.clear());

  const auto seen = relay_.requests();
  // Two registrations, one push and three pulls. The assertion is fatal because the lines below
  // index into the list, and a further call added above would shift those indexes.
  ASSERT_EQ(seen.size(), 6u);
  const std::string bearer = "Bearer " + derive_relay_auth_token(kKey, kVault);
  const std::string vault_path = "/vault/" + kVault.to_string();
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "POST " + vault_path + "/register");
  EXPECT_EQ(seen[2].method + " " + seen[2].path, "POST " + vault_path + "/ops");
  // An empty vector is still sent, as "{}" in encoded form, rather than leaving the parameter out.
  EXPECT_EQ(seen[3].path, vault_path + "/ops?since=%7B%7D&checkpoint_since=%7B%7D&checkpoints_only=false");
  // Decoded, since is a JSON object with A at 2 and B at 1, without spaces and in the map's key
  // order, and checkpoint_since has A at 500. The comparison is exact, so a change in member order
  // or spacing fails here.
  EXPECT_EQ(seen[4].path, vault_path + "/ops?since=%7B%22" + kDeviceA.to_string() + "%22%3A2%2C%22" +
                              kDeviceB.to_string() + "%22%3A1%7D&checkpoint_since=%7B%22" +
                              kDeviceA.to_string() + "%22%3A500%7D&checkpoints_only=false");
  for (const auto& request : seen) {
    EXPECT_EQ(request.authorization, bearer);
    EXPECT_EQ(request.protocol, "3");
  }

  // Another device of the vault derives the same token; the relay's storage outlives it.
  RelayDouble restarted(dir_.path() / "relay.json");
  ASSERT_TRUE(restarted.running());
  auto b = new_authed_relay_client(restarted.base_url(), kVault, kKey, quick());
  ASSERT_TRUE(b);
  auto after = pull_relay_ops(*b, {}, {}, false);
  ASSERT_TRUE(after) << shown(after.error());
  expect_everything(*after);
}

// Walks a checkpoint backlog as a caller would: while checkpoints_has_more is set, pull again with
// the bound raised to the last timestamp received.
TEST_F(RelayClientTest, CheckpointBackfillPagesWithRaisedSince) {
  // The second argument limits a reply to one checkpoint, so two stored checkpoints need two
  // pulls.
  RelayDouble paged(dir_.path() / "paged.json", 1);
  ASSERT_TRUE(paged.running());
  auto client = new_authed_relay_client(paged.base_url(), kVault, kKey, quick());
  ASSERT_TRUE(client);
  ASSERT_TRUE(register_relay_vault(*client));
  for (std::uint64_t ts : {100, 200}) {
    const std::vector<Bytes> checkpoints{checkpoint_bytes(kDeviceA, ts, true)};
    ASSERT_TRUE(push_relay_ops(*client, {}, checkpoints, std::nullopt, {}, {}));
  }
  auto first = pull_relay_ops(*client, {}, {}, false);
  ASSERT_TRUE(first) << shown(first.error());
  EXPECT_EQ(first->checkpoints, std::vector<Bytes>{checkpoint_bytes(kDeviceA, 100, true)});
  EXPECT_TRUE(first->checkpoints_has_more);
  // Raising the bound to 100 skips the checkpoint already received and yields the one at 200.
  // Nothing is left after it, so the flag turns false and the walk ends.
  auto next = pull_relay_ops(*client, {}, {{kDeviceA.to_string(), 100}}, true);
  ASSERT_TRUE(next) << shown(next.error());
  EXPECT_EQ(next->checkpoints, std::vector<Bytes>{checkpoint_bytes(kDeviceA, 200, true)});
  EXPECT_FALSE(next->checkpoints_has_more);
  EXPECT_NE(paged.requests().back().path.find("checkpoints_only=true"), std::string::npos);
}

// Puts registration, push and pull through two failures each, a refused token and a 503, and
// expects the name of the call at the head of the message.
TEST_F(RelayClientTest, RefusedCallsCarryTheirContext) {
  RelayClient client = authed();
  ASSERT_TRUE(register_relay_vault(client));
  const std::string untrusted = std::string(kUntrustedRelayMessage);
  using Call = std::function<Result<void>(RelayClient&)>;
  // The map calls throw away the differing success values, so that the three calls fit one
  // function type and the loop can treat them alike.
  const std::pair<std::string, Call> calls[] = {
      {"relay register", [](RelayClient& c) { return register_relay_vault(c).map([](bool) {}); }},
      {"push ops",
       [](RelayClient& c) {
         const std::vector<records::Operation> one = {op(kDeviceA, 1)};
         return push_relay_ops(c, one, {}, std::nullopt, {}, {}).map([](std::uint64_t) {});
       }},
      {"pull ops",
       [](RelayClient& c) { return pull_relay_ops(c, {}, {}, false).map([](RelayPullBatch) {}); }},
  };
  // A vault key of another vault: the relay refuses the token it gives.
  RelayClient stranger = authed(kOtherKey);
  for (const auto& [context, call] : calls) {
    SCOPED_TRACE(context);
    auto refused = call(stranger);
    ASSERT_FALSE(refused);
    EXPECT_EQ(shown(refused.error()), "serialization error: " + context + ": " + untrusted);
    // The double's own explanation must not leak into the message; a user sees only the fixed text
    // for an untrusted relay.
    EXPECT_EQ(shown(refused.error()).find("token does not match"), std::string::npos)
        << "a 401 body is not shown";

    // The path part "/vault/" occurs in both the register and the ops address, so one fault covers
    // the three calls.
    ASSERT_TRUE(relay_.fault("status", "503", "/vault/"));
    auto down = call(client);
    ASSERT_FALSE(down);
    EXPECT_EQ(shown(down.error()), "serialization error: " + context + ": http 503: relay fault 503");
    // Without clearing, the next round's call by stranger would get the 503 instead of the refusal
    // it expects.
    ASSERT_TRUE(relay_.clear());
  }
}

// A second relay serves as the redirect target only to record what arrives. Both calls must report
// the 302 as an error, and the target's request list must stay empty, which shows that the client
// did not follow the redirect with its bearer token.
TEST_F(RelayClientTest, RedirectIsAFailureAndTheTokenStaysHere) {
  RelayDouble elsewhere(dir_.path() / "elsewhere.json");
  ASSERT_TRUE(elsewhere.running());
  RelayClient client = authed();
  ASSERT_TRUE(relay_.fault("redirect", std::to_string(elsewhere.port()), "/vault/"));
  auto registered = register_relay_vault(client);
  ASSERT_FALSE(registered);
  EXPECT_EQ(shown(registered.error()), "serialization error: relay register: http 302: ");
  auto pulled = pull_relay_ops(client, {}, {}, false);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(shown(pulled.error()), "serialization error: pull ops: http 302: ");
  EXPECT_TRUE(elsewhere.requests().empty()) << "nothing, the token least of all, reached the redirect target";
}

// Tests the two limits on a reply: its size, one byte over the cap and exactly at it, and the time
// it may take.
TEST_F(RelayClientTest, OversizedAndEndlessRepliesAreRefused) {
  // 64 MiB from the double can take longer than the quick time-out on a loaded machine; the
  // time-out is checked on its own below.
  RelayHttpSettings roomy = quick();
  roomy.request_timeout = std::chrono::seconds(120);
  RelayClient client = authed(kKey, roomy);
  ASSERT_TRUE(register_relay_vault(client));
  const std::string oversized = "serialization error: pull ops: reply body exceeds 67108864 bytes";
  for (const char* kind : {"oversize", "oversize_chunked"}) {
    SCOPED_TRACE(kind);
    // One byte over the 67108864 allowed is enough to be refused, and both ways of sending it must
    // give the same message.
    ASSERT_TRUE(relay_.fault(kind, std::to_string(kCap + 1), "/ops"));
    auto pulled = pull_relay_ops(client, {}, {}, false);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(shown(pulled.error()), oversized);
  }
  // Exactly at the cap is still read (and then fails as JSON of the wrong shape).
  ASSERT_TRUE(relay_.fault("oversize", std::to_string(kCap), "/ops"));
  auto at_cap = pull_relay_ops(client, {}, {}, false);
  ASSERT_FALSE(at_cap);
  // The prefix "pull ops response: " differs from the "pull ops: " of a transport failure, and so
  // proves that the body was read whole and went on to be parsed.
  EXPECT_EQ(shown(at_cap.error()).rfind("serialization error: pull ops response: ", 0), 0u)
      << shown(at_cap.error());

  // A relay that never answers is given up at the request time-out. The connection time-out
  // is made far longer than the wait allowed below, so that only the request time-out can end
  // the pull within it; the wait itself is generous for a loaded machine.
  RelayHttpSettings short_wait = quick();
  short_wait.request_timeout = std::chrono::milliseconds(500);
  short_wait.connect_timeout = std::chrono::minutes(5);
  RelayClient impatient = authed(kKey, short_wait);
  ASSERT_TRUE(relay_.fault("hang", "-", "/ops"));
  const auto started = std::chrono::steady_clock::now();
  auto hung = pull_relay_ops(impatient, {}, {}, false);
  ASSERT_FALSE(hung);
  // The 60 seconds lie far above the 500 ms request limit and far below the 5 minute connection
  // limit, so passing shows which of them ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(shown(hung.error()).rfind("serialization error: pull ops: ", 0), 0u);
  EXPECT_NE(shown(hung.error()).find("timed out"), std::string::npos) << shown(hung.error());
}

TEST_F(RelayClientTest, ALargeReplyIsReadWithinAboutTwiceItsSize) {
  // 56 MiB of one-digit byte values: 29 million JSON values under the reply cap. Memory is
  // charged exactly (every allocation made on this thread while the meter is attached): the
  // body as it arrives, the reader and the batch. A token per value would cost about twelve
  // times the reply.
  RelayHttpSettings roomy = quick();
  roomy.request_timeout = std::chrono::seconds(120);
  RelayClient client = authed(kKey, roomy);
  ASSERT_TRUE(register_relay_vault(client));
  constexpr std::size_t kReply = std::size_t{56} << 20;
  ASSERT_TRUE(relay_.fault("byte_flood", std::to_string(kReply), "/ops"));
  // The meter is attached just around the pull and detached before the assertions, so their
  // message strings are not charged. It must also be detached before it goes out of scope, because
  // the thread would otherwise keep a pointer to a dead object.
  kitewharf::testing::AllocationMeter meter;
  kitewharf::testing::AllocationMeter::attach_current_thread(&meter);
  auto pulled = pull_relay_ops(client, {}, {}, false);
  kitewharf::testing::AllocationMeter::attach_current_thread(nullptr);
  ASSERT_TRUE(pulled) << shown(pulled.error());
  ASSERT_EQ(pulled->checkpoints.size(), 1u);
  // Each value takes two bytes of the reply, a digit and a comma, so about half of kReply comes
  // out as bytes; the 100 leaves room for the JSON around the list.
  EXPECT_GT(pulled->checkpoints[0].size(), kReply / 2 - 100);
  EXPECT_TRUE(std::all_of(pulled->checkpoints[0].begin(), pulled->checkpoints[0].end(),
                          [](std::uint8_t b) { return b == 7; }));
  // The limit is two and a half times the reply, about 147 million bytes. Multiplying before
  // dividing matters: 5 / 2 in integers would give 2 and tighten the limit.
  EXPECT_LT(meter.peak(), static_cast<std::int64_t>(kReply * 5 / 2)) << "peak bytes " << meter.peak();
}

TEST_F(RelayClientTest, ADeeplyNestedApprovalCostsAPullNoMoreThanAFlatOne) {
  // One approval element of 16 MiB, most of it in a member that readers skip: one string, or
  // lists nested 8 million deep. The flat one is kept and read; the nested one is dropped as
  // soon as it is deeper than the reply reader opens, without being built. Both costs are
  // charged exactly and compared with each other in this run, so the machine's speed does not
  // matter.
  RelayHttpSettings roomy = quick();
  roomy.request_timeout = std::chrono::seconds(120);
  RelayClient client = authed(kKey, roomy);
  ASSERT_TRUE(register_relay_vault(client));
  // Stays 16 bytes under the size limit for an approval, so size can't be the reason an element is
  // dropped. The flat shape, which has the same size and is kept, confirms that.
  const std::size_t element = kMaxPulledApprovalBytes - 16;
  struct Cost {
    std::int64_t peak = 0;
    std::chrono::steady_clock::duration time{};
    std::size_t approvals = 0;
  };
  // Sets the fault, then measures peak memory and elapsed time of a single pull. The time is taken
  // inside the metered stretch for both shapes, so any cost of metering falls on both. EXPECT is
  // used because the lambda returns a value.
  const auto pull = [&](std::string_view shape) {
    Cost cost;
    EXPECT_TRUE(relay_.fault("large_approval", std::to_string(element) + ":" + std::string(shape), "/ops"));
    kitewharf::testing::AllocationMeter meter;
    kitewharf::testing::AllocationMeter::attach_current_thread(&meter);
    const auto started = std::chrono::steady_clock::now();
    auto pulled = pull_relay_ops(client, {}, {}, false);
    cost.time = std::chrono::steady_clock::now() - started;
    kitewharf::testing::AllocationMeter::attach_current_thread(nullptr);
    EXPECT_TRUE(pulled) << shown(pulled.error());
    cost.peak = meter.peak();
    if (pulled) cost.approvals = pulled->approvals.size();
    return cost;
  };
  const Cost flat = pull("flat");
  const Cost nested = pull("nested");
  EXPECT_EQ(flat.approvals, 1u);
  // The pull itself succeeds; only the element that is too deep is left out.
  EXPECT_EQ(nested.approvals, 0u);
  EXPECT_LT(nested.peak, 2 * flat.peak) << "nested " << nested.peak << " flat " << flat.peak;
  // The fixed 200 ms keeps the ratio from failing on scheduling noise when the flat pull is very
  // quick.
  EXPECT_LT(nested.time, 2 * flat.time + std::chrono::milliseconds(200))
      << "nested " << std::chrono::duration<double>(nested.time).count() << " s, flat "
      << std::chrono::duration<double>(flat.time).count() << " s";
}

// A push is all or nothing on the client side: the request is built and each item decoded before
// anything is sent, so one bad item holds back the good ones with it.
TEST_F(RelayClientTest, AFailedPushItemSendsNothing) {
  RelayClient client = authed();
  ASSERT_TRUE(register_relay_vault(client));
  const std::size_t before = relay_.requests().size();
  const std::vector<std::string> bad_json = {"{"};
  struct Case {
    std::string_view name;
    std::vector<Bytes> checkpoints;
    std::optional<Bytes> snapshot;
    std::vector<std::string> approvals, audits;
    std::string want;
  };
  const auto audits_as_approvals = audit_envelopes();
  // The second checkpoint case puts a good item before the bad one. The payload cases hand over
  // valid envelopes of the wrong kind, audit for approval and the reverse, so the envelope decodes
  // and the failure comes one step later with its own message.
  const Case cases[] = {
      {"checkpoint", {Bytes{0xFF}}, std::nullopt, {}, {}, "checkpoint decode: "},
      {"second checkpoint",
       {checkpoint_bytes(kDeviceA, 5, true), Bytes{0xFF}},
       std::nullopt,
       {},
       {},
       "checkpoint decode: "},
      {"snapshot", {}, Bytes{0x01}, {}, {}, "snapshot decode: "},
      {"approval envelope", {}, std::nullopt, bad_json, {}, "approval envelope decode: "},
      {"approval payload", {}, std::nullopt, audits_as_approvals, {}, "approval payload decode: "},
      {"audit envelope", {}, std::nullopt, {}, bad_json, "audit envelope decode: "},
      {"audit payload", {}, std::nullopt, {}, approval_envelopes(), "audit payload decode: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pushed = push_relay_ops(client, {}, c.checkpoints, c.snapshot, c.approvals, c.audits);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(shown(pushed.error()).rfind("serialization error: " + c.want, 0), 0u) << shown(pushed.error());
  }
  // The count from before the loop still holds after the refused pushes, so none of them reached
  // the relay.
  EXPECT_EQ(relay_.requests().size(), before);

  // The metadata comes from the records: the own counter (0 when absent), the decision time
  // when decided, else the creation time.
  const std::vector<Bytes> two{checkpoint_bytes(kDeviceA, 5, false), checkpoint_bytes(kDeviceA, 6, true)};
  auto built = build_push_ops_request({}, two, std::nullopt, approval_envelopes(), audit_envelopes());
  ASSERT_TRUE(built) << shown(built.error());
  // The first checkpoint's vector holds only the other device at 3, and that value must not be
  // taken for the own counter; the second one holds its own 7.
  EXPECT_EQ(built->checkpoints.at(0).device_seq, 0u);
  EXPECT_EQ(built->checkpoints.at(0).timestamp, 5u);
  EXPECT_EQ(built->checkpoints.at(1).device_seq, 7u);
  EXPECT_EQ(built->checkpoints.at(1).timestamp, 6u);
  EXPECT_EQ(built->approvals.at(0).updated_at, 100u);
  EXPECT_EQ(built->approvals.at(1).updated_at, 150u);
  EXPECT_EQ(built->audits.at(0).audit_id, "bbbbbbbb-0000-4000-8000-000000000001");
  // This is the entry's time, not the 1000 of the clock used for signing.
  EXPECT_EQ(built->audits.at(0).timestamp, 321u);
}

// Feeds hand-made replies to the conversion step. A missing version vector or a bad device id in
// it fails the whole reply, while a bad single operation is only counted, so one broken record
// can't block the rest of a pull.
TEST(RelayPullBatch, RefusesABadReplyAndPassesOverPayloadsThatDoNotDecodeOrStandElsewhere) {
  const std::string device = kDeviceA.to_string();
  const Bytes good = records::encode_operation(op(kDeviceA, 1));
  const Bytes junk{0xA0, 0x01};
  // ops, undecodable and misfiled are the counts expected when the reply is accepted; they are not
  // looked at when want is set.
  struct Case {
    std::string_view name;
    records::PullOpsResponse response;
    std::string want;  // empty: accepted
    std::size_t ops = 0;
    std::uint64_t undecodable = 0;
    std::uint64_t misfiled = 0;
  };
  // The first two cases give the same error for a good and a junk payload, so the missing vector
  // is noticed whether or not the operation decodes. The text "nope" is fatal as a vector key but
  // only makes an operation misfiled when it stands as the filed device id.
  const Case cases[] = {
      {"op without vv",
       {{}, {{device, 1, good}}},
       "relay response missing version_vector for non-empty op batch"},
      {"undecodable op without vv",
       {{}, {{device, 1, junk}}},
       "relay response missing version_vector for non-empty op batch"},
      {"vv without op", {{{device, 1}}, {}}, ""},
      {"bad vv key", {{{"nope", 1}}, {{device, 1, good}}}, "invalid relay VV device_id: "},
      {"bad payload first", {{{device, 2}}, {{device, 2, junk}, {device, 1, good}}}, "", 1, 1},
      {"bad payload after",
       {{{device, 2}}, {{device, 1, good}, {device, 2, junk}, {device, 3, junk}}},
       "",
       1,
       2},
      // An operation filed under another device or seq than its own is set aside like one
      // that does not decode; the filed device id may be written in any UUID form.
      {"filed under another device", {{{device, 1}}, {{kDeviceB.to_string(), 1, good}}}, "", 0, 0, 1},
      {"filed at another seq", {{{device, 2}}, {{device, 2, good}}}, "", 0, 0, 1},
      {"filed under no device", {{{device, 1}}, {{"nope", 1, good}}}, "", 0, 0, 1},
      {"filed in another UUID form",
       {{{device, 1}}, {{"{" + device + "}", 1, good}, {kDeviceB.to_string(), 99, good}}},
       "",
       1,
       0,
       1},
      // The relay's vector under-reports what it served: it is lifted, never the pull's end.
      {"vector below the operation", {{{kDeviceB.to_string(), 5}}, {{device, 1, good}}}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = relay_pull_batch(c.response);
    if (c.want.empty()) {
      ASSERT_TRUE(batch) << shown(batch.error());
      EXPECT_EQ(batch->ops.size(), c.ops);
      EXPECT_EQ(batch->undecodable_ops, c.undecodable);
      EXPECT_EQ(batch->misfiled_ops, c.misfiled);
      if (!batch->ops.empty()) {
        EXPECT_EQ(batch->ops[0], op(kDeviceA, 1));
        // In the last case the relay's vector names only B at 5 while an operation of A at 1 is
        // served, so A must have been raised to at least 1. Cases that already list A at 2 pass as
        // well, hence the lower bound instead of an exact value.
        EXPECT_GE(crdt::version_vector_counter(batch->version_vector, kDeviceA), 1u);
      }
    } else {
      ASSERT_FALSE(batch);
      EXPECT_EQ(shown(batch.error()).rfind("serialization error: " + c.want, 0), 0u) << shown(batch.error());
    }
  }
}

TEST(RelayQueryEncoding, FormEncodesLikeTheUrlStandard) {
  EXPECT_EQ(form_urlencode("{}"), "%7B%7D");
  // Follows form encoding rather than plain percent encoding: a space becomes "+", "*" stays, and
  // "~" is escaped. The é is two bytes in UTF-8, and each is escaped on its own as %C3 and %A9.
  EXPECT_EQ(form_urlencode("a-z_A.Z*09 ~/\"é"), "a-z_A.Z*09+%7E%2F%22%C3%A9");
}

}  // namespace
}  // namespace kitewharf::relay

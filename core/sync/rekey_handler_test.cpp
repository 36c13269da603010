#include "core/sync/rekey_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/labels.h"
#include "core/crypto/seal.h"
#include "core/records/op_payloads.h"
#include "core/sync/testing/apply_fixture.h"

namespace kitewharf::sync {
namespace {

using records::Operation;
using records::OpType;
using testing::kNow;
using testing::kSimVaultKey;
using testing::query_int;

using RekeyHandler = testing::ApplyFixture;

std::string complete_payload(std::size_t key_size, std::string_view label,
                             std::vector<std::uint8_t> recovery) {
  const std::vector<std::uint8_t> new_key(key_size, 0x42);
  auto wrapped = crypto::seal_xchacha(kSimVaultKey, new_key, crypto::label_bytes(label));
  EXPECT_TRUE(wrapped);
  return records::write_rekey_complete_payload({7, *wrapped, std::move(recovery)});
}

TEST_F(RekeyHandler, FieldKeyForms) {
  const std::string full = complete_payload(32, crypto::kRekeyWrapLabel, {1, 2, 3});
  struct Case {
    std::string_view name;
    std::optional<std::string> field_key;
    std::string refusal;  // empty: applied
    std::int64_t meta_rows;
  };
  const std::vector<Case> cases = {
      {"no field key", std::nullopt, "", 0},
      {"bare epoch", "42", "", 1},
      {"epoch with a plus", "+42", "", 1},
      {"whole payload", full, "", 4},
      {"not a payload", "42x", "invalid rekey complete payload", 0},
      {"wrapped under another label", complete_payload(32, crypto::kAgentNameLabel, {1}),
       "invalid rekey wrapped key payload", 0},
      {"wrapped key of 31 bytes", complete_payload(31, crypto::kRekeyWrapLabel, {1}),
       "invalid rekey payload key material", 0},
      {"empty recovery wrap", complete_payload(32, crypto::kRekeyWrapLabel, {}),
       "invalid rekey payload key material", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.exec("DELETE FROM vault_meta WHERE key LIKE 'rekey%'; DELETE FROM op_log;"));
    vv.entries.clear();
    a.set_last_seq(0);
    const Operation op = a.sign(a.stamp(kNow - 10), OpType::RekeyComplete, std::nullopt, c.field_key, {});
    auto out = apply({op});
    ASSERT_TRUE(out) << format_vault_error(out.error());
    if (c.refusal.empty()) {
      EXPECT_EQ(out->applied, 1u);
      EXPECT_EQ(count("op_log"), 1);
    } else {
      ASSERT_EQ(out->rejected.size(), 1u);
      EXPECT_EQ(out->rejected[0].reason, c.refusal);
      EXPECT_EQ(count("op_log"), 0);
    }
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM vault_meta WHERE key LIKE 'rekey%'"), c.meta_rows);
  }
}

TEST_F(RekeyHandler, EpochAloneSetsOnlyTheEpochAndAPayloadLeavesTheRotationPending) {
  auto out = apply({a.sign(a.stamp(kNow - 20), OpType::RekeyComplete, std::nullopt, std::string("42"), {})});
  ASSERT_TRUE(out);
  EXPECT_EQ(query_int(db, "SELECT value FROM vault_meta WHERE key = 'rekey_epoch'"), 42);
  EXPECT_EQ(query_int(db, "SELECT typeof(value) = 'text' FROM vault_meta WHERE key = 'rekey_epoch'"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM vault_meta WHERE key LIKE 'rekey_pending%'"), 0);

  const std::string payload = complete_payload(32, crypto::kRekeyWrapLabel, {9, 8, 7});
  ASSERT_TRUE(apply({a.sign(a.stamp(kNow - 10), OpType::RekeyComplete, std::nullopt, payload, {})}));
  EXPECT_EQ(query_int(db, "SELECT value FROM vault_meta WHERE key = 'rekey_epoch'"), 7);
  EXPECT_EQ(query_int(db, "SELECT value FROM vault_meta WHERE key = 'rekey_pending_epoch'"), 7);
  EXPECT_EQ(
      query_int(db,
                "SELECT value = x'090807' FROM vault_meta WHERE key = 'rekey_pending_recovery_wrapped_vk'"),
      1);
  const auto read = records::read_rekey_complete_payload(payload);
  ASSERT_TRUE(read);
  auto stmt = db.prepare("SELECT value FROM vault_meta WHERE key = 'rekey_pending_wrapped_new_vault_key'");
  ASSERT_TRUE(stmt && stmt->step());
  EXPECT_EQ(stmt->column_blob(0), read->wrapped_new_vault_key);
}

}  // namespace
}  // namespace kitewharf::sync

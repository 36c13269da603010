/*
 * Checks the settings accessors against a vault made in a temporary directory, looking both at
 * what the loaders return and at the row left in vault_meta. The fixture writes, deletes and
 * inspects rows with its own SQL, so a test can plant NULLs, wrong storage classes and malformed
 * text that the store functions would not write, and can see a stored value without the loader's
 * corrections. A derived fixture adds op-log rows for the version vector tests.
 */
#include "core/vault/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "core/records/hlc_vv_codec.h"
#include "core/relay/url_policy.h"
#include "core/vault/testing/device_fixture.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault {
namespace {

using kitewharf::testing::TempDir;

// A stored value of a chosen storage class.
using StoredValue = std::variant<std::monostate /* NULL */, std::string /* TEXT */,
                                 std::vector<std::uint8_t> /* BLOB */, std::int64_t /* INTEGER */>;

// GoogleTest builds a new fixture object for each test, so no rows carry over between tests.
// Within one test they do, which is why the loops below overwrite or remove the row on every
// round.
class SettingsTest : public ::testing::Test {
 protected:
  // The variable may be set in the shell that runs the tests and could change which URLs the relay
  // policy accepts, so it is cleared before the vault is made.
  void SetUp() override {
    ::unsetenv(std::string(relay::kAllowInsecureRelayEnv).c_str());
    vault_.emplace(testing::make_vault(dir_.path() / "vault"));
  }

  // The variant's alternative picks the bind call and so the storage class of the row. A failing
  // ASSERT leaves only this helper; the calling test is marked failed but goes on.
  void put(std::string_view key, const StoredValue& value) {
    auto stmt = vault_->db.prepare("INSERT OR REPLACE INTO vault_meta (key, value) VALUES (?1, ?2)");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind_text(1, key).has_value());
    if (const auto* text = std::get_if<std::string>(&value)) {
      ASSERT_TRUE(stmt->bind_text(2, *text).has_value());
    } else if (const auto* blob = std::get_if<std::vector<std::uint8_t>>(&value)) {
      ASSERT_TRUE(stmt->bind_blob(2, *blob).has_value());
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      ASSERT_TRUE(stmt->bind_int64(2, *number).has_value());
    } else {
      ASSERT_TRUE(stmt->bind_null(2).has_value());
    }
    ASSERT_TRUE(stmt->run().has_value());
  }

  // A DELETE that matches no row is not an error in SQLite, so this may be called whether or not
  // the key is there.
  void remove(std::string_view key) {
    auto stmt = vault_->db.prepare("DELETE FROM vault_meta WHERE key = ?1");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind_text(1, key).has_value());
    ASSERT_TRUE(stmt->run().has_value());
  }

  // The stored value's storage class and its text form.
  std::pair<std::string, std::string> stored(std::string_view key) {
    // typeof looks at the value before the cast, so it reports the class that was really stored.
    auto stmt =
        vault_->db.prepare("SELECT typeof(value), CAST(value AS TEXT) FROM vault_meta WHERE key = ?1");
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // a pair does not allow.
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->bind_text(1, key).has_value());
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value() && *row) << key;
    // With no row there are no columns to read; the pair of empty strings then fails the caller's
    // comparison.
    if (!row || !*row) return {};
    return {stmt->column_text(0), stmt->column_text(1)};
  }

  // Declared before vault_, so it is destroyed after it: the vault is gone before the temporary
  // directory object is.
  TempDir dir_;
  std::optional<Vault> vault_;
};

TEST_F(SettingsTest, IntervalReadsDefaultsAndClamps) {
  struct Case {
    std::optional<std::string> stored;  // nullopt: no row
    std::uint32_t want;
  };
  // A result of 30 or 86400 shows that the text was parsed and then clamped, and 60 that it was
  // rejected. "4294967295" and "4294967296" lie on either side of the 32-bit limit and so give
  // 86400 and 60.
  const Case cases[] = {
      {std::nullopt, 60}, {"15", 30},         {"30", 30},  {"100000", 86400},     {"86400", 86400},
      {"+45", 45},        {"600", 600},       {" 45", 60}, {"45s", 60},           {"-5", 60},
      {"", 60},           {"4294967296", 60}, {"+", 60},   {"4294967295", 86400}, {"0", 30},
      {"4.5", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<no row>"));
    if (c.stored) {
      put(kMetaAutoRelaySyncInterval, *c.stored);
    } else {
      remove(kMetaAutoRelaySyncInterval);
    }
    auto got = load_auto_relay_sync_interval(*vault_);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  // A value stored as an integer is read through its text form.
  put(kMetaAutoRelaySyncInterval, std::int64_t{120});
  // The cast in the query turns the integer 120 into the text "120", which then passes the digit
  // check.
  EXPECT_EQ(*load_auto_relay_sync_interval(*vault_), 120u);
}

TEST_F(SettingsTest, IntervalStoresClampedDecimalText) {
  struct Case {
    std::uint32_t given;
    std::string written;
  };
  // Covers both limits themselves, values just outside or far outside them, and one value between
  // that must be kept unchanged.
  for (const Case& c : {Case{5, "30"}, Case{0, "30"}, Case{30, "30"}, Case{600, "600"}, Case{86400, "86400"},
                        Case{86401, "86400"}, Case{4294967295u, "86400"}}) {
    SCOPED_TRACE(c.given);
    ASSERT_TRUE(store_auto_relay_sync_interval(*vault_, c.given).has_value());
    // Looks at the row and not at the loader's answer, because the loader clamps as well and would
    // hide a value written outside the range.
    EXPECT_EQ(stored(kMetaAutoRelaySyncInterval), std::make_pair(std::string("text"), c.written));
  }
}

TEST_F(SettingsTest, FlagsAreExactlyTheTextOne) {
  using Loader = Result<bool> (*)(Vault&);
  using Storer = Status (*)(Vault&, bool);
  // Pairs each key with its own load and store functions, so both flags go through the same checks
  // and a function using the wrong key shows up in the stored row.
  const struct {
    std::string_view key;
    Loader load;
    Storer store;
  } flags[] = {{kMetaP2pEnabled, &load_p2p_enabled, &store_p2p_enabled},
               {kMetaAutoRelaySync, &load_auto_relay_sync, &store_auto_relay_sync}};
  for (const auto& flag : flags) {
    SCOPED_TRACE(flag.key);
    EXPECT_FALSE(*flag.load(*vault_));  // no row
    ASSERT_TRUE(flag.store(*vault_, true).has_value());
    EXPECT_EQ(stored(flag.key), std::make_pair(std::string("text"), std::string("1")));
    EXPECT_TRUE(*flag.load(*vault_));
    ASSERT_TRUE(flag.store(*vault_, false).has_value());
    EXPECT_EQ(stored(flag.key), std::make_pair(std::string("text"), std::string("0")));
    EXPECT_FALSE(*flag.load(*vault_));
    // Near misses of "1". A numeric reading would take "01", " 1" and "1 " as 1, so these fail if
    // the exact text comparison is loosened.
    for (const char* off : {"true", "01", " 1", "", "1 ", "yes"}) {
      put(flag.key, std::string(off));
      EXPECT_FALSE(*flag.load(*vault_)) << '"' << off << '"';
    }
    // NULL reaches the comparison as an empty text and so reads as off, without an error.
    put(flag.key, std::monostate{});
    EXPECT_FALSE(*flag.load(*vault_));
    put(flag.key, std::vector<std::uint8_t>{'1'});  // a BLOB whose text is "1" casts to "1"
    EXPECT_TRUE(*flag.load(*vault_));
  }
}

TEST_F(SettingsTest, RelayUrlIsNormalisedOrRefusedUnchanged) {
  EXPECT_EQ(*load_relay_url(*vault_), std::nullopt);
  // The surrounding spaces and the trailing slashes go, while the capital letters of the host
  // stay.
  ASSERT_TRUE(store_relay_url(*vault_, "  https://Relay.Example.com/// ").has_value());
  EXPECT_EQ(stored(kMetaRelayUrl),
            std::make_pair(std::string("text"), std::string("https://Relay.Example.com")));
  EXPECT_EQ(*load_relay_url(*vault_), std::optional<std::string>("https://Relay.Example.com"));

  for (std::string_view bad :
       {"   ", "ftp://relay.example.com", "http://relay.example.com", "http://127.evil.example"}) {
    SCOPED_TRACE(bad);
    // The policy is asked directly first, so its own error can be compared with the one
    // store_relay_url returns; the test needs no copy of the error text.
    const auto policy = relay::normalize_relay_url(bad);
    ASSERT_FALSE(policy.has_value());
    const auto refused = store_relay_url(*vault_, bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), policy.error());
    // The URL stored before the loop must survive each refusal, which shows that nothing was
    // written.
    EXPECT_EQ(*load_relay_url(*vault_), std::optional<std::string>("https://Relay.Example.com"));
  }
  // An empty text and a NULL both read as no URL, just like the missing row at the start of the
  // test.
  put(kMetaRelayUrl, std::string(""));
  EXPECT_EQ(*load_relay_url(*vault_), std::nullopt);
  put(kMetaRelayUrl, std::monostate{});
  EXPECT_EQ(*load_relay_url(*vault_), std::nullopt);
  put(kMetaRelayUrl, std::vector<std::uint8_t>{0xff, 0xfe});  // not UTF-8 once cast to text
  EXPECT_EQ(load_relay_url(*vault_).error().kind(), VaultError::Kind::Database);
}

TEST_F(SettingsTest, LastBackupTime) {
  EXPECT_EQ(*load_last_backup_ms(*vault_), std::nullopt);
  ASSERT_TRUE(store_last_backup_ms(*vault_, 1'700'000'000'123).has_value());
  EXPECT_EQ(stored(kMetaLastBackupMs), std::make_pair(std::string("text"), std::string("1700000000123")));
  EXPECT_EQ(*load_last_backup_ms(*vault_), std::optional<std::uint64_t>(1'700'000'000'123));
  // "0" and "abc" both cast to 0, and "-5" and the integer -1 are negative, so all four are caught
  // by the one test for 0 or below.
  for (const StoredValue& never : {StoredValue(std::string("0")), StoredValue(std::string("-5")),
                                   StoredValue(std::string("abc")), StoredValue(std::int64_t{-1})}) {
    put(kMetaLastBackupMs, never);
    EXPECT_EQ(*load_last_backup_ms(*vault_), std::nullopt);
  }
  put(kMetaLastBackupMs, std::string("42ms"));  // the leading integer of a text
  EXPECT_EQ(*load_last_backup_ms(*vault_), std::optional<std::uint64_t>(42));
}

TEST_F(SettingsTest, IdentitySeedIsDrawnOnceAndKept) {
  auto first = get_or_create_p2p_identity_seed(*vault_);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 32u);
  EXPECT_EQ(stored(kMetaP2pIdentitySeed).first, "blob");
  auto again = get_or_create_p2p_identity_seed(*vault_);
  ASSERT_TRUE(again.has_value());
  // std::equal takes its length from the first range only, so the second seed has to be at least
  // as long.
  EXPECT_TRUE(std::equal(first->span().begin(), first->span().end(), again->span().begin()));

  // A seed of the wrong length is replaced once, then kept.
  for (std::size_t length : {0u, 16u, 31u, 33u}) {
    SCOPED_TRACE(length);
    // The lengths include 31 and 33, one byte either side of the right size, so a check for a
    // minimum or maximum length alone would fail here.
    put(kMetaP2pIdentitySeed, std::vector<std::uint8_t>(length, 0xab));
    auto fresh = get_or_create_p2p_identity_seed(*vault_);
    ASSERT_TRUE(fresh.has_value());
    ASSERT_EQ(fresh->size(), 32u);
    // The second call shows that the replacement was written to the table and not just returned.
    auto kept = get_or_create_p2p_identity_seed(*vault_);
    EXPECT_TRUE(std::equal(fresh->span().begin(), fresh->span().end(), kept->span().begin()));
  }

  // A seed stored as TEXT (even of 32 characters) is a database error, and nothing is drawn.
  put(kMetaP2pIdentitySeed, std::string(32, 'x'));
  auto refused = get_or_create_p2p_identity_seed(*vault_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), VaultError::Kind::Database);
  // The row still holds the same TEXT value, so the failing call did not replace it with a drawn
  // seed.
  EXPECT_EQ(stored(kMetaP2pIdentitySeed), std::make_pair(std::string("text"), std::string(32, 'x')));
}

// Writes op-log rows directly, which lets the tests use device spellings and seq values of their
// own choosing.
class LocalVersionVectorTest : public SettingsTest {
 protected:
  // Only the device text and the seq matter to local_version_vector. The other columns are filler,
  // with a new random tracking_id for each row.
  void add_op(std::string_view device_text, std::int64_t seq) {
    auto stmt = vault_->db.prepare(
        "INSERT INTO op_log (device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, signature) "
        "VALUES (?1, ?2, ?3, 0, 0, 0, X'00')");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind_text(1, device_text).has_value());
    ASSERT_TRUE(stmt->bind_int64(2, seq).has_value());
    ASSERT_TRUE(stmt->bind_text(3, Uuid::random_v4(os_random()).to_string()).has_value());
    ASSERT_TRUE(stmt->run().has_value());
  }
  void clear_ops() { ASSERT_TRUE(vault_->db.exec("DELETE FROM op_log").has_value()); }
};

TEST_F(LocalVersionVectorTest, OpLogRaisedToFloor) {
  const Uuid a = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
  const Uuid b = *Uuid::parse("bbbbbbbb-0000-4000-8000-000000000002");
  // Starts from an empty log, because the comparisons are with whole vectors and an entry of
  // another device would break them.
  clear_ops();
  EXPECT_EQ(*local_version_vector(*vault_), crdt::VersionVector{});

  for (std::int64_t seq = 1; seq <= 5; ++seq) add_op(a.to_string(), seq);
  // Covers both directions of the merge: a has 5 logged, above its floor of 3, and stays at 5; b
  // has nothing logged and is added at 7.
  ASSERT_TRUE(store_sync_vv_floor(*vault_, crdt::VersionVector{{{a, 3}, {b, 7}}}).has_value());
  EXPECT_EQ(stored(kMetaSyncVvFloor).first, "blob");
  EXPECT_EQ(*local_version_vector(*vault_), (crdt::VersionVector{{{a, 5}, {b, 7}}}));

  // Another text form of the same device keeps the larger counter.
  add_op("{AAAAAAAA-0000-4000-8000-000000000001}", 9);
  // This is b without hyphens. Its seq of 2 lies below the floor of 7, so it shows only after the
  // floor is emptied further down.
  add_op("BBBBBBBB000040008000000000000002", 2);
  EXPECT_EQ(*local_version_vector(*vault_), (crdt::VersionVector{{{a, 9}, {b, 7}}}));

  put(kMetaSyncVvFloor, std::vector<std::uint8_t>{});  // an empty floor is ignored
  // Without the floor the vector comes from the log alone, so b falls from 7 to 2 while a keeps
  // its logged 9.
  EXPECT_EQ(*local_version_vector(*vault_), (crdt::VersionVector{{{a, 9}, {b, 2}}}));
}

TEST_F(LocalVersionVectorTest, Failures) {
  put(kMetaSyncVvFloor, std::vector<std::uint8_t>{0xa1, 0x67});  // truncated CBOR
  auto bad_floor = local_version_vector(*vault_);
  ASSERT_FALSE(bad_floor.has_value());
  EXPECT_EQ(bad_floor.error().kind(), VaultError::Kind::Serialization);
  EXPECT_TRUE(format_vault_error(bad_floor.error()).starts_with("serialization error: VV deserialization: "));

  // The storage class is checked before any decoding, so a TEXT floor gives Database where the
  // damaged BLOB above gave Serialization.
  put(kMetaSyncVvFloor, std::string("not a blob"));
  EXPECT_EQ(local_version_vector(*vault_).error().kind(), VaultError::Kind::Database);
  // With the floor row gone, the failures below cannot come from it.
  remove(kMetaSyncVvFloor);

  add_op("not-a-uuid", 1);
  auto bad_id = local_version_vector(*vault_);
  ASSERT_FALSE(bad_id.has_value());
  EXPECT_EQ(bad_id.error().kind(), VaultError::Kind::InvalidHeader);
  EXPECT_TRUE(bad_id.error().text().starts_with("bad device UUID: ")) << bad_id.error().text();
  // The unreadable id would otherwise still be in the log and could fail the next call with
  // InvalidHeader before the negative seq is reached.
  clear_ops();

  // The seq is read as an unsigned number, so a stored -1 has to be reported as an error and not
  // wrap to a huge counter.
  add_op(Uuid::random_v4(os_random()).to_string(), -1);
  EXPECT_EQ(local_version_vector(*vault_).error().kind(), VaultError::Kind::Database);
}

}  // namespace
}  // namespace kitewharf::vault

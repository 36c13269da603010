/*
 * Checks the bundle's CBOR form from both sides. Two tests encode a bundle, decode it and compare
 * the structs, then pass the same bytes as hex to a Python script, so that cbor2 judges key order
 * and encoding independently. The third builds maps entry by entry, which lets it feed the decoder
 * nulls, missing required keys and duplicates. The scripts need a Python with cbor2 installed.
 */
#include "core/records/pairing_bundle.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/hex.h"
#include "core/records/testing/cbor_test_record.h"
#include "core/records/testing/sample_values.h"
#include "testing/run_command.h"

namespace kitewharf::records {
namespace {

using testing::byte_vector_item;
using testing::Bytes;
using testing::bytes_item;
using testing::Entries;
using testing::map_of;
using testing::text_item;
using testing::without;

using testing::id;

TEST(PairingBundleTest, HostBundleIsAFiveEntryMap) {
  Snapshot snapshot;
  snapshot.device_id = id(0x22);
  snapshot.version_vector.entries[id(0x22)] = 4;
  snapshot.data = Bytes(50, 0x5d);
  snapshot.signature = Bytes(64, 0x51);
  snapshot.created_at = 1'700'000'000'000;
  PairingBundle bundle;
  bundle.vault_id = id(0x11);
  bundle.host_device_id = id(0x22);
  bundle.encrypted_vault_key = Bytes(72, 0x0e);
  bundle.header_data = Bytes{0xad, 0x01};
  // The encoder appends, so the comparison below holds only because snapshot_data starts out
  // empty.
  encode_pairing_snapshot(snapshot, bundle.snapshot_data);
  EXPECT_EQ(bundle.snapshot_data, encode_snapshot(snapshot));

  Bytes bytes;
  encode_pairing_bundle(bundle, bytes);
  auto back = decode_pairing_bundle(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, bundle);
  auto snapshot_back = decode_snapshot(back->snapshot_data);
  ASSERT_TRUE(snapshot_back.has_value());
  EXPECT_EQ(*snapshot_back, snapshot);

  // The loaded dict keeps the map's order, so list(b) shows the keys as written and also proves
  // that absent optional fields leave no entry. Dumping it again must reproduce the input, which
  // catches a non-shortest length or integer that our own reader might accept.
  constexpr std::string_view kScript = R"PY(
import sys, cbor2
data = bytes.fromhex(sys.argv[1])
b = cbor2.loads(data)
assert list(b) == ["vault_id", "host_device_id", "encrypted_vault_key", "header_data", "snapshot_data"], list(b)
assert b["vault_id"] == bytes([0x11] * 16) and b["host_device_id"] == bytes([0x22] * 16)
assert b["encrypted_vault_key"] == bytes([0x0e] * 72) and b["header_data"] == b"\xad\x01"
assert isinstance(b["snapshot_data"], bytes) and cbor2.loads(b["snapshot_data"])["created_at"] == 1700000000000
assert cbor2.dumps(b) == data
print("ok")
)PY";
  const auto run = kitewharf::testing::run_python3(kScript, {crypto::hex_lower(bytes)});
  // A failed Python assert ends the script before the print, so this output means that all of them
  // held.
  EXPECT_EQ(run.output, "ok\n");
}

// The host's log goes after the pending rotation and before the tag, one byte string per
// operation; a bundle without one keeps the form above.
TEST(PairingBundleTest, TheHostLogIsAListOfByteStringsBeforeTheTag) {
  PairingBundle bundle;
  bundle.vault_id = id(0x11);
  bundle.host_device_id = id(0x22);
  bundle.encrypted_vault_key = Bytes(72, 0x0e);
  bundle.header_data = Bytes{0xad, 0x01};
  // An empty CBOR map is no usable snapshot, but the bundle carries these bytes unread, so it
  // still decodes; the same goes for the JSON in pending_rekey.
  bundle.snapshot_data = Bytes{0xa0};
  bundle.pending_rekey = "{}";
  // The elements are 4 and 1 bytes long, so joining them or swapping their order would break the
  // equality below.
  bundle.host_log = {Bytes{0xa1, 0x61, 0x61, 0x01}, Bytes{0xa0}};
  bundle.bundle_tag = Bytes(32, 0x7a);
  Bytes bytes;
  encode_pairing_bundle(bundle, bytes);
  auto back = decode_pairing_bundle(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, bundle);

  constexpr std::string_view kScript = R"PY(
import sys, cbor2
data = bytes.fromhex(sys.argv[1])
b = cbor2.loads(data)
assert list(b)[-3:] == ["pending_rekey", "host_log", "bundle_tag"], list(b)
assert b["host_log"] == [bytes([0xa1, 0x61, 0x61, 0x01]), bytes([0xa0])], b["host_log"]
assert cbor2.dumps(b) == data
print("ok")
)PY";
  const auto run = kitewharf::testing::run_python3(kScript, {crypto::hex_lower(bytes)});
  EXPECT_EQ(run.output, "ok\n");
}

// The smallest map that decodes: the five required keys in record order. The ids need their full
// 16 bytes, while the other values can be tiny because their content is not checked.
Entries required() {
  return {{text_item("vault_id"), bytes_item(Bytes(16, 0x11))},
          {text_item("host_device_id"), bytes_item(Bytes(16, 0x22))},
          {text_item("encrypted_vault_key"), bytes_item({1, 2})},
          {text_item("header_data"), bytes_item({3})},
          {text_item("snapshot_data"), bytes_item({4})}};
}

// Works on its own copy and appends without replacing, so adding a key that is already there
// yields a map with that key twice; the duplicate case below depends on this.
Entries plus(Entries entries, const Entries& more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

TEST(PairingBundleTest, Reading) {
  const Entries provisioned = {
      {text_item("provisioned_device_id"), bytes_item(Bytes(16, 0x33))},
      {text_item("encrypted_provisioned_signing_key"), byte_vector_item({5, 6})},
      {text_item("encrypted_provisioned_exchange_key"), byte_vector_item({7})},
      {text_item("provisioned_exchange_public_key"), byte_vector_item(Bytes(32, 0x18))}};
  // Mixes CBOR null (0xf6) with one undefined (0xf7), as both must read as absent.
  const Entries nulls = {{text_item("provisioned_device_id"), {0xf6}},
                         {text_item("encrypted_provisioned_signing_key"), {0xf6}},
                         {text_item("encrypted_provisioned_exchange_key"), {0xf7}},
                         {text_item("provisioned_exchange_public_key"), {0xf6}}};

  auto full = decode_pairing_bundle(map_of(plus(required(), provisioned)));
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->provisioned_device_id, id(0x33));
  EXPECT_EQ(full->encrypted_provisioned_signing_key, Bytes({5, 6}));
  EXPECT_EQ(full->encrypted_provisioned_exchange_key, Bytes({7}));
  EXPECT_EQ(full->provisioned_exchange_public_key, Bytes(32, 0x18));
  auto plain = decode_pairing_bundle(map_of(required()));
  ASSERT_TRUE(plain.has_value());
  // Apart from the provisioned fields the two read the same.
  PairingBundle stripped = *full;
  // Clearing these four on a copy and comparing whole structs also shows that the extra entries
  // did not disturb the required fields or the other optional ones.
  stripped.provisioned_device_id.reset();
  stripped.encrypted_provisioned_signing_key.reset();
  stripped.encrypted_provisioned_exchange_key.reset();
  stripped.provisioned_exchange_public_key.reset();
  EXPECT_EQ(stripped, *plain);
  auto nulled = decode_pairing_bundle(map_of(plus(required(), nulls)));
  ASSERT_TRUE(nulled.has_value()) << nulled.error().to_string();
  EXPECT_EQ(*nulled, *plain);
  // Removing header_data and adding it back puts it last, so this covers two things at once: an
  // array of integers is accepted for a byte string, and reading does not depend on key order.
  auto header_as_array = decode_pairing_bundle(map_of(
      plus(without(required(), {"header_data"}), {{text_item("header_data"), byte_vector_item({3})}})));
  ASSERT_TRUE(header_as_array.has_value());
  EXPECT_EQ(*header_as_array, *plain);

  struct Case {
    std::string_view name;
    Bytes input;
    std::string want_error;
  };
  // With two keys missing, the error names vault_id because it comes first in the record, whatever
  // order they were removed in. A present optional field of the wrong type is an error rather than
  // absent, and a repeated key fails even when both values are equal.
  const Case cases[] = {
      {"no snapshot_data", map_of(without(required(), {"snapshot_data"})),
       "semantic error: missing field `snapshot_data`"},
      {"no vault_id and no snapshot_data", map_of(without(required(), {"snapshot_data", "vault_id"})),
       "semantic error: missing field `vault_id`"},
      {"provisioned_device_id as text",
       map_of(plus(required(), {{text_item("provisioned_device_id"),
                                 text_item("33333333-3333-4333-8333-333333333333")}})),
       "semantic error: invalid type: string, expected bytes"},
      {"host_device_id twice",
       map_of(plus(required(), {{text_item("host_device_id"), bytes_item(Bytes(16, 0x22))}})),
       "semantic error: duplicate field `host_device_id`"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message. The ASSERT below leaves the whole test, so an input
    // that wrongly decodes also keeps the later cases from running.
    SCOPED_TRACE(c.name);
    auto got = decode_pairing_bundle(c.input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), c.want_error);
  }
}

}  // namespace
}  // namespace kitewharf::records

/*
 * Checks the encoding of entry contents and field deltas from both sides. One test encodes a
 * content, looks for the names in the raw bytes and compares the decoded fields; another feeds
 * hand-built CBOR to the decoder and compares the values or the error text; the last pins the
 * exact bytes of a delta. The hand-built input comes from the writer's primitives and not from the
 * record encoders under test, so it can take shapes those would not produce.
 */
#include "core/records/entry_content_record.h"
#include "core/records/testing/sample_values.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

namespace kitewharf::records {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::id;

crypto::SecretBytes secret(std::string_view s) {
  return crypto::SecretBytes::from(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::string text_of(const crypto::SecretBytes& b) { return std::string(b.span().begin(), b.span().end()); }

using testing::bytes_of;

using testing::build;

// Spells out the two-key map a field is stored as. Writing it by hand lets a case put the same
// name twice into one map, which the std::map in an EntryContent could not hold.
void write_lww(CborWriter& w, std::string_view value, const crdt::Hlc& hlc) {
  w.map_header(2);
  w.key("value");
  w.bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
  w.key("hlc");
  write_hlc_cbor(hlc, w);
}

TEST(EntryContentRecordTest, RoundTripInByteOrderOfNames) {
  EntryContent content;
  const crdt::Hlc stamp{1000, 2, id(0x01)};
  // Inserted as b, a, B, while the byte order is B (0x42), a (0x61), b (0x62), so insertion order
  // would fail the check below.
  for (const char* name : {"b", "a", "B"})
    content.fields[name] = LwwField{secret(std::string("v-") + name), stamp};
  content.fields["notes"] = LwwField{secret(""), crdt::Hlc{999, 0, id(0x02)}};

  const crypto::SecretBytes encoded = encode_entry_content(content);
  EXPECT_TRUE(encoded.registration().registered());  // the encoding holds plaintext

  // Names appear in the order B, a, b, notes.
  const Bytes raw = bytes_of(encoded);
  std::vector<std::size_t> positions;
  // Each pattern starts with the CBOR text head, 0x60 plus the length: 0x61 for one byte, 0x65 for
  // five. Without it, a bare "a" would also match inside the key "value".
  for (std::string_view name : {"\x61\x42", "\x61\x61", "\x61\x62", "\x65notes"}) {
    const auto at = std::search(raw.begin(), raw.end(), name.begin(), name.end());
    ASSERT_NE(at, raw.end());
    positions.push_back(static_cast<std::size_t>(at - raw.begin()));
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));

  const auto back = decode_entry_content(encoded.span());
  ASSERT_TRUE(back.has_value()) << format_vault_error(back.error());
  ASSERT_EQ(back->fields.size(), 4u);
  for (const auto& [name, field] : content.fields) {
    SCOPED_TRACE(name);
    const auto it = back->fields.find(name);
    ASSERT_NE(it, back->fields.end());
    EXPECT_EQ(text_of(it->second.value), text_of(field.value));
    EXPECT_EQ(it->second.hlc, field.hlc);
  }
}

TEST(EntryContentRecordTest, ContentReading) {
  const crdt::Hlc h1{1, 0, id(0x01)};
  const crdt::Hlc h2{2, 0, id(0x02)};
  struct Case {
    std::string_view name;
    Bytes input;
    std::map<std::string, std::string> want_values;
    std::string_view error;  // the whole error text when not empty
  };
  // The integer-array case puts `hlc` before `value`, so it also shows that the reader takes the
  // keys in either order. The field given as an empty map lacks both keys, yet the error names
  // `value`, the first in table order. The truncated input announces a six-byte text (0x66) and
  // ends after three of its bytes.
  const Case cases[] = {
      {"same name twice keeps the later field",
       build([&](CborWriter& w) {
         w.map_header(1);
         w.key("fields");
         w.map_header(2);
         w.text("title");
         write_lww(w, "first", h1);
         w.text("title");
         write_lww(w, "second", h2);
       }),
       {{"title", "second"}},
       ""},
      {"empty fields",
       build([](CborWriter& w) {
         w.map_header(1);
         w.key("fields");
         w.map_header(0);
       }),
       {},
       ""},
      {"value as an integer array",
       build([&](CborWriter& w) {
         w.map_header(1);
         w.key("fields");
         w.map_header(1);
         w.text("pin");
         w.map_header(2);
         w.key("hlc");
         write_hlc_cbor(h1, w);
         w.key("value");
         w.byte_vector(Bytes{'1', '2', '3'});
       }),
       {{"pin", "123"}},
       ""},
      {"byte-string field name",
       build([&](CborWriter& w) {
         w.map_header(1);
         w.key("fields");
         w.map_header(1);
         w.bytes(Bytes{'u', 'r', 'l'});
         write_lww(w, "x", h1);
       }),
       {},
       "serialization error: entry decode: semantic error: invalid type: bytes, expected string"},
      {"no fields key",
       build([](CborWriter& w) { w.map_header(0); }),
       {},
       "serialization error: entry decode: semantic error: missing field `fields`"},
      {"field lacking value and hlc",
       build([](CborWriter& w) {
         w.map_header(1);
         w.key("fields");
         w.map_header(1);
         w.text("title");
         w.map_header(0);
       }),
       {},
       "serialization error: entry decode: semantic error: missing field `value`"},
      {"truncated",
       Bytes{0xa1, 0x66, 'f', 'i', 'e'},
       {},
       "serialization error: entry decode: input error: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto content = decode_entry_content(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(content.has_value()) << format_vault_error(content.error());
      std::map<std::string, std::string> values;
      // Secrets are copied into plain strings so that one map comparison covers names and values,
      // and a surplus field fails it too.
      for (const auto& [name, field] : content->fields) values[name] = text_of(field.value);
      EXPECT_EQ(values, c.want_values);
    } else {
      ASSERT_FALSE(content.has_value());
      EXPECT_EQ(content.error().kind(), VaultError::Kind::Serialization);
      // Comparing the whole text pins both the label added by the decode function and the reader's
      // own message.
      EXPECT_EQ(format_vault_error(content.error()), c.error);
    }
  }
}

TEST(EntryContentRecordTest, FieldDelta) {
  const FieldDelta delta{"password", secret("hunter2!")};
  const crypto::SecretBytes encoded = encode_field_delta(delta);
  const Bytes want = build([](CborWriter& w) {
    w.map_header(2);
    w.key("field_key");
    w.text("password");
    w.key("value");
    w.bytes(Bytes{'h', 'u', 'n', 't', 'e', 'r', '2', '!'});
  });
  // Compares all 35 bytes, so a change of key order or head size shows here even if the round trip
  // below would still pass.
  EXPECT_EQ(bytes_of(encoded), want);
  const auto back = decode_field_delta(encoded.span());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->field_key, "password");
  EXPECT_EQ(text_of(back->value), "hunter2!");

  // An empty map lacks both keys; `field_key` is the one reported because it comes first in the
  // table.
  const auto missing = decode_field_delta(build([](CborWriter& w) { w.map_header(0); }));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(format_vault_error(missing.error()),
            "serialization error: delta decode: semantic error: missing field `field_key`");
}

}  // namespace
}  // namespace kitewharf::records

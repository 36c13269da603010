/*
 * Checks the field tables with one record that holds text in several shapes and is described by
 * both a JSON and a CBOR table. The first test fills it, notes where the text buffers lie, wipes
 * it through each table in turn and inspects those buffers; the second writes it as JSON, compares
 * the keys with the table's heads and reads the text back. Both start from the same filled record,
 * so its literal values and the expected ones must change together.
 */
#include "core/records/field_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/cbor_record.h"
#include "core/records/json_record_reader.h"

namespace kitewharf::records {
namespace {

// A record with text in every shape a member can hold it, and two members without text.
struct WipeInner {
  std::string secret;
  std::uint64_t n = 0;
};
// The plain, optional and list texts can be found from the member's type by `kHoldsText`.
// `WipeInner` is not a type it knows, so the three nested members are reached only when their
// kinds bring a `wipe` of their own.
struct WipeHolder {
  std::string text;
  std::optional<std::string> maybe;
  std::optional<std::string> absent;
  std::vector<std::string> many;
  WipeInner inner;
  std::optional<WipeInner> maybe_inner;
  std::vector<WipeInner> inners;
  std::uint64_t count = 0;
  std::vector<std::uint8_t> bytes;
};

// The inner table stands before the holder's because the nested kinds take it as a template
// argument.
inline constexpr auto kWipeInnerJson =
    json_record("WipeInner", json_field<&WipeInner::secret, json_kind::Text>("secret"),
                json_field<&WipeInner::n, json_kind::U64>("n"));
inline constexpr auto kWipeHolderJson =
    json_record("WipeHolder", json_field<&WipeHolder::text, json_kind::Text>("text"),
                json_optional<&WipeHolder::maybe, json_kind::Text>("maybe"),
                json_optional<&WipeHolder::absent, json_kind::Text>("absent"),
                json_field<&WipeHolder::many, json_kind::List<json_kind::Text>>("many"),
                json_field<&WipeHolder::inner, json_kind::Nested<kWipeInnerJson>>("inner"),
                json_optional<&WipeHolder::maybe_inner, json_kind::Nested<kWipeInnerJson>>("maybe_inner"),
                json_field<&WipeHolder::inners, json_kind::List<json_kind::Nested<kWipeInnerJson>>>("inners"),
                json_field<&WipeHolder::count, json_kind::U64>("count"),
                json_field<&WipeHolder::bytes, json_kind::ByteArray>("bytes"));

inline constexpr auto kWipeInnerCbor =
    cbor_record("WipeInner", cbor_field<&WipeInner::secret, cbor_kind::Text>("secret"),
                cbor_field<&WipeInner::n, cbor_kind::U64>("n"));
inline constexpr auto kWipeHolderCbor =
    cbor_record("WipeHolder", cbor_field<&WipeHolder::text, cbor_kind::Text>("text"),
                cbor_optional<&WipeHolder::maybe, cbor_kind::Text>("maybe", CborWrite::NullWhenAbsent),
                cbor_optional<&WipeHolder::absent, cbor_kind::Text>("absent", CborWrite::NullWhenAbsent),
                cbor_field<&WipeHolder::many, cbor_kind::List<cbor_kind::Text>>("many"),
                cbor_field<&WipeHolder::inner, cbor_kind::Nested<kWipeInnerCbor>>("inner"),
                cbor_optional<&WipeHolder::maybe_inner, cbor_kind::Nested<kWipeInnerCbor>>(
                    "maybe_inner", CborWrite::NullWhenAbsent),
                cbor_field<&WipeHolder::inners, cbor_kind::List<cbor_kind::Nested<kWipeInnerCbor>>>("inners"),
                cbor_field<&WipeHolder::count, cbor_kind::U64>("count"),
                cbor_field<&WipeHolder::bytes, cbor_kind::ByteString>("bytes"));

// Long enough to live on the heap, so that the buffer can be looked at once the text is emptied.
std::string secret_text(char c) { return std::string(40, c); }

// `absent` stays disengaged, so the wipe also meets an optional that holds nothing. Each text has
// its own letter, a to g, which tells the seven apart.
WipeHolder filled_holder() {
  WipeHolder h;
  h.text = secret_text('a');
  h.maybe = secret_text('b');
  h.many = {secret_text('c'), secret_text('d')};
  h.inner = {secret_text('e'), 7};
  h.maybe_inner = WipeInner{secret_text('f'), 8};
  h.inners = {WipeInner{secret_text('g'), 9}};
  h.count = 42;
  h.bytes = {1, 2, 3};
  return h;
}

TEST(FieldTableWipe, EveryTextMemberIsZeroFilledAndEmptiedByEitherTable) {
  struct Case {
    const char* name;
    // The two tables have different types; lambdas without captures bring both wipes to this one
    // pointer type.
    void (*wipe)(WipeHolder&);
  };
  const Case cases[] = {
      {"json table", [](WipeHolder& h) { wipe_texts(kWipeHolderJson, h); }},
      {"cbor table", [](WipeHolder& h) { wipe_texts(kWipeHolderCbor, h); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WipeHolder h = filled_holder();
    // These pointers reach into optionals and vector elements, so they stay valid only as long as
    // the wipe neither resets an optional nor resizes a list.
    std::vector<std::string*> texts = {&h.text,
                                       &*h.maybe,
                                       &h.many[0],
                                       &h.many[1],
                                       &h.inner.secret,
                                       &h.maybe_inner->secret,
                                       &h.inners[0].secret};
    std::vector<const char*> buffers;
    for (std::string* text : texts) buffers.push_back(text->data());

    c.wipe(h);

    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(texts[i]->empty());
      // This has to end the test on a mismatch: had the string given up its buffer, the next check
      // would read freed memory.
      ASSERT_EQ(texts[i]->data(), buffers[i]);  // emptied in place, the buffer kept
      // Emptying a string only needs a terminator at its start, so zeros in all 40 bytes show that
      // the zero-fill ran as well.
      EXPECT_TRUE(std::all_of(buffers[i], buffers[i] + 40, [](char b) { return b == 0; }));
    }
    // Only the texts change: optionals stay engaged or empty, lists keep their length, and numbers
    // and raw bytes keep their values, including `n` beside a wiped text.
    EXPECT_TRUE(h.maybe.has_value());
    EXPECT_FALSE(h.absent.has_value());
    EXPECT_EQ(h.many.size(), 2U);
    EXPECT_EQ(h.inner.n, 7U);
    EXPECT_EQ(h.count, 42U);
    EXPECT_EQ(h.bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  }
}

// The writer and the reader agree on the table: what one writes, the other reads back.
TEST(FieldTableJsonWriter, WritesEveryFieldInTableOrderAndReadsBack) {
  WipeHolder h = filled_holder();
  // With `maybe` absent, the key comparison below shows that the writer still gives such a member
  // its key, with null as the value.
  h.maybe.reset();
  const nlohmann::ordered_json json = write_json_record(kWipeHolderJson, h);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  std::vector<std::string> names;
  for (const FieldHead& head : kWipeHolderJson.heads) names.emplace_back(head.name);
  EXPECT_EQ(keys, names);
  EXPECT_TRUE(json.at("maybe").is_null());
  EXPECT_EQ(json.at("bytes").dump(), "[1,2,3]");
  EXPECT_EQ(json.at("inners").dump(), R"([{"secret":")" + secret_text('g') + R"(","n":9}])");

  // The trip goes through text, so parsing is covered along with the table's reading.
  const auto back = read_json_record_text(json_compact_text(json), kWipeHolderJson);
  ASSERT_TRUE(back.has_value()) << back.error().description();
  EXPECT_EQ(back->text, h.text);
  EXPECT_FALSE(back->maybe.has_value());
  EXPECT_EQ(back->many, h.many);
  EXPECT_EQ(back->maybe_inner->secret, h.maybe_inner->secret);
  EXPECT_EQ(back->inners[0].n, 9U);
  EXPECT_EQ(back->bytes, h.bytes);
}

}  // namespace
}  // namespace kitewharf::records

/*
 * Checks how JSON text and parsed JSON values are turned into C++ structs, comparing field values
 * and the exact wording and position of error messages. Each struct has a constexpr table that
 * binds its members to JSON names and kinds. The first two tests list inputs as rows: reads()
 * wraps a table into a function from text to error description, and a loop compares that
 * description with the expected one, an empty string meaning success. The last two tests bypass
 * the rows, one reading already parsed values and the other driving the reader step by step. The
 * tables are the shared state and are constant, so rows do not depend on each other.
 */
#include "core/records/json_record_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kitewharf::records {
namespace {

// Small records in the shapes the program reads: a bridge request (array form with an
// optional tail), a record with defaults, one of optional texts, typed integers, and an
// operation payload with identifiers and byte fields.
struct Request {
  std::string jsonrpc;
  std::uint64_t id = 0;
  std::string method;
  nlohmann::json params;
};
// Table order matters twice: array elements are matched to fields by it, and when several fields
// are missing the first in this order is reported. Because params is Defaulted, arrays of three or
// four values are accepted, yet the length error still names the full count: ["2.0", 5] gives
// "invalid length 2 ... with 4 elements".
constexpr auto kRequest = json_record(
    "JsonRpcRequest", json_field<&Request::jsonrpc, json_kind::Text>("jsonrpc"),
    json_field<&Request::id, json_kind::U64>("id"), json_field<&Request::method, json_kind::Text>("method"),
    json_field<&Request::params, json_kind::Any>("params", Presence::Defaulted));

struct TitledEntry {
  std::string title;
  std::string username;
  std::string notes;
};
// Defaulted covers an absent member, not a null one. {"title":"Mail"} reads, while "username":null
// is refused as "expected a string".
constexpr auto kTitledEntry =
    json_record("NewEntry", json_field<&TitledEntry::title, json_kind::Text>("title"),
                json_field<&TitledEntry::username, json_kind::Text>("username", Presence::Defaulted),
                json_field<&TitledEntry::notes, json_kind::Text>("notes", Presence::Defaulted));

struct Update {
  std::optional<std::string> title;
  std::optional<std::string> notes;
};
// Unlike a Defaulted field, a json_optional field takes null as well as absence. With no required
// field in the table, even an empty array is a complete record.
constexpr auto kUpdate = json_record("UpdateEntry", json_optional<&Update::title, json_kind::Text>("title"),
                                     json_optional<&Update::notes, json_kind::Text>("notes"));

struct Options {
  std::uint64_t length = 0;
  std::string charset = "full";
  bool exclude_ambiguous = false;
  std::uint8_t small = 0;
  std::int32_t offset = 0;
};
// The integer fields are strict about how a number is written, not just about its value: 20.0 and
// 1e3 are refused as floating point although both are whole. The U8 and I32 fields are there for
// range checks, where 256 and -2147483649 are each one step outside.
constexpr auto kOptions = json_record(
    "PwgenOptions", json_field<&Options::length, json_kind::U64>("length"),
    json_field<&Options::charset, json_kind::Text>("charset", Presence::Defaulted),
    json_field<&Options::exclude_ambiguous, json_kind::Bool>("exclude_ambiguous", Presence::Defaulted),
    json_field<&Options::small, json_kind::U8>("small", Presence::Defaulted),
    json_field<&Options::offset, json_kind::I32>("offset", Presence::Defaulted));

struct Config {
  std::string last_vault_path;
};
// A table of one field pins the singular wording, "with 1 element", which the larger tables cannot
// show.
constexpr auto kConfig = json_record("PersistedConfig", json_field<&Config::last_vault_path, json_kind::Text>(
                                                            "last_vault_path", Presence::Defaulted));

struct DeviceAuth {
  Uuid device_id;
  std::vector<std::uint8_t> exchange_key;
  std::vector<std::uint8_t> signing_key;
  std::optional<std::uint64_t> last_seen;
};
// The optional field stands last so that the array form can leave it off: [id,[],[]] and
// [id,[],[],5] both read. The byte fields are required, but may be empty.
constexpr auto kDeviceAuth =
    json_record("DeviceAuthPayload", json_field<&DeviceAuth::device_id, json_kind::Id>("device_id"),
                json_field<&DeviceAuth::exchange_key, json_kind::Bytes>("exchange_key"),
                json_field<&DeviceAuth::signing_key, json_kind::Bytes>("signing_key"),
                json_optional<&DeviceAuth::last_seen, json_kind::U64>("last_seen"));
// Same fields, but the array form is turned away at its opening bracket, so the error points at
// column 1 and says "sequence" instead of describing an element.
constexpr auto kDeviceAuthObjectsOnly = objects_only(kDeviceAuth);

// One level tighter than the default options: rows with this setting accept 127 levels and refuse
// 128, while rows without it accept 128 and refuse 129.
constexpr JsonReadOptions kPayloadDepth{kJsonPayloadMaxDepth};

// The returned function keeps a reference to the table, so the table must outlive it; the
// namespace-scope constants do. The check and the options are copied. Rec is deduced from both the
// table and the check, which is why callers wrap their lambdas, and even nullptr, in
// std::function<void(const Rec&)>: a bare lambda would fail deduction. The check runs after a
// successful read, and its own EXPECT failures are reported separately from the returned text.
template <class Rec, std::size_t N>
std::function<std::string(std::string_view)> reads(const JsonRecord<Rec, N>& table,
                                                   std::function<void(const Rec&)> check = nullptr,
                                                   JsonReadOptions options = {}) {
  return [&table, check, options](std::string_view text) -> std::string {
    auto result = read_json_record_text(text, table, options);
    if (!result) return result.error().description();
    if (check) check(*result);
    return "";
  };
}

// nested(2) gives "[[]]". The enclosing object of a row counts as a level too, so nested(127)
// inside a request makes 128.
std::string nested(std::size_t levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

struct Case {
  std::string_view name;
  // A std::string rather than a view, because some rows are built by concatenation and others hold
  // NUL bytes. Those pass an explicit length: {"title":"a"} is 13 characters, the NUL is the 14th
  // and {"z" brings it to 18. Without the length the string would end at the NUL and the row would
  // test nothing.
  std::string text;
  std::function<std::string(std::string_view)> read;
  std::string want;  // empty: the read succeeds
};

TEST(JsonRecordReader, RulesAndTexts) {
  const std::string id_hyphenated = "01234567-89ab-cdef-0123-456789abcdef";
  // The braced, URN and plain 32-digit spellings are all checked with this, so each must come out
  // as the same lower-case hyphenated text.
  const auto same_device = [](const DeviceAuth& d) {
    EXPECT_EQ(d.device_id.to_string(), "01234567-89ab-cdef-0123-456789abcdef");
  };
  // Lines and columns count from 1, and a wrong value is reported at its last character: in
  // {"title":5} the 5 is column 10. A missing field or wrong length is reported at the closing
  // bracket, so {"method":"ping"} fails at column 17, its full length. Nesting errors point at the
  // bracket that goes too deep: 46 characters stand before the arrays in the 129-level row, and 46
  // + 128 = 174. For the payload limit it is 5 + 127 = 132. When changing a row's text, count its
  // column again.
  const std::vector<Case> cases = {
      // --- Object and array forms ---------------------------------------------------------
      {"request object", R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
       reads(kRequest, std::function<void(const Request&)>([](const Request& r) {
               EXPECT_EQ(r.id, 7u);
               EXPECT_EQ(r.method, "ping");
               // params was left out, so it keeps the null that a default-constructed
               // nlohmann::json holds.
               EXPECT_TRUE(r.params.is_null());
             })),
       ""},
      {"members in any order, unknown members skipped whatever they hold",
       R"({"params":{"q":[1,{"b":null}]},"extra":{"a":[1,2,{"c":"d"}]},"method":"m","id":1,"jsonrpc":"2.0"})",
       reads(kRequest, std::function<void(const Request&)>(
                           [](const Request& r) { EXPECT_EQ(r.params.dump(), R"({"q":[1,{"b":null}]})"); })),
       ""},
      {"request array without params", R"(["2.0", 5, "ping"])",
       reads(kRequest, std::function<void(const Request&)>([](const Request& r) { EXPECT_EQ(r.id, 5u); })),
       ""},
      {"request array too short", R"(["2.0", 5])", reads(kRequest),
       "invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 10"},
      {"request array too long", R"(["2.0",5,"ping",null,1])", reads(kRequest),
       "invalid length 5, expected struct JsonRpcRequest with 4 elements at line 1 column 23"},
      {"missing field", R"({"jsonrpc":"2.0","method":"ping"})", reads(kRequest),
       "missing field `id` at line 1 column 33"},
      {"first missing field in declaration order", R"({"method":"ping"})", reads(kRequest),
       "missing field `jsonrpc` at line 1 column 17"},
      {"duplicate field", R"({"id":1,"id":1,"jsonrpc":"2.0","method":"m"})", reads(kRequest),
       "duplicate field `id` at line 1 column 12"},
      {"not a record", R"("ping")", reads(kRequest),
       "invalid type: string, expected struct JsonRpcRequest at line 1 column 6"},
      {"record given null", "null", reads(kTitledEntry),
       "invalid type: null, expected struct NewEntry at line 1 column 4"},
      {"defaults fill absent members", R"({"title":"Mail","favorite":true})",
       reads(kTitledEntry, std::function<void(const TitledEntry&)>([](const TitledEntry& e) {
               EXPECT_EQ(e.title, "Mail");
               // The unknown member "favorite" is skipped without an error, and the absent
               // username stays empty.
               EXPECT_EQ(e.username, "");
             })),
       ""},
      {"missing required member", "{}", reads(kTitledEntry), "missing field `title` at line 1 column 2"},
      {"null is not a string", R"({"title":"Mail","username":null})", reads(kTitledEntry),
       "invalid type: null, expected a string at line 1 column 31"},
      {"array form with defaults left off", R"(["Mail","ann"])",
       reads(kTitledEntry, std::function<void(const TitledEntry&)>([](const TitledEntry& e) {
               EXPECT_EQ(e.username, "ann");
               // Two values for three fields is enough here, since the one left off is Defaulted.
               // An empty array fails for the same table because title is required.
               EXPECT_EQ(e.notes, "");
             })),
       ""},
      {"empty array for a record with a required field", "[]", reads(kTitledEntry),
       "invalid length 0, expected struct NewEntry with 3 elements at line 1 column 2"},
      {"optional members: null and missing are absent, empty text is given", R"({"title":null,"notes":""})",
       reads(kUpdate, std::function<void(const Update&)>([](const Update& u) {
               // title was given as null, which must end in the same state as a member that is not
               // there.
               EXPECT_FALSE(u.title.has_value());
               // An empty optional does not compare equal to "", so this also proves that empty
               // text counts as a given value.
               EXPECT_EQ(u.notes, "");
             })),
       ""},
      {"record of optional members as an empty array", "[]", reads(kUpdate), ""},
      {"one-field record: arrays of zero and one value", R"(["/vault"])",
       reads(kConfig, std::function<void(const Config&)>(
                          [](const Config& c) { EXPECT_EQ(c.last_vault_path, "/vault"); })),
       ""},
      {"one-field record: longer array", R"(["a","b"])", reads(kConfig),
       "invalid length 2, expected struct PersistedConfig with 1 element at line 1 column 9"},
      {"defaulted member given null", R"({"last_vault_path":null})", reads(kConfig),
       "invalid type: null, expected a string at line 1 column 23"},

      // --- Integer typing -----------------------------------------------------------------
      {"negative into unsigned", R"({"jsonrpc":"2.0","id":-1,"method":"ping"})", reads(kRequest),
       "invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {"negative zero into unsigned", R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", reads(kRequest),
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 24"},
      {"negative zero into signed", R"({"length":1,"offset":-0})", reads(kOptions),
       "invalid type: floating point `-0.0`, expected i32 at line 1 column 23"},
      {"fraction", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", reads(kRequest),
       "invalid type: floating point `1.5`, expected u64 at line 1 column 25"},
      {"exponent form", R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})", reads(kRequest),
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 25"},
      {"integer written with a fraction of zero", R"({"length":20.0})", reads(kOptions),
       "invalid type: floating point `20.0`, expected u64 at line 1 column 14"},
      {"string for an integer", R"({"jsonrpc":"2.0","id":"1","method":"ping"})", reads(kRequest),
       "invalid type: string, expected u64 at line 1 column 25"},
      {"null for an integer", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", reads(kRequest),
       "invalid type: null, expected u64 at line 1 column 26"},
      {"number for a string", R"({"jsonrpc":2.0,"id":1,"method":"ping"})", reads(kRequest),
       "invalid type: floating point `2.0`, expected a string at line 1 column 14"},
      {"largest u64", R"({"length":18446744073709551615})",
       reads(kOptions,
             std::function<void(const Options&)>([](const Options& o) { EXPECT_EQ(o.length, UINT64_MAX); })),
       ""},
      {"above u64", R"({"length":18446744073709551616})", reads(kOptions),
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 30"},
      {"u8 range", R"({"length":1,"small":256})", reads(kOptions),
       "invalid value: integer `256`, expected u8 at line 1 column 23"},
      {"i32 range", R"({"length":1,"offset":-2147483649})", reads(kOptions),
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 32"},
      {"boolean typing", R"({"length":1,"exclude_ambiguous":1})", reads(kOptions),
       "invalid type: integer `1`, expected a boolean at line 1 column 33"},

      // --- Identifiers and bytes ----------------------------------------------------------
      {"UUID braced, byte field as a string",
       R"({"device_id":"{)" + id_hyphenated + R"(}","exchange_key":[1,2],"signing_key":"ab"})",
       reads(kDeviceAuth, std::function<void(const DeviceAuth&)>([&](const DeviceAuth& d) {
               same_device(d);
               EXPECT_EQ(d.exchange_key, (std::vector<std::uint8_t>{1, 2}));
               // A byte field takes a JSON string as well as an array of numbers; the string "ab"
               // becomes its character bytes, 97 and 98.
               EXPECT_EQ(d.signing_key, (std::vector<std::uint8_t>{'a', 'b'}));
               // The member is absent from the text, which must give an empty optional and not a
               // zero.
               EXPECT_FALSE(d.last_seen.has_value());
             }),
             kPayloadDepth),
       ""},
      {"UUID as URN in upper case, array form with the optional tail",
       R"(["urn:uuid:01234567-89AB-CDEF-0123-456789ABCDEF",[],[],5])",
       reads(kDeviceAuth, std::function<void(const DeviceAuth&)>([&](const DeviceAuth& d) {
               // The input has the urn:uuid: prefix and upper-case digits, so passing shows that
               // neither survives into the stored identifier.
               same_device(d);
               // The fourth array element lands in the optional field; comparing with 5u fails if
               // the optional is empty.
               EXPECT_EQ(d.last_seen, 5u);
             }),
             kPayloadDepth),
       ""},
      {"UUID as 32 digits", R"(["0123456789abcdef0123456789abcdef",[],[]])",
       reads(kDeviceAuth, std::function<void(const DeviceAuth&)>(same_device), kPayloadDepth), ""},
      {"UUID as a number", R"({"device_id":5,"exchange_key":[],"signing_key":[]})", reads(kDeviceAuth),
       "invalid type: integer `5`, expected UUID at line 1 column 14"},
      {"UUID text that is no UUID", R"({"device_id":"0123","exchange_key":[],"signing_key":[]})",
       reads(kDeviceAuth), "UUID parsing failed: invalid UUID text at line 1 column 19"},
      {"byte element out of range",
       R"({"device_id":")" + id_hyphenated + R"(","exchange_key":[1,256],"signing_key":[]})",
       reads(kDeviceAuth), "invalid value: integer `256`, expected u8 at line 1 column 73"},
      {"negative zero as a byte", R"(["0123456789abcdef0123456789abcdef",[-0],[]])", reads(kDeviceAuth),
       "invalid type: floating point `-0.0`, expected u8 at line 1 column 39"},
      {"negative zero as an optional counter", R"(["0123456789abcdef0123456789abcdef",[],[],-0])",
       reads(kDeviceAuth), "invalid type: floating point `-0.0`, expected u64 at line 1 column 44"},
      {"record that takes objects only", R"(["0123456789abcdef0123456789abcdef",[],[]])",
       reads(kDeviceAuthObjectsOnly),
       "invalid type: sequence, expected struct DeviceAuthPayload at line 1 column 1"},

      // --- Nesting, trailing characters and syntax ----------------------------------------
      {"128 levels with the request itself",
       R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + nested(127) + "}", reads(kRequest), ""},
      {"129 levels", R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + nested(128) + "}", reads(kRequest),
       "recursion limit exceeded at line 1 column 174"},
      {"127 levels for a payload",
       R"({"x":)" + nested(126) + R"(,"device_id":")" + id_hyphenated +
           R"(","exchange_key":[],"signing_key":[]})",
       reads(kDeviceAuth, std::function<void(const DeviceAuth&)>(nullptr), kPayloadDepth), ""},
      {"128 levels for a payload", R"({"x":)" + nested(127) + "}",
       reads(kDeviceAuth, std::function<void(const DeviceAuth&)>(nullptr), kPayloadDepth),
       "recursion limit exceeded at line 1 column 132"},
      {"trailing white space", "{\"title\":\"a\"} \r\n\t", reads(kTitledEntry), ""},
      {"trailing characters", R"({"title":"a"} x)", reads(kTitledEntry),
       "trailing characters at line 1 column 15"},
      {"a second value", R"({"title":"a"}{})", reads(kTitledEntry),
       "trailing characters at line 1 column 14"},
      {"an error in the record comes before trailing characters", R"({"title":5} x)", reads(kTitledEntry),
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"position on a later line", "{\n  \"jsonrpc\": \"2.0\",\n  \"method\": \"m\"\n}", reads(kRequest),
       "missing field `id` at line 4 column 1"},
      {"end of input inside an object", R"({"jsonrpc":"2.0",)", reads(kRequest),
       "EOF while parsing an object at line 1 column 17"},
      {"end of input inside a string", R"({"title":"Ma)", reads(kTitledEntry),
       "EOF while parsing a string at line 1 column 12"},
      {"empty input", "", reads(kTitledEntry), "EOF while parsing a value at line 1 column 0"},
      {"missing colon", R"({"title" "a"})", reads(kTitledEntry), "expected `:` at line 1 column 12"},
      {"trailing comma", R"({"title":"a",})", reads(kTitledEntry),
       "key must be a string at line 1 column 14"},
      {"bad literal", R"({"title":tru})", reads(kTitledEntry), "expected ident at line 1 column 13"},
      {"byte-order mark", "\xEF\xBB\xBF{\"title\":\"a\"}", reads(kTitledEntry),
       "expected value at line 1 column 1"},
      {"comment", "{\"title\":\"a\"/*x*/}", reads(kTitledEntry), "expected value at line 1 column 13"},
      {"control character in a string", "{\"title\":\"a\nb\"}", reads(kTitledEntry),
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      // Found by fuzzing: nlohmann-json's lexer takes a NUL byte for the end of the input.
      {"leading zero (found by fuzzing)", R"({"length":01})", reads(kOptions),
       "expected `,` or `}` at line 1 column 12"},
      {"NUL byte after the value", std::string("{\"title\":\"a\"}\0{\"z\"", 18), reads(kTitledEntry),
       "trailing characters at line 1 column 14"},
      {"NUL byte inside an object", std::string("{\"title\":\"a\"\0}", 14), reads(kTitledEntry),
       "expected `,` or `}` at line 1 column 13"},
      {"NUL byte where a value belongs", std::string("[\0]", 3), reads(kTitledEntry),
       "expected value at line 1 column 2"},
      {"invalid UTF-8 in a string", "{\"title\":\"\xC3\x28\"}", reads(kTitledEntry),
       "invalid unicode code point at line 1 column 12"},
  };
  for (const Case& c : cases) {
    // Names the row in failure output. The text is cut to 80 characters because the nesting rows
    // run to hundreds of brackets.
    SCOPED_TRACE(std::string(c.name) + ": " + c.text.substr(0, 80));
    // One comparison covers both outcomes: an unexpected error shows up as text against "", and an
    // unexpected success as "" against the wanted message. EXPECT rather than ASSERT lets the
    // remaining rows run after a failure.
    EXPECT_EQ(c.read(c.text), c.want);
  }
}

// Runs of small integers in arrays are kept as one token and read back from the text: every
// element must still read, be described and be placed exactly as a token of its own would.
TEST(JsonRecordReader, SmallIntegerRunsReadLikeSeparateValues) {
  // Its 36 characters enter the columns below. In the row with -3, the opening quote of the
  // identifier is column 14, the closing one 51 and the array's bracket 68, so -3 fills columns 71
  // and 72 and is reported at 72.
  const std::string id = "01234567-89ab-cdef-0123-456789abcdef";
  const auto auth = [](std::vector<std::uint8_t> exchange, std::vector<std::uint8_t> signing,
                       std::optional<std::uint64_t> seen) {
    // Captures by copy, because the returned function runs long after this call's parameters are
    // gone. Capturing them by reference would leave it reading dead vectors.
    return std::function<void(const DeviceAuth&)>([=](const DeviceAuth& d) {
      EXPECT_EQ(d.exchange_key, exchange);
      EXPECT_EQ(d.signing_key, signing);
      EXPECT_EQ(d.last_seen, seen);
    });
  };
  const std::vector<Case> cases = {
      {"bytes with white space and lines between",
       "{\"device_id\":\"" + id +
           "\",\"exchange_key\":[ 1 ,\n\t22,255\r\n, 0 ],\"signing_key\":[],\"last_seen\":9}",
       reads(kDeviceAuth, auth({1, 22, 255, 0}, {}, 9)), ""},
      {"a run broken by a larger value", "{\"device_id\":\"" + id + "\",\"exchange_key\":[1,2,\n256,3]}",
       reads(kDeviceAuth), "invalid value: integer `256`, expected u8 at line 2 column 3"},
      {"a run broken by a negative value", "{\"device_id\":\"" + id + "\",\"exchange_key\":[1,-3]}",
       reads(kDeviceAuth), "invalid value: integer `-3`, expected u8 at line 1 column 72"},
      {"two arrays side by side", "[\"" + id + "\",[1,2],[3,4],5]",
       reads(kDeviceAuth, auth({1, 2}, {3, 4}, 5)), ""},
      {"a run element read as an integer field, the next as a text", "[\"2.0\",\n 5,\n  6]", reads(kRequest),
       "invalid type: integer `6`, expected a string at line 3 column 3"},
      {"run elements skipped past the record's length", "[\"" + id + "\",[1],[2],3,4,\n5]",
       reads(kDeviceAuth),
       "invalid length 6, expected struct DeviceAuthPayload with 4 elements at line 2 column 2"},
      {"run elements read as any value", R"(["2.0",1,"m",[7, 8,[9],10]])",
       reads(kRequest, std::function<void(const Request&)>(
                           [](const Request& r) { EXPECT_EQ(r.params.dump(), "[7,8,[9],10]"); })),
       ""},
      {"an unknown member holding a run", "{\"x\":[1,2,3],\"jsonrpc\":\"2.0\",\"id\":300,\"method\":\"m\"}",
       reads(kRequest, std::function<void(const Request&)>([](const Request& r) { EXPECT_EQ(r.id, 300u); })),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.text), c.want);
  }
}

// A parsed value has no source text, so the messages must match those of the text reader without
// the "at line ... column ..." ending.
TEST(JsonRecordReader, ParsedValuesCarryNoPosition) {
  auto missing = read_json_record_value(nlohmann::json::object(), kTitledEntry);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().description(), "missing field `title`");

  // A list of pairs that each start with a string becomes a JSON object in nlohmann-json, so this
  // is {"title":"Mail","username":null}.
  auto null_member =
      read_json_record_value(nlohmann::json{{"title", "Mail"}, {"username", nullptr}}, kTitledEntry);
  ASSERT_FALSE(null_member.has_value());
  EXPECT_EQ(null_member.error().description(), "invalid type: null, expected a string");

  // The array form works for parsed values too. The doubly braced last element is the object
  // {"a":1}, taken by the params field as it is.
  auto array = read_json_record_value(nlohmann::json::array({"2.0", 9, "ping", {{"a", 1}}}), kRequest);
  // gtest evaluates the streamed part just when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(array.has_value()) << array.error().description();
  EXPECT_EQ(array->id, 9u);
  EXPECT_EQ(array->params, (nlohmann::json{{"a", 1}}));

  // The value is held as a signed integer here, and must be refused with the same words as -1
  // written in text.
  auto typed = read_json_record_value(nlohmann::json{{"length", -1}}, kOptions);
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().description(), "invalid value: integer `-1`, expected u64");

  nlohmann::json deep = nlohmann::json::array();
  // Wraps the starting array 200 times, giving 201 levels of arrays, well past the default limit
  // of 128. array() is called explicitly because a plain braced list with one element may be taken
  // as a copy instead of a new array.
  for (int i = 0; i < 200; ++i) deep = nlohmann::json::array({deep});
  // "x" is not a field of the table, so this shows that the depth limit also applies to members
  // the record would skip.
  auto too_deep = read_json_record_value(nlohmann::json{{"title", "a"}, {"x", deep}}, kTitledEntry);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().description(), "recursion limit exceeded");
}

// Shows the call order for a value without a table: peek at the type, read the string or open the
// object, ask for a key, consume its value, ask for the next key, and call finish() last.
TEST(JsonRecordReader, PullInterfaceForHandWrittenValues) {
  // A two-case value read by hand: a string, or an object of one key holding null.
  const auto read_decision = [](std::string_view text) -> std::string {
    JsonReader reader = JsonReader::from_text(text, kPayloadDepth);
    auto type = reader.peek_type();
    if (!type) return type.error().description();
    std::string name;
    if (*type == JsonType::String) {
      name = reader.read_string().value_or("");
    } else {
      // The argument is the name used in the error when the next value is no object: reading 5
      // gives "expected enum Decision" at column 1.
      auto object = reader.open_object("enum Decision");
      if (!object) return object.error().description();
      auto key = reader.next_key(*object);
      // The two checks differ: the outer one is a read error, the inner one an object that ended
      // without another key. Only after both does **key give the name.
      if (!key || !*key) return "no key";
      name = **key;
      auto null = reader.take_null();
      // The outer result again means a read error, while an inner false means that the next value
      // is not null. That value is still unread at this point, so the reader can describe it: for
      // {"reject":1} it reports integer `1` at column 11.
      if (!null || !*null) return reader.invalid_type_at_next("unit variant").description();
      // Asking once more is needed even though one key is expected: it consumes the closing brace
      // and catches a second key.
      auto end = reader.next_key(*object);
      if (!end || *end) return "more keys";
    }
    // Checks that nothing but white space follows. For "approve" "x" the first string ends at
    // column 9 and the second begins at column 11, where the error points.
    auto finished = reader.finish();
    if (!finished) return finished.error().description();
    return name;
  };
  EXPECT_EQ(read_decision(R"("approve")"), "approve");
  EXPECT_EQ(read_decision(R"({"reject":null})"), "reject");
  EXPECT_EQ(read_decision(R"({"reject":1})"),
            "invalid type: integer `1`, expected unit variant at line 1 column 11");
  EXPECT_EQ(read_decision(R"(5)"), "invalid type: integer `5`, expected enum Decision at line 1 column 1");
  EXPECT_EQ(read_decision(R"("approve" "x")"), "trailing characters at line 1 column 11");

  // The fuzzer's finds, as they came: a leading zero, and a value, NUL bytes, more text.
  JsonReader zero = JsonReader::from_text("01");
  auto number = zero.read_any();
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(*number, 0);
  auto zero_end = zero.finish();
  ASSERT_FALSE(zero_end.has_value());
  EXPECT_EQ(zero_end.error().description(), "trailing characters at line 1 column 2");

  // The length of 10 is given because the view would otherwise end at the first NUL: three
  // characters for "z", three NULs, then four more.
  JsonReader reader = JsonReader::from_text(std::string_view("\"z\"\0\0\0{\"z\"", 10));
  auto value = reader.read_any();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "z");
  auto finished = reader.finish();
  ASSERT_FALSE(finished.has_value());
  // Column 4 is the first NUL byte, which must count as a trailing character and not as the end of
  // the input.
  EXPECT_EQ(finished.error().description(), "trailing characters at line 1 column 4");
}

}  // namespace
}  // namespace kitewharf::records

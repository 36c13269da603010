/*
 * Tests the pairing frame writers and readers against each other, against fixed bytes and against
 * frames encoded by Python's cbor2. Sample frames are written and read back, and the written
 * bodies are also pinned as hex, so a mistake made the same way in writer and reader still shows.
 * The reading rules are covered by tables of hand-built bodies, where a row holds a body and
 * either the frame it must give or a piece of the error text. Those bodies are put together from
 * small encoded items and share the session id bytes and keys defined near the top. The tests
 * share constants but no changing state, so their order does not matter.
 */
#include "core/records/pair_frames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/hex.h"
#include "core/records/testing/cbor_test_record.h"
#include "core/records/testing/sample_values.h"
#include "testing/run_command.h"

namespace kitewharf::records {
namespace {

using testing::Bytes;
using testing::bytes_item;
using testing::cat;
using testing::Entries;
using testing::map_of;
using testing::text_item;
using testing::uint_item;

using testing::session;
// The 16 raw bytes of the sample session id, as a byte vector that bytes_item can wrap. Expected
// frames use session() and hand-built bodies use these bytes, so both sides name the same UUID.
const Bytes kSessionBytes = [] {
  const Uuid u = session();
  return Bytes(u.bytes.begin(), u.bytes.end());
}();

// Taking the variant type as parameter lets a caller write frame_of({session(), "tok"}) and have
// the braces build a GetJoinInfo. The call's parentheses also keep those commas from splitting a
// gtest macro's arguments.
PairFrame frame_of(PairFrame::GetJoinInfo v) { return PairFrame{std::move(v)}; }

// The decoded counterpart of payload_map(): the texts here must stay the same as the ones encoded
// there, since the reader tests compare one with the other.
PairClientAuthPayload client_auth_payload() {
  PairClientAuthPayload p;
  p.client_spake_msg_b64 = "spake";
  p.device_id = session();
  p.exchange_key_b64 = "xk";
  p.signing_key_b64 = "sk";
  p.proof_signature_b64 = "proof";
  return p;
}

// The encoded payload with its fields in order under text keys. Passing false leaves the last
// entry out before map_of sees the list, so the result is a well-formed map of four entries that
// fails for the missing field and not for a wrong count.
Bytes payload_map(bool with_proof = true) {
  Entries e = {{text_item("client_spake_msg_b64"), text_item("spake")},
               {text_item("device_id"), bytes_item(kSessionBytes)},
               {text_item("exchange_key_b64"), text_item("xk")},
               {text_item("signing_key_b64"), text_item("sk")}};
  if (with_proof) e.push_back({text_item("proof_signature_b64"), text_item("proof")});
  return map_of(e);
}

// Builds a definite-length array: a head that carries the item count, then the items joined as
// they are. The items must already be encoded. For example, array_of({text_item("ack")}) gives
// 0x81, 0x63, 'a', 'c', 'k'.
Bytes array_of(std::initializer_list<Bytes> items) {
  Bytes out = testing::head(CborMajor::Array, items.size());
  for (const Bytes& item : items) out.insert(out.end(), item.begin(), item.end());
  return out;
}

// Three bytes, 0x62 'o' 'p'. The round-trip test relies on that length when it cuts the first key
// out of a written body.
const Bytes kOp = text_item("op");
const Bytes kSid = text_item("session_id");
const Bytes kJoin = text_item("join_token");
// The CBOR simple value null, a single byte. As an entry's value it stands for an absent optional.
const Bytes kNull = {0xf6};

// Covers both directions for all seven variants of each side. Equality of the frames compares the
// variant index as well as the fields, so reading back a different variant with the same field
// values would fail.
TEST(PairFramesTest, EveryFrameRoundTripsAndIsWrittenTagFirst) {
  PairFrame::SubmitClientAuth submit{session(), "jt", client_auth_payload()};
  const PairFrame frames[] = {
      {PairFrame::CreateSession{session(), session(), "hs", "ch", 300000}},
      {PairFrame::GetJoinInfo{session(), "jt"}},
      {submit},
      {PairFrame::PollClientAuth{session(), "ht"}},
      {PairFrame::SubmitConfirmation{session(), "tok", true}},
      {PairFrame::UploadBundle{session(), "ht", "bundle"}},
      {PairFrame::ConsumeBundle{session(), "jt"}},
  };
  // Runs parallel to frames: entry i is the number of fields of frames[i], without the tag entry.
  // A change to the order or number of frames needs the same change here.
  const std::size_t field_counts[] = {5, 2, 3, 2, 3, 3, 2};
  for (std::size_t i = 0; i < std::size(frames); ++i) {
    SCOPED_TRACE(std::string(pair_frame_op_name(frames[i])));
    const Bytes body = write_pair_frame(frames[i]);
    // A definite map with fewer than 24 entries has a one-byte head, 0xa0 plus the count.
    // CreateSession has 5 fields and the tag entry, so its first byte is 0xa6; GetJoinInfo with 2
    // fields gives 0xa3.
    EXPECT_EQ(body[0], 0xa0 + 1 + field_counts[i]);
    // Skips the one-byte map head and compares the next three bytes with the encoded key, which
    // proves that the tag entry comes first.
    EXPECT_EQ(Bytes(body.begin() + 1, body.begin() + 4), kOp);
    auto back = read_pair_frame(body);
    // A fatal check, because the next line dereferences the result. The reader's message is
    // printed when it fails.
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, frames[i]);
  }
  // ClientAuthPoll and BundleStatus appear twice, once with their optional field and once without,
  // because an absent optional is written as null and must come back as nullopt.
  const PairFrameResponse responses[] = {
      {PairFrameResponse::SessionCreated{session(), "ht", "jt", 1'700'000'000'000}},
      {PairFrameResponse::JoinInfo{session(), session(), "hs", "ch", 5}},
      {PairFrameResponse::Ack{}},
      {PairFrameResponse::ClientAuthPoll{client_auth_payload(), true, false, true}},
      {PairFrameResponse::ClientAuthPoll{std::nullopt, false, true, false}},
      {PairFrameResponse::ConfirmationRecorded{"join", false}},
      {PairFrameResponse::BundleStatus{"ready", "b64"}},
      {PairFrameResponse::BundleStatus{"waiting", std::nullopt}},
      {PairFrameResponse::Error{"expired", "pair session expired"}},
  };
  for (const PairFrameResponse& response : responses) {
    SCOPED_TRACE(describe_pair_frame_response(response));
    const Bytes body = write_pair_frame_response(response);
    // The key "result" takes seven bytes, a head and six letters, so it fills positions 1 to 7
    // after the map head.
    EXPECT_EQ(Bytes(body.begin() + 1, body.begin() + 8), text_item("result"));
    auto back = read_pair_frame_response(body);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, response);
  }
}

TEST(PairFramesTest, ExactBytesOfWrittenFrames) {
  // Read byte by byte: 0xA1 is a map of one entry, 0x66 a text of six bytes ("result"), 0x63 a
  // text of three bytes ("ack"). With no fields, the tag entry is the whole reply.
  EXPECT_EQ(write_pair_frame_response({PairFrameResponse::Ack{}}),
            Bytes({0xA1, 0x66, 0x72, 0x65, 0x73, 0x75, 0x6C, 0x74, 0x63, 0x61, 0x63, 0x6B}));

  const PairFrame consume{PairFrame::ConsumeBundle{session(), "tok"}};
  // 0xa3 is a map of three entries: the tag and the two fields. The rest is keys and values
  // alternating in field order.
  const Bytes want = cat(
      {{0xa3}, kOp, text_item("consume_bundle"), kSid, bytes_item(kSessionBytes), kJoin, text_item("tok")});
  EXPECT_EQ(write_pair_frame(consume), want);
  // Writing the same frame twice must give the same bytes, as the written form depends on nothing
  // but the frame.
  EXPECT_EQ(write_pair_frame(consume), write_pair_frame(consume));

  const Bytes create = write_pair_frame({PairFrame::CreateSession{session(), session(), "h", "c", 300000}});
  // 300,000 is 0x000493e0. It is above 65,535, so the shortest head that can hold it is 0x1a with
  // four bytes after it.
  const Bytes ttl = cat({text_item("ttl_ms"), {0x1a, 0x00, 0x04, 0x93, 0xe0}});
  EXPECT_EQ(create[0], 0xa6);
  // ttl_ms is the last field, so its key and value can be compared from the end without adding up
  // the lengths of the fields before it.
  EXPECT_EQ(Bytes(create.end() - static_cast<std::ptrdiff_t>(ttl.size()), create.end()), ttl);

  // Absent optionals are written as null under their keys.
  const Bytes poll = write_pair_frame_response({PairFrameResponse::ClientAuthPoll{}});
  // The lengths are those of the encoded items after the map head: 7 for "result", 17 for
  // "client_auth_poll", 12 for "client_auth" and 1 for null, 37 bytes together.
  EXPECT_EQ(Bytes(poll.begin() + 1, poll.begin() + 1 + 7 + 17 + 12 + 1),
            cat({text_item("result"), text_item("client_auth_poll"), text_item("client_auth"), kNull}));
  const Bytes status = write_pair_frame_response({PairFrameResponse::BundleStatus{"waiting", std::nullopt}});
  // The last twelve bytes are the eleven of the key "bundle_b64" (a head and ten letters) and the
  // single null byte.
  EXPECT_EQ(Bytes(status.end() - 12, status.end()), cat({text_item("bundle_b64"), kNull}));

  // An expiry of 1.7e12 takes a 9-byte integer, one of 300,000 a 5-byte one.
  const Bytes created =
      write_pair_frame_response({PairFrameResponse::SessionCreated{session(), "h", "j", 300000}});
  // expires_at_ms is written last, so the integer, head included, is the tail of the body.
  EXPECT_EQ(Bytes(created.end() - 5, created.end()), Bytes({0x1a, 0x00, 0x04, 0x93, 0xe0}));
  const Bytes big =
      write_pair_frame_response({PairFrameResponse::SessionCreated{session(), "h", "j", 1'700'000'000'000}});
  // 1.7e12 is above 2^32-1 (4,294,967,295), so it needs head 0x1b and eight bytes after it. That
  // puts the head nine bytes from the end.
  EXPECT_EQ(*(big.end() - 9), 0x1b);
}

// Every variant, written to the bytes python3-cbor2 writes for the same map (a dict in field
// order); the table pins the whole body, so a change of key, order, head or value form shows.
TEST(PairFramesTest, EveryVariantIsWrittenToTheBytesOfAnotherEncoder) {
  // A second id, bytes 0x10 to 0x1f, that differs from session(). With one id for both, a writer
  // that swapped vault_id and host_device_id would still produce the expected bytes.
  Uuid device;
  for (std::size_t i = 0; i < 16; ++i) device.bytes[i] = static_cast<std::uint8_t>(0x10 + i);
  PairClientAuthPayload auth = client_auth_payload();
  auth.device_id = device;
  // 0x6a heads the ten-letter key and 0x50 a byte string of 16 bytes. The piece is reused by the
  // variants whose first field is session_id.
  const std::string sid = "6a73657373696f6e5f696450a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";  // "session_id": id
  // The payload as a map of five entries (0xa5) that carries the second id as its device_id. Used
  // for the request that submits it and for the reply that returns it.
  const std::string auth_map =
      "a574636c69656e745f7370616b655f6d73675f623634657370616b65696465766963655f696450101112131415161718191a1b"
      "1c1d"
      "1e1f7065786368616e67655f6b65795f62363462786b6f7369676e696e675f6b65795f62363462736b7370726f6f665f736967"
      "6e"
      "61747572655f6236346570726f6f66";
  // The run of bytes that create_session and join_info have in common: vault_id and host_device_id
  // with their values, then the key host_spake_msg_b64 without its value. A case that appends to
  // it must therefore start with that text value. It is not part of session_created.
  const std::string created =
      "687661756c745f696450a0a1a2a3a4a5a6a7a8a9aaabacadaeaf6e686f73745f6465766963655f696450101112131415161718"
      "191a"
      "1b1c1d1e1f72686f73745f7370616b655f6d73675f623634";
  // The body is written while the table is being built, so the loop below only compares. want_hex
  // is lower case without separators, the form hex_lower gives.
  struct Case {
    std::string_view name;
    Bytes got;
    std::string want_hex;
  };
  // Adjacent string literals join before the comparison, so a split in the middle of a byte
  // changes nothing: "...8bcfe" and "56800" together end the integer 0x18bcfe56800, which is
  // 1.7e12. The second create_session row covers the edges, with 0x60 for an empty text and 0x1b
  // with eight 0xff bytes for the largest u64.
  const Case cases[] = {
      {"create_session", write_pair_frame({PairFrame::CreateSession{session(), device, "hs", "ch", 300000}}),
       "a6626f706e6372656174655f73657373696f6e" + created +
           "6268736d6368616c6c656e67655f6236346263686674746c5f6d731a000493e0"},
      {"create_session with empty texts and the largest ttl",
       write_pair_frame({PairFrame::CreateSession{session(), device, "", "", UINT64_MAX}}),
       "a6626f706e6372656174655f73657373696f6e" + created +
           "606d6368616c6c656e67655f623634606674746c5f6d731bffffffffffffffff"},
      {"get_join_info", write_pair_frame({PairFrame::GetJoinInfo{session(), "jt"}}),
       "a3626f706d6765745f6a6f696e5f696e666f" + sid + "6a6a6f696e5f746f6b656e626a74"},
      {"submit_client_auth", write_pair_frame({PairFrame::SubmitClientAuth{session(), "jt", auth}}),
       "a4626f70727375626d69745f636c69656e745f61757468" + sid +
           "6a6a6f696e5f746f6b656e626a74677061796c6f6164" + auth_map},
      {"poll_client_auth", write_pair_frame({PairFrame::PollClientAuth{session(), "ht"}}),
       "a3626f7070706f6c6c5f636c69656e745f61757468" + sid + "6a686f73745f746f6b656e626874"},
      {"submit_confirmation", write_pair_frame({PairFrame::SubmitConfirmation{session(), "tok", true}}),
       "a4626f70737375626d69745f636f6e6669726d6174696f6e" + sid + "65746f6b656e63746f6b686163636570746564f5"},
      {"upload_bundle", write_pair_frame({PairFrame::UploadBundle{session(), "ht", "bundle"}}),
       "a4626f706d75706c6f61645f62756e646c65" + sid +
           "6a686f73745f746f6b656e6268746a62756e646c655f6236346662756e646c65"},
      {"consume_bundle", write_pair_frame({PairFrame::ConsumeBundle{session(), "jt"}}),
       "a3626f706e636f6e73756d655f62756e646c65" + sid + "6a6a6f696e5f746f6b656e626a74"},
      {"session_created",
       write_pair_frame_response(
           {PairFrameResponse::SessionCreated{session(), "ht", "jt", 1'700'000'000'000}}),
       "a566726573756c746f73657373696f6e5f63726561746564" + sid +
           "6a686f73745f746f6b656e6268746a6a6f696e5f746f6b656e626a746d657870697265735f61745f6d731b0000018bcfe"
           "56800"},
      {"join_info",
       write_pair_frame_response({PairFrameResponse::JoinInfo{session(), device, "hs", "ch", 5}}),
       "a666726573756c74696a6f696e5f696e666f" + created +
           "6268736d6368616c6c656e67655f6236346263686d657870697265735f61745f6d7305"},
      {"ack", write_pair_frame_response({PairFrameResponse::Ack{}}), "a166726573756c746361636b"},
      {"client_auth_poll with a payload",
       write_pair_frame_response({PairFrameResponse::ClientAuthPoll{auth, true, false, true}}),
       "a566726573756c7470636c69656e745f617574685f706f6c6c6b636c69656e745f61757468" + auth_map +
           "6e686f73745f636f6e6669726d6564f56e6a6f696e5f636f6e6669726d6564f46872656a6563746564f5"},
      {"client_auth_poll without one",
       write_pair_frame_response({PairFrameResponse::ClientAuthPoll{std::nullopt, false, true, false}}),
       "a566726573756c7470636c69656e745f617574685f706f6c6c6b636c69656e745f61757468f66e686f73745f636f6e6669726"
       "d6564f4"
       "6e6a6f696e5f636f6e6669726d6564f56872656a6563746564f4"},
      {"confirmation_recorded",
       write_pair_frame_response({PairFrameResponse::ConfirmationRecorded{"join", false}}),
       "a366726573756c7475636f6e6669726d6174696f6e5f7265636f726465646473696465646a6f696e686163636570746564f"
       "4"},
      {"bundle_status ready", write_pair_frame_response({PairFrameResponse::BundleStatus{"ready", "b64"}}),
       "a366726573756c746d62756e646c655f737461747573667374617475736572656164796a62756e646c655f6236346362363"
       "4"},
      {"bundle_status waiting",
       write_pair_frame_response({PairFrameResponse::BundleStatus{"waiting", std::nullopt}}),
       "a366726573756c746d62756e646c655f737461747573667374617475736777616974696e676a62756e646c655f623634f6"},
      {"error", write_pair_frame_response({PairFrameResponse::Error{"expired", "pair session expired"}}),
       "a366726573756c74656572726f7264636f64656765787069726564676d65737361676574706169722073657373696f6e20657"
       "870"
       "69726564"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(crypto::hex_lower(c.got), c.want_hex);
  }
}

// One row of a request table. want_error has a default so that a row for an accepted body can stop
// after the frame.
struct RequestCase {
  std::string_view name;
  Bytes body;
  std::optional<PairFrame> want;  // nullopt: refused
  std::string want_error = {};    // a part of the error text
};

// Runs each row through the request reader under a trace with the row's name, as failures in a
// shared loop would otherwise look alike. The fatal checks return from this function only: the
// rows after such a failure are not run, while the calling test goes on.
void run_request_cases(const std::vector<RequestCase>& cases) {
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto got = read_pair_frame(c.body);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *c.want);
    } else {
      // The error may be read only once the result is known to hold one, so this check is fatal.
      ASSERT_FALSE(got.has_value());
      // Looks for a part of the message, so a row pins the words that matter to its rule and not
      // the text around them.
      EXPECT_NE(got.error().to_string().find(c.want_error), std::string::npos) << got.error().to_string();
    }
  }
}

// Bodies are built by hand because the writer emits just one form, while the reader accepts many:
// other entry orders, byte-string or integer keys, arrays, UUID texts.
TEST(PairFramesTest, RequestReaderRules) {
  // The two expected frames hold the same values and differ only in the variant, so a match also
  // proves that the name selected the right one.
  const PairFrame join = frame_of({session(), "tok"});
  const PairFrame consume{PairFrame::ConsumeBundle{session(), "tok"}};
  const Bytes sid = bytes_item(kSessionBytes);
  const Bytes tok = text_item("tok");
  // The name has 13 letters, so its head is one byte. The row with the op value as bytes depends
  // on this: it drops the first byte and wraps the bare name in a byte string.
  const Bytes get = text_item("get_join_info");
  const Bytes tag_24 = {0xd8, 0x18};  // tag 24 in front of an item
  // The integer -1: major type 1 with argument 0. It is an integer but not an unsigned one, so as
  // a key it can be neither a name nor a position.
  const Bytes neg1 = {0x20};
  // The same sixteen bytes as session(), spelled in upper case. The rows that use this text or the
  // hyphenated one expect the same frame as the rows with the byte string.
  const std::string hex = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";
  const std::string hyph = "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF";
  Bytes trailing = write_pair_frame(join);
  // Bytes that could not be read as further items: 0xff is a break with nothing open and 0x1c uses
  // a reserved length value. A reader that looked past the first item would stumble here.
  trailing.insert(trailing.end(), {0xff, 0x00, 0x1c});

  // Positions, in integer keys and in arrays, count the fields without the tag. Key 0 is therefore
  // session_id, and giving it together with that name is a duplicate. For the same reason an array
  // of four elements, the name and three values, reports length 3. The row with a tagged value
  // under an unknown key fails although the entry would be skipped, while an untagged array in the
  // same place passes.
  run_request_cases({
      {"op first", map_of({{kOp, get}, {kSid, sid}, {kJoin, tok}}), join},
      {"op last", map_of({{kSid, sid}, {kJoin, tok}, {kOp, get}}), join},
      {"op as a byte-string key", map_of({{bytes_item(Bytes{'o', 'p'}), get}, {kSid, sid}, {kJoin, tok}}),
       join},
      {"op value as bytes",
       map_of({{kOp, bytes_item(Bytes(get.begin() + 1, get.end()))}, {kSid, sid}, {kJoin, tok}}), join},
      {"tag in front of the op value skipped", map_of({{kOp, cat({tag_24, get})}, {kSid, sid}, {kJoin, tok}}),
       join},
      {"unknown key with an array value skipped",
       map_of({{kOp, get},
               {text_item("extra"), array_of({uint_item(1), uint_item(2)})},
               {kSid, sid},
               {kJoin, tok}}),
       join},
      {"tag under a key that would be skipped",
       map_of({{kOp, get}, {text_item("extra"), cat({tag_24, uint_item(1)})}, {kSid, sid}, {kJoin, tok}}),
       std::nullopt, "tag"},
      {"integer keys 0 and 1",
       map_of({{kOp, text_item("consume_bundle")}, {uint_item(0), sid}, {uint_item(1), tok}}), consume},
      {"integer key 7 skipped",
       map_of({{kOp, text_item("consume_bundle")},
               {uint_item(0), sid},
               {uint_item(1), tok},
               {uint_item(7), kNull}}),
       consume},
      {"integer key -1 fails",
       map_of({{kOp, text_item("consume_bundle")}, {uint_item(0), sid}, {uint_item(1), tok}, {neg1, kNull}}),
       std::nullopt, "field identifier"},
      {"field by name and by position", map_of({{kOp, get}, {kSid, sid}, {uint_item(0), sid}, {kJoin, tok}}),
       std::nullopt, "duplicate field `session_id`"},
      {"op value an integer", map_of({{kOp, uint_item(1)}, {kSid, sid}, {kJoin, tok}}), std::nullopt,
       "expected string or bytes"},
      {"capitalised name", map_of({{kOp, text_item("Get_join_info")}}), std::nullopt,
       "expected one of `create_session`, `get_join_info`"},
      {"hyphenated name", map_of({{kOp, text_item("get-join-info")}}), std::nullopt, "unknown variant"},
      {"no op", map_of({{kSid, sid}, {kJoin, tok}}), std::nullopt, "missing field `op`"},
      {"two op entries naming one variant", map_of({{kOp, get}, {kOp, get}, {kSid, sid}, {kJoin, tok}}),
       std::nullopt, "duplicate field `op`"},
      {"array form", array_of({text_item("consume_bundle"), sid, tok}), consume},
      {"array one short", array_of({text_item("consume_bundle"), sid}), std::nullopt,
       "invalid length 1, expected struct variant PairFrame::ConsumeBundle with 2 elements"},
      {"array one long", array_of({text_item("consume_bundle"), sid, tok, tok}), std::nullopt,
       "invalid length 3"},
      {"empty array", {0x80}, std::nullopt, "missing field `op`"},
      {"top-level bytes", bytes_item({1}), std::nullopt, "expected enum PairFrame"},
      {"top-level text", text_item("op"), std::nullopt, "expected enum PairFrame"},
      {"top-level integer", uint_item(3), std::nullopt, "expected enum PairFrame"},
      {"top-level null", kNull, std::nullopt, "expected enum PairFrame"},
      {"session id as upper-case hex", map_of({{kOp, get}, {kSid, text_item(hex)}, {kJoin, tok}}), join},
      {"session id hyphenated", map_of({{kOp, get}, {kSid, text_item(hyph)}, {kJoin, tok}}), join},
      {"session id braced", map_of({{kOp, get}, {kSid, text_item("{" + hyph + "}")}, {kJoin, tok}}), join},
      {"session id urn", map_of({{kOp, get}, {kSid, text_item("urn:uuid:" + hyph)}, {kJoin, tok}}), join},
      {"session id of 15 bytes", map_of({{kOp, get}, {kSid, bytes_item(Bytes(15, 1))}, {kJoin, tok}}),
       std::nullopt, "UUID parsing failed: "},
      {"session id bad text", map_of({{kOp, get}, {kSid, text_item("not-a-uuid")}, {kJoin, tok}}),
       std::nullopt, "UUID parsing failed: "},
      {"join token as UTF-8 bytes", map_of({{kOp, get}, {kSid, sid}, {kJoin, bytes_item({'t', 'o', 'k'})}}),
       join},
      {"join token as non-UTF-8 bytes", map_of({{kOp, get}, {kSid, sid}, {kJoin, bytes_item({0xff})}}),
       std::nullopt, "invalid value"},
      {"join token null", map_of({{kOp, get}, {kSid, sid}, {kJoin, kNull}}), std::nullopt, "null"},
      {"join token missing", map_of({{kOp, get}, {kSid, sid}}), std::nullopt, "missing field `join_token`"},
      {"bytes after the item ignored", trailing, join},
  });
}

// Checks the value types of single fields. The refused bodies are well-formed CBOR with a known
// variant name, so the refusal comes from the value under test.
TEST(PairFramesTest, RequestValueForms) {
  const Bytes sid = bytes_item(kSessionBytes);
  const Bytes confirm = text_item("submit_confirmation");
  const Bytes create = text_item("create_session");
  // Takes the ttl as an encoded item and not as a number, which lets a row put a float or a
  // negative integer there. The other four fields are valid.
  const auto create_with_ttl = [&](const Bytes& ttl) {
    return map_of({{kOp, create},
                   {text_item("vault_id"), sid},
                   {text_item("host_device_id"), sid},
                   {text_item("host_spake_msg_b64"), text_item("h")},
                   {text_item("challenge_b64"), text_item("c")},
                   {text_item("ttl_ms"), ttl}});
  };
  // Wraps any encoded item as the payload, so the nested value can be given as a map, an array or
  // a text.
  const auto submit_with = [&](const Bytes& p) {
    return map_of({{kOp, text_item("submit_client_auth")},
                   {kSid, sid},
                   {kJoin, text_item("t")},
                   {text_item("payload"), p}});
  };
  // The one result expected from both the map and the array form of the payload.
  const PairFrame submitted{PairFrame::SubmitClientAuth{session(), "t", client_auth_payload()}};
  // The float 0xf9 0x3c 0x00 is exactly 1.0 and is still refused, since a whole value does not
  // make it an unsigned integer. In the same way the integer 1 does not count as true. The upper
  // edge, 2^64-1, must come through unchanged.
  run_request_cases({
      {"accepted as the integer 1",
       map_of({{kOp, confirm},
               {kSid, sid},
               {text_item("token"), text_item("t")},
               {text_item("accepted"), uint_item(1)}}),
       std::nullopt, "expected a boolean"},
      {"ttl as a float", create_with_ttl({0xf9, 0x3c, 0x00}), std::nullopt, "expected u64"},
      {"ttl negative", create_with_ttl({0x20}), std::nullopt, "expected u64"},
      {"ttl of 2^64-1", create_with_ttl({0x1b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       PairFrame{PairFrame::CreateSession{session(), session(), "h", "c", UINT64_MAX}}},
      {"payload as a map", submit_with(payload_map()), submitted},
      {"payload as an array",
       submit_with(array_of({text_item("spake"), sid, text_item("xk"), text_item("sk"), text_item("proof")})),
       submitted},
      {"payload without its proof", submit_with(payload_map(false)), std::nullopt,
       "missing field `proof_signature_b64`"},
      {"payload as text", submit_with(text_item("x")), std::nullopt, "expected struct PairClientAuthPayload"},
  });
}

// The reply counterpart of RequestCase, with the same meaning: no wanted frame means the body must
// be refused with want_error in the message.
struct ResponseCase {
  std::string_view name;
  Bytes body;
  std::optional<PairFrameResponse> want;
  std::string want_error = {};
};

TEST(PairFramesTest, ResponseReaderRules) {
  const Bytes result = text_item("result");
  const Bytes ack = text_item("ack");
  const Bytes status = text_item("bundle_status");
  const Bytes sid = bytes_item(kSessionBytes);
  // The one-byte simple values false, true and undefined.
  const Bytes f4 = {0xf4}, f5 = {0xf5}, undef = {0xf7};
  const PairFrameResponse ack_r{PairFrameResponse::Ack{}};
  // Builds a client_auth_poll reply in which two entries can vary. An empty client_auth argument
  // leaves the entry out altogether, while passing kNull writes the key with a null value; the
  // reader must treat both alike. with_host set to false drops a flag that is required.
  const auto poll_with = [&](std::optional<Bytes> client_auth, bool with_host = true) {
    Entries e = {{result, text_item("client_auth_poll")}};
    if (client_auth) e.push_back({text_item("client_auth"), *client_auth});
    if (with_host) e.push_back({text_item("host_confirmed"), f5});
    e.push_back({text_item("join_confirmed"), f4});
    e.push_back({text_item("rejected"), f4});
    return map_of(e);
  };
  // Shared by three rows: client_auth null, undefined and left out must all read as this frame.
  const PairFrameResponse no_auth{PairFrameResponse::ClientAuthPoll{std::nullopt, true, false, false}};
  // Builds the expected bundle_status frame. The rows below use it for "ready" without a bundle
  // and "waiting" with one: the reader takes both, as it does not check the status text against
  // the bundle.
  const auto bundle = [](std::string s, std::optional<std::string> b) {
    return PairFrameResponse{PairFrameResponse::BundleStatus{std::move(s), std::move(b)}};
  };
  // All five fields of join_info and then a session_id, which this variant does not have. The
  // extra entry must be skipped with its value and must not disturb the fields already read.
  const Bytes join_info_extra = map_of({{result, text_item("join_info")},
                                        {text_item("vault_id"), sid},
                                        {text_item("host_device_id"), sid},
                                        {text_item("host_spake_msg_b64"), text_item("h")},
                                        {text_item("challenge_b64"), text_item("c")},
                                        {text_item("expires_at_ms"), uint_item(9)},
                                        {kSid, sid}});
  // The first row uses the key 0x20 (-1), which fails in a variant with fields but is ignored for
  // ack. In an array an optional field still needs its place: bundle_status with two elements, the
  // name and the status, is refused, and a null in third position is how absence is given.
  const std::vector<ResponseCase> cases = {
      {"ack with entries under keys of any kind",
       map_of({{uint_item(3), kNull}, {result, ack}, {{0x20}, array_of({})}, {text_item("x"), f5}}), ack_r},
      {"ack alone in an array", array_of({ack}), ack_r},
      {"ack and 0 in an array", array_of({ack, uint_item(0)}), std::nullopt, "invalid length 1"},
      {"Ack", map_of({{result, text_item("Ack")}}), std::nullopt, "unknown variant"},
      {"ACK", map_of({{result, text_item("ACK")}}), std::nullopt, "unknown variant"},
      {"acknowledge", map_of({{result, text_item("acknowledge")}}), std::nullopt,
       "expected one of `session_created`"},
      {"no result", map_of({{text_item("code"), text_item("x")}}), std::nullopt, "missing field `result`"},
      {"two results", map_of({{result, ack}, {result, ack}}), std::nullopt, "duplicate field `result`"},
      {"poll with client_auth null", poll_with(kNull), no_auth},
      {"poll with client_auth undefined", poll_with(undef), no_auth},
      {"poll without client_auth", poll_with(std::nullopt), no_auth},
      {"poll with client_auth", poll_with(payload_map()),
       PairFrameResponse{PairFrameResponse::ClientAuthPoll{client_auth_payload(), true, false, false}}},
      {"poll without host_confirmed", poll_with(kNull, false), std::nullopt,
       "missing field `host_confirmed`"},
      {"join info with an extra session_id", join_info_extra,
       PairFrameResponse{PairFrameResponse::JoinInfo{session(), session(), "h", "c", 9}}},
      {"ready without a bundle", map_of({{result, status}, {text_item("status"), text_item("ready")}}),
       bundle("ready", std::nullopt)},
      {"waiting with a bundle",
       map_of({{result, status},
               {text_item("status"), text_item("waiting")},
               {text_item("bundle_b64"), text_item("b")}}),
       bundle("waiting", "b")},
      {"bundle status array of 2", array_of({status, text_item("waiting")}), std::nullopt,
       "expected struct variant PairFrameResponse::BundleStatus with 2 elements"},
      {"bundle status array of 3 with null", array_of({status, text_item("waiting"), kNull}),
       bundle("waiting", std::nullopt)},
      {"confirmation as an array", array_of({text_item("confirmation_recorded"), text_item("host"), f5}),
       PairFrameResponse{PairFrameResponse::ConfirmationRecorded{"host", true}}},
      {"error with an unknown code",
       map_of({{result, text_item("error")},
               {text_item("code"), text_item("nope")},
               {text_item("message"), text_item("m")}}),
       PairFrameResponse{PairFrameResponse::Error{"nope", "m"}}},
      {"flag as 0", array_of({text_item("confirmation_recorded"), text_item("host"), uint_item(0)}),
       std::nullopt, "expected a boolean"},
      {"expiry negative",
       map_of({{result, text_item("session_created")},
               {kSid, sid},
               {text_item("host_token"), text_item("h")},
               {text_item("join_token"), text_item("j")},
               {text_item("expires_at_ms"), {0x20}}}),
       std::nullopt, "expected u64"},
  };
  // The same steps as run_request_cases, with the reply reader. Here a fatal failure ends the test
  // itself.
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto got = read_pair_frame_response(c.body);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().to_string().find(c.want_error), std::string::npos) << got.error().to_string();
    }
  }
}

// Input that claims far more than it holds must end in an ordinary error. The two count cases
// check only that reading fails, not with which message.
TEST(PairFramesTest, DeclaredCountsAndNestingAreBounded) {
  // A map that declares 2^32-1 entries inside a short body fails at its end.
  const Bytes huge_map = cat({{0xba, 0xff, 0xff, 0xff, 0xff}, kOp, text_item("ack")});
  // 0xba announces a four-byte entry count, yet just one entry follows, so the bytes run out while
  // the second is being read.
  EXPECT_FALSE(read_pair_frame_response(huge_map).has_value());
  // 0x9b announces an eight-byte count, here 2^64-1, followed by the single text "ack". Reserving
  // room for the declared count could not succeed, so the count must not be taken as the amount to
  // allocate.
  const Bytes huge_array = {0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x63, 'a', 'c', 'k'};
  EXPECT_FALSE(read_pair_frame_response(huge_array).has_value());
  // 300 nested arrays under a skipped key pass the nesting limit.
  Bytes deep = cat({{0xa2}, text_item("result"), text_item("ack"), text_item("x")});
  // 0x81 is an array of one element, so each byte opens one more level inside the one before: 300
  // levels against a limit of 256.
  deep.insert(deep.end(), 300, 0x81);
  // The innermost element completes the item. Without it the body would also be cut short, and the
  // depth would not be the sole reason to refuse it.
  deep.push_back(0x00);
  auto got = read_pair_frame_response(deep);
  ASSERT_FALSE(got.has_value());
  // Compares the kind of error, so a failure for another reason does not pass as the nesting
  // limit.
  EXPECT_EQ(got.error().kind, CborError::Kind::Nesting);
}

// Both sample tokens contain the word "secret", so one search covers the two of them.
TEST(PairFramesTest, DiagnosticRenderingHidesTokens) {
  const std::string text = describe_pair_frame_response(
      {PairFrameResponse::SessionCreated{session(), "host-secret", "join-secret", 7}});
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // Makes sure the rendering still names the variant, as an empty text would pass the check above.
  EXPECT_NE(text.find("SessionCreated"), std::string::npos);
  EXPECT_EQ(describe_pair_frame_response({PairFrameResponse::BundleStatus{"waiting", std::nullopt}}),
            "BundleStatus { status: \"waiting\", bundle_b64: None }");
}

// Frames as another CBOR implementation writes them: indefinite-length maps, arrays and
// strings, and byte-string keys.
TEST(PairFramesTest, FramesWrittenByPythonCbor2Read) {
  // The script needs python3 with the cbor2 module. Its sid is the bytes 0xa0 to 0xaf, the same as
  // session(). The helpers add the indefinite forms by hand around items that cbor2 encodes:
  // indefinite_text('tok') splits after one letter and gives 0x7f, "t", "ok", 0xff. Bodies are
  // printed as one line of hex each, in the order they were appended.
  const auto run = kitewharf::testing::run_python3(R"(
import cbor2
sid = bytes(range(0xa0, 0xb0))
out = []
# Indefinite map whose op comes last, with a byte-string key for join_token.
def indefinite_map(entries):
    body = b'\xbf'
    for k, v in entries:
        body += cbor2.dumps(k) + v
    return body + b'\xff'
def indefinite_text(s):
    half = len(s) // 2
    return b'\x7f' + cbor2.dumps(s[:half]) + cbor2.dumps(s[half:]) + b'\xff'
out.append(indefinite_map([('session_id', cbor2.dumps(sid)), (b'join_token', indefinite_text('tok')),
                           ('op', cbor2.dumps('get_join_info'))]))
# A submit_client_auth frame with its payload as an indefinite array.
payload = b'\x9f' + b''.join(cbor2.dumps(x) for x in ['spake', sid, 'xk', 'sk', 'proof']) + b'\xff'
out.append(indefinite_map([('op', cbor2.dumps('submit_client_auth')), ('session_id', cbor2.dumps(sid)),
                ('join_token', cbor2.dumps('t')), ('payload', payload)]))
# A plain definite map as cbor2 writes a dict.
out.append(cbor2.dumps({'op': 'consume_bundle', 'session_id': sid, 'join_token': 'tok'}))
# A reply: bundle_status with bundle_b64 None.
out.append(cbor2.dumps({'result': 'bundle_status', 'status': 'waiting', 'bundle_b64': None}))
print('\n'.join(x.hex() for x in out))
)");
  // Stops before any parsing if the script failed, for instance because cbor2 cannot be imported,
  // and shows what it printed.
  ASSERT_EQ(run.exit_status, 0) << run.output;
  std::vector<Bytes> bodies;
  std::string line;
  // Splits the output into lines. The added line break closes the last line even when the output
  // does not end with one.
  for (char c : run.output + "\n") {
    if (c != '\n') {
      line += c;
      continue;
    }
    // Drops empty lines, such as the one that the added line break makes after output that already
    // ended in one.
    if (line.empty()) continue;
    Bytes body;
    // Turns two hex digits at a time into a byte, so "a3" becomes 0xa3. The loop expects nothing
    // but hex lines.
    for (std::size_t i = 0; i + 1 < line.size(); i += 2)
      body.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    bodies.push_back(std::move(body));
    line.clear();
  }
  // The checks below pick bodies by index, so the count must be right before the first access.
  ASSERT_EQ(bodies.size(), 4u) << run.output;
  // The hardest form for the reader: an indefinite map, a byte-string key, a text in two chunks,
  // and the op entry last, after the fields it gives meaning to.
  auto join = read_pair_frame(bodies[0]);
  ASSERT_TRUE(join.has_value()) << join.error().to_string();
  EXPECT_EQ(*join, frame_of({session(), "tok"}));
  // The payload inside this frame is an indefinite array, so its five values are matched by
  // position until the break byte.
  auto submit = read_pair_frame(bodies[1]);
  ASSERT_TRUE(submit.has_value()) << submit.error().to_string();
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas inside would split the macro's arguments.
  EXPECT_EQ(*submit, (PairFrame{PairFrame::SubmitClientAuth{session(), "t", client_auth_payload()}}));
  auto consume = read_pair_frame(bodies[2]);
  ASSERT_TRUE(consume.has_value()) << consume.error().to_string();
  EXPECT_EQ(*consume, (PairFrame{PairFrame::ConsumeBundle{session(), "tok"}}));
  // Holds because the script's dict lists its entries in the writer's order. The first two bodies
  // would not come back unchanged, as they use indefinite lengths that the writer does not emit.
  EXPECT_EQ(write_pair_frame(*consume), bodies[2]);  // cbor2 writes the same canonical bytes
  // Python's None is encoded as null, which must read as an absent bundle.
  auto waiting = read_pair_frame_response(bodies[3]);
  ASSERT_TRUE(waiting.has_value()) << waiting.error().to_string();
  EXPECT_EQ(*waiting, (PairFrameResponse{PairFrameResponse::BundleStatus{"waiting", std::nullopt}}));
}

}  // namespace
}  // namespace kitewharf::records

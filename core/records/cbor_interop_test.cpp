// Checks our CBOR bytes against an independent implementation, Debian's python3-cbor2:
// what we write decodes there to the same values (and re-encodes to the same bytes), and
// what it writes in its non-canonical forms (indefinite lengths, byte-string keys, tags,
// big numbers) reads here.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/records/cbor_reader.h"
#include "core/records/cbor_record.h"
#include "core/records/cbor_value.h"
#include "core/records/cbor_writer.h"
#include "core/records/pair_client_auth.h"
#include "core/records/testing/cbor_test_record.h"
#include "testing/run_command.h"

namespace kitewharf::records {
namespace {

using testing::Bytes;

// Each mode either asserts and prints only "ok", or prints one hex document per line and then
// "ok"; a failed assert ends the script with a non-zero exit before that last line. HEADER,
// noncanonical_headers() and expected_header() hold the same values and must change together. The
// order of keys in HEADER matters too, because check_written compares key order and re-encoded
// bytes. The entry_id key is null in HEADER and left out of the non-canonical documents.
constexpr const char* kScript = R"PY(
import sys, cbor2

class Indef:
    """An item written with indefinite length: major type and its items (or pairs)."""
    def __init__(self, major, items):
        self.major, self.items = major, items

def default(encoder, value):
    if not isinstance(value, Indef):
        raise ValueError(value)
    encoder.write(bytes([value.major << 5 | 31]))
    for item in value.items:
        if value.major == 5:
            encoder.encode(item[0])
            encoder.encode(item[1])
        else:
            encoder.encode(item)
    encoder.write(b"\xff")

HEADER = {
    "vault_id": bytes([0xaa] * 16),
    "version": 2,
    "salt": list(range(1, 33)),
    "kdf_params": {"m_cost": 19456, "t_cost": 2, "p_cost": 1},
    "sealed": b"\x01\xff",
    "flag": True,
    "phase": 255,
    "cursor": "\u00fcn\u00ef",
    "entry_id": None,
    "blob": [1, 255],
    "rows": [{"n": 300, "label": "a"}, {"n": 0, "label": ""}],
    "delta": -(2 ** 63),
    "epoch": 2 ** 64 - 1,
    "port": 65535,
}

def check_written(hex_text, expected):
    data = bytes.fromhex(hex_text)
    value = cbor2.loads(data)
    assert value == expected, repr(value)
    assert list(value.keys()) == list(expected.keys()), list(value.keys())
    assert cbor2.dumps(value) == data, cbor2.dumps(value).hex()

def noncanonical_headers():
    salt = list(range(1, 33))
    kdf = {"m_cost": 19456, "t_cost": 2, "p_cost": 1}
    rows = [{"n": 300, "label": "a"}, {"n": 0, "label": ""}]
    common = {"sealed": b"\x01\xff", "flag": True, "phase": 255, "cursor": "\u00fcn\u00ef",
              "blob": [1, 255], "rows": rows, "delta": -(2 ** 63), "epoch": 2 ** 64 - 1, "port": 65535}
    docs = []
    # 1. Byte-string keys, reversed order, unknown keys of every kind.
    pairs = [(b"vault_id", bytes([0xaa] * 16)), (b"version", 2), (b"salt", bytes(salt)), (b"kdf_params", kdf)]
    pairs += [(k.encode(), v) for k, v in common.items()]
    pairs.reverse()
    doc = dict(pairs)
    doc["unknown"] = [1.5, None, cbor2.undefined, {1: [2.5, -7]}, cbor2.CBORTag(99, "x")]
    docs.append(cbor2.dumps(doc))
    # 2. Indefinite map, array, byte and text strings; tags everywhere; big numbers.
    items = [
        ("vault_id", cbor2.CBORTag(37, bytes([0xaa] * 16))),
        ("version", cbor2.CBORTag(1000, 2)),
        ("salt", Indef(4, salt)),
        ("kdf_params", Indef(5, list(kdf.items()))),
        ("sealed", Indef(2, [b"\x01", b"", b"\xff"])),
        ("flag", True),
        ("phase", cbor2.CBORTag(2, b"\x00\xff")),
        ("cursor", Indef(3, ["\u00fcn", "\u00ef"])),
        ("blob", b"\x01\xff"),
        ("rows", Indef(4, rows)),
        ("delta", cbor2.CBORTag(3, b"\x7f\xff\xff\xff\xff\xff\xff\xff")),
        ("epoch", 2 ** 64 - 1),
        ("port", 65535),
        ("extra", Indef(4, [Indef(5, [("k", Indef(4, []))])])),
    ]
    docs.append(cbor2.dumps(cbor2.CBORTag(55799, Indef(5, items)), default=default))
    # 3. A salt of 40 bytes (its first 32 are taken) and trailing bytes after the record.
    doc = {"vault_id": bytes([0xaa] * 16), "version": 2, "salt": bytes(salt + [0] * 8), "kdf_params": kdf}
    doc.update(common)
    docs.append(cbor2.dumps(doc) + b"\x00\xff")
    return docs

mode = sys.argv[1]
if mode == "check-header":
    check_written(sys.argv[2], HEADER)
elif mode == "check-pair":
    check_written(sys.argv[2], {"client_spake_msg_b64": "c3Bha2U", "device_id": bytes(range(16)),
                                "exchange_key_b64": "eA", "signing_key_b64": "cw", "proof_signature_b64": "cA"})
elif mode == "noncanonical":
    for doc in noncanonical_headers():
        print(doc.hex())
elif mode == "value-doc":
    doc = {"a": [1, -1, 2 ** 64 - 1, -(2 ** 64), 1.5, True, None, cbor2.undefined],
           b"k": {1: b"\x00\x01", "t": "\u00e9"}, 7: cbor2.CBORTag(1000, 1700000000)}
    print(cbor2.dumps(doc, default=default).hex())
    print(cbor2.dumps(Indef(5, list(doc.items())), default=default).hex())
elif mode == "value-back":
    got = cbor2.loads(bytes.fromhex(sys.argv[2]))
    want = {"a": [1, -1, 2 ** 64 - 1, -(2 ** 64), 1.5, True, None, cbor2.undefined],
            b"k": {1: b"\x00\x01", "t": "\u00e9"}, 7: cbor2.CBORTag(1000, 1700000000)}
    assert got == want, repr(got)
print("ok")
)PY";

// Two lowercase digits per byte, high half first, which is what bytes.fromhex in the script reads:
// 0xaf gives index 10 and then 15, so "af".
std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Bytes unhex(const std::string& text) {
  Bytes out;
  // Testing i + 1 keeps substr on whole pairs, so an odd last digit is dropped and empty text
  // gives no bytes.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Runs the script with the given arguments (hex digits and mode words only); returns its
// standard output lines, failing the test on a non-zero exit.
std::vector<std::string> run_python(const std::string& args) {
  // Debian's interpreter, which has python3-cbor2 (a bootstrap dependency).
  const auto [status, output] = kitewharf::testing::run_python3(kScript, {args});
  // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void. The
  // code therefore runs on after a failure and has to cope with any output.
  EXPECT_EQ(status, 0) << output;
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  EXPECT_FALSE(lines.empty());
  // back() and pop_back() are undefined on an empty vector, and the EXPECT above does not stop the
  // function.
  if (!lines.empty()) {
    EXPECT_EQ(lines.back(), "ok") << output;
    // Drops the closing "ok" so that callers get documents only: three for "noncanonical", two for
    // "value-doc", none for the checking modes.
    lines.pop_back();
  }
  return lines;
}

// The C++ twin of HEADER in the script. Fields not set here, such as the one for entry_id, keep
// the defaults of TestHeader.
testing::TestHeader expected_header() {
  testing::TestHeader h;
  h.vault_id.bytes.fill(0xaa);
  h.version = 2;
  for (std::size_t i = 0; i < 32; ++i) h.salt[i] = static_cast<std::uint8_t>(i + 1);
  h.kdf_params = {19456, 2, 1};
  h.sealed = {0x01, 0xff};
  h.flag = true;
  h.phase = 255;
  h.cursor = "\xc3\xbcn\xc3\xaf";
  h.blob = {1, 255};
  h.rows = {{300, "a"}, {0, ""}};
  // The lowest int64, stored in CBOR as -1 - n with n = 2^63 - 1. Together with the largest uint64
  // below it tests both ends of the 64-bit range.
  h.delta = INT64_MIN;
  h.epoch = UINT64_MAX;
  h.port = 65535;
  return h;
}

// The comparison happens in Python, so run_python's own expectations are what fail this test and
// its returned lines are ignored.
TEST(CborInterop, Cbor2DecodesWhatWeWrite) {
  run_python("check-header " + hex(encode_cbor_record(testing::kTestHeaderRecord, expected_header())));

  // These literals, and the device id bytes 0 to 15 filled in below, must match the dictionary in
  // the script's "check-pair" mode.
  PairClientAuthPayload payload{"c3Bha2U", Uuid{}, "eA", "cw", "cA"};
  for (std::size_t i = 0; i < 16; ++i) payload.device_id.bytes[i] = static_cast<std::uint8_t>(i);
  Bytes encoded;
  CborWriter writer(encoded);
  write_pair_client_auth_payload_cbor(writer, payload);
  run_python("check-pair " + hex(encoded));
}

TEST(CborInterop, WeReadCbor2NonCanonicalForms) {
  const std::vector<std::string> docs = run_python("noncanonical");
  // ASSERT, so that a script that printed fewer documents cannot let the loop pass by running too
  // few times.
  ASSERT_EQ(docs.size(), 3u);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE("document " + std::to_string(i + 1) + ": " + docs[i]);
    // All three documents must give the same header, though the first has reversed byte-string
    // keys, the second indefinite lengths and tags, and the third a 40-byte salt and two bytes
    // after the record.
    auto header = decode_cbor_record(unhex(docs[i]), testing::kTestHeaderRecord);
    ASSERT_TRUE(header.has_value()) << header.error().to_string();
    EXPECT_EQ(*header, expected_header());
  }
}

// The script sends one map twice, with definite and then indefinite length. Each is read into a
// value tree, written again and decoded by cbor2, which compares values and not bytes, so the
// output need not repeat the input's form.
TEST(CborInterop, ValueTreeRoundTripsThroughCbor2) {
  const std::vector<std::string> docs = run_python("value-doc");
  ASSERT_EQ(docs.size(), 2u);
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    // A named buffer, because the reader works on a view of these bytes and they must outlive it.
    const Bytes input = unhex(doc);
    CborReader reader(input);
    auto value = read_cbor_value(reader);
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    ASSERT_EQ(value->type(), CborValue::Type::Map);
    ASSERT_EQ(value->entries().size(), 3u);
    EXPECT_EQ(value->entries()[0].key.text(), "a");
    // The script's -(2 ** 64) is -1 - n with n = 2^64 - 1. It fits neither int64 nor uint64, so
    // its text shows that the full negative range survives.
    EXPECT_EQ(value->entries()[0].value.items()[3].describe(), "integer `-18446744073709551616`");
    // The value tree keeps tag 1000 as a node, whereas the reader's typed methods step over such a
    // tag.
    EXPECT_EQ(value->entries()[2].value.type(), CborValue::Type::Tag);
    Bytes back;
    CborWriter writer(back);
    write_cbor_value(writer, *value);
    run_python("value-back " + hex(back));
  }
}

}  // namespace
}  // namespace kitewharf::records

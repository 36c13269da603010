// Signed audit and approval envelopes: the signed bytes, the round trip, and every refusal
// of the verification, run once per kind of envelope (they share one layout and differ in
// label, payload record and texts).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto/hex.h"
#include "core/crypto/labels.h"
#include "core/sync/approval_envelope.h"
#include "core/sync/audit_envelope.h"
#include "testing/run_command.h"

namespace kitewharf::sync {
namespace {

// The signer of the sample envelopes. Its sixteen bytes are easy to recognise in the expected hex
// of the signing-bytes test, where they stand without dashes.
const Uuid kSigner = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
const Uuid kOther = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");

// Fills the whole 32-byte seed with one value, so equal fills give the same key pair on every run
// and different fills give different ones.
crypto::SigningKey envelope_key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return crypto::SigningKey::from_seed(seed);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The ids are random on each call, so two calls never give equal entries. A test that compares
// what comes back must keep the vector it signed.
std::vector<agent::AuditEntry> sample_entries() {
  std::vector<agent::AuditEntry> entries(3);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].id = Uuid::random_v4(os_random());
    entries[i].timestamp = 1700000000000 + i;
    entries[i].agent_id = kOther;
    entries[i].session_id = kSigner;
    entries[i].action = "read";
    // Each hash is 32 copies of the index (entry 2 gets 32 bytes of 0x02), so the entries do not
    // form a real hash chain. The envelope tests only need the field to travel unchanged.
    entries[i].prev_hash = std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(i));
  }
  entries[1].purpose = "sync";
  return entries;
}

// Records 0 and 1 stay undecided and record 2 carries a denial, so both shapes of the decision
// field get signed. The request ids are random on each call, as with the entries.
std::vector<agent::ApprovalRecord> sample_records() {
  std::vector<agent::ApprovalRecord> records(3);
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].request.request_id = Uuid::random_v4(os_random());
    records[i].request.created_at_ms = 1700000000000 + i;
    records[i].request.expires_at_ms = 1700000300000;
    records[i].request.tool_name = "vault.read";
    records[i].request.operation = "read";
  }
  records[2].decision =
      agent::ApprovalDecision{agent::ApprovalDecisionKind::Denied, "bob", "desktop_channel", 1700000009000};
  return records;
}

// One kind of envelope, as the tests drive it.
struct Kind {
  std::string_view word;  // as it stands in the error texts
  std::string_view label;
  std::vector<std::uint8_t> (*signing_bytes)(std::uint8_t, const Uuid&, std::uint64_t,
                                             std::span<const std::uint8_t>);
  // Signs the three sample records of this kind; verifies texts, giving how many records came back.
  std::function<std::vector<std::string>(const crypto::SigningKey&, const Clock&)> sign_samples;
  // Reduces the typed result to a count, so that both kinds fit one signature. Errors are passed
  // on, because the refusal tests check their kind and text.
  std::function<Result<std::size_t>(const std::vector<std::string>&, const sync::SignerMap&)> verify;
};

// The initializers follow the field order of Kind: word, label, signing bytes, signer, verifier.
// Each signing call makes fresh samples, so these tests check counts and errors, not contents.
const Kind kAudit{
    "audit", crypto::kAuditEnvelopeLabel, &audit_envelope_signing_bytes,
    [](const crypto::SigningKey& key, const Clock& clock) {
      return sign_audit_entries(sample_entries(), kSigner, key, clock);
    },
    [](const std::vector<std::string>& texts, const sync::SignerMap& signers) -> Result<std::size_t> {
      KW_TRY_ASSIGN(const auto entries, verify_audit_envelopes(texts, signers));
      return entries.size();
    }};

const Kind kApproval{
    "approval", crypto::kApprovalEnvelopeLabel, &approval_envelope_signing_bytes,
    [](const crypto::SigningKey& key, const Clock& clock) {
      return sign_approval_records(sample_records(), kSigner, key, clock);
    },
    [](const std::vector<std::string>& texts, const sync::SignerMap& signers) -> Result<std::size_t> {
      KW_TRY_ASSIGN(const auto records, verify_approval_envelopes(texts, signers));
      return records.size();
    }};

// Each test runs once per Kind, which it reaches through a pointer parameter. The signer map is
// declared after both keys because members are initialised in declaration order and it reads their
// public keys.
class SignedEnvelopeTest : public ::testing::TestWithParam<const Kind*> {
 protected:
  const Kind& kind() const { return *GetParam(); }
  const crypto::SigningKey key_ = envelope_key_from(7);
  // The second key is registered under kOther, so that naming kOther as signer passes the lookup
  // and can fail only at the signature.
  const crypto::SigningKey other_key_ = envelope_key_from(9);
  // This clock moves only when told to, so the signing time in the envelopes is known exactly.
  ManualClock clock_{1700000000123};
  const sync::SignerMap signers_{{kSigner, key_.public_key()}, {kOther, other_key_.public_key()}};
};

TEST_P(SignedEnvelopeTest, SigningBytesAreTheLabelThenTheFourEntryMap) {
  // The expected CBOR, written by hand: a4 opens a map of four pairs, and 66, 70, 6c and 67 open
  // texts of 6, 16, 12 and 7 bytes. 50 opens a 16-byte byte string, so the signer goes in raw and
  // not as text. 1b announces an eight-byte integer, and 0x18bcfe5687b is 1700000000123.
  const std::string map_prefix =
      "a4"
      "66" +
      crypto::hex_lower(bytes_of("schema")) +
      "01"
      "70" +
      crypto::hex_lower(bytes_of("signer_device_id")) +
      "50"
      "00112233445566778899aabbccddeeff"
      "6c" +
      crypto::hex_lower(bytes_of("signed_at_ms")) +
      "1b"
      "0000018bcfe5687b"
      "67" +
      crypto::hex_lower(bytes_of("payload"));
  // The two-byte payload "{}" closes the map as 42 7b 7d, a byte string of length 2. The label
  // stands before the map without any CBOR head of its own.
  EXPECT_EQ(crypto::hex_lower(kind().signing_bytes(1, kSigner, 1700000000123, bytes_of("{}"))),
            crypto::hex_lower(bytes_of(kind().label)) + map_prefix +
                "42"
                "7b7d");

  // The payload's byte-string head in its shortest form at each length boundary.
  struct Head {
    std::size_t length;
    std::string head;
  };
  // Lengths up to 23 fit in the head byte itself (0x40 + 23 = 0x57). From 24 on one length byte
  // follows 58, from 256 two follow 59, and from 65536 four follow 5a. A longer head for the same
  // length would still be readable CBOR but would change the signed bytes.
  for (const Head& h : {Head{0, "40"}, Head{23, "57"}, Head{24, "5818"}, Head{255, "58ff"},
                        Head{256, "590100"}, Head{65536, "5a00010000"}}) {
    SCOPED_TRACE(h.length);
    const std::vector<std::uint8_t> payload(h.length, 0x61);
    const std::string hex = crypto::hex_lower(kind().signing_bytes(1, kSigner, 1700000000123, payload));
    EXPECT_EQ(hex,
              crypto::hex_lower(bytes_of(kind().label)) + map_prefix + h.head + crypto::hex_lower(payload));
  }
  // Small times and schemas take one-byte heads.
  EXPECT_EQ(crypto::hex_lower(kind().signing_bytes(2, kSigner, 24, {})),
            crypto::hex_lower(bytes_of(kind().label)) + "a466" + crypto::hex_lower(bytes_of("schema")) +
                "0270" + crypto::hex_lower(bytes_of("signer_device_id")) +
                "5000112233445566778899aabbccddeeff6c" + crypto::hex_lower(bytes_of("signed_at_ms")) +
                "181867" + crypto::hex_lower(bytes_of("payload")) + "40");
}

TEST_P(SignedEnvelopeTest, SignedEnvelopesVerifyAndCarryTheClockTime) {
  const auto texts = kind().sign_samples(key_, clock_);
  const auto count = kind().verify(texts, signers_);
  // The assertion ends the test on an error, so the count below is read only when there is one.
  ASSERT_TRUE(count.has_value()) << format_vault_error(count.error());
  EXPECT_EQ(*count, 3u);
  const auto envelope = nlohmann::json::parse(texts[0]);
  EXPECT_EQ(envelope["schema"], 1);
  EXPECT_EQ(envelope["signer_device_id"], kSigner.to_string());
  EXPECT_EQ(envelope["signed_at_ms"], 1700000000123U);
  // The signature is an array of 64 numbers. Had it been written as a JSON string, size() would
  // give 1.
  EXPECT_EQ(envelope["signature"].size(), 64u);
  // The sample texts hold no blanks and the payload is an array of numbers, so a blank could come
  // only from the JSON layout.
  EXPECT_EQ(texts[0].find(' '), std::string::npos);  // compact

  // An empty batch succeeds with zero records, even when no signer is known.
  const auto empty = kind().verify({}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0u);
}

// Each case spoils only the middle one of three good envelopes. The call must then give an error
// and no records, although the envelopes on either side would verify.
TEST_P(SignedEnvelopeTest, EveryRefusalHasItsErrorAndEndsTheBatch) {
  const std::string word(kind().word);
  const std::vector<std::string> good = kind().sign_samples(key_, clock_);
  using Edit = std::function<void(nlohmann::json&)>;
  struct Case {
    std::string_view name;
    Edit edit;
    VaultError::Kind want;
    std::string text;  // the error's whole text, when it has one
  };
  // Flips the lowest bit of the sixth payload byte. The result stays within 0 to 255 and the
  // length is unchanged, so the envelope still decodes and only the signature can refuse it.
  const auto flip_payload = [](nlohmann::json& e) { e["payload"][5] = e["payload"][5].get<int>() ^ 1; };
  const std::vector<Case> cases = {
      {"schema 2, signer unknown as well",
       [](nlohmann::json& e) {
         // Both fields are wrong here, and the expected text names the schema. That pins the
         // order: the schema is checked before the signer is looked up.
         e["schema"] = 2;
         e["signer_device_id"] = "99999999-9999-4999-8999-999999999999";
       },
       VaultError::Kind::InvalidHeader, "invalid header: unsupported " + word + " sync schema 2"},
      {"unknown signer",
       [](nlohmann::json& e) { e["signer_device_id"] = "99999999-9999-4999-8999-999999999999"; },
       VaultError::Kind::InvalidHeader,
       "invalid header: unknown " + word + " signer 99999999-9999-4999-8999-999999999999"},
      {"63-byte signature", [](nlohmann::json& e) { e["signature"].erase(63); },
       VaultError::Kind::SignatureInvalid, "signature verification failed"},
      {"65-byte signature", [](nlohmann::json& e) { e["signature"].push_back(0); },
       VaultError::Kind::SignatureInvalid, "signature verification failed"},
      {"one payload byte flipped", flip_payload, VaultError::Kind::SignatureInvalid, ""},
      {"signing time changed",
       [](nlohmann::json& e) { e["signed_at_ms"] = e["signed_at_ms"].get<std::uint64_t>() + 1; },
       VaultError::Kind::SignatureInvalid, ""},
      {"another known signer named", [](nlohmann::json& e) { e["signer_device_id"] = kOther.to_string(); },
       VaultError::Kind::SignatureInvalid, ""},
      {"signature missing", [](nlohmann::json& e) { e.erase("signature"); }, VaultError::Kind::Serialization,
       "serialization error: " + word + " envelope decode: missing field `signature` at line 1 column "},
      {"schema 256", [](nlohmann::json& e) { e["schema"] = 256; }, VaultError::Kind::Serialization,
       "serialization error: " + word + " envelope decode: invalid value: integer `256`, expected u8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json envelope = nlohmann::json::parse(good[1]);
    c.edit(envelope);
    std::vector<std::string> batch = good;
    // dump() writes the keys in alphabetical order, which does no harm by itself: the signature
    // covers bytes rebuilt from the field values, not the JSON text.
    batch[1] = envelope.dump();
    const auto result = kind().verify(batch, signers_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.want);
    if (!c.text.empty()) {
      // Compares only as many characters as the case gives. The missing-field text stops after
      // "column ", because the number that follows depends on the length of the envelope.
      EXPECT_EQ(format_vault_error(result.error()).substr(0, c.text.size()), c.text);
    }
  }
}

TEST_P(SignedEnvelopeTest, ByteFieldsAsTextAndUnknownKeysStillVerify) {
  nlohmann::json envelope = nlohmann::json::parse(kind().sign_samples(key_, clock_)[0]);
  const std::vector<std::uint8_t> payload = envelope["payload"].get<std::vector<std::uint8_t>>();
  // The payload is itself JSON made of plain ASCII, so it can stand as a JSON string with one
  // character per byte. dump() would throw on bytes that are not valid UTF-8.
  envelope["payload"] = std::string(payload.begin(), payload.end());
  // The signed map has just four entries, so an added key lies outside the signature and must be
  // ignored, even with nested content.
  envelope["relay_note"] = {{"nested", {1, 2}}};
  const auto result = kind().verify({envelope.dump()}, signers_);
  EXPECT_TRUE(result.has_value()) << format_vault_error(result.error());
}

TEST_P(SignedEnvelopeTest, AVerifiedPayloadThatIsNoRecordIsAPayloadDecodeError) {
  // Signs "[]" directly, past the code that writes records. The signature is therefore valid, and
  // the refusal must come from decoding the payload, as its kind and the words "payload decode"
  // show.
  const std::string text = envelope_detail::sign_payload(kind().label, bytes_of("[]"), kSigner, key_, clock_);
  const auto result = kind().verify({text}, signers_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), VaultError::Kind::Serialization);
  const std::string prefix =
      "serialization error: " + std::string(kind().word) + " payload decode: invalid length 0";
  EXPECT_EQ(format_vault_error(result.error()).substr(0, prefix.size()), prefix);
}

// An independent Ed25519 and CBOR implementation (python3-nacl, python3-cbor2) rebuilds the
// signed bytes from the envelope's fields, finds them equal to ours and verifies our signature.
TEST_P(SignedEnvelopeTest, PythonNaclVerifiesOurSignatureOverTheSameBytes) {
  const auto envelope = nlohmann::json::parse(kind().sign_samples(key_, clock_)[2]);
  const auto payload = envelope["payload"].get<std::vector<std::uint8_t>>();
  const auto signature = envelope["signature"].get<std::vector<std::uint8_t>>();
  const std::uint64_t signed_at = envelope["signed_at_ms"];
  const auto ours = kind().signing_bytes(1, kSigner, signed_at, payload);

  // cbor2 writes a dict in insertion order, so the keys here must stand in the order our encoder
  // uses. The first six arguments are hex and the seventh is the decimal signing time. verify()
  // raises on a bad signature, which ends the script before it prints anything.
  const char* script = R"py(
import sys, cbor2, nacl.signing
pk, label, signer, payload, sig, ours = (bytes.fromhex(a) for a in sys.argv[1:7])
signed_at = int(sys.argv[7])
data = label + cbor2.dumps({"schema": 1, "signer_device_id": signer, "signed_at_ms": signed_at,
                            "payload": payload})
nacl.signing.VerifyKey(pk).verify(data, sig)
print("same bytes" if data == ours else "different bytes")
)py";
  // The order of this list must match the unpacking at the top of the script.
  const auto run = kitewharf::testing::run_python3(
      script, {crypto::hex_lower(key_.public_key()), crypto::hex_lower(bytes_of(kind().label)),
               crypto::hex_lower(kSigner.bytes), crypto::hex_lower(payload), crypto::hex_lower(signature),
               crypto::hex_lower(ours), std::to_string(signed_at)});
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_EQ(run.output, "same bytes\n");
}

// The suite keeps the addresses of the two constants, which live for the whole run. The generator
// ends each test name with the kind's word, so a failure reads as /audit or /approval and not as
// an index.
INSTANTIATE_TEST_SUITE_P(Kinds, SignedEnvelopeTest, ::testing::Values(&kAudit, &kApproval),
                         [](const ::testing::TestParamInfo<const Kind*>& param) {
                           return std::string(param.param->word);
                         });

// The two labels keep the two kinds apart: an audit envelope never verifies as an approval
// envelope, nor the other way round, even over a payload both could read.
TEST(SignedEnvelopeLabels, AnEnvelopeOfOneKindNeverVerifiesAsTheOther) {
  const auto key = envelope_key_from(3);
  // The same key and signer serve both kinds, so a refusal below cannot come from an unknown
  // signer or a wrong key.
  const sync::SignerMap signers{{kSigner, key.public_key()}};
  const auto audit = sign_audit_entries(sample_entries(), kSigner, key);
  const auto approvals = sign_approval_records(sample_records(), kSigner, key);
  const auto as_approval = verify_approval_envelopes(audit, signers);
  ASSERT_FALSE(as_approval.has_value());
  // The kind of error matters: SignatureInvalid and not Serialization shows that the signature is
  // checked before the payload is decoded as the other kind's record.
  EXPECT_EQ(as_approval.error().kind(), VaultError::Kind::SignatureInvalid);
  const auto as_audit = verify_audit_envelopes(approvals, signers);
  ASSERT_FALSE(as_audit.has_value());
  EXPECT_EQ(as_audit.error().kind(), VaultError::Kind::SignatureInvalid);
}

// What comes back is what was signed, field for field; a record read from a pretty bus file
// is signed over its compact form.
TEST(SignedEnvelopeContent, RecordsAndEntriesComeBackAsSignedAndPayloadsAreCompact) {
  const auto key = envelope_key_from(5);
  const sync::SignerMap signers{{kSigner, key.public_key()}};
  const auto records = sample_records();
  // Takes the decided record through the pretty form and back, so that the record signed below was
  // read from indented text.
  const auto pretty_read = agent::read_approval_record_json(agent::write_approval_record_pretty(records[2]));
  ASSERT_TRUE(pretty_read.has_value());
  const auto texts =
      sign_approval_records(std::vector<agent::ApprovalRecord>{records[0], *pretty_read}, kSigner, key);
  const auto payload = nlohmann::json::parse(texts[1])["payload"].get<std::vector<std::uint8_t>>();
  EXPECT_EQ(std::string(payload.begin(), payload.end()), agent::write_approval_record_compact(records[2]));
  const auto undecided = nlohmann::json::parse(texts[0])["payload"].get<std::vector<std::uint8_t>>();
  // A record without a decision writes the key with null and does not leave it out.
  EXPECT_NE(std::string(undecided.begin(), undecided.end()).find(R"("decision":null)"), std::string::npos);
  const auto back = verify_approval_envelopes(texts, signers);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (std::vector<agent::ApprovalRecord>{records[0], records[2]}));

  const auto entries = sample_entries();
  const auto verified = verify_audit_envelopes(sign_audit_entries(entries, kSigner, key), signers);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(*verified, entries);
}

// A record exported again goes out in the envelope it got the first time; what is new or
// changed is signed now, and what an export left out is signed anew when it comes back. The
// two kinds keep their rounds apart.
TEST(EnvelopeCacheTest, AnExportSignsOnlyWhatIsNewOrChanged) {
  const crypto::SigningKey key = envelope_key_from(7);
  const sync::SignerMap signers{{kSigner, key.public_key()}};
  ManualClock clock{1700000000000};
  // One cache serves both kinds here, so the test can show that a round of one does not push out
  // envelopes of the other.
  EnvelopeCache cache;
  auto signed_at = [](const std::string& text) {
    return nlohmann::json::parse(text)["signed_at_ms"].get<std::uint64_t>();
  };
  std::vector<agent::AuditEntry> entries = sample_entries();
  const std::vector<agent::ApprovalRecord> records = sample_records();

  // Only entries 0 and 1 go out in this round, which leaves entry 2 to be the new one in the next.
  const auto first = sign_audit_entries({entries.data(), 2}, kSigner, key, clock, &cache);
  const auto approvals = sign_approval_records(records, kSigner, key, clock, &cache);
  clock.advance_ms(1000);
  // The entry keeps its id and changes its content, so a cache that matched on the id alone would
  // wrongly return the old envelope.
  entries[1].action = "write";
  const auto second = sign_audit_entries(entries, kSigner, key, clock, &cache);
  ASSERT_EQ(second.size(), 3u);
  // Whole texts are compared. A fresh signature would carry the advanced time, 1700000001000, and
  // so give a different text.
  EXPECT_EQ(second[0], first[0]);
  EXPECT_EQ(signed_at(second[1]), 1700000001000u);
  EXPECT_EQ(signed_at(second[2]), 1700000001000u);
  // An audit round has run since these were signed, and the clock has moved on a second, yet the
  // same texts come back.
  EXPECT_EQ(sign_approval_records(records, kSigner, key, clock, &cache), approvals);

  // The round that follows leaves out entry 0, which drops its envelope, while entries 1 and 2
  // stay in use.
  clock.advance_ms(1000);
  (void)sign_audit_entries({entries.data() + 1, 2}, kSigner, key, clock, &cache);
  const auto back = sign_audit_entries(entries, kSigner, key, clock, &cache);
  EXPECT_EQ(signed_at(back[0]), 1700000002000u);
  // Entry 1 was in each round since its change, so it still has the envelope signed at
  // 1700000001000.
  EXPECT_EQ(back[1], second[1]);

  // What the sorting step read is used in place of the texts, with the same outcome.
  ReadEnvelopes read;
  for (const std::string& text : back) {
    auto envelope = agent::read_signed_audit_envelope_json(text);
    ASSERT_TRUE(envelope);
    read.emplace_back(std::move(*envelope));
  }
  const auto plain = verify_audit_envelopes(back, signers);
  const auto once = verify_audit_envelopes(back, signers, &read);
  ASSERT_TRUE(plain && once);
  EXPECT_EQ(*once, *plain);
  EXPECT_EQ(*once, entries);
  // The list is now shorter than the batch: slot 0 is empty, slot 1 is filled below and envelope 2
  // has no slot at all.
  read.assign(1, std::nullopt);
  read.push_back(*agent::read_signed_audit_envelope_json(back[1]));
  // Only the copy already read is damaged, while the text in back[1] stays good. The refusal below
  // therefore proves that the copy is what gets verified.
  read[1]->signature[0] ^= 1;
  const auto tampered = verify_audit_envelopes(back, signers, &read);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().kind(), VaultError::Kind::SignatureInvalid);
}

}  // namespace
}  // namespace kitewharf::sync

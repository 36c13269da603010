/*
 * Builds a self-signed certificate that ties a throwaway TLS key to a host's Ed25519 identity, and
 * checks such a certificate from a peer. A small strict DER reader and writer handle the identity
 * extension and cut the signed byte ranges out of a certificate; GnuTLS does the rest of the X.509
 * work. Creation signs the encoded certificate key with the host key, puts the result in an
 * extension, then self-signs. Verification takes the same bytes from the received DER and checks
 * both signatures before it derives a peer id.
 */
#include "net/libp2p_tls_cert.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

namespace kitewharf::net {
namespace {

constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagVersion = 0xa0;  // [0] EXPLICIT in TBSCertificate
// Limit on each of the two extension fields, tested before either is copied.
constexpr std::size_t kMaxSignedKeyField = 4096;

// One parsed element. `content` leaves out the tag and length bytes and `whole` includes them;
// both are views into the reader's input and last only as long as it does.
struct DerItem {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> content;
  std::span<const std::uint8_t> whole;
};

// One DER element at a time; single-byte tags, definite minimal lengths of up to 4 bytes.
class DerReader {
 public:
  explicit DerReader(std::span<const std::uint8_t> data) : data_(data) {}
  [[nodiscard]] bool at_end() const { return pos_ == data_.size(); }

  // Reads the element at pos_ and steps over it without entering its content; nested elements need
  // a new reader on `content`. For 04 03 61 62 63 it returns tag 04, a content of 3 bytes and a
  // whole of 5. After an error pos_ may stand inside the element, so callers stop there.
  NetResult<DerItem> next() {
    const std::size_t start = pos_;
    // pos_ never passes the end, so this subtraction cannot wrap; the later bounds checks rely on
    // the same.
    if (data_.size() - pos_ < 2) return net_fail(NetErrc::InvalidData, "DER: truncated element header");
    const std::uint8_t tag = data_[pos_++];
    // Five low bits all set announce a tag number that continues in further bytes.
    if ((tag & 0x1f) == 0x1f) return net_fail(NetErrc::InvalidData, "DER: multi-byte tags are not used here");
    std::size_t length = data_[pos_++];
    // With the high bit set, the low seven bits count the length bytes that follow; otherwise the
    // byte is the length itself.
    if (length & 0x80) {
      const std::size_t count = length & 0x7f;
      // A count of zero is BER's indefinite length, which DER forbids.
      if (count == 0 || count > 4) return net_fail(NetErrc::InvalidData, "DER: unsupported length form");
      if (data_.size() - pos_ < count) return net_fail(NetErrc::InvalidData, "DER: truncated length");
      if (data_[pos_] == 0) return net_fail(NetErrc::InvalidData, "DER: length not minimal");
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data_[pos_++];
      // Lengths under 128 must use the short form: 81 7f is refused, 81 80 accepted. One accepted
      // encoding per value keeps the form strict.
      if (length < 0x80) return net_fail(NetErrc::InvalidData, "DER: length not minimal");
    }
    // Compared with what remains, not by adding to pos_, so a huge declared length cannot overflow
    // the sum.
    if (data_.size() - pos_ < length)
      return net_fail(NetErrc::InvalidData, "DER: element longer than its input");
    DerItem item{tag, data_.subspan(pos_, length), data_.subspan(start, pos_ - start + length)};
    pos_ += length;
    return item;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Takes the next element and requires its tag. The element is consumed even when the tag is wrong,
// so this cannot be used to probe for an optional field.
NetResult<DerItem> expect(DerReader& r, std::uint8_t tag, const char* what) {
  auto item = r.next();
  if (!item) return item;
  if (item->tag != tag) return net_fail(NetErrc::InvalidData, std::string("DER: expected ") + what);
  return item;
}

// Appends one element to `out`, choosing the shortest length form, as DerReader demands.
void put_der(std::vector<std::uint8_t>& out, std::uint8_t tag, std::span<const std::uint8_t> content) {
  out.push_back(tag);
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    std::uint8_t bytes[4];
    int count = 0;
    // Collects the length bytes lowest first; the loop below emits them in reverse. A length of
    // 300 is stored as 2c 01 and written as 82 01 2c.
    for (std::size_t v = n; v != 0; v >>= 8) bytes[count++] = static_cast<std::uint8_t>(v & 0xff);
    out.push_back(static_cast<std::uint8_t>(0x80 | count));
    while (count > 0) out.push_back(bytes[--count]);
  }
  out.insert(out.end(), content.begin(), content.end());
}

NetError gnutls_error(const char* what, int rc) {
  return NetError(NetErrc::Io, std::string(what) + ": " + gnutls_strerror(rc));
}

// The bytes the host key signs, built here for both creation and verification so the two cannot
// drift apart. strlen keeps the prefix's terminating NUL out of the message.
std::vector<std::uint8_t> signed_message(std::span<const std::uint8_t> spki) {
  const std::size_t prefix = std::strlen(kLibp2pTlsSignaturePrefix);
  std::vector<std::uint8_t> message(prefix + spki.size());
  std::copy(spki.begin(), spki.end(),
            std::copy(kLibp2pTlsSignaturePrefix, kLibp2pTlsSignaturePrefix + prefix, message.begin()));
  return message;
}

// Lends bytes to GnuTLS without copying. The const_cast only satisfies the C struct, so use it for
// inputs that GnuTLS reads, and keep the bytes alive during the call.
gnutls_datum_t datum(std::span<const std::uint8_t> bytes) {
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
}

}  // namespace

// The fields are encoded first because the sequence header needs their total length. A 36-byte key
// and a 64-byte signature make 104 inner bytes, so the result starts 30 68 and is 106 bytes long.
std::vector<std::uint8_t> encode_signed_key(const SignedKey& key) {
  std::vector<std::uint8_t> inner;
  put_der(inner, kTagOctetString, key.public_key);
  put_der(inner, kTagOctetString, key.signature);
  std::vector<std::uint8_t> out;
  put_der(out, kTagSequence, inner);
  return out;
}

NetResult<SignedKey> decode_signed_key(std::span<const std::uint8_t> der) {
  DerReader outer(der);
  auto seq = expect(outer, kTagSequence, "the SignedKey sequence");
  if (!seq) return net_fail(seq.error());
  // Both levels are checked for leftovers: here after the sequence, and below after the signature
  // within it.
  if (!outer.at_end()) return net_fail(NetErrc::InvalidData, "SignedKey: bytes after the sequence");
  DerReader inner(seq->content);
  auto key = expect(inner, kTagOctetString, "the public key octet string");
  if (!key) return net_fail(key.error());
  auto sig = expect(inner, kTagOctetString, "the signature octet string");
  if (!sig) return net_fail(sig.error());
  if (!inner.at_end()) return net_fail(NetErrc::InvalidData, "SignedKey: fields after the signature");
  if (key->content.size() > kMaxSignedKeyField || sig->content.size() > kMaxSignedKeyField)
    return net_fail(NetErrc::InvalidData, "SignedKey: field too long");
  // Copies out of `der`, so the result outlives the input.
  return SignedKey{{key->content.begin(), key->content.end()}, {sig->content.begin(), sig->content.end()}};
}

// Walks only as far as the key and returns views into `der`, which must outlive them. Taking the
// original bytes, instead of encoding parsed values again, keeps them identical to what was
// signed.
NetResult<CertificateParts> split_certificate(std::span<const std::uint8_t> der) {
  DerReader outer(der);
  auto cert = expect(outer, kTagSequence, "the certificate sequence");
  if (!cert) return net_fail(cert.error());
  if (!outer.at_end()) return net_fail(NetErrc::InvalidData, "certificate: bytes after the certificate");
  DerReader body(cert->content);
  auto tbs = expect(body, kTagSequence, "the TBSCertificate");
  if (!tbs) return net_fail(tbs.error());
  DerReader fields(tbs->content);
  auto first = fields.next();
  if (!first) return net_fail(first.error());
  // The version is optional in X.509. Without it, the element just read was already the serial
  // number.
  if (first->tag == kTagVersion) {  // version present: the serial number follows
    if (auto serial = fields.next(); !serial) return net_fail(serial.error());
  }
  // signature algorithm, issuer, validity, subject, then the key
  for (int i = 0; i < 4; ++i)
    if (auto skipped = expect(fields, kTagSequence, "a TBSCertificate field"); !skipped)
      return net_fail(skipped.error());
  auto spki = expect(fields, kTagSequence, "the SubjectPublicKeyInfo");
  if (!spki) return net_fail(spki.error());
  // Whole elements, since both signatures cover the tag and length bytes too.
  return CertificateParts{tbs->whole, spki->whole};
}

// Owns the GnuTLS handles. The null checks let `create` return at any step and still release just
// what was initialised.
struct Libp2pCertificate::State {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  std::vector<std::uint8_t> der;
  ~State() {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

// This and the members below are defined here because State is incomplete in the header, and
// unique_ptr needs the full type to destroy it.
Libp2pCertificate::Libp2pCertificate(std::unique_ptr<State> state) : state_(std::move(state)) {}
Libp2pCertificate::Libp2pCertificate(Libp2pCertificate&&) noexcept = default;
Libp2pCertificate& Libp2pCertificate::operator=(Libp2pCertificate&&) noexcept = default;
Libp2pCertificate::~Libp2pCertificate() = default;

// Not to be called on a moved-from object, whose state_ is null.
const std::vector<std::uint8_t>& Libp2pCertificate::der() const { return state_->der; }

// The steps depend on each other: the key must exist before its public half can be signed, the
// extension must be set before the self-signature, and the export comes last. `claimed` goes into
// the extension unchecked against `signer`; a mismatch shows only in verification.
NetResult<Libp2pCertificate> Libp2pCertificate::create(const Ed25519PublicKey& claimed,
                                                       const Ed25519Keypair& signer) {
  auto state = std::make_unique<State>();
  int rc = gnutls_x509_privkey_init(&state->key);
  if (rc < 0) return net_fail(gnutls_error("certificate key", rc));
  rc = gnutls_x509_privkey_generate(state->key, GNUTLS_PK_ECDSA,
                                    GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rc < 0) return net_fail(gnutls_error("certificate key", rc));
  rc = gnutls_x509_crt_init(&state->crt);
  if (rc < 0) return net_fail(gnutls_error("certificate", rc));
  gnutls_x509_crt_t crt = state->crt;

  std::uint8_t serial[8];
  randombytes_buf(serial, sizeof serial);
  // A set top bit would make the DER INTEGER negative.
  serial[0] &= 0x7f;  // a positive INTEGER
  // Keeps the first byte from being zero: 0x80 becomes 0x00 above and 0x01 here.
  serial[0] |= 0x01;  // and minimal
  const std::time_t now = std::time(nullptr);
  // Evaluation stops at the first failing call, so rc holds that call's code for the message. The
  // start an hour back lets a peer whose clock runs up to an hour slow accept the certificate.
  if ((rc = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rc = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
      (rc = gnutls_x509_crt_set_activation_time(crt, now - 3600)) < 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(crt, now + 100LL * 365 * 24 * 3600)) < 0 ||
      (rc = gnutls_x509_crt_set_key(crt, state->key)) < 0 ||
      (rc = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "libp2p", 6)) < 0)
    return net_fail(gnutls_error("certificate fields", rc));

  // The SubjectPublicKeyInfo the extension signs, exactly as the certificate will carry it.
  gnutls_datum_t spki{};
  gnutls_pubkey_t pub = nullptr;
  gnutls_privkey_t priv = nullptr;
  // Each step runs only if those before it succeeded, and the two temporary handles are released
  // either way before rc is judged. The import with flag 0 leaves state->key owned by the state.
  rc = gnutls_privkey_init(&priv);
  if (rc >= 0) rc = gnutls_privkey_import_x509(priv, state->key, 0);
  if (rc >= 0) rc = gnutls_pubkey_init(&pub);
  if (rc >= 0) rc = gnutls_pubkey_import_privkey(pub, priv, 0, 0);
  if (rc >= 0) rc = gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki);
  if (pub) gnutls_pubkey_deinit(pub);
  if (priv) gnutls_privkey_deinit(priv);
  if (rc < 0) return net_fail(gnutls_error("certificate public key", rc));
  // The message holds its own copy, so the GnuTLS buffer can be freed at once.
  const auto message = signed_message(std::span<const std::uint8_t>(spki.data, spki.size));
  gnutls_free(spki.data);

  const auto signature = signer.sign(message);
  const auto extension =
      encode_signed_key(SignedKey{claimed.to_protobuf(), {signature.begin(), signature.end()}});
  // The last argument marks the extension as not critical, so X.509 readers that don't know it may
  // ignore it.
  rc = gnutls_x509_crt_set_extension_by_oid(crt, kLibp2pTlsExtensionOid, extension.data(), extension.size(),
                                            0);
  if (rc < 0) return net_fail(gnutls_error("certificate extension", rc));
  // The certificate is its own issuer here. Any field changed after this call would not be covered
  // by the signature.
  rc = gnutls_x509_crt_sign2(crt, crt, state->key, GNUTLS_DIG_SHA256, 0);
  if (rc < 0) return net_fail(gnutls_error("certificate signature", rc));
  gnutls_datum_t out{};
  rc = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out);
  if (rc < 0) return net_fail(gnutls_error("certificate export", rc));
  state->der.assign(out.data, out.data + out.size);
  gnutls_free(out.data);
  return Libp2pCertificate(std::move(state));
}

// `gnutls_credentials` must really be a gnutls_certificate_credentials_t, as the cast checks
// nothing. The chain has one entry because a self-signed certificate has no issuer to send.
NetStatus Libp2pCertificate::install(void* gnutls_credentials) const {
  auto cred = static_cast<gnutls_certificate_credentials_t>(gnutls_credentials);
  gnutls_x509_crt_t chain[1] = {state_->crt};
  const int rc = gnutls_certificate_set_x509_key(cred, chain, 1, state_->key);
  if (rc < 0) return net_fail(gnutls_error("TLS credentials", rc));
  return {};
}

// Runs from cheap structure checks to signatures and returns at the first failure. `now` comes
// from the caller, so the validity check does not read the clock itself.
NetResult<PeerId> verify_libp2p_certificate(std::span<const std::uint8_t> der, std::time_t now) {
  auto parts = split_certificate(der);
  if (!parts) return net_fail(parts.error());
  auto refuse = [](const std::string& why) {
    return net_fail(NetErrc::HandshakeFailed, "peer certificate: " + why);
  };

  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return net_fail(NetErrc::Io, "peer certificate: out of memory");
  // Frees the certificate on every return below.
  struct Guard {
    gnutls_x509_crt_t c;
    ~Guard() { gnutls_x509_crt_deinit(c); }
  } guard{crt};
  const gnutls_datum_t in = datum(der);
  if (gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_DER) < 0)
    return net_fail(NetErrc::InvalidData, "peer certificate: not an X.509 certificate");

  const std::time_t not_before = gnutls_x509_crt_get_activation_time(crt);
  const std::time_t not_after = gnutls_x509_crt_get_expiration_time(crt);
  if (not_before == static_cast<std::time_t>(-1) || not_after == static_cast<std::time_t>(-1))
    return refuse("unreadable validity period");
  // Both ends are inclusive: a time equal to not_before or not_after is accepted.
  if (now < not_before) return refuse("not yet valid");
  if (now > not_after) return refuse("expired");

  // A signature that does not fit makes GnuTLS report an error, and the certificate is refused.
  std::uint8_t sig_buf[1024];
  std::size_t sig_size = sizeof sig_buf;
  const int sign_algo = gnutls_x509_crt_get_signature_algorithm(crt);
  if (sign_algo < 0 || gnutls_x509_crt_get_signature(crt, reinterpret_cast<char*>(sig_buf), &sig_size) < 0)
    return refuse("unreadable self-signature");
  const gnutls_datum_t tbs = datum(parts->tbs);
  const gnutls_datum_t sig{sig_buf, static_cast<unsigned int>(sig_size)};
  // Through a public key of our own: gnutls_x509_crt_verify_data2 leaks its key object when
  // the certificate's key does not import.
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_pubkey_init(&pub) < 0) return net_fail(NetErrc::Io, "peer certificate: out of memory");
  // Checks the signature with the certificate's own key over the exact received TBS bytes. This
  // shows that the holder of that key made the certificate, but says nothing yet about the host's
  // identity.
  int verified = gnutls_pubkey_import_x509(pub, crt, 0);
  if (verified >= 0)
    verified =
        gnutls_pubkey_verify_data2(pub, static_cast<gnutls_sign_algorithm_t>(sign_algo), 0, &tbs, &sig);
  // Released before the verdict is looked at, so the refusal below has nothing left to free.
  gnutls_pubkey_deinit(pub);
  if (verified < 0) return refuse("self-signature does not verify");

  std::vector<std::uint8_t> extension;
  // Goes through all extensions by index, even after finding ours, because a later one may be a
  // duplicate or an unknown critical one.
  for (unsigned idx = 0;; ++idx) {
    char oid[128];
    std::size_t oid_size = sizeof oid;
    unsigned int critical = 0;
    const int rc = gnutls_x509_crt_get_extension_info(crt, idx, oid, &oid_size, &critical);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rc < 0) return refuse("unreadable extension");
    const bool ours = std::strcmp(oid, kLibp2pTlsExtensionOid) == 0;
    if (!ours && critical) return refuse(std::string("unknown critical extension ") + oid);
    if (!ours) continue;
    // A non-empty `extension` is the only sign that ours was already seen. That is why an empty
    // value is refused below: it would hide a first occurrence.
    if (!extension.empty()) return refuse("the libp2p extension appears twice");
    gnutls_datum_t value{};
    if (gnutls_x509_crt_get_extension_data2(crt, idx, &value) < 0)
      return refuse("unreadable libp2p extension");
    extension.assign(value.data, value.data + value.size);
    gnutls_free(value.data);
    if (extension.empty()) return refuse("empty libp2p extension");
  }
  if (extension.empty()) return refuse("no libp2p public key extension");

  auto signed_key = decode_signed_key(extension);
  if (!signed_key) return net_fail(signed_key.error());
  auto host_key = Ed25519PublicKey::from_protobuf(signed_key->public_key);
  if (!host_key) return refuse(host_key.error().text());
  // Binds the identity to this certificate's key. A valid SignedKey copied into a certificate on
  // another key fails here, because the key bytes in the message differ.
  if (!host_key->verify(signed_message(parts->subject_public_key_info), signed_key->signature))
    return refuse("the host key's signature over the certificate key does not verify");
  // The id comes from the host key in the extension, not from the certificate's ECDSA key.
  return PeerId::from_public_key(*host_key);
}

}  // namespace kitewharf::net

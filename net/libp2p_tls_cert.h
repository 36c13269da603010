#pragma once
// The libp2p TLS certificate: a self-signed X.509 certificate on a fresh ECDSA P-256 key that
// carries the host's identity in the extension 1.3.6.1.4.1.53594.1.1:
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
// publicKey is the host's PublicKey protobuf, signature the host key's Ed25519 signature of
// "libp2p-tls-handshake:" followed by the certificate's SubjectPublicKeyInfo (DER).
//
// Reading a peer's certificate (verify_libp2p_certificate) checks, in order: the DER parses,
// the validity period covers `now`, the self-signature holds, no critical extension other
// than ours is present, the extension is there and reads strictly (DER, nothing after it),
// the key is Ed25519 in its exact protobuf form, and its signature over the certificate key
// holds. Only then does the caller learn the peer id. Every refusal is HandshakeFailed
// (InvalidData for malformed DER); texts name the check, never key bytes.
//
// The certificate key is the secret of the TLS handshake only (one per certificate); it is
// kept inside the returned object and zeroed by GnuTLS when the object goes.
// Not thread-safe per object; distinct objects may be used on distinct threads.

#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <vector>

#include "net/error.h"
#include "net/identity.h"
#include "net/peer_id.h"

namespace kitewharf::net {

inline constexpr char kLibp2pTlsExtensionOid[] = "1.3.6.1.4.1.53594.1.1";
inline constexpr char kLibp2pTlsSignaturePrefix[] = "libp2p-tls-handshake:";

struct SignedKey {
  std::vector<std::uint8_t> public_key;  // PublicKey protobuf
  std::vector<std::uint8_t> signature;
};

// DER of the SignedKey structure.
[[nodiscard]] std::vector<std::uint8_t> encode_signed_key(const SignedKey& key);
// Strict DER: definite minimal lengths, exactly the two octet strings, nothing after them.
// Errors: InvalidData.
[[nodiscard]] NetResult<SignedKey> decode_signed_key(std::span<const std::uint8_t> der);

// The TBSCertificate and its SubjectPublicKeyInfo, as they stand in a certificate's DER.
struct CertificateParts {
  std::span<const std::uint8_t> tbs;
  std::span<const std::uint8_t> subject_public_key_info;
};
// Errors: InvalidData.
[[nodiscard]] NetResult<CertificateParts> split_certificate(std::span<const std::uint8_t> der);

class Libp2pCertificate {
 public:
  // A certificate on a fresh key whose extension names `claimed` and is signed by `signer`
  // (the same key pair's public half in every honest use; tests sign with another key).
  // Valid from an hour before now for 100 years. Errors: Io (GnuTLS failure).
  [[nodiscard]] static NetResult<Libp2pCertificate> create(const Ed25519PublicKey& claimed,
                                                           const Ed25519Keypair& signer);
  [[nodiscard]] static NetResult<Libp2pCertificate> create(const Ed25519Keypair& identity) {
    return create(identity.public_key(), identity);
  }
  Libp2pCertificate(Libp2pCertificate&&) noexcept;
  Libp2pCertificate& operator=(Libp2pCertificate&&) noexcept;
  ~Libp2pCertificate();

  [[nodiscard]] const std::vector<std::uint8_t>& der() const;
  // Installs certificate and key into a gnutls_certificate_credentials_t (passed as void* so
  // this header needs no GnuTLS). Errors: Io.
  [[nodiscard]] NetStatus install(void* gnutls_credentials) const;

 private:
  struct State;
  explicit Libp2pCertificate(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The peer id a peer's certificate proves (see the design block). Errors: InvalidData,
// HandshakeFailed.
[[nodiscard]] NetResult<PeerId> verify_libp2p_certificate(std::span<const std::uint8_t> der, std::time_t now);

}  // namespace kitewharf::net

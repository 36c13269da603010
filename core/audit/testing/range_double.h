#pragma once
// Test support only (never linked into vault-core): the loopback HTTPS double of the breach
// range service (tests/breach/range_double.py under Debian's /usr/bin/python3) with a
// self-signed certificate for 127.0.0.1 that the test makes with the openssl tool, so that
// the client under test verifies TLS against it as it would against the real service.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/child_process.h"

namespace kitewharf::audit::testing {

struct LoopbackCertificate {
  std::filesystem::path cert;  // PEM certificate: the CA file a client trusts
  std::filesystem::path key;   // PEM private key
};

// A new EC P-256 certificate for IP 127.0.0.1, valid for a day, as `{name}.pem` and
// `{name}.key` in `folder`; nullopt when the openssl tool fails.
[[nodiscard]] std::optional<LoopbackCertificate> make_loopback_certificate(
    const std::filesystem::path& folder, const std::string& name);

class RangeDouble {
 public:
  // Starts the double in `mode` ("answer", "silent" or "status:N") answering `replies`
  // (prefix -> body, written to a file in `folder`), each after `delay_seconds`.
  RangeDouble(const LoopbackCertificate& certificate, const std::filesystem::path& folder,
              const std::string& mode, const std::map<std::string, std::string>& replies = {},
              double delay_seconds = 0);

  [[nodiscard]] bool running() const { return port_ != 0; }
  // "https://127.0.0.1:{port}".
  [[nodiscard]] std::string base_url() const;
  // The requested paths so far, in arrival order.
  [[nodiscard]] std::vector<std::string> paths();
  // The most requests it served at the same time.
  [[nodiscard]] int max_concurrent();

 private:
  kitewharf::testing::ChildProcess child_;
  int port_ = 0;
};

// A loopback port that nothing listens on (bound, then closed again).
[[nodiscard]] int unused_loopback_port();

// The SHA-1 of `text` as 40 upper-case hex digits, computed by OpenSSL independently of the
// breach check's own hashing, to build the range service's replies.
[[nodiscard]] std::string sha1_hex(std::string_view text);

}  // namespace kitewharf::audit::testing

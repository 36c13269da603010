#include "core/audit/testing/range_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "testing/run_command.h"

namespace kitewharf::audit::testing {
namespace {

const std::filesystem::path kDoubleScript =
    std::filesystem::path(KW_SOURCE_DIR) / "tests/breach/range_double.py";
// Every wait returns as soon as the double answers; the bound only ends a wait on a double that
// died, and a busy machine can take many seconds to start Python.
constexpr std::chrono::seconds kAnswerLimit{60};

std::vector<std::string> double_argv(const LoopbackCertificate& certificate,
                                     const std::filesystem::path& replies, const std::string& mode,
                                     double delay_seconds) {
  // to_string writes the delay with six decimals, so 0.25 is passed as "0.250000".
  return {"/usr/bin/python3",
          kDoubleScript.string(),
          "--cert",
          certificate.cert.string(),
          "--key",
          certificate.key.string(),
          "--replies",
          replies.string(),
          "--mode",
          mode,
          "--delay",
          std::to_string(delay_seconds)};
}

std::filesystem::path write_replies(const std::filesystem::path& folder,
                                    const std::map<std::string, std::string>& replies) {
  // Numbers the files within this process, so several doubles sharing a folder do not overwrite
  // each other's replies.
  static int serial = 0;
  const auto path = folder / ("replies-" + std::to_string(++serial) + ".json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed on.
  std::ofstream(path) << nlohmann::json(replies).dump();
  return path;
}

}  // namespace

std::optional<LoopbackCertificate> make_loopback_certificate(const std::filesystem::path& folder,
                                                             const std::string& name) {
  LoopbackCertificate made{folder / (name + ".pem"), folder / (name + ".key")};
  // The address stands in subjectAltName because clients match an IP host against that entry.
  // -nodes leaves the key unencrypted, so no passphrase is asked for. The quotes keep paths with
  // blanks in one piece.
  const auto run = kitewharf::testing::run_command(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      made.key.string() + "' -out '" + made.cert.string() + "' 2>&1");
  if (run.exit_status != 0) return std::nullopt;
  return made;
}

// The replies file is written while the child's arguments are built, so it exists before the child
// starts.
RangeDouble::RangeDouble(const LoopbackCertificate& certificate, const std::filesystem::path& folder,
                         const std::string& mode, const std::map<std::string, std::string>& replies,
                         double delay_seconds)
    : child_(double_argv(certificate, write_replies(folder, replies), mode, delay_seconds)) {
  // On this return, or when no line arrives in time, port_ stays 0 and running() is false; check
  // that before using base_url().
  if (!child_.running()) return;
  if (const auto line = child_.read_line(kAnswerLimit)) port_ = std::stoi(*line);
}

std::string RangeDouble::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

// The answer is a JSON array of strings on one line. An empty result can mean no requests so far
// or no answer from the double.
std::vector<std::string> RangeDouble::paths() {
  if (!child_.write_line("paths")) return {};
  const auto line = child_.read_line(kAnswerLimit);
  if (!line) return {};
  return nlohmann::json::parse(*line).get<std::vector<std::string>>();
}

// -1 means the double did not answer, which keeps that apart from a true count of 0.
int RangeDouble::max_concurrent() {
  if (!child_.write_line("max_concurrent")) return -1;
  const auto line = child_.read_line(kAnswerLimit);
  return line ? std::stoi(*line) : -1;
}

int unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  // sin_port is still 0 here, so the system picks a free port and getsockname reads back which
  // one. listen is never called. If either call fails, the result is 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::string sha1_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0x5B becomes "5B". SHA-1's 20 bytes give 40 digits, the first 5 being
    // the range prefix and the other 35 the suffix.
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

}  // namespace kitewharf::audit::testing

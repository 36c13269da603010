#include "core/audit/range_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/common/text.h"
#include "core/common/utf8.h"
#include "core/crypto/secret.h"

namespace kitewharf::audit {
namespace {

constexpr std::string_view kRequestFailed = "HIBP request failed: ";
constexpr std::string_view kReadFailed = "HIBP read failed: ";
constexpr std::size_t kPrefixLength = 5;
constexpr std::size_t kSuffixLength = 35;

std::string request_failed(std::string_view description) {
  return std::string(kRequestFailed) + std::string(description);
}
std::string read_failed(std::string_view description) {
  return std::string(kReadFailed) + std::string(description);
}

// libcurl's global set-up is done once, before the first handle, from whichever thread
// gets there first.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_https_url(std::string_view url) {
  return starts_with_ascii_nocase(url, "https://") && url.size() > std::string_view("https://").size();
}

// Rust-style reading of a u64: an optional "+", then decimal digits only; the first problem
// met from left to right names the error.
LookupResult<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return tl::unexpected(std::string("parse count: cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return tl::unexpected(std::string("parse count: invalid digit found in string"));
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return tl::unexpected(std::string("parse count: invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return tl::unexpected(std::string("parse count: number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  return value;
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_ascii_nocase(a, b);
}

}  // namespace

struct RangeClient::Impl {
  CURL* curl = nullptr;
  std::string base_url;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // State of the request in flight, read by the write callback.
  std::string body;
  bool too_large = false;
  long refused_status = 0;

  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::size_t n = size * count;
    if (self->body.empty()) {
      // The status is known once the first byte of the body arrives: an error page is not
      // read at all.
      long status = 0;
      curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
      if (status < 200 || status > 299) {
        self->refused_status = status;
        return 0;
      }
    }
    if (n > kMaxRangeReplyBytes - self->body.size()) {
      self->too_large = true;
      return 0;
    }
    self->body.append(data, n);
    return n;
  }
};

RangeClient::RangeClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RangeClient::RangeClient(RangeClient&&) noexcept = default;
RangeClient& RangeClient::operator=(RangeClient&&) noexcept = default;
RangeClient::~RangeClient() = default;

LookupResult<RangeClient> RangeClient::create(const BreachService& service,
                                              std::chrono::milliseconds connect_timeout,
                                              std::chrono::milliseconds request_timeout) {
  std::string_view base = service.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (!is_https_url(base)) {
    return tl::unexpected(request_failed("the range service URL must start with https://"));
  }
  init_curl_once();
  auto impl = std::make_unique<Impl>();
  impl->curl = curl_easy_init();
  if (impl->curl == nullptr) return tl::unexpected(request_failed("cannot create an HTTP client"));
  impl->base_url = std::string(base);

  CURL* c = impl->curl;
  const auto ms = [](std::chrono::milliseconds d) {
    return static_cast<long>(std::max<std::int64_t>(d.count(), 1));
  };
  bool ok = curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms(connect_timeout)) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms(request_timeout)) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl->error_buffer) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::on_data) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, impl.get()) == CURLE_OK;
  if (ok && !service.ca_path.empty())
    ok = curl_easy_setopt(c, CURLOPT_CAINFO, service.ca_path.c_str()) == CURLE_OK;
  if (!ok) return tl::unexpected(request_failed("cannot configure the HTTP client"));
  return RangeClient(std::move(impl));
}

LookupResult<std::string> RangeClient::fetch_range(std::string_view prefix) {
  Impl& s = *impl_;
  s.body.clear();
  s.too_large = false;
  s.refused_status = 0;
  s.error_buffer[0] = '\0';
  const std::string url = s.base_url + "/range/" + std::string(prefix);
  if (curl_easy_setopt(s.curl, CURLOPT_URL, url.c_str()) != CURLE_OK) {
    return tl::unexpected(request_failed("cannot set the request URL"));
  }
  const CURLcode code = curl_easy_perform(s.curl);
  long status = s.refused_status;
  if (code == CURLE_OK) curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0 && (status < 200 || status > 299)) {
    return tl::unexpected(request_failed("HTTP status " + std::to_string(status)));
  }
  if (s.too_large) {
    return tl::unexpected(
        read_failed("the reply is larger than " + std::to_string(kMaxRangeReplyBytes) + " bytes"));
  }
  if (code != CURLE_OK) {
    const std::string description =
        s.error_buffer[0] != '\0' ? std::string(s.error_buffer) : curl_easy_strerror(code);
    const bool while_reading = code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR ||
                               code == CURLE_BAD_CONTENT_ENCODING || code == CURLE_WRITE_ERROR;
    return tl::unexpected(while_reading ? read_failed(description) : request_failed(description));
  }
  if (!is_valid_utf8(s.body)) return tl::unexpected(read_failed("the reply is not UTF-8 text"));
  return std::move(s.body);
}

LookupResult<std::uint64_t> parse_range_count(std::string_view body, std::string_view suffix) {
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view left = trim_unicode_whitespace(line.substr(0, colon));
    if (left.size() != kSuffixLength || !equal_ascii_nocase(left, suffix)) continue;
    return parse_u64(trim_unicode_whitespace(line.substr(colon + 1)));
  }
  return std::uint64_t{0};
}

LookupResult<std::uint64_t> hibp_range_count(RangeClient& client, std::string_view password) {
  crypto::SecretArray<EVP_MAX_MD_SIZE> digest;
  unsigned int digest_length = 0;
  if (EVP_Digest(password.data(), password.size(), digest.data(), &digest_length, EVP_sha1(), nullptr) != 1 ||
      digest_length != 20) {
    return tl::unexpected(request_failed("SHA-1 is not available"));
  }
  crypto::SecretArray<40> hex;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < 20; ++i) {
    hex.data()[2 * i] = static_cast<std::uint8_t>(kDigits[digest.data()[i] >> 4]);
    hex.data()[2 * i + 1] = static_cast<std::uint8_t>(kDigits[digest.data()[i] & 0x0F]);
  }
  const std::string_view text(reinterpret_cast<const char*>(hex.data()), 40);
  auto body = client.fetch_range(text.substr(0, kPrefixLength));
  if (!body) return tl::unexpected(std::move(body.error()));
  return parse_range_count(*body, text.substr(kPrefixLength));
}

}  // namespace kitewharf::audit

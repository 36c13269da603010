/*
 * Runs one blocking request at a time on a reused libcurl handle and sorts the outcome into a
 * reply or a failure kind. create() sets the options that hold across requests; perform() resets
 * the per-request state in Impl, sets address, headers, method and size cap, and starts the
 * transfer. During it libcurl hands body chunks to Impl::on_data, which buffers them, streams them
 * to the caller or aborts, noting the cause in `too_large` or `refused_status`. perform() looks at
 * those before libcurl's result code, where such an abort is just a write error.
 */
#include "core/common/http_client.h"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace kitewharf {
namespace {

// libcurl's global set-up is done once, before the first handle, from whichever thread gets
// there first.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Raises zero and negative durations to 1 and leaves the rest alone: 0 gives 1, 10'000 stays
// 10'000.
long whole_ms(std::chrono::milliseconds d) { return static_cast<long>(std::max<std::int64_t>(d.count(), 1)); }

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// A header list whose texts are wiped before they are freed: they may carry a bearer token.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() {
    for (curl_slist* item = list; item != nullptr; item = item->next) {
      if (item->data != nullptr) sodium_memzero(item->data, std::strlen(item->data));
    }
    curl_slist_free_all(list);
  }
};

}  // namespace

struct HttpClient::Impl {
  CURL* curl = nullptr;
  HttpSettings settings;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // State of the request in flight, read by the write callback.
  std::string body;
  bool too_large = false;
  long refused_status = 0;
  const std::function<bool(std::string_view)>* sink = nullptr;  // the request's on_body
  bool streaming = false;                                       // the reply is 2xx and goes to `sink`

  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  // libcurl calls this with each piece of the body. Returning fewer bytes than were given makes it
  // end the transfer, so a refusal records its cause for perform() and returns 0.
  static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::size_t n = size * count;
    if (self->streaming) {
      if (!(*self->sink)(std::string_view(data, n))) {
        self->too_large = true;
        return 0;
      }
      return n;
    }
    if (self->body.empty() && (self->sink != nullptr || !self->settings.read_error_bodies)) {
      // The status is known once the first byte of the body arrives: an error page is not
      // read at all (or read into `body` as usual while a 2xx body is streamed).
      long status = 0;
      curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
      if (is_2xx(status) && self->sink != nullptr) {
        self->streaming = true;
        // Run again with `streaming` set, so that this first chunk reaches the sink too.
        return on_data(data, size, count, user);
      }
      if (!is_2xx(status) && !self->settings.read_error_bodies) {
        self->refused_status = status;
        return 0;
      }
    }
    // The buffered size never exceeds the cap, so the subtraction cannot wrap. With a cap of 10
    // and 8 bytes held, a chunk of 3 is more than the 2 left and is refused whole.
    if (n > self->settings.max_body_bytes - self->body.size()) {
      self->too_large = true;
      return 0;
    }
    self->body.append(data, n);
    return n;
  }

  // libcurl does not fill the buffer for every error; the generic text for the code is used then.
  // perform() empties the buffer first, so an earlier request's text cannot show up here.
  [[nodiscard]] std::string curl_text(CURLcode code) const {
    return error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

tl::expected<HttpClient, std::string> HttpClient::create(const HttpSettings& settings) {
  init_curl_once();
  // libcurl is given the addresses of this Impl and its error buffer. Being on the heap, they stay
  // put when the HttpClient is moved.
  auto impl = std::make_unique<Impl>();
  impl->curl = curl_easy_init();
  if (impl->curl == nullptr) return tl::unexpected(std::string("cannot create an HTTP client"));
  impl->settings = settings;

  CURL* c = impl->curl;
  bool ok = curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, impl->settings.protocols.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, whole_ms(settings.connect_timeout)) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, whole_ms(settings.request_timeout)) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                             static_cast<curl_off_t>(settings.max_body_bytes)) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl->error_buffer) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::on_data) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, impl.get()) == CURLE_OK;
  // An empty proxy string turns proxies off even when the environment names one; with the option
  // unset, libcurl would read those variables.
  if (ok && settings.no_proxy) ok = curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK;
  if (ok && !settings.ca_path.empty())
    ok = curl_easy_setopt(c, CURLOPT_CAINFO, impl->settings.ca_path.c_str()) == CURLE_OK;
  if (!ok) return tl::unexpected(std::string("cannot configure the HTTP client"));
  return HttpClient(std::move(impl));
}

tl::expected<HttpReply, HttpFailure> HttpClient::perform(const HttpRequest& request) {
  Impl& s = *impl_;
  s.body.clear();
  s.too_large = false;
  s.refused_status = 0;
  s.sink = request.on_body ? &request.on_body : nullptr;
  s.streaming = false;
  // The cap is set again for each request, since a streamed one may have left a different value on
  // the handle.
  const curl_off_t declared_cap =
      static_cast<curl_off_t>(s.sink != nullptr ? request.max_streamed_bytes : s.settings.max_body_bytes);
  s.error_buffer[0] = '\0';
  const auto setup_failure = [](std::string text) {
    return tl::unexpected(HttpFailure{HttpFailureKind::Transport, std::move(text), 0, {}});
  };

  HeaderList headers;
  for (const std::string& header : request.headers) {
    curl_slist* grown = curl_slist_append(headers.list, header.c_str());
    // A failed append returns null and leaves the old list intact; `headers` still owns it and
    // frees it.
    if (grown == nullptr) return setup_failure("cannot set the request headers");
    headers.list = grown;
  }
  const bool post = request.method == "POST";
  const std::string& body = request.body ? *request.body : std::string();
  bool ok = curl_easy_setopt(s.curl, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(s.curl, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK &&
            curl_easy_setopt(s.curl, CURLOPT_MAXFILESIZE_LARGE, declared_cap) == CURLE_OK;
  if (ok && post) {
    // libcurl does not copy the POST data, so `body` has to outlive the transfer. The explicit
    // size lets it hold NUL bytes.
    ok = curl_easy_setopt(s.curl, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(s.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) ==
             CURLE_OK &&
         curl_easy_setopt(s.curl, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
  } else if (ok) {
    // Also undoes the POST mode an earlier request left on the handle.
    ok = curl_easy_setopt(s.curl, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  }
  if (!ok) return setup_failure("cannot set up the request");

  const CURLcode code = curl_easy_perform(s.curl);
  // The header list dies with this call: libcurl must not keep pointing at it.
  curl_easy_setopt(s.curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(s.curl, CURLOPT_POSTFIELDS, nullptr);
  s.sink = nullptr;

  long status = s.refused_status;
  if (status == 0) curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &status);
  // The status outranks the size limit: a 503 whose page passes the cap is reported as Status,
  // with the part buffered so far if error bodies are kept. A non-2xx reply that broke off for
  // another reason goes on to the result code check below.
  if (status != 0 && !is_2xx(status) &&
      (code == CURLE_OK || s.refused_status != 0 || s.too_large || code == CURLE_FILESIZE_EXCEEDED)) {
    HttpFailure failure{HttpFailureKind::Status, {}, status, {}};
    if (s.settings.read_error_bodies) failure.body = std::move(s.body);
    return tl::unexpected(std::move(failure));
  }
  if (s.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return tl::unexpected(HttpFailure{HttpFailureKind::TooLarge, {}, status, {}});
  }
  if (code != CURLE_OK) {
    const bool while_reading = (code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR ||
                                code == CURLE_BAD_CONTENT_ENCODING || code == CURLE_WRITE_ERROR);
    return tl::unexpected(HttpFailure{
        while_reading ? HttpFailureKind::Read : HttpFailureKind::Transport, s.curl_text(code), status, {}});
  }
  return HttpReply{status, std::move(s.body)};
}

}  // namespace kitewharf

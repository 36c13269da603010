#pragma once
// One blocking HTTP client on a libcurl easy handle, shared by every outside HTTP service the
// program talks to (the breach range service, the relay). It holds the rules those callers
// share, so that each states only its own request and error texts:
//   - TLS peer and host verification stay on (trusted roots: the system's, or `ca_path`);
//   - only the protocols `protocols` names are spoken ("https", or "http,https");
//   - redirects are never followed: a 3xx reply is a failure like any status outside 2xx, so
//     no header (a bearer token above all) ever reaches another address;
//   - no proxy from the environment when `no_proxy` is set;
//   - a connection time-out and an overall per-request time-out (connecting, sending and
//     reading the whole reply), whole milliseconds of at least 1 (0 is "no limit" to curl);
//   - a reply body larger than `max_body_bytes` is refused: a declared Content-Length above
//     it before any byte is read, a body that grows past it before the chunk that would cross
//     the limit is buffered.
//
// Failures (`HttpFailure::kind`):
//   Transport  no HTTP reply: name lookup, connection, TLS, time-out; `description` is
//              libcurl's text
//   Status     a reply whose status is outside 200..299; `status` set, and `body` holds the
//              reply body (at most `max_body_bytes`) when `read_error_bodies` is set
//   TooLarge   a 2xx reply whose body exceeds `max_body_bytes`
//   Read       the reply broke off while its body was read; `description` is libcurl's text
// Texts never hold request headers or bodies.
//
// Thread-compatible: one client per thread; it keeps its own connections. Secrets: header
// values given to `perform` (bearer tokens) are wiped from libcurl's copy after the request.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace kitewharf {

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
  std::string protocols = "https";  // libcurl protocol list, e.g. "http,https"
  std::string ca_path;              // PEM roots to trust; empty: the system's
  std::size_t max_body_bytes = 0;   // every caller sets its cap; 0 takes no body at all
  bool read_error_bodies = false;   // keep the body of a non-2xx reply (for error texts)
  bool no_proxy = false;            // ignore proxy settings of the environment
};

struct HttpRequest {
  std::string method = "GET";        // "GET" or "POST"
  std::string url;                   // whole URL, query included
  std::vector<std::string> headers;  // "Name: value", sent in this order
  std::optional<std::string> body;   // POST body; nullopt sends an empty one
  // When set, the body of a 2xx reply goes to `on_body` as it arrives, chunk by chunk,
  // instead of into `HttpReply::body`, and may be up to `max_streamed_bytes` long (in place of
  // the settings' `max_body_bytes`); `on_body` answering false ends the transfer as TooLarge.
  std::function<bool(std::string_view)> on_body;
  std::size_t max_streamed_bytes = 0;
};

struct HttpReply {
  long status = 0;
  std::string body;
};

enum class HttpFailureKind { Transport, Status, TooLarge, Read };

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::Transport;
  std::string description;  // Transport, Read: libcurl's text
  long status = 0;          // Status
  std::string body;         // Status with read_error_bodies
};

class HttpClient {
 public:
  // Errors: a text when the handle cannot be made or configured.
  [[nodiscard]] static tl::expected<HttpClient, std::string> create(const HttpSettings& settings);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends one request and reads its whole reply. Errors: as above.
  [[nodiscard]] tl::expected<HttpReply, HttpFailure> perform(const HttpRequest& request);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kitewharf

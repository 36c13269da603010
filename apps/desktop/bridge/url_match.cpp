/*
 * Reduces addresses to scheme, host and port, and decides whether a vault entry belongs to a page.
 * normalize_origin and url_host both go through origin_of, so they accept and refuse the same
 * texts. url_host_matches tries equal hosts first, and only a parent-domain match has to pass the
 * public suffix test.
 */
#include "apps/desktop/bridge/url_match.h"

#include <libpsl.h>

#include "apps/desktop/bridge/web_url.h"
#include "core/common/text.h"

namespace kitewharf::bridge {
namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
};

std::optional<Origin> origin_of(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  auto url = parse_absolute_url(trimmed);
  // "localhost:3000" gets no second parse: "localhost" already reads as its scheme, which the
  // http/https check below refuses.
  if (!url && url.error() == UrlParseFailure::NoScheme)
    url = parse_absolute_url("https://" + std::string(trimmed));
  if (!url) return std::nullopt;
  if (url->scheme != "http" && url->scheme != "https") return std::nullopt;
  if (!url->host || url->host->empty()) return std::nullopt;
  return Origin{url->scheme, ascii_lower(*url->host), url->port};
}

}  // namespace

std::optional<std::string> normalize_origin(std::string_view text) {
  auto origin = origin_of(text);
  if (!origin) return std::nullopt;
  std::string out = origin->scheme + "://" + origin->host;
  if (origin->port) {
    out += ':';
    out += std::to_string(*origin->port);
  }
  return out;
}

std::optional<std::string> url_host(std::string_view text) {
  auto origin = origin_of(text);
  if (!origin) return std::nullopt;
  return std::move(origin->host);
}

bool is_public_suffix(const std::string& host) {
  static const psl_ctx_t* const list = psl_builtin();
  if (list == nullptr) return true;
  return psl_is_public_suffix(list, host.c_str()) != 0;
}

bool url_host_matches(std::string_view entry_url, std::string_view page_host) {
  const std::string page = ascii_lower(trim_unicode_whitespace(page_host));
  if (page.empty()) return false;
  const auto entry = url_host(entry_url);
  if (!entry) return false;
  if (*entry == page) return true;
  // A subdomain needs at least one character before the dot. For entry "a.b" a page of 4
  // characters or fewer stops here, which also keeps the unsigned start of the substr below from
  // wrapping.
  if (page.size() <= entry->size() + 1) return false;
  const std::string_view tail = std::string_view(page).substr(page.size() - entry->size() - 1);
  if (tail[0] != '.' || tail.substr(1) != *entry) return false;
  return !is_public_suffix(*entry);
}

}  // namespace kitewharf::bridge

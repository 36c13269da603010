#include "apps/desktop/bridge/url_match.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "apps/desktop/bridge/web_url.h"
#include "testing/run_command.h"

namespace kitewharf::bridge {
namespace {

TEST(NormalizeOrigin, GivesSchemeHostAndOnlyANonDefaultPort) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> origin;
  };
  const Case cases[] = {
      {"  HTTPS://Example.COM:443/a/b?c#d ", "https://example.com"},
      {"http://example.com:8080/x", "http://example.com:8080"},
      {"example.com/login", "https://example.com"},
      {"192.168.1.10:8080/admin", "https://192.168.1.10:8080"},
      {"https://[2001:DB8::1]/", "https://[2001:db8::1]"},
      {"https://user:pw@Bücher.example/", "https://xn--bcher-kva.example"},
      {"http://0x7f.1/", "http://127.0.0.1"},
      {"localhost:3000", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"chrome://extensions", std::nullopt},
      {"about:blank", std::nullopt},
      {"", std::nullopt},
      // A text with a scheme that does not parse has no origin: it is not read again with
      // "https://" in front (which would make both of these "https://https").
      {"https://example.com:65536", std::nullopt},
      {"http://[fe80::1%25eth0]", std::nullopt},
      {"https://exa mple.com", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto origin = normalize_origin(c.input);
    ASSERT_EQ(origin.has_value(), c.origin.has_value()) << origin.value_or("(none)");
    if (origin) {
      EXPECT_EQ(*origin, *c.origin);
    }
  }
  EXPECT_EQ(url_host("http://Example.com:8080/x"), "example.com");
  EXPECT_EQ(url_host("mailto:a@b.c"), std::nullopt);
}

TEST(UrlHostMatches, EqualHostOrParentThatIsNotAPublicSuffix) {
  struct Case {
    std::string_view entry_url;
    std::string_view page_host;
    bool match;
  };
  const Case cases[] = {
      {"https://example.com/login", "example.com", true},
      {"https://example.com", "accounts.example.com", true},
      {"https://accounts.example.com", "example.com", false},
      {"https://www.example.com", "example.com", false},
      {"http://Example.com:8080", " EXAMPLE.COM ", true},
      {"https://ample.com", "example.com", false},  // the dot is required
      {"ftp://example.com", "example.com", false},
      {"not a url", "example.com", false},
      {"https://example.com", "", false},
      // Public suffixes never match as parents, so such an entry is not offered on every site.
      {"https://com", "example.com", false},
      {"https://co.uk", "bank.co.uk", false},
      {"https://github.io", "someone.github.io", false},
      {"https://someone.github.io", "docs.someone.github.io", true},
      {"https://co.uk", "co.uk", true},  // equal hosts still match
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry_url) + " / " + std::string(c.page_host));
    EXPECT_EQ(url_host_matches(c.entry_url, c.page_host), c.match);
  }
}

// Our parser and Node's built-in URL (an independent WHATWG implementation) read every text of
// the corpus the same way: success or failure, scheme, serialised host and port.
TEST(WebUrl, AgreesWithNodeOnTheCorpus) {
  const std::string corpus_path = std::string(KW_SOURCE_DIR) + "/apps/desktop/bridge/testing/url_corpus.json";
  const std::string script = std::string(KW_SOURCE_DIR) + "/apps/desktop/bridge/testing/url_oracle.js";
  const auto run = kitewharf::testing::run_command("node '" + script + "' '" + corpus_path + "'");
  ASSERT_EQ(run.exit_status, 0) << run.output;
  const auto oracle = nlohmann::json::parse(run.output);
  std::ifstream file(corpus_path);
  const auto corpus = nlohmann::json::parse(file);
  ASSERT_EQ(oracle.size(), corpus.size());
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const std::string text = corpus[i].get<std::string>();
    SCOPED_TRACE(text);
    const auto ours = parse_absolute_url(text);
    ASSERT_EQ(ours.has_value(), oracle[i]["ok"].get<bool>());
    if (!ours) continue;
    EXPECT_EQ(ours->scheme, oracle[i]["scheme"].get<std::string>());
    EXPECT_EQ(ours->host.value_or(""), oracle[i]["host"].get<std::string>());
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", oracle[i]["port"].get<std::string>());
  }
}

}  // namespace
}  // namespace kitewharf::bridge

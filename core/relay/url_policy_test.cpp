/*
 * Checks the URL policy through a table of cases and the host extraction directly. The table calls
 * the overload that takes the override as an argument, so the environment of the test process
 * cannot change a result. Refusals are compared by their whole formatted message, which tells
 * apart the different reasons for refusing.
 */
#include "core/relay/url_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kitewharf::relay {
namespace {

constexpr std::string_view kAccept = "";

struct Case {
  std::string_view name;
  std::string_view url;
  // nullopt stands for a variable that is not set, which is a different case from one set to an
  // empty value.
  std::optional<std::string> env;
  std::string_view want_url;    // expected normalized URL when accepted
  std::string_view want_error;  // expected message when refused; empty when accepted
};

TEST(RelayUrlPolicyTest, AcceptsAndRefusesAsThePolicySays) {
  const Case cases[] = {
      {"https trimmed", "  https://relay.example.com///  ", {}, "https://relay.example.com", kAccept},
      {"case kept", "HTTPS://Relay.Example.COM", {}, "HTTPS://Relay.Example.COM", kAccept},
      {"localhost any case", "http://LocalHost:8080/", {}, "http://LocalHost:8080", kAccept},
      {"loopback ip", "http://127.0.0.1:8080", {}, "http://127.0.0.1:8080", kAccept},
      {"other loopback ip", "http://127.2.3.4", {}, "http://127.2.3.4", kAccept},
      {"bracketed ::1 with port", "http://[::1]:9000/x", {}, "http://[::1]:9000/x", kAccept},
      {"long ::1", "http://[0:0:0:0:0:0:0:1]", {}, "http://[0:0:0:0:0:0:0:1]", kAccept},
      {"name starting with 127.", "http://127.evil.example", {}, "", kRelayUrlInsecure},
      {"127. with a fifth part", "http://127.0.0.1.evil.example", {}, "", kRelayUrlInsecure},
      {"127. with a big number", "http://127.0.0.256", {}, "", kRelayUrlInsecure},
      {"remote http", "http://relay.example.com", {}, "", kRelayUrlInsecure},
      {"remote http allowed", "http://relay.example.com", " TRUE ", "http://relay.example.com", kAccept},
      {"allowed by on", "http://10.0.0.5", "on", "http://10.0.0.5", kAccept},
      {"allowed by 1", "http://relay.example.com", "1", "http://relay.example.com", kAccept},
      {"value 2 refuses", "http://relay.example.com", "2", "", kRelayUrlInsecure},
      {"value y refuses", "http://relay.example.com", "y", "", kRelayUrlInsecure},
      {"empty value refuses", "http://relay.example.com", "", "", kRelayUrlInsecure},
      {"bare ipv6", "http://::1:8080", {}, "", kRelayUrlNoHost},
      // Trailing slashes go first, so a bare scheme no longer reads as one.
      {"bare https", "https://", {}, "", kRelayUrlScheme},
      {"https with empty host", "https:// /x", {}, "", kRelayUrlNoHost},
      {"port only", "https://:443", {}, "", kRelayUrlNoHost},
      {"ends in @", "https://user@", {}, "", kRelayUrlNoHost},
      {"unclosed bracket", "https://[::1", {}, "", kRelayUrlNoHost},
      {"ftp", "ftp://relay.example.com", {}, "", kRelayUrlScheme},
      {"ws", "ws://relay.example.com", {}, "", kRelayUrlScheme},
      {"no scheme", "relay.example.com", {}, "", kRelayUrlScheme},
      {"slashes only", "///", {}, "", kRelayUrlEmpty},
      {"white space only", " \t\xE2\x80\x83 ", {}, "", kRelayUrlEmpty},
      {"everything kept",
       "https://u:p@relay.example.com:8443/base?x=1",
       {},
       "https://u:p@relay.example.com:8443/base?x=1",
       kAccept},
  };
  for (const auto& c : cases) {
    // All rows share the same assertions, so the name is what identifies the failing row.
    SCOPED_TRACE(c.name);
    const auto got = normalize_relay_url(c.url, c.env);
    if (c.want_error.empty()) {
      // ASSERT leaves the test at once, because the next line reads the value, which exists only
      // on success. Rows after such a failure do not run, whereas a mere mismatch of text lets the
      // loop go on.
      ASSERT_TRUE(got.has_value()) << format_vault_error(got.error());
      EXPECT_EQ(*got, c.want_url);
    } else {
      ASSERT_FALSE(got.has_value());
      // The prefix checks the kind of error as well as its message.
      EXPECT_EQ(format_vault_error(got.error()), "invalid header: " + std::string(c.want_error));
    }
  }
}

// The first text loses its path, then everything up to the second @, then the port, and is lowered
// last.
TEST(RelayUrlPolicyTest, HostIsBetweenTheLastAtAndThePort) {
  EXPECT_EQ(url_host_lower("a@b@Relay.Example.com:8443/path"), "relay.example.com");
  EXPECT_EQ(url_host_lower("[::1]:8080"), "::1");
  EXPECT_EQ(url_host_lower("::1"), std::nullopt);
  EXPECT_EQ(url_host_lower(" /path"), std::nullopt);
}

}  // namespace
}  // namespace kitewharf::relay

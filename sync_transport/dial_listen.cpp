/*
 * Turns one peer address into candidates for TCP, WebSocket and QUIC, and opens listeners for the
 * same three. Dialling takes the candidates in order and stops at the first that starts; listening
 * tries each address and succeeds if at least one is bound. Both gather the failure texts and
 * return them joined only when nothing worked.
 */
#include "sync_transport/dial_listen.h"

namespace kitewharf::sync_transport {
namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

bool all_digits(std::string_view s) {
  // Without this, an empty port would pass the loop and count as a number.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::vector<net::Multiaddr> dial_candidates(const net::Multiaddr& address) {
  return dial_candidates_of_text(address.to_string());
}

std::vector<net::Multiaddr> dial_candidates_of_text(std::string_view address) {
  const std::string a(address);
  std::vector<net::Multiaddr> out;
  auto add = [&](const std::string& text) {
    // A text that does not parse is dropped, so the result can be empty.
    if (auto m = net::Multiaddr::parse(text)) out.push_back(std::move(*m));
  };
  add(a);
  const bool ws = a.find("/ws") != std::string::npos;
  const bool quic = a.find("/quic") != std::string::npos;
  const auto tcp_at = a.find("/tcp/");
  if (tcp_at == std::string::npos) return out;
  if (!ws) add(a + "/ws");
  if (!quic) {
    const std::string prefix = a.substr(0, tcp_at);
    const std::string rest = a.substr(tcp_at + 5);
    const auto slash = rest.find('/');
    const std::string port = rest.substr(0, slash);
    if (all_digits(port)) {
      std::string text = prefix + "/udp/" + port + "/quic-v1";
      if (slash != std::string::npos) text += "/" + rest.substr(slash + 1);
      add(text);
    }
  }
  return out;
}

TransportResult<void> dial_peer_candidates(net::Host& host, const net::Multiaddr& address) {
  std::vector<std::string> refused;
  for (const auto& candidate : dial_candidates(address)) {
    auto started = host.dial(candidate);
    if (started) return {};
    refused.push_back(candidate.to_string() + ": " + started.error().text());
  }
  return tl::unexpected(
      SyncTransportError{"dial failed across TCP/QUIC/WebSocket candidates: " + join(refused)});
}

TransportResult<std::vector<net::Multiaddr>> listen_all_transports(net::Host& host, std::uint16_t port) {
  return listen_all_transports_on(host, "0.0.0.0", port);
}

TransportResult<std::vector<net::Multiaddr>> listen_all_transports_on(net::Host& host, std::string_view ip4,
                                                                      std::uint16_t port) {
  const std::string base = "/ip4/" + std::string(ip4);
  const std::string p = std::to_string(port);
  std::vector<net::Multiaddr> addresses;
  // All three texts are parsed before the first listen, so a malformed `ip4` fails while nothing
  // is bound yet.
  for (const auto& text : {base + "/tcp/" + p, base + "/udp/" + p + "/quic-v1", base + "/tcp/" + p + "/ws"}) {
    auto parsed = net::Multiaddr::parse(text);
    if (!parsed) return tl::unexpected(SyncTransportError{parsed.error().text()});
    addresses.push_back(std::move(*parsed));
  }
  std::vector<net::Multiaddr> started;
  std::vector<std::string> failed;
  for (const auto& address : addresses) {
    auto bound = host.listen(address);
    // Keeps the address the host returns, not the one asked for.
    if (bound)
      started.push_back(std::move(*bound));
    else
      failed.push_back(address.to_string() + ": " + bound.error().text());
  }
  if (started.empty())
    return tl::unexpected(SyncTransportError{"failed to listen on TCP/QUIC/WebSocket: " + join(failed)});
  return started;
}

}  // namespace kitewharf::sync_transport

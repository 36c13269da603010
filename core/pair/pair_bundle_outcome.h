#pragma once
// The answer to one poll for the pairing bundle, as the joining side sees it: the session
// table (pair_session_store.h), the relay pairing client and the peer-to-peer join requests
// all give one. `Ready` carries the bundle: its base64url text from the session table, its
// bytes from the clients, hence the parameter. Plain value type.

#include <cstdint>
#include <string_view>

namespace kitewharf::pair {

enum class PairBundleStatus : std::uint8_t {
  Waiting,   // no bundle yet
  Ready,     // the bundle, handed out now
  Consumed,  // the bundle was already handed out
  Rejected,  // a side rejected the pairing
  Expired,   // the session is gone or past its expiry
};

// The status as it travels: "waiting", "ready", "consumed", "rejected", "expired".
[[nodiscard]] constexpr std::string_view pair_bundle_status_text(PairBundleStatus status) {
  switch (status) {
    case PairBundleStatus::Waiting:
      return "waiting";
    case PairBundleStatus::Ready:
      return "ready";
    case PairBundleStatus::Consumed:
      return "consumed";
    case PairBundleStatus::Rejected:
      return "rejected";
    case PairBundleStatus::Expired:
      return "expired";
  }
  return "expired";
}

template <class Bundle>
struct PairBundleOutcome {
  PairBundleStatus status = PairBundleStatus::Waiting;
  Bundle bundle{};  // the bundle with Ready; empty otherwise

  friend bool operator==(const PairBundleOutcome&, const PairBundleOutcome&) = default;
};

}  // namespace kitewharf::pair

#pragma once
// The pairing session table: what the relay keeps in a relay pairing, kept by this program
// itself when it hosts a pairing on the local network. The pairing host's frame handler serves
// it to peers, one operation per frame; the host-side pairing commands use it directly.
//
// One session goes: created -> client authentication submitted -> confirmed by host and
// joiner (either order) -> bundle uploaded -> consumed (handed to the joiner once). Either
// side may reject before the hand-over; a rejected or consumed session stays until it
// expires. The table stores what it is given (SPAKE2 messages, challenge, client
// authentication, bundle) and never decodes or checks it.
//
// Lifetime of a session (create): t = max(ttl, 1000); t = min(t, 1800000); t = max(t,
// 300000); expires_at_ms = now + t, saturating at 2^64 - 1. A session is live while
// expires_at_ms >= now (its last millisecond included).
//
// Create, in order: read the clock and make the session id (UUID v4) and the host and join
// tokens (each 32 random bytes as unpadded base64url, 43 characters) before the lock; then
// purge every expired session; refuse with TooMany "pair session capacity reached (max=2048);
// retry later" when 2048 or more remain, or "too many active pair sessions for vault
// (max=64)" when 64 live unconsumed sessions of the vault exist (rejected ones count).
//
// Lookup, first steps of the six operations that name a session: an unknown id is NotFound;
// an expired session is removed and answers Expired. `consume_pair_bundle` answers both as
// the outcome Expired instead. Then, the first check that applies decides:
//   get_pair_join_info       join token differs: Unauthorized; consumed: Consumed; rejected:
//                            Rejected; else the join information.
//   submit_pair_client_auth  join token: Unauthorized; Consumed; Rejected; a stored client
//                            authentication: ClientAuthAlreadySubmitted; else stores it and
//                            clears both confirmations and any bundle.
//   poll_pair_client_auth    host token: Unauthorized; else a copy of the client
//                            authentication and the three flags (consumed and rejected
//                            sessions are polled like any other).
//   record_pair_confirmation Consumed; Rejected; then the token decides the side (host
//                            token, else join token, else Unauthorized). Accepted: stamps
//                            that side's confirmation with now; not accepted: stamps the
//                            rejection and drops the client authentication and the bundle.
//   upload_pair_bundle       host token: Unauthorized; Consumed; Rejected; a bundle:
//                            BundleAlreadyUploaded; no client authentication:
//                            ClientAuthMissing; a side unconfirmed: SasPending; else stores.
//   consume_pair_bundle      join token: Unauthorized (the only error); rejected: Rejected;
//                            consumed: Consumed; no bundle: Waiting; else takes the bundle
//                            out, stamps consumed_at and answers Ready with it.
// Every refusal leaves the session as it was, except that Expired removes it first.
//
// Tokens are compared in constant time (crypto::ct_equal). They are bearer secrets of one
// pairing: they leave the table only in the create answer. The clock function gives Unix
// milliseconds (the default reads the system clock, 0 before 1970).
//
// Thread-safety: every operation takes the table's one mutex for its whole run and does no
// I/O and takes no other lock inside it. Share the store through the shared_ptr that
// `new_pair_session_store` gives. The random source must outlive the store; the clock
// function is called under the lock and must not take it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/clock.h"
#include "core/common/random.h"
#include "core/common/uuid.h"
#include "core/pair/pair_bundle_outcome.h"
#include "core/pair/pair_session_error.h"
#include "core/records/pair_client_auth.h"
#include "core/records/relay_pairing_records.h"

namespace kitewharf::pair {

inline constexpr std::uint64_t kPairSessionMinTtlMs = 1000;
inline constexpr std::uint64_t kPairSessionDefaultTtlMs = 300000;
inline constexpr std::uint64_t kPairSessionMaxTtlMs = 1800000;
inline constexpr std::size_t kPairSessionsPerVault = 64;
inline constexpr std::size_t kPairSessionCapacity = 2048;

// Current Unix time in milliseconds.
using PairClockFunction = std::function<std::uint64_t()>;

// The system clock's Unix milliseconds, 0 before 1970.
[[nodiscard]] std::uint64_t system_unix_ms_or_zero();

// The host's view of one session.
struct PairClientAuthPollResult {
  std::optional<records::PairClientAuthPayload> client_auth;
  bool host_confirmed = false;
  bool join_confirmed = false;
  bool rejected = false;

  friend bool operator==(const PairClientAuthPollResult&, const PairClientAuthPollResult&) = default;
};

enum class PairSide : std::uint8_t { Host, Join };

class PairSessionStore {
 public:
  PairSessionStore(PairClockFunction now_ms, RandomSource& random)
      : now_ms_(std::move(now_ms)), random_(&random) {}
  PairSessionStore(const PairSessionStore&) = delete;
  PairSessionStore& operator=(const PairSessionStore&) = delete;

  // Creates a session (rules at the top). Fails only with TooMany.
  [[nodiscard]] PairSessionResult<records::PairSessionCreateResponse> create_pair_session(
      const Uuid& vault_id, const Uuid& host_device_id, std::string host_spake_msg_b64,
      std::string challenge_b64, std::uint64_t ttl_ms);

  // The join information (no session id). NotFound, Expired, Unauthorized, Consumed, Rejected.
  [[nodiscard]] PairSessionResult<records::PairSessionJoinInfoResponse> get_pair_join_info(
      const Uuid& session_id, std::string_view join_token);

  // Stores the joiner's authentication as given. NotFound, Expired, Unauthorized, Consumed,
  // Rejected, ClientAuthAlreadySubmitted.
  [[nodiscard]] PairSessionResult<void> submit_pair_client_auth(const Uuid& session_id,
                                                                std::string_view join_token,
                                                                records::PairClientAuthPayload payload);

  // NotFound, Expired, Unauthorized.
  [[nodiscard]] PairSessionResult<PairClientAuthPollResult> poll_pair_client_auth(
      const Uuid& session_id, std::string_view host_token);

  // The side whose token it was. NotFound, Expired, Consumed, Rejected, Unauthorized.
  [[nodiscard]] PairSessionResult<PairSide> record_pair_confirmation(const Uuid& session_id,
                                                                     std::string_view token, bool accepted);

  // NotFound, Expired, Unauthorized, Consumed, Rejected, BundleAlreadyUploaded,
  // ClientAuthMissing, SasPending.
  [[nodiscard]] PairSessionResult<void> upload_pair_bundle(const Uuid& session_id,
                                                           std::string_view host_token,
                                                           std::string bundle_b64);

  // The bundle text once (Ready), else Waiting, Consumed, Rejected or Expired (also for an
  // unknown session). Fails only with Unauthorized.
  [[nodiscard]] PairSessionResult<PairBundleOutcome<std::string>> consume_pair_bundle(
      const Uuid& session_id, std::string_view join_token);

  // Sessions in the table, expired ones not yet removed included (for tests and diagnostics).
  [[nodiscard]] std::size_t size() const;

 private:
  struct Session {
    Uuid vault_id{};
    Uuid host_device_id{};
    std::string host_spake_msg_b64;
    std::string challenge_b64;
    std::string host_token;
    std::string join_token;
    std::uint64_t expires_at_ms = 0;
    std::optional<records::PairClientAuthPayload> client_auth;
    std::optional<std::uint64_t> host_confirmed_at;
    std::optional<std::uint64_t> join_confirmed_at;
    std::optional<std::uint64_t> rejected_at;
    std::optional<std::uint64_t> consumed_at;
    std::optional<std::string> bundle_b64;
  };
  using Sessions = std::map<Uuid, Session>;

  // The lookup steps (under the lock): the live session, or NotFound / Expired (removing it).
  [[nodiscard]] PairSessionResult<Session*> live_session(const Uuid& session_id);

  PairClockFunction now_ms_;
  RandomSource* random_;
  mutable std::mutex mutex_;
  Sessions sessions_;
};

// An empty table on `now_ms` and `random` (the system clock and the OS generator unless a test
// passes others), to be shared by the pairing host and the host-side commands.
[[nodiscard]] std::shared_ptr<PairSessionStore> new_pair_session_store(
    PairClockFunction now_ms = system_unix_ms_or_zero, RandomSource& random = os_random());

}  // namespace kitewharf::pair

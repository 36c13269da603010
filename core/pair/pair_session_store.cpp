/*
 * Carries a pairing's messages between host and joiner through a map of sessions guarded by
 * mutex_. Creation prepares the session before locking, then purges, counts and inserts in one
 * locked run. The operations on an existing session lock, call live_session, and pass their token
 * and state checks before they write to it. The optional fields are the state: an upload needs
 * client_auth and both confirmations, a hand-over needs the bundle, and rejected_at or consumed_at
 * closes the session.
 */
#include "core/pair/pair_session_store.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/crypto/base64url.h"
#include "core/crypto/ct_equal.h"

namespace kitewharf::pair {
namespace {

using Kind = PairSessionError::Kind;

// The unexpected value converts to a PairSessionResult of any value type, so one helper serves
// methods with different answers.
tl::unexpected<PairSessionError> refuse(Kind kind) { return tl::unexpected(PairSessionError(kind)); }

// An ordinary == may stop at the first differing character, and its running time would then tell
// how much of a guess was right.
bool token_matches(std::string_view given, const std::string& stored) {
  return crypto::ct_equal({reinterpret_cast<const std::uint8_t*>(given.data()), given.size()},
                          {reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()});
}

std::string new_token(RandomSource& random) {
  std::array<std::uint8_t, 32> bytes{};
  random.fill(bytes);
  // 32 bytes give 43 characters: the first 30 make 40, and the last 2 make 3 without padding.
  return crypto::base64url_encode(bytes);
}

std::uint64_t lifetime_ms(std::uint64_t requested) {
  std::uint64_t t = std::max(requested, kPairSessionMinTtlMs);
  t = std::min(t, kPairSessionMaxTtlMs);
  // This last step decides the lower end: 0 became 1000 above and is 300000 here, 600000 passes
  // unchanged, and 3600000 was already cut to 1800000.
  return std::max(t, kPairSessionDefaultTtlMs);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares with max - b because a + b could wrap to a small number, and the session would be
  // expired at birth. With b = 300000, a = max - 300000 still adds up to exactly max; one more is
  // capped.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

std::uint64_t system_unix_ms_or_zero() {
  const std::int64_t now = system_clock().now_ms();
  // A negative time cast straight to unsigned would land near 2^64, and stored sessions would look
  // long expired.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// The caller holds mutex_ and drops the pointer before unlocking: it points into the map, where
// another thread's purge or lookup may erase the entry.
PairSessionResult<PairSessionStore::Session*> PairSessionStore::live_session(const Uuid& session_id) {
  const auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return refuse(Kind::NotFound);
  if (found->second.expires_at_ms < now_ms_()) {
    sessions_.erase(found);
    return refuse(Kind::Expired);
  }
  return &found->second;
}

PairSessionResult<records::PairSessionCreateResponse> PairSessionStore::create_pair_session(
    const Uuid& vault_id, const Uuid& host_device_id, std::string host_spake_msg_b64,
    std::string challenge_b64, std::uint64_t ttl_ms) {
  // One reading serves the expiry, the purge and the vault count, so the three agree on which
  // sessions are live.
  const std::uint64_t now = now_ms_();
  Session session;
  session.vault_id = vault_id;
  session.host_device_id = host_device_id;
  session.host_spake_msg_b64 = std::move(host_spake_msg_b64);
  session.challenge_b64 = std::move(challenge_b64);
  session.expires_at_ms = saturating_add(now, lifetime_ms(ttl_ms));
  const Uuid session_id = Uuid::random_v4(*random_);
  session.host_token = new_token(*random_);
  session.join_token = new_token(*random_);

  const std::lock_guard lock(mutex_);
  // Runs before both limits are checked, so expired sessions take up no place in either.
  std::erase_if(sessions_, [now](const auto& entry) { return entry.second.expires_at_ms < now; });
  if (sessions_.size() >= kPairSessionCapacity) {
    return tl::unexpected(PairSessionError::too_many(
        "pair session capacity reached (max=" + std::to_string(kPairSessionCapacity) + "); retry later"));
  }
  // A consumed session frees its vault's quota at once, but fills a place in the whole table until
  // it expires.
  const auto active = std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
    const Session& s = entry.second;
    return s.vault_id == vault_id && !s.consumed_at && s.expires_at_ms >= now;
  });
  if (static_cast<std::size_t>(active) >= kPairSessionsPerVault) {
    return tl::unexpected(PairSessionError::too_many(
        "too many active pair sessions for vault (max=" + std::to_string(kPairSessionsPerVault) + ")"));
  }
  // Copies the tokens out before the session is moved into the map; after the move its strings
  // can't be relied on.
  records::PairSessionCreateResponse created{session_id, session.host_token, session.join_token,
                                             session.expires_at_ms};
  sessions_.insert_or_assign(session_id, std::move(session));
  return created;
}

PairSessionResult<records::PairSessionJoinInfoResponse> PairSessionStore::get_pair_join_info(
    const Uuid& session_id, std::string_view join_token) {
  const std::lock_guard lock(mutex_);
  auto session = live_session(session_id);
  if (!session) return tl::unexpected(session.error());
  const Session& s = **session;
  if (!token_matches(join_token, s.join_token)) return refuse(Kind::Unauthorized);
  if (s.consumed_at) return refuse(Kind::Consumed);
  if (s.rejected_at) return refuse(Kind::Rejected);
  return records::PairSessionJoinInfoResponse{s.vault_id, s.host_device_id, s.host_spake_msg_b64,
                                              s.challenge_b64, s.expires_at_ms};
}

PairSessionResult<void> PairSessionStore::submit_pair_client_auth(const Uuid& session_id,
                                                                  std::string_view join_token,
                                                                  records::PairClientAuthPayload payload) {
  const std::lock_guard lock(mutex_);
  auto session = live_session(session_id);
  if (!session) return tl::unexpected(session.error());
  Session& s = **session;
  if (!token_matches(join_token, s.join_token)) return refuse(Kind::Unauthorized);
  if (s.consumed_at) return refuse(Kind::Consumed);
  if (s.rejected_at) return refuse(Kind::Rejected);
  if (s.client_auth) return refuse(Kind::ClientAuthAlreadySubmitted);
  s.client_auth = std::move(payload);
  // Either side may confirm before an authentication is stored. Dropping those stamps makes both
  // confirm again once it has arrived.
  s.host_confirmed_at.reset();
  s.join_confirmed_at.reset();
  s.bundle_b64.reset();
  return {};
}

PairSessionResult<PairClientAuthPollResult> PairSessionStore::poll_pair_client_auth(
    const Uuid& session_id, std::string_view host_token) {
  const std::lock_guard lock(mutex_);
  auto session = live_session(session_id);
  if (!session) return tl::unexpected(session.error());
  const Session& s = **session;
  if (!token_matches(host_token, s.host_token)) return refuse(Kind::Unauthorized);
  return PairClientAuthPollResult{s.client_auth, s.host_confirmed_at.has_value(),
                                  s.join_confirmed_at.has_value(), s.rejected_at.has_value()};
}

PairSessionResult<PairSide> PairSessionStore::record_pair_confirmation(const Uuid& session_id,
                                                                       std::string_view token,
                                                                       bool accepted) {
  const std::lock_guard lock(mutex_);
  auto session = live_session(session_id);
  if (!session) return tl::unexpected(session.error());
  Session& s = **session;
  if (s.consumed_at) return refuse(Kind::Consumed);
  if (s.rejected_at) return refuse(Kind::Rejected);
  PairSide side;
  if (token_matches(token, s.host_token)) {
    side = PairSide::Host;
  } else if (token_matches(token, s.join_token)) {
    side = PairSide::Join;
  } else {
    return refuse(Kind::Unauthorized);
  }
  const std::uint64_t now = now_ms_();
  if (accepted) {
    (side == PairSide::Host ? s.host_confirmed_at : s.join_confirmed_at) = now;
  } else {
    s.rejected_at = now;
    // The confirmation stamps stay, so a poll can report a side as confirmed and the session as
    // rejected together.
    s.client_auth.reset();
    s.bundle_b64.reset();
  }
  return side;
}

PairSessionResult<void> PairSessionStore::upload_pair_bundle(const Uuid& session_id,
                                                             std::string_view host_token,
                                                             std::string bundle_b64) {
  const std::lock_guard lock(mutex_);
  auto session = live_session(session_id);
  if (!session) return tl::unexpected(session.error());
  Session& s = **session;
  if (!token_matches(host_token, s.host_token)) return refuse(Kind::Unauthorized);
  if (s.consumed_at) return refuse(Kind::Consumed);
  if (s.rejected_at) return refuse(Kind::Rejected);
  if (s.bundle_b64) return refuse(Kind::BundleAlreadyUploaded);
  // Comes before the confirmation check, so a host that has neither hears about the earlier
  // missing step.
  if (!s.client_auth) return refuse(Kind::ClientAuthMissing);
  if (!s.host_confirmed_at || !s.join_confirmed_at) return refuse(Kind::SasPending);
  s.bundle_b64 = std::move(bundle_b64);
  return {};
}

PairSessionResult<PairBundleOutcome<std::string>> PairSessionStore::consume_pair_bundle(
    const Uuid& session_id, std::string_view join_token) {
  using Outcome = PairBundleOutcome<std::string>;
  const std::lock_guard lock(mutex_);
  auto session = live_session(session_id);
  if (!session) return Outcome{PairBundleStatus::Expired, {}};
  Session& s = **session;
  if (!token_matches(join_token, s.join_token)) return refuse(Kind::Unauthorized);
  if (s.rejected_at) return Outcome{PairBundleStatus::Rejected, {}};
  if (s.consumed_at) return Outcome{PairBundleStatus::Consumed, {}};
  if (!s.bundle_b64) return Outcome{PairBundleStatus::Waiting, {}};
  Outcome ready{PairBundleStatus::Ready, std::move(*s.bundle_b64)};
  // Moving the text out leaves the optional engaged, so it is emptied explicitly. The take and the
  // stamp share one lock: of two simultaneous polls one gets Ready and the other Consumed.
  s.bundle_b64.reset();
  s.consumed_at = now_ms_();
  return ready;
}

std::size_t PairSessionStore::size() const {
  const std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::shared_ptr<PairSessionStore> new_pair_session_store(PairClockFunction now_ms, RandomSource& random) {
  // The store keeps the clock function for its whole life, so whatever that captures by reference
  // must outlive the last shared_ptr.
  return std::make_shared<PairSessionStore>(std::move(now_ms), random);
}

}  // namespace kitewharf::pair

/*
 * Keeps a bounded table of the peer addresses heard on the link and, separately, decides whether a
 * query is answered now or later. `hear_packet` passes a packet's addresses to `remember`, which
 * makes room through `drop_peer` or `make_address_room`, and turns what went and what came into
 * ordered events. `expire` removes by time and hands its pairs to the caller as its result, not as
 * events. In the pacer, a `HoldUntil` verdict sets `held_`, and only `held_answer_sent` clears it,
 * so the caller must call that once the held answer goes out.
 */
#include "net/mdns_table.h"

#include <algorithm>

namespace kitewharf::net {

// Copies the pairs out before the erase destroys them; `it` and references into that peer are
// invalid afterwards.
void MdnsTable::drop_peer(std::map<std::string, Peer>::iterator it, std::vector<Pair>& out) {
  for (auto& [text, a] : it->second.addresses) out.emplace_back(it->second.id, a.address);
  peers_.erase(it);
}

MdnsTable::Heard MdnsTable::remember(const MdnsAddress& heard, const std::string& source,
                                     Clock::time_point now) {
  Heard out;
  // With `max_ttl` at 60 s, a TTL of 15 gives 15 s and 0xFFFFFFFF gives 60 s. A TTL of 0 ends at
  // `now`, so the next `expire` removes the address.
  const auto lifetime =
      std::min<std::chrono::seconds>(std::chrono::seconds(heard.ttl_seconds), limits_.max_ttl);
  const std::string key = heard.peer.to_base58();
  auto found = peers_.find(key);
  if (found == peers_.end()) {
    const auto stalest_where = [&](auto&& pred) {
      auto best = peers_.end();
      for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        if (pred(*it) && (best == peers_.end() || it->second.heard < best->second.heard)) best = it;
      }
      return best;
    };
    // A peer that other sources announce too, or a protected one, is no part of this
    // source's share; a protected one never gives way. The predicates take the table's own
    // key (the peer id's text), so that a newcomer costs no encoding of every peer's id.
    const auto in_share = [&](const auto& entry) {
      return entry.second.source == source && !entry.second.several_sources && !is_protected(entry.first);
    };
    const auto may_go = [&](const auto& entry) { return !is_protected(entry.first); };
    const std::size_t of_source =
        static_cast<std::size_t>(std::count_if(peers_.begin(), peers_.end(), in_share));
    // Replacing one of the source's own peers also keeps the total level, so the total bound
    // matters only below the share. The floor of 1 means a matching peer exists when this branch
    // is taken; with a limit of 0, `drop_peer` could be handed the end iterator.
    if (of_source >= std::max<std::size_t>(limits_.max_peers_per_source, 1)) {
      drop_peer(stalest_where(in_share), out.dropped);
    } else if (peers_.size() >= std::max<std::size_t>(limits_.max_peers, 1)) {
      const auto victim = stalest_where(may_go);
      if (victim == peers_.end()) return out;  // every peer is protected: the newcomer waits
      drop_peer(victim, out.dropped);
    }
    found = peers_.emplace(key, Peer{heard.peer, source, {}, now}).first;
  }
  Peer& peer = found->second;
  peer.heard = now;
  // Must be tested before `source` is overwritten. Once set, the flag stays for as long as the
  // peer is kept.
  if (peer.source != source) peer.several_sources = true;
  peer.source = source;
  const std::string text = heard.address.to_string();
  // A repeat keeps `first_heard` and `confirmed`, and so its place in `addresses_of`. The lifetime
  // is set afresh, not extended: a shorter TTL heard later brings the end forward.
  if (auto it = peer.addresses.find(text); it != peer.addresses.end()) {
    it->second.until = now + lifetime;
    it->second.heard = now;
    it->second.source = source;
    return out;
  }
  // Cannot fail for a peer just added, which has no addresses yet, so no peer is left in the table
  // without one.
  if (!make_address_room(peer, source, out.dropped)) return out;
  peer.addresses.emplace(text, Address{heard.address, now + lifetime, now, now, source, false});
  out.is_new = true;
  return out;
}

bool MdnsTable::make_address_room(Peer& peer, const std::string& source, std::vector<Pair>& dropped) {
  // The sender that holds the most of the peer's addresses gives way first (of two alike, the
  // one whose addresses have stood the shortest: a flood's are always new), the newcomer's own
  // when it is at its share, so that one sender's claims never push out what others announced.
  struct Share {
    std::size_t addresses = 0;
    Clock::time_point since = Clock::time_point::max();  // its longest held address's first hearing
  };
  std::map<std::string, Share> by_source;
  for (const auto& [text, a] : peer.addresses) {
    Share& share = by_source[a.source];
    ++share.addresses;
    share.since = std::min(share.since, a.first_heard);
  }
  std::string from;
  // The lookup adds an empty share for a sender not seen yet. The loop below never settles on it,
  // because a full peer has some sender with at least one address.
  if (by_source[source].addresses >= std::max<std::size_t>(limits_.max_addresses_per_source, 1)) {
    from = source;
  } else if (peer.addresses.size() >= std::max<std::size_t>(limits_.max_addresses_per_peer, 1)) {
    const Share* most = nullptr;
    for (const auto& [s, share] : by_source) {
      if (!most || share.addresses > most->addresses ||
          (share.addresses == most->addresses && share.since > most->since)) {
        most = &share;
        from = s;
      }
    }
  } else {
    return true;
  }
  // Confirmed addresses count towards a sender's share but are passed over here, and only the
  // addresses of `from` are searched.
  auto stalest = peer.addresses.end();
  for (auto it = peer.addresses.begin(); it != peer.addresses.end(); ++it) {
    if (it->second.source != from || it->second.confirmed) continue;
    if (stalest == peer.addresses.end() || it->second.heard < stalest->second.heard) stalest = it;
  }
  if (stalest == peer.addresses.end()) return false;  // all confirmed: the newcomer is not kept
  dropped.emplace_back(peer.id, stalest->second.address);
  peer.addresses.erase(stalest);
  return true;
}

std::vector<MdnsEvent> MdnsTable::hear_packet(const std::vector<MdnsAddress>& addresses,
                                              const std::string& source, const PeerId& local,
                                              Clock::time_point now, const std::vector<Multiaddr>* own) {
  std::vector<MdnsEvent> events;
  // Joins neighbours of the same kind: discovered, discovered, expired, discovered becomes three
  // events, which keeps the order.
  const auto report = [&](MdnsEvent::Kind kind, Pair pair) {
    if (events.empty() || events.back().kind != kind) events.push_back({kind, {}});
    events.back().peers.push_back(std::move(pair));
  };
  for (const auto& a : addresses) {
    // `own` holds addresses without the id, so the heard one is stripped before comparing. An
    // empty `own` skips nothing, unlike a null one.
    if (a.peer == local &&
        (!own || std::find(own->begin(), own->end(), a.address.without_trailing_p2p()) != own->end()))
      continue;
    auto heard = remember(a, source, now);
    for (auto& pair : heard.dropped) report(MdnsEvent::Kind::Expired, std::move(pair));
    if (heard.is_new) report(MdnsEvent::Kind::Discovered, {a.peer, a.address});
  }
  return events;
}

// The peer need not be in the table yet. The set and the queue hold the same keys, and protecting
// a peer again does not renew its place in the queue.
void MdnsTable::protect(const PeerId& peer) {
  const std::string key = peer.to_base58();
  if (protected_.contains(key)) return;
  if (protected_order_.size() >= std::max<std::size_t>(limits_.max_peers, 1)) {
    protected_.erase(protected_order_.front());
    protected_order_.pop_front();
  }
  protected_.insert(key);
  protected_order_.push_back(key);
}

std::vector<Multiaddr> MdnsTable::addresses_of(const PeerId& peer) const {
  std::vector<Multiaddr> out;
  const auto found = peers_.find(peer.to_base58());
  if (found == peers_.end()) return out;
  // Confirmed first; then each sender's in turn, each sender's longest held first, the sender
  // with the longest held address first: whatever one sender claims, another's (the peer's own)
  // comes within a turn.
  std::vector<const Address*> confirmed;
  std::map<std::string, std::vector<const Address*>> by_source;
  for (const auto& [text, a] : found->second.addresses)
    (a.confirmed ? confirmed : by_source[a.source]).push_back(&a);
  const auto older = [](const Address* x, const Address* y) { return x->first_heard < y->first_heard; };
  std::sort(confirmed.begin(), confirmed.end(), older);
  std::vector<std::vector<const Address*>> turns;
  for (auto& [source, list] : by_source) {
    std::sort(list.begin(), list.end(), older);
    turns.push_back(std::move(list));
  }
  std::sort(turns.begin(), turns.end(),
            [&](const auto& x, const auto& y) { return older(x.front(), y.front()); });
  out.reserve(found->second.addresses.size());
  for (const Address* a : confirmed) out.push_back(a->address);
  // Round `i` takes the i-th address of each list. Senders holding 3, 3 and 2 addresses put the
  // first sender's at places 0, 3 and 6. The loop ends because each address is either confirmed or
  // in exactly one list.
  for (std::size_t i = 0; out.size() < found->second.addresses.size(); ++i) {
    for (const auto& list : turns) {
      if (i < list.size()) out.push_back(list[i]->address);
    }
  }
  return out;
}

// The text must match the stored one, `/p2p/<id>` included; otherwise nothing happens. The mark
// goes with the record, so an address heard again after expiring starts unconfirmed.
void MdnsTable::confirm(const PeerId& peer, const Multiaddr& address) {
  const auto found = peers_.find(peer.to_base58());
  if (found == peers_.end()) return;
  const auto it = found->second.addresses.find(address.to_string());
  if (it != found->second.addresses.end()) it->second.confirmed = true;
}

// Looks at neither protection nor confirmation. A peer goes with its last address, but its key
// stays in `protected_`, so it is protected again when next heard.
std::vector<MdnsTable::Pair> MdnsTable::expire(Clock::time_point now) {
  std::vector<Pair> gone;
  for (auto peer = peers_.begin(); peer != peers_.end();) {
    auto& addresses = peer->second.addresses;
    for (auto it = addresses.begin(); it != addresses.end();) {
      if (it->second.until <= now) {
        gone.emplace_back(peer->second.id, it->second.address);
        it = addresses.erase(it);
      } else {
        ++it;
      }
    }
    peer = addresses.empty() ? peers_.erase(peer) : std::next(peer);
  }
  return gone;
}

// Only a source not yet remembered makes the one answered longest ago give way.
void MdnsAnswerPacer::note_querier(const std::string& source, Clock::time_point now) {
  if (!answered_queriers_.contains(source) &&
      answered_queriers_.size() >= std::max<std::size_t>(limits_.max_queriers, 1)) {
    answered_queriers_.erase(
        std::min_element(answered_queriers_.begin(), answered_queriers_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  answered_queriers_[source] = now;
}

MdnsAnswerPacer::Decision MdnsAnswerPacer::on_query(const std::string& source, Clock::time_point now) {
  if (!last_answer_ || now - *last_answer_ >= limits_.interval) {
    last_answer_ = now;
    note_querier(source, now);
    return {Verdict::AnswerNow, {}};
  }
  const auto seen = answered_queriers_.find(source);
  const bool new_querier = seen == answered_queriers_.end() || now - seen->second >= limits_.querier_memory;
  if (new_querier) {
    // This window opens with an extra answer, not with `last_answer_`: at an interval of 1000 ms,
    // an extra answer at 200 ms opens one that lasts until 1200 ms. Extra answers leave
    // `last_answer_` alone, so they do not delay the held one.
    if (now - extra_window_ >= limits_.interval) {
      extra_window_ = now;
      extra_in_window_ = 0;
    }
    if (extra_in_window_ < limits_.new_querier_answers) {
      ++extra_in_window_;
      note_querier(source, now);
      return {Verdict::AnswerNow, {}};
    }
  }
  // The held answer (multicast, so every asker within the interval hears it) covers it.
  note_querier(source, now);
  if (held_) return {Verdict::AlreadyHeld, {}};
  held_ = true;
  // `last_answer_` is set here, since the first branch returns when it is not. An answer at 0 ms
  // and a query at 100 ms give 1000 ms.
  return {Verdict::HoldUntil, *last_answer_ + limits_.interval};
}

// The next interval runs from the actual sending, so a late timer moves it back as well.
void MdnsAnswerPacer::held_answer_sent(Clock::time_point now) {
  held_ = false;
  last_answer_ = now;
}

}  // namespace kitewharf::net

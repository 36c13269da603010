#include "apps/desktop/p2p/p2p_daemon.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <variant>

#include "apps/desktop/p2p/daemon_log.h"
#include "apps/desktop/p2p/dial_pump.h"
#include "apps/desktop/p2p/exchange_turn.h"
#include "apps/desktop/p2p/peer_standing.h"
#include "apps/desktop/p2p/peer_table.h"
#include "core/common/log_line.h"
#include "core/vault_sync/exchange.h"
#include "core/vault_sync/peer_request.h"
#include "net/host.h"
#include "net/identity.h"
#include "net/multiaddr.h"
#include "sync_transport/dial_listen.h"
#include "sync_transport/sync_behaviour.h"

namespace kitewharf::p2p {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace sync_transport;

// The requested listen text of a started listen address, so that port 0 shows as 0.
std::string requested_text(const net::Multiaddr& started, std::uint16_t port) {
  const std::string text = started.to_string();
  const std::string p = std::to_string(port);
  if (text.find("/quic-v1") != std::string::npos) return "/ip4/0.0.0.0/udp/" + p + "/quic-v1";
  if (text.ends_with("/ws")) return "/ip4/0.0.0.0/tcp/" + p + "/ws";
  return "/ip4/0.0.0.0/tcp/" + p;
}

// The daemon: its setup and loop, the events of the transport, and the membership of its
// peers. The peer table (peer_table.h), the dial pump (dial_pump.h) and the vault's side of
// each exchange (exchange_turn.h) are its parts.
class Daemon {
 public:
  Daemon(DaemonInputs& in, asio::io_context& io)
      : in_(in),
        io_(io),
        timer_(io),
        grace_(io),
        standing_(StandingLimits{.refusal_memory = in.timing.refusal_memory}),
        log_(in.log),
        peers_([this](const std::string& key) {
          in_.shared->update([&](P2pState& s) { std::erase(s.connected_peers, key); });
        }),
        turn_(in, standing_, log_, [this] { peers_.forget_learned(); }) {}

  tl::expected<void, std::string> setup() {
    net::Ed25519Keypair identity = net::Ed25519Keypair::generate();
    if (in_.seed && in_.seed->size() == net::kEd25519SeedSize) {
      identity = net::Ed25519Keypair::from_seed(std::span<const std::uint8_t, net::kEd25519SeedSize>(
          in_.seed->span().data(), net::kEd25519SeedSize));
    }
    in_.seed.reset();
    host_ = net::Host::create(io_.get_executor(), std::move(identity), net::HostConfig{});
    SyncBehaviourConfig config;
    config.mdns_interfaces = multicast_interfaces();
    // Only the vault's devices are read in full; see peer_standing.h.
    config.request_response.standing = [this](const net::PeerId& peer) { return standing_.standing(peer); };
    auto behaviour = SyncBehaviour::create(host_, std::move(config),
                                           [this](SyncBehaviourEvent e) { on_swarm_event(std::move(e)); });
    if (!behaviour) {
      host_->shutdown();
      return tl::unexpected(behaviour.error().text());
    }
    behaviour_ = std::move(*behaviour);
    auto listening = listen_all_transports(*host_, in_.port);
    if (!listening) {
      behaviour_->stop();
      host_->shutdown();
      return tl::unexpected(listening.error().message);
    }
    dials_.emplace(
        io_, host_, peers_, log_, [this](PeerSyncState& peer) { return request(peer); },
        [this](const net::PeerId& peer) { return behaviour_->discovered_addresses(peer); },
        [this](const net::PeerId& peer, const net::Multiaddr& address) {
          behaviour_->confirm_address(peer, address);
        });
    peer_text_ = host_->local_peer_id().to_base58();
    in_.shared->update([&](P2pState& s) {
      s.running = true;
      s.local_peer_id = peer_text_;
      s.listen_addrs.clear();
      for (const auto& address : *listening) s.listen_addrs.push_back(requested_text(address, in_.port));
      s.nat_status = "lan";
    });
    if (in_.peer) {
      if (auto address = net::Multiaddr::parse(*in_.peer)) (void)dial_peer_candidates(*host_, *address);
    }
    if (in_.control) in_.control->set_waker([this] { asio::post(io_, [this] { (void)stop_if_asked(); }); });
    started_ = Clock::now();
    next_tick_ = started_;
    arm_tick();
    return {};
  }

  // Runs the loop until a stop was read and the swarm has closed.
  void run() {
    io_.run();
    if (in_.control) in_.control->set_waker({});
  }

 private:
  void log(std::string_view kind, const std::string& line) { log_.log(kind, line); }

  // The top of a loop turn: ends the daemon when the stop flag or its own halt is set.
  bool stop_if_asked() {
    if (stopped_) return true;
    if (!in_.shared->stop.load() && !(in_.control && in_.control->halted())) return false;
    stopped_ = true;
    in_.shared->update([](P2pState& s) {
      s.running = false;
      s.connected_peers.clear();
    });
    timer_.cancel();
    if (dials_) dials_->stop();
    peers_.clear();
    behaviour_->stop();
    host_->shutdown();
    // Give the closing connections a moment to send their last frames, then leave.
    grace_.expires_after(std::chrono::milliseconds(100));
    grace_.async_wait([this](boost::system::error_code) { io_.stop(); });
    return true;
  }

  void arm_tick() {
    timer_.expires_at(next_tick_);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec || stopped_) return;
      // Ticks missed while busy are not made up: the next one is the next multiple of the
      // period from the start.
      const auto now = Clock::now();
      const auto period = in_.timing.tick;
      const auto periods = (now - started_) / period + 1;
      next_tick_ = started_ + periods * period;
      if (stop_if_asked()) return;
      on_tick();
      arm_tick();
    });
  }

  PeerSyncState* record_of(const net::PeerId& peer) {
    return peers_.record_of(peer, [this](const net::PeerId& p) { return behaviour_->discovery_holds(p); });
  }

  // Membership follows the vault's devices, whatever changed them (an exchange, the relay
  // sync, a command of the session): every member whose device is no longer active is dropped.
  // So do refusals: a device refused as revoked is read again once the devices change (a
  // revocation made here may be one its refusal must show it, or one taken back).
  // Run at each tick and after each exchange that applied operations.
  void recheck_members() {
    const auto active = turn_.active_devices();
    if (!active) return;  // no vault of ours open: nothing is sent or applied meanwhile
    std::vector<Uuid> devices;
    for (const auto& [device, key] : *active) devices.push_back(device);
    if (active_seen_ && *active_seen_ != devices) standing_.forget_refusals();
    active_seen_ = std::move(devices);
    if (!standing_.has_members()) return;
    for (const auto& peer :
         standing_.drop_members([&](const Uuid& device) { return active->contains(device); }))
      drop_member(peer);
  }

  // `peer`, dropped from the standing book, is no member any more: it is sent nothing while its
  // device is revoked here, it loses its place among the known devices, and its connections
  // are closed. Its next request is still read within a stranger's cap, so that the refusal
  // shows it its revocation (core/vault_sync/revoked_peer.h).
  void drop_member(const net::PeerId& peer) {
    const std::string text = forget_member(peer);
    host_->disconnect(peer);
    log("P2P: {} is no longer an active device of this vault: connection closed",
        "P2P: " + text + " is no longer an active device of this vault: connection closed");
  }

  // What made `peer` a member goes: its record's and its place among the known devices. Gives
  // its peer id's text.
  std::string forget_member(const net::PeerId& peer) {
    std::string text = peer.to_base58();
    if (PeerSyncState* found = peers_.find(text)) {
      found->verified = false;
      found->due = false;
    }
    peers_.forget_known_device(text);
    return text;
  }

  // The connection to `peer` as this side sees it.
  vault_sync::ConnectionEnds ends_with(const net::PeerId& peer) const {
    return {host_->local_peer_id().bytes(), peer.bytes()};
  }

  // Builds and sends a request to `peer`, as the core decides what a peer is sent
  // (core/vault_sync/peer_request.h): a full one only for a member (a peer whose own request
  // was admitted) while its device is active, whose vector, when learned in an earlier
  // session, is not used (the whole log goes); a first contact's for anyone else; nothing for
  // a peer refused meanwhile, or one whose device is revoked here (a member found so is
  // dropped). False when nothing went (after printing, when the build failed).
  bool request(PeerSyncState& peer) {
    if (standing_.standing(peer.peer) == net::PeerStanding::Refused) return false;
    const std::optional<Uuid> member = peer.verified ? standing_.member_device(peer.peer) : std::nullopt;
    std::vector<agent::ApprovalRecord> approvals;
    if (member) {
      if (const auto place = turn_.approval_place()) {
        auto listed = vault_sync::list_exchange_approvals(place->folder, place->services);
        if (!listed) {
          log("P2P: build request for {}: {}", "P2P: build request for " + peer.key + ": " + listed.error());
          return false;
        }
        approvals = std::move(*listed);
      }
    }
    vault_sync::PeerKnowledge known = peer.learned;
    known.member = member;
    auto built = turn_.build_request(known, approvals, ends_with(peer.peer));
    if (!built) {
      log("P2P: build request for {}: {}", "P2P: build request for " + peer.key + ": " + built.error());
      return false;
    }
    if (built->send == vault_sync::PeerSend::Nothing) {
      if (member) {
        standing_.drop(peer.peer);
        drop_member(peer.peer);
      }
      return false;
    }
    if (built->send == vault_sync::PeerSend::Full) peer.learned.whole_log_due = false;
    peer.asked_as_stranger = standing_.standing(peer.peer) != net::PeerStanding::Member;
    (void)send_sync_request(*behaviour_, peer.peer, std::move(*built->request));
    return true;
  }

  void on_tick() {
    peers_.sweep([this](const net::PeerId& p) { return behaviour_->discovery_holds(p); },
                 [this](const net::PeerId& p) { return host_->is_connected(p); });
    recheck_members();
    const auto now = Clock::now();
    for (auto& [key, peer] : peers_) {
      if (peer.in_flight) continue;
      if (standing_.standing(peer.peer) == net::PeerStanding::Refused) continue;
      if (peer.last_request_at && now - *peer.last_request_at < in_.timing.request_interval) continue;
      if (host_->is_connected(peer.peer)) {
        peer.due = false;
        peer.in_flight = request(peer);
        peer.last_request_at = now;
      } else {
        peer.due = true;
      }
    }
    dials_->pump();
  }

  void on_swarm_event(SyncBehaviourEvent event) {
    if (stop_if_asked()) return;
    for (auto& item : translate_swarm_event(std::move(event))) {
      if (stopped_) return;
      std::visit([this](auto& e) { handle(e); }, item);
    }
  }

  // The addresses stay the discovery's, not the host's address book's: the daemon dials them
  // itself, under its dial policy, so that a request never makes the stack dial on its own.
  // Events wait in a queue: a peer the discovery no longer holds when this one is handled (one
  // pushed out meanwhile) gets no record; its expiry follows.
  void handle(transport_event::Discovered& e) {
    if (!behaviour_->discovery_holds(e.peer)) return;
    PeerSyncState* found = record_of(e.peer);
    if (!found) return;
    PeerSyncState& peer = *found;
    if (peer.in_flight) return;
    if (standing_.standing(peer.peer) == net::PeerStanding::Refused) return;
    if (host_->is_connected(peer.peer)) {
      if (!peer.last_request_at && request(peer)) {
        peer.last_request_at = Clock::now();
        peer.in_flight = true;
      }
      return;
    }
    // Not reached yet, however often asked, even while a dial of it is under way (one of an
    // address that never answers): a new address may be where it answers (the dial pump and
    // policy bound how many dials of it run at once and how often each address and each peer
    // are dialed).
    peer.due = true;
    dials_->schedule();
  }

  // One (peer, address) pair of multicast DNS expired or was pushed out: the record goes once
  // the discovery holds its peer no more and it has no request, dial or connection (a tick's
  // sweep takes it when those end).
  void handle(transport_event::Expired& e) {
    peers_.follow(
        e.peer.to_base58(), [this](const net::PeerId& p) { return behaviour_->discovery_holds(p); },
        [this](const net::PeerId& p) { return host_->is_connected(p); });
  }

  void handle(transport_event::Request& e) {
    const records::SyncRequest& request = e.request;
    if (request.vault_id != in_.vault_id) {
      standing_.refuse(e.peer);
      (void)send_sync_response(
          *behaviour_, std::move(e.channel),
          vault_sync::refused_response(
              in_.device_id, std::string(vault_sync::refusal_text(vault_sync::Refusal::VaultMismatch))));
      return;
    }
    const std::string text = e.peer.to_base58();
    PeerSyncState unrecorded{.peer = e.peer, .key = text};  // the table is full of peers it must keep
    PeerSyncState* found = record_of(e.peer);
    PeerSyncState& peer = found ? *found : unrecorded;
    peer.in_flight = false;
    if (request.checkpoints_has_more) peer.last_request_at.reset();
    in_.shared->update([&](P2pState& s) { record_p2p_peer(s, text); });
    auto outcome = turn_.serve(request, ends_with(e.peer), peer.learned);
    if (outcome) {
      peer.verified = true;
      peers_.note_known_device(text);
      if (peer.failed_as_stranger) peer.last_request_at.reset();
      peer.failed_as_stranger = false;
      standing_.admit(e.peer, request.device_id);
      behaviour_->protect_peer(e.peer);
    } else if (outcome.error().refusal == vault_sync::Refusal::NotAuthorized) {
      peer.verified = false;
      // A member refused: the refusal, which shows it its revocation, goes over this very
      // connection, which is therefore not closed; it is sent nothing and not read meanwhile.
      const bool was_member = standing_.member_device(e.peer).has_value();
      standing_.refuse(e.peer);
      if (was_member) (void)forget_member(e.peer);
    }
    if (!outcome) {
      log("P2P: error handling sync from {}: {}",
          "P2P: error handling sync from " + text + ": " + outcome.error().text);
      auto& failure = outcome.error();
      (void)send_sync_response(*behaviour_, std::move(e.channel),
                               failure.answer
                                   ? std::move(*failure.answer)
                                   : vault_sync::refused_response(in_.device_id, std::move(failure.text)));
      return;
    }
    (void)send_sync_response(*behaviour_, std::move(e.channel), std::move(outcome->response));
    in_.shared->update([](P2pState& s) { ++s.sync_count; });
    turn_.merge_approvals(outcome->place, outcome->approvals, "P2P: error handling sync from {}: {}",
                          "P2P: error handling sync from " + text + ": ");
    // The index follows the answer, so that the peer does not wait for it.
    turn_.after_exchange(outcome->applied, "P2P: search index rebuild failed after incoming sync: ");
    if (outcome->applied > 0) recheck_members();  // the vault's devices may have changed
    // A device of the vault that has never been asked is asked at once, over the connection it
    // came on, as a newly discovered one would be.
    PeerSyncState* again = peers_.find(text);
    if (again && !again->in_flight && !again->last_request_at && host_->is_connected(e.peer)) {
      again->last_request_at = Clock::now();
      again->in_flight = this->request(*again);
    }
  }

  // An answer goes the initiator's road (vault_sync::apply_sync_answer) with the device the
  // peer proved: a member's (a peer whose own request showed it, on a connection whose two
  // ends its contact statement named, to be an active device of this vault), applied only when
  // it answers as that device, while that device is active; anything else is dropped whole.
  // Such a peer is asked again once its request admits it.
  void handle(transport_event::Response& e) {
    const std::string text = e.peer.to_base58();
    const records::SyncResponse& response = e.response;
    if (!response.accepted) {
      log("P2P: sync rejected by {}: {}",
          "P2P: sync rejected by " + text + ": " + response.error.value_or(""));
      if (PeerSyncState* found = peers_.find(text)) found->in_flight = false;
      if (const std::optional<Uuid> member = standing_.member_device(e.peer); member && !response.ops.empty())
        turn_.take_refusal(response, *member, text);
      return;
    }
    const std::optional<Uuid> member = standing_.member_device(e.peer);
    const PeerSyncState* known = peers_.find(text);
    vault_sync::PeerKnowledge learned = known ? known->learned : vault_sync::PeerKnowledge{};
    TakenAnswer taken = turn_.take_answer(response, member, learned);
    if (taken.no_vault) {  // no vault of ours is open: the response is dropped
      if (PeerSyncState* found = peers_.find(text)) found->in_flight = false;
      return;
    }
    const auto& applied = taken.applied;
    const auto& refused = taken.refused;
    if (refused) {
      switch (*refused) {
        case vault_sync::AnswerRefusal::Inactive:  // revoked since its request
          standing_.drop(e.peer);
          not_applied(e.peer, text, "its device is no longer active");
          drop_member(e.peer);
          break;
        case vault_sync::AnswerRefusal::OtherDevice:
          not_applied(e.peer, text, "it answers as another device than it showed itself to be");
          break;
        case vault_sync::AnswerRefusal::Unproven:
        case vault_sync::AnswerRefusal::Rejected: {
          // A first contact's answer often comes before the peer's own request has shown it a
          // device of this vault (the two requests cross): nothing is wrong, and it is asked
          // again once admitted, so only an answer to a member's full request gets a line.
          const PeerSyncState* asked = peers_.find(text);
          const bool first_contact = asked && asked->asked_as_stranger;
          not_applied(e.peer, text, "it has not shown itself a device of this vault", !first_contact);
          break;
        }
      }
      return;
    }
    PeerSyncState unrecorded{.peer = e.peer, .key = text};  // the table is full of peers it must keep
    PeerSyncState* found = record_of(e.peer);
    PeerSyncState& peer = found ? *found : unrecorded;
    peer.in_flight = false;
    peer.last_request_at = Clock::now();
    peer.learned = std::move(learned);
    if (response.checkpoints_has_more) peer.last_request_at.reset();
    in_.shared->update([&](P2pState& s) { record_p2p_peer(s, text); });
    turn_.publish_notices();
    if (taken.place) {
      turn_.merge_approvals(*taken.place, taken.approvals, "P2P: error applying response from {}: {}",
                            "P2P: error applying response from " + text + ": ");
    }
    if (!applied) {
      log("P2P: error applying response from {}: {}",
          "P2P: error applying response from " + text + ": " + applied.error());
      return;
    }
    if (*applied > 0) {
      standing_.forget_refusals();  // the vault's devices may have changed
      in_.shared->update([](P2pState& s) { ++s.sync_count; });
      recheck_members();
    }
  }

  // An accepted answer that is not applied: the request is over, and the peer is asked again
  // at once should its own request admit it later.
  void not_applied(const net::PeerId& peer, const std::string& text, std::string_view why, bool tell = true) {
    if (PeerSyncState* found = peers_.find(text)) {
      found->in_flight = false;
      if (standing_.standing(peer) != net::PeerStanding::Member) found->failed_as_stranger = true;
    }
    if (!tell) return;
    log("P2P: answer from {} not applied: {}",
        "P2P: answer from " + text + " not applied: " + std::string(why));
  }

  void handle(transport_event::OutboundFailure& e) {
    const std::string text = e.peer.to_base58();
    if (PeerSyncState* found = peers_.find(text)) {
      found->in_flight = false;
      // A peer that restarted knows us no more and refuses a full request of a stranger: the
      // next one is a first contact's again.
      found->verified = false;
      if (found->asked_as_stranger) {
        if (standing_.standing(e.peer) == net::PeerStanding::Member) {
          // Admitted meanwhile: asked again at once (once, as a member it is asked in turn).
          PeerSyncState& peer = *found;
          peer.last_request_at.reset();
          if (host_->is_connected(e.peer)) {
            peer.last_request_at = Clock::now();
            peer.in_flight = request(peer);
          }
        } else {
          found->failed_as_stranger = true;
        }
      }
    }
    log("P2P: sync with {} failed: {}", "P2P: sync with " + text + " failed: " + e.error);
  }

  DaemonInputs& in_;
  asio::io_context& io_;
  asio::steady_timer timer_;
  asio::steady_timer grace_;
  std::shared_ptr<net::Host> host_;
  std::shared_ptr<SyncBehaviour> behaviour_;
  PeerStandingBook standing_;
  // The vault's active devices at the last recheck_members, in id order.
  std::optional<std::vector<Uuid>> active_seen_;
  DaemonLog log_;
  PeerTable peers_;
  ExchangeTurn turn_;
  std::optional<DialPump> dials_;
  std::string peer_text_;
  Clock::time_point started_;
  Clock::time_point next_tick_;
  bool stopped_ = false;
};

std::atomic<std::size_t> g_running_daemons{0};

}  // namespace

std::size_t running_daemon_count() { return g_running_daemons.load(); }

DaemonCounters daemon_counters() { return {table_peer_count(), dials_started()}; }

std::vector<std::string> multicast_interfaces() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    const unsigned flags = it->ifa_flags;
    if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || !(flags & IFF_MULTICAST)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
      std::string address(text);
      if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
    }
  }
  ::freeifaddrs(list);
  return out;
}

tl::expected<void, std::string> run_p2p_daemon(DaemonInputs inputs) {
  asio::io_context io;
  Daemon daemon(inputs, io);
  if (auto ready = daemon.setup(); !ready) {
    io.run_for(std::chrono::milliseconds(50));  // let the half-built swarm close
    return ready;
  }
  ++g_running_daemons;
  daemon.run();
  --g_running_daemons;
  return {};
}

void run_p2p_daemon_task(DaemonInputs inputs) {
  auto shared = inputs.shared;
  auto log = inputs.log;
  auto outcome = run_p2p_daemon(std::move(inputs));
  if (outcome) return;
  const std::string line = "P2P daemon error: " + outcome.error();
  if (log) {
    log(escape_log_text(line));
  } else {
    write_log_line(std::cerr, line);
  }
  shared->update([](P2pState& s) { s.running = false; });
}

}  // namespace kitewharf::p2p

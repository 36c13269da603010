#include "apps/desktop/p2p/p2p_daemon.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <iostream>
#include <random>
#include <set>
#include <unordered_map>
#include <variant>

#include "apps/desktop/p2p/dial_policy.h"
#include "apps/desktop/p2p/peer_standing.h"
#include "core/common/log_line.h"
#include "core/records/hlc_vv_codec.h"
#include "core/search/entry_source.h"
#include "core/vault/devices.h"
#include "core/vault/local_write.h"
#include "core/vault_sync/exchange.h"
#include "core/vault_sync/sync_notices.h"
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

std::string poisoned_text() { return std::string("lock: ").append(session::kPoisonedLockText); }

// One known peer.
struct PeerSyncState {
  net::PeerId peer;
  std::string key;  // the peer id's text, made once with the record (the table's key)
  std::optional<std::uint64_t> peer_checkpoint_cursor;
  std::optional<Clock::time_point> last_request_at;
  bool in_flight = false;
  std::optional<Uuid> peer_device_id;
  // The version vector of the peer's last message, so that a request carries only what the
  // peer lacks and a request cut at the byte budget goes on from where it stopped.
  std::optional<crdt::VersionVector> peer_version_vector;
  // Whether the peer's last request showed it to be an active device of this vault (its
  // device id and a checkpoint tip signed by that device). Until then requests to it carry
  // no vault data.
  bool verified = false;
  // Where multicast DNS says it can be reached (each with its /p2p/ part), at most
  // kMaxTableAddressesPerPeer; the record goes when the last of them expires.
  std::vector<net::Multiaddr> addresses;
  std::uint64_t order = 0;  // when it entered the table: older peers are dialed first
  // The last request went to a peer that was no member, whose answer is read within a
  // stranger's cap (a whole vault's answer does not fit), and it failed: once the peer's own
  // request admits it (before the failure or after), it is asked again at once instead of at
  // the next interval.
  bool asked_as_stranger = false;
  bool failed_as_stranger = false;
  // What the fields above say of the peer was learned in an earlier session of the vault (it
  // was locked and unlocked again since): the next full request to it carries the whole log.
  bool whole_log_due = false;
  bool due = false;      // a request waits for a connection (a dial slot)
  bool dialing = false;  // a dial of it is under way
};

// Bounds of the peer table against peers that multicast DNS reports and peers that connect.
constexpr std::size_t kMaxTableAddressesPerPeer = 8;
constexpr std::size_t kMaxTablePeers = 256;
constexpr std::size_t kMaxKnownDevices = 256;

std::atomic<std::size_t> g_table_peers{0};
std::atomic<std::uint64_t> g_dials{0};

// The transport address of a multicast-DNS address (its /p2p/ part cut) and its IP address.
std::pair<std::string, std::string> daemon_dial_key(const net::Multiaddr& address) {
  std::string text = address.to_string();
  if (const auto p2p = text.find("/p2p/"); p2p != std::string::npos) text.resize(p2p);
  std::string ip;
  if (text.starts_with("/ip4/") || text.starts_with("/ip6/")) {
    const auto end = text.find('/', 5);
    ip = text.substr(5, end == std::string::npos ? std::string::npos : end - 5);
  }
  return {text, ip};
}

// A request for a peer not yet known to be a device of this vault: the ids, the version
// vector and the own checkpoint tip (which, with the contact statement signed after this trim,
// the responder needs to authorize us), without
// operations, snapshot, checkpoint page, approvals or audits, so that a peer of another vault
// or a revoked device learns nothing of the vault from it. The responder's answer still
// brings us what we lack.
void strip_vault_data(records::SyncRequest& request) {
  request.ops.clear();
  request.snapshot.reset();
  request.checkpoints.clear();
  request.checkpoints_has_more = false;
  request.approvals.clear();
  request.audits.clear();
}

// Peer-id text hashing with a seed drawn once per process.
struct SeededHash {
  std::size_t operator()(const std::string& key) const {
    static const std::size_t seed = std::random_device{}();
    return std::hash<std::string>{}(key) ^ (seed + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  }
};

std::optional<crdt::VersionVector> vector_of(std::span<const std::uint8_t> bytes) {
  auto vv = records::decode_version_vector(bytes);
  if (!vv) return std::nullopt;
  return std::move(*vv);
}

// The requested listen text of a started listen address, so that port 0 shows as 0.
std::string requested_text(const net::Multiaddr& started, std::uint16_t port) {
  const std::string text = started.to_string();
  const std::string p = std::to_string(port);
  if (text.find("/quic-v1") != std::string::npos) return "/ip4/0.0.0.0/udp/" + p + "/quic-v1";
  if (text.ends_with("/ws")) return "/ip4/0.0.0.0/tcp/" + p + "/ws";
  return "/ip4/0.0.0.0/tcp/" + p;
}

class Daemon {
 public:
  Daemon(DaemonInputs& in, asio::io_context& io)
      : in_(in),
        io_(io),
        timer_(io),
        grace_(io),
        standing_(StandingLimits{.refusal_memory = in.timing.refusal_memory}) {}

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
  // Lines quote peers' ids and error texts: always one escaped line (core/common/log_line.h).
  // `kind` is the line's fixed text: lines of one kind are rate-limited together, so that
  // peers that fail without end (a flood of forged peers) cannot fill the log.
  void log(std::string_view kind, const std::string& line) {
    std::size_t left_out = 0;
    if (!log_limiter_.admit(std::string(kind), Clock::now(), left_out)) return;
    emit(line);
    if (left_out > 0)
      emit("P2P: " + std::to_string(left_out) + " more lines like \"" + std::string(kind) +
           "\" were left out");
  }
  void emit(const std::string& line) {
    if (in_.log) {
      in_.log(escape_log_text(line));
    } else {
      write_log_line(std::cerr, line);
    }
  }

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
    peers_.clear();
    g_table_peers = 0;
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

  // The peer's record, made when absent. At the bound, the oldest record that multicast DNS
  // no longer holds and that is neither a known device's nor busy gives way; when none may,
  // no record is made (null): a peer that connects or is announced never pushes out one that
  // the discovery still holds.
  PeerSyncState* record_of(const net::PeerId& peer) {
    const std::string key = peer.to_base58();
    if (auto it = peers_.find(key); it != peers_.end()) return &it->second;
    if (peers_.size() >= kMaxTablePeers) {
      auto victim = peers_.end();
      for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        const PeerSyncState& p = it->second;
        if (p.dialing || p.in_flight || is_known_device(p) || behaviour_->discovery_holds(p.peer)) continue;
        if (victim == peers_.end() || p.order < victim->second.order) victim = it;
      }
      if (victim == peers_.end()) return nullptr;
      forget(victim->first);
    }
    auto [it, inserted] = peers_.try_emplace(key);
    it->second.peer = peer;
    it->second.key = key;
    it->second.order = ++next_order_;
    g_table_peers = peers_.size();
    return &it->second;
  }

  // The table checks itself against what multicast DNS holds, whatever order its events came
  // in: each record keeps only the addresses the discovery still holds, and a record goes when
  // the discovery holds nothing of its peer and the peer has no connection, request or dial
  // with us.
  void sweep() {
    std::vector<std::string> gone;
    for (auto& [key, peer] : peers_) {
      const auto held = behaviour_->discovered_addresses(peer.peer);
      std::erase_if(peer.addresses, [&](const net::Multiaddr& a) {
        return std::find(held.begin(), held.end(), a) == held.end();
      });
      if (held.empty() && !peer.in_flight && !peer.dialing && !host_->is_connected(peer.peer))
        gone.push_back(key);
    }
    for (const auto& key : gone) forget(key);
  }

  void forget(const std::string& key) {
    peers_.erase(key);
    g_table_peers = peers_.size();
    in_.shared->update([&](P2pState& s) { std::erase(s.connected_peers, key); });
  }

  bool is_known_device(const PeerSyncState& p) const { return p.verified || known_devices_.contains(p.key); }
  void note_known_device(const std::string& key) {
    if (known_devices_.contains(key)) return;
    if (known_order_.size() >= kMaxKnownDevices) {
      known_devices_.erase(known_order_.front());
      known_order_.pop_front();
    }
    known_devices_.insert(key);
    known_order_.push_back(key);
  }
  void forget_known_device(const std::string& key) {
    if (known_devices_.erase(key) > 0) std::erase(known_order_, key);
  }

  // What the table learned of its peers (their vectors, cursors, device ids) belongs to one
  // session of the vault. One locked and unlocked again may hold another state of it (its
  // folder put back from a copy meanwhile), whose operations at seqs a peer's vector covers
  // may differ from those the peer holds there: a request cut to that vector would never show
  // the peer what was written there again, nor have it answer with its own copies. So the
  // first use of each new session, under the session lock, forgets all of it, and each
  // member's next request carries the whole log, as at first contact. Whether peers are
  // members stays: that follows the vault's devices (`recheck_members`).
  void follow_session(const session::VaultSession& s) {
    if (session_serial_ == s.serial()) return;
    const bool changed = session_serial_.has_value();
    session_serial_ = s.serial();
    if (!changed) return;
    for (auto& [key, peer] : peers_) {
      peer.peer_device_id.reset();
      peer.peer_checkpoint_cursor.reset();
      peer.peer_version_vector.reset();
      peer.whole_log_due = true;
      peer.last_request_at.reset();  // asked again at the next tick
    }
  }

  // The devices that may sync with the open vault now, when it is this daemon's.
  std::optional<sync::SignerMap> active_devices() {
    auto guard = in_.session.lock();
    if (guard.poisoned() || !guard.contents() || guard.contents()->vault().header.vault_id != in_.vault_id)
      return std::nullopt;
    follow_session(*guard.contents());
    auto signers = vault::active_signers(guard.contents()->vault());
    if (!signers) return std::nullopt;
    return std::move(*signers);
  }

  // Membership follows the vault's devices, whatever changed them (an exchange, the relay
  // sync, a command of the session): every member whose device is no longer active is dropped.
  // Run at each tick and after each exchange that applied operations.
  void recheck_members() {
    if (!standing_.has_members()) return;
    const auto active = active_devices();
    if (!active) return;  // no vault of ours open: nothing is sent or applied meanwhile
    for (const auto& peer :
         standing_.drop_members([&](const Uuid& device) { return active->contains(device); }))
      drop_member(peer);
  }

  // `peer`, refused in the standing book, is no member any more: requests to it carry no vault
  // data again (and none goes while it is refused), it loses its place among the known
  // devices, and its connections are closed.
  void drop_member(const net::PeerId& peer) {
    const std::string text = peer.to_base58();
    if (auto found = peers_.find(text); found != peers_.end()) {
      found->second.verified = false;
      found->second.due = false;
    }
    forget_known_device(text);
    host_->disconnect(peer);
    log("P2P: {} is no longer an active device of this vault: connection closed",
        "P2P: " + text + " is no longer an active device of this vault: connection closed");
  }

  // The connection to `peer` as this side sees it.
  vault_sync::ConnectionEnds ends_with(const net::PeerId& peer) const {
    return {host_->local_peer_id().bytes(), peer.bytes()};
  }

  // A full request only for a member, and only while its device is active (checked under the
  // lock the request is built in); anyone else gets a first contact's.
  // A full request whose peer's vector was learned in an earlier session carries the whole log.
  tl::expected<records::SyncRequest, std::string> build_for(PeerSyncState& peer) {
    std::function<void(records::SyncRequest&)> shape;
    std::vector<agent::ApprovalRecord> approvals;
    const std::optional<Uuid> member = peer.verified ? standing_.member_device(peer.peer) : std::nullopt;
    if (!member) {
      shape = strip_vault_data;
    } else if (const auto place = approval_place()) {
      auto listed = vault_sync::list_exchange_approvals(place->folder, place->services);
      if (!listed) return tl::unexpected(listed.error());
      approvals = std::move(*listed);
    }
    const bool whole_log = member && peer.whole_log_due;
    auto built = build_p2p_sync_request(
        in_.session, in_.vault_id, approvals, peer.peer_device_id, peer.peer_checkpoint_cursor,
        whole_log ? std::nullopt : peer.peer_version_vector, ends_with(peer.peer), shape, member);
    if (built && whole_log) peer.whole_log_due = false;
    return built;
  }

  // Where the open vault's approval folders are, for their part of an exchange, which runs
  // without the session lock (core/vault_sync/approval_folders.h): other local users can fill
  // or lock those folders, and every command of the session would wait with the daemon.
  struct ApprovalPlace {
    std::filesystem::path folder;
    vault::VaultServices services;
  };
  // The place of the open vault, when it is this daemon's.
  std::optional<ApprovalPlace> approval_place() {
    auto guard = in_.session.lock();
    if (guard.poisoned() || !guard.contents() || guard.contents()->vault().header.vault_id != in_.vault_id)
      return std::nullopt;
    follow_session(*guard.contents());
    return ApprovalPlace{guard.contents()->vault_path(), guard.contents()->vault().services};
  }
  // Merges the verified approvals of a handled message into the folders, without the session
  // lock; a failure is logged as `failure_kind` followed by its text.
  void merge_approvals(const ApprovalPlace& place, const std::vector<agent::ApprovalRecord>& verified,
                       std::string_view failure_kind, const std::string& failure_line) {
    if (auto merged = vault_sync::merge_exchange_approvals(place.folder, place.services, verified); !merged)
      log(failure_kind, failure_line + merged.error());
  }

  // Builds and sends a request to `peer`; false (after printing) when the build failed, and
  // false without a request for a peer refused meanwhile (a member whose device was found
  // no longer active is dropped here).
  bool request(PeerSyncState& peer) {
    if (standing_.standing(peer.peer) == net::PeerStanding::Refused) return false;
    auto built = build_for(peer);
    if (!built && built.error() == vault_sync::kPeerNotAuthorized) {
      standing_.refuse(peer.peer);
      drop_member(peer.peer);
      return false;
    }
    if (!built) {
      log("P2P: build request for {}: {}",
          "P2P: build request for " + peer.peer.to_base58() + ": " + built.error());
      return false;
    }
    peer.asked_as_stranger = standing_.standing(peer.peer) != net::PeerStanding::Member;
    (void)send_sync_request(*behaviour_, peer.peer, std::move(*built));
    return true;
  }

  void on_tick() {
    sweep();
    recheck_members();
    const auto now = Clock::now();
    for (auto& [key, peer] : peers_) {
      if (peer.in_flight || peer.dialing) continue;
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
    pump_dials();
  }

  // Starts dials of the peers whose request waits for a connection, as the dial policy
  // allows: peers known as devices of the vault first, then the others oldest first. A peer
  // that cannot be dialed now stays due for a later turn (a tick, a finished dial, a
  // discovery); one with no address to dial waits for the request interval.
  // Each peer's standing is looked up once per pump, never inside the sort.
  void pump_dials() {
    const auto now = Clock::now();
    std::vector<std::pair<bool, PeerSyncState*>> due;  // (known as a device, record)
    for (auto& [key, peer] : peers_) {
      if (peer.due && !peer.dialing) due.emplace_back(is_known_device(peer), &peer);
    }
    if (due.empty()) return;
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first : a.second->order < b.second->order;
    });
    for (auto [known, peer] : due) {
      if (host_->is_connected(peer->peer)) {  // it came to us meanwhile
        peer->due = false;
        peer->in_flight = request(*peer);
        peer->last_request_at = now;
        continue;
      }
      if (!known && !dial_policy_.unknown_budget_left(now)) continue;
      if (peer->addresses.empty()) {
        peer->due = false;
        peer->last_request_at = now;
        continue;
      }
      for (const auto& address : peer->addresses) {
        auto [text, ip] = daemon_dial_key(address);
        DialPolicy::Target target{std::move(text), std::move(ip), peer->key, known};
        if (!dial_policy_.try_start(target, now)) continue;
        peer->due = false;
        peer->dialing = true;
        ++g_dials;
        asio::co_spawn(io_, dial(address, std::move(target)), asio::detached);
        break;
      }
    }
  }

  // One dial; once it ended, the request goes out over the new connection, or the failure is
  // printed and the peer waits for the request interval.
  asio::awaitable<void> dial(net::Multiaddr address, DialPolicy::Target target) {
    auto host = host_;
    auto connected = co_await host->connect(address);
    if (stopped_) co_return;
    const auto now = Clock::now();
    dial_policy_.finish(target, connected.has_value(), now);
    auto found = peers_.find(target.peer);
    if (found != peers_.end()) {
      PeerSyncState& record = found->second;
      record.dialing = false;
      record.last_request_at = now;
      if (connected) {
        record.in_flight = request(record);
      } else {
        log("P2P: sync with {} failed: {}",
            "P2P: sync with " + target.peer + " failed: " + connected.error().text());
      }
    }
    pump_dials();
  }

  // One pump for all the records heard until the loop gets to it: a flood of multicast DNS
  // costs a pump per loop turn, not one per record.
  void schedule_pump() {
    if (pump_posted_) return;
    pump_posted_ = true;
    asio::post(io_, [this] {
      pump_posted_ = false;
      if (!stopped_) pump_dials();
    });
  }

  void on_swarm_event(SyncBehaviourEvent event) {
    if (stop_if_asked()) return;
    for (auto& item : translate_swarm_event(std::move(event))) {
      if (stopped_) return;
      std::visit([this](auto& e) { handle(e); }, item);
    }
  }

  // The addresses go to the peer's record, not to the host's address book: the daemon dials
  // them itself, under its dial policy, so that a request never makes the stack dial on its own.
  // Events wait in a queue: only what the discovery still holds when this one is handled is
  // taken (a peer pushed out meanwhile gets no record; its expiry follows).
  void handle(transport_event::Discovered& e) {
    const auto held = behaviour_->discovered_addresses(e.peer);
    std::erase_if(e.addresses, [&](const net::Multiaddr& a) {
      return std::find(held.begin(), held.end(), a) == held.end();
    });
    if (e.addresses.empty()) return;
    PeerSyncState* found = record_of(e.peer);
    if (!found) return;
    PeerSyncState& peer = *found;
    for (auto& address : e.addresses) {
      if (std::find(peer.addresses.begin(), peer.addresses.end(), address) != peer.addresses.end()) continue;
      if (peer.addresses.size() >= kMaxTableAddressesPerPeer) peer.addresses.erase(peer.addresses.begin());
      peer.addresses.push_back(std::move(address));
    }
    if (peer.in_flight || peer.last_request_at || peer.dialing) return;
    if (standing_.standing(peer.peer) == net::PeerStanding::Refused) return;
    if (host_->is_connected(peer.peer)) {
      if (request(peer)) {
        peer.last_request_at = Clock::now();
        peer.in_flight = true;
      }
      return;
    }
    peer.due = true;
    schedule_pump();
  }

  // One (peer, address) pair of multicast DNS expired or was pushed out: the record goes with
  // the last of its addresses (a dial under way finds it gone).
  void handle(transport_event::Expired& e) {
    const std::string text = e.peer.to_base58();
    auto found = peers_.find(text);
    if (found == peers_.end()) return;
    std::erase(found->second.addresses, e.address);
    if (found->second.addresses.empty()) forget(text);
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
    peer.peer_device_id = request.device_id;
    peer.peer_checkpoint_cursor = request.checkpoint_cursor;
    peer.peer_version_vector = vector_of(request.version_vector);
    peer.in_flight = false;
    if (request.checkpoints_has_more) peer.last_request_at.reset();
    in_.shared->update([&](P2pState& s) { record_p2p_peer(s, text); });
    auto outcome = serve(request, ends_with(e.peer));
    if (outcome) {
      peer.verified = true;
      note_known_device(text);
      if (peer.failed_as_stranger) peer.last_request_at.reset();
      peer.failed_as_stranger = false;
      standing_.admit(e.peer, request.device_id);
      behaviour_->protect_peer(e.peer);
    } else if (outcome.error().refusal == vault_sync::Refusal::NotAuthorized) {
      peer.verified = false;
      const bool was_member = standing_.member_device(e.peer).has_value();
      standing_.refuse(e.peer);
      if (was_member) drop_member(e.peer);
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
    merge_approvals(outcome->place, outcome->approvals, "P2P: error handling sync from {}: {}",
                    "P2P: error handling sync from " + text + ": ");
    // The index follows the answer, so that the peer does not wait for it.
    after_exchange(outcome->applied, "P2P: search index rebuild failed after incoming sync: ");
    if (outcome->applied > 0) recheck_members();  // the vault's devices may have changed
    // A device of the vault that has never been asked is asked at once, over the connection it
    // came on, as a newly discovered one would be.
    auto again = peers_.find(text);
    if (again != peers_.end() && !again->second.in_flight && !again->second.last_request_at &&
        !again->second.dialing && host_->is_connected(e.peer)) {
      again->second.last_request_at = Clock::now();
      again->second.in_flight = this->request(again->second);
    }
  }

  struct Served {
    records::SyncResponse response;
    std::uint64_t applied = 0;
    ApprovalPlace place;
    std::vector<agent::ApprovalRecord> approvals;  // the request's, verified, to merge
  };

  // Why a request is not answered: a refusal of the responder's road (its kind and text), or
  // another failure's text.
  struct ServeFailure {
    std::optional<vault_sync::Refusal> refusal;
    std::string text;
    // The refusal the responder's road gives (vault_sync::refusal_for), for a refusal.
    std::optional<records::SyncResponse> answer;
  };

  // The open vault when it is this daemon's and the request is admitted (an active device of
  // this vault that signed its tip, and a statement for this very connection).
  tl::expected<session::VaultSession*, ServeFailure> serving_session(session::SessionSlot::Guard& guard,
                                                                     const records::SyncRequest& request,
                                                                     const vault_sync::ConnectionEnds& ends) {
    if (guard.poisoned()) return tl::unexpected(ServeFailure{{}, poisoned_text()});
    auto& contents = guard.contents();
    if (!contents) return tl::unexpected(ServeFailure{{}, std::string(session::kVaultLockedText)});
    if (contents->vault().header.vault_id != in_.vault_id)
      return tl::unexpected(ServeFailure{{}, std::string(kOtherVaultOpenText)});
    follow_session(*contents);
    if (const auto refusal = vault_sync::admit_sync_request(contents->vault(), request, ends)) {
      return tl::unexpected(
          ServeFailure{refusal, std::string(vault_sync::refusal_text(*refusal)),
                       vault_sync::refusal_for(contents->vault(), request, ends, *refusal)});
    }
    return &*contents;
  }

  // The responder's road (core/vault_sync/exchange.h) around the approvals' listing: the
  // request admitted and the folders' place taken under the session lock, the approvals listed
  // without it, then the request admitted once more (the vault may have changed meanwhile) and
  // answered under it again. The request's approvals are merged by the caller, after the
  // answer went.
  tl::expected<Served, ServeFailure> serve(const records::SyncRequest& request,
                                           const vault_sync::ConnectionEnds& ends) {
    ApprovalPlace place;
    {
      auto guard = in_.session.lock();
      auto s = serving_session(guard, request, ends);
      if (!s) return tl::unexpected(std::move(s.error()));
      place = {(*s)->vault_path(), (*s)->vault().services};
    }
    auto listed = vault_sync::list_exchange_approvals(place.folder, place.services);
    if (!listed) return tl::unexpected(ServeFailure{{}, listed.error()});
    auto guard = in_.session.lock();
    auto s = serving_session(guard, request, ends);
    if (!s) return tl::unexpected(std::move(s.error()));
    auto answer = vault_sync::answer_sync_request((*s)->vault(), request, *listed);
    if (!answer) return tl::unexpected(ServeFailure{{}, answer.error()});
    if (answer->applied > 0) standing_.forget_refusals();  // the vault's devices may have changed
    return Served{std::move(answer->response), answer->applied, std::move(place),
                  std::move(answer->approvals)};
  }

  // After an exchange that applied operations, the search index is rebuilt; after one that
  // applied none it still mirrors the vault, and only the vault's own inactivity gate (which
  // the rebuild passes through) is taken, with the same failure line.
  void after_exchange(std::uint64_t applied, std::string_view failure_line) {
    {
      auto guard = in_.session.lock();
      if (guard.poisoned()) return;
      auto& contents = guard.contents();
      if (!contents || contents->vault().header.vault_id != in_.vault_id) return;
      follow_session(*contents);
      rebuild_index(*contents, applied, failure_line);
    }
    publish_notices();
  }

  // Takes the vault's sync notices (vault_sync/sync_notices.h) for the status, under the
  // session lock; `publish_notices` hands them over once that lock is released (the two locks
  // are never held together).
  void take_notices(session::VaultSession& s) {
    if (auto notices = vault_sync::sync_notices(s.vault())) notices_ = std::move(*notices);
  }
  void publish_notices() {
    if (!notices_) return;
    in_.shared->update([&](P2pState& s) { s.notices = std::move(*notices_); });
    notices_.reset();
  }

  void rebuild_index(session::VaultSession& s, std::uint64_t applied, std::string_view failure_line) {
    take_notices(s);
    if (applied == 0) {
      if (auto gate = vault::pass_inactivity_gate(s.vault()); !gate)
        log(failure_line, std::string(failure_line).append(format_vault_error(gate.error())));
      return;
    }
    auto index = search::build_search_index(s.vault());
    if (!index) {
      log(failure_line, std::string(failure_line).append(format_vault_error(index.error())));
      return;
    }
    s.search_index() = std::move(*index);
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
      if (auto found = peers_.find(text); found != peers_.end()) found->second.in_flight = false;
      if (const std::optional<Uuid> member = standing_.member_device(e.peer); member && !response.ops.empty())
        take_refusal(response, *member, text);
      return;
    }
    const std::optional<Uuid> member = standing_.member_device(e.peer);
    tl::expected<std::uint64_t, std::string> applied = 0;
    std::optional<vault_sync::AnswerRefusal> refused;
    std::optional<ApprovalPlace> place;
    std::vector<agent::ApprovalRecord> approvals;  // verified, merged below without the lock
    {
      auto guard = in_.session.lock();
      auto& contents = guard.contents();
      if (guard.poisoned()) {
        applied = tl::unexpected(poisoned_text());
      } else if (!contents || contents->vault().header.vault_id != in_.vault_id) {
        if (auto found = peers_.find(text); found != peers_.end()) found->second.in_flight = false;
        return;  // no vault of ours is open: the response is dropped
      } else {
        session::VaultSession& s = *contents;
        follow_session(s);
        auto outcome = vault_sync::apply_sync_answer(s.vault(), response, member);
        if (!outcome) {
          applied = tl::unexpected(outcome.error());
        } else if (outcome->not_applied) {
          refused = outcome->not_applied;
        } else {
          applied = outcome->applied.applied;
          place = ApprovalPlace{s.vault_path(), s.vault().services};
          approvals = std::move(outcome->applied.approvals);
        }
        // A failed apply may have applied part of the batch: rebuild then too.
        if (!refused)
          rebuild_index(s, applied ? *applied : 1, "P2P: search index rebuild failed after response apply: ");
      }
    }
    if (refused) {
      switch (*refused) {
        case vault_sync::AnswerRefusal::Inactive:  // revoked since its request
          standing_.refuse(e.peer);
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
          const auto asked = peers_.find(text);
          const bool first_contact = asked != peers_.end() && asked->second.asked_as_stranger;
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
    peer.peer_device_id = response.device_id;
    peer.peer_checkpoint_cursor = response.checkpoint_cursor;
    peer.peer_version_vector = vector_of(response.version_vector);
    if (response.checkpoints_has_more) peer.last_request_at.reset();
    in_.shared->update([&](P2pState& s) { record_p2p_peer(s, text); });
    publish_notices();
    if (place) {
      merge_approvals(*place, approvals, "P2P: error applying response from {}: {}",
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

  // A member's refusal goes the initiator's road too: it may show the revocation that took this
  // device's admission back (core/vault_sync/lost_admission.h), which the status then names.
  void take_refusal(const records::SyncResponse& response, const Uuid& member, const std::string& text) {
    {
      auto guard = in_.session.lock();
      auto& contents = guard.contents();
      if (guard.poisoned() || !contents || contents->vault().header.vault_id != in_.vault_id) return;
      follow_session(*contents);
      auto outcome = vault_sync::apply_sync_answer(contents->vault(), response, member);
      if (!outcome) {
        log("P2P: error applying response from {}: {}",
            "P2P: error applying response from " + text + ": " + outcome.error());
      }
      take_notices(*contents);
    }
    publish_notices();
  }

  // An accepted answer that is not applied: the request is over, and the peer is asked again
  // at once should its own request admit it later.
  void not_applied(const net::PeerId& peer, const std::string& text, std::string_view why, bool tell = true) {
    if (auto found = peers_.find(text); found != peers_.end()) {
      found->second.in_flight = false;
      if (standing_.standing(peer) != net::PeerStanding::Member) found->second.failed_as_stranger = true;
    }
    if (!tell) return;
    log("P2P: answer from {} not applied: {}",
        "P2P: answer from " + text + " not applied: " + std::string(why));
  }

  void handle(transport_event::OutboundFailure& e) {
    const std::string text = e.peer.to_base58();
    if (auto found = peers_.find(text); found != peers_.end()) {
      found->second.in_flight = false;
      // A peer that restarted knows us no more and refuses a full request of a stranger: the
      // next one is a first contact's again.
      found->second.verified = false;
      if (found->second.asked_as_stranger) {
        if (standing_.standing(e.peer) == net::PeerStanding::Member) {
          // Admitted meanwhile: asked again at once (once, as a member it is asked in turn).
          PeerSyncState& peer = found->second;
          peer.last_request_at.reset();
          if (!peer.dialing && host_->is_connected(e.peer)) {
            peer.last_request_at = Clock::now();
            peer.in_flight = request(peer);
          }
        } else {
          found->second.failed_as_stranger = true;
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
  std::unordered_map<std::string, PeerSyncState, SeededHash> peers_;
  std::uint64_t next_order_ = 0;
  // Peers whose requests showed them to be devices of this vault, kept while the daemon runs
  // (also when their record expires), at most kMaxKnownDevices, oldest forgotten first.
  std::set<std::string> known_devices_;
  std::deque<std::string> known_order_;
  DialPolicy dial_policy_;
  LogLimiter log_limiter_;
  std::string peer_text_;
  std::optional<std::vector<std::string>> notices_;  // taken, not yet published
  std::optional<std::uint64_t> session_serial_;      // the session the table's learned state is of
  Clock::time_point started_;
  Clock::time_point next_tick_;
  bool stopped_ = false;
  bool pump_posted_ = false;  // a pump of the due dials waits in the loop
};

std::atomic<std::size_t> g_running_daemons{0};

}  // namespace

std::size_t running_daemon_count() { return g_running_daemons.load(); }

DaemonCounters daemon_counters() { return {g_table_peers.load(), g_dials.load()}; }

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

tl::expected<records::SyncRequest, std::string> build_p2p_sync_request(
    const session::SessionSlot& slot, const Uuid& vault_id, std::span<const agent::ApprovalRecord> approvals,
    const std::optional<Uuid>& peer_device_id, std::optional<std::uint64_t> peer_checkpoint_cursor,
    const std::optional<crdt::VersionVector>& peer_vv, const vault_sync::ConnectionEnds& ends,
    const std::function<void(records::SyncRequest&)>& shape, const std::optional<Uuid>& only_while_active) {
  auto guard = slot.lock();
  if (guard.poisoned()) return tl::unexpected(poisoned_text());
  auto& contents = guard.contents();
  if (!contents) return tl::unexpected(std::string(session::kVaultLockedText));
  if (contents->vault().header.vault_id != vault_id) return tl::unexpected(std::string(kOtherVaultOpenText));
  if (only_while_active) {
    auto signers = vault::active_signers(contents->vault());
    if (!signers) return tl::unexpected(format_vault_error(signers.error()));
    if (!signers->contains(*only_while_active))
      return tl::unexpected(std::string(vault_sync::kPeerNotAuthorized));
  }
  auto built = vault_sync::build_sync_request(contents->vault(), approvals, peer_device_id,
                                              peer_checkpoint_cursor, peer_vv);
  if (!built) return built;
  if (shape) shape(*built);
  vault_sync::sign_contact(contents->vault(), *built, ends);
  return built;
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

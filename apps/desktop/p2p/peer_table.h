#pragma once
// The daemon's peer table: one record per peer it knows of (from multicast DNS, a connection,
// a request or an answer), what it learned of that peer from the peer's messages, and the
// peers whose requests showed them to be devices of the vault.
//
// Where a peer can be reached is the discovery's alone (SyncBehaviour::discovered_addresses):
// the table keeps no copy of its own that could drift from it.
// Bounds: at most kMaxTablePeers records and kMaxKnownDevices known devices (oldest forgotten
// first). At the bound, a newcomer never
// pushes out a record that is busy (a dial or a request under way), a known device's, or one
// whose peer the discovery still holds (`record_of`).
// The table follows multicast DNS whatever order its events came in (`sweep`, `follow`): a
// record is kept while the discovery holds its peer or it has a request, a dial or a connection.
//
// Thread-safety: the daemon's thread only. Secrets: none; peer ids are public.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/uuid.h"
#include "core/crdt/vv.h"
#include "core/vault_sync/peer_request.h"
#include "net/multiaddr.h"
#include "net/peer_id.h"

namespace kitewharf::p2p {

// One known peer.
struct PeerSyncState {
  using Clock = std::chrono::steady_clock;
  net::PeerId peer;
  std::string key;  // the peer id's text, made once with the record (the table's key)
  std::optional<Clock::time_point> last_request_at;
  bool in_flight = false;
  // What the peer's own messages said of it (vault_sync::learn_from_request,
  // learn_from_answer): its device id, checkpoint cursor and version vector, so that a request
  // carries only what the peer lacks and a request cut at the byte budget goes on from where it
  // stopped; and whether the next full request carries the whole log instead (no full request
  // went to it yet, what it said was learned in an earlier session of the vault, or its last
  // answer showed it holds other versions of operations both vectors claim). Its `member` is
  // not kept here: the standing book holds membership.
  vault_sync::PeerKnowledge learned;
  // Whether the peer's last request showed it to be an active device of this vault (its
  // device id and a checkpoint tip signed by that device). Until then requests to it carry
  // no vault data.
  bool verified = false;
  std::uint64_t order = 0;  // when it entered the table: older peers are dialed first
  // The last request went to a peer that was no member, whose answer is read within a
  // stranger's cap (a whole vault's answer does not fit), and it failed: once the peer's own
  // request admits it (before the failure or after), it is asked again at once instead of at
  // the next interval.
  bool asked_as_stranger = false;
  bool failed_as_stranger = false;
  bool due = false;         // a request waits for a connection (a dial slot)
  std::size_t dialing = 0;  // dials of it under way (of different addresses)
};

inline constexpr std::size_t kMaxTablePeers = 256;
inline constexpr std::size_t kMaxKnownDevices = 256;

// Peer-id text hashing with a seed drawn once per process.
struct SeededHash {
  std::size_t operator()(const std::string& key) const;
};

class PeerTable {
 public:
  using Map = std::unordered_map<std::string, PeerSyncState, SeededHash>;

  // `forgotten` is told the key of each record that goes (the status drops it).
  explicit PeerTable(std::function<void(const std::string&)> forgotten) : forgotten_(std::move(forgotten)) {}
  ~PeerTable();

  [[nodiscard]] PeerSyncState* find(const std::string& key);
  // The peer's record, made when absent. At the bound, the oldest record that `discovery_holds`
  // says multicast DNS no longer holds and that is neither a known device's nor busy gives
  // way; when none may, no record is made (null).
  [[nodiscard]] PeerSyncState* record_of(const net::PeerId& peer,
                                         const std::function<bool(const net::PeerId&)>& discovery_holds);
  // Every record whose peer the discovery no longer holds (`held`) and that has no request, dial
  // or (`connected`) connection goes.
  void sweep(const std::function<bool(const net::PeerId&)>& held,
             const std::function<bool(const net::PeerId&)>& connected);
  // The same for the record of `key` alone (after one of its peer's addresses expired).
  void follow(const std::string& key, const std::function<bool(const net::PeerId&)>& held,
              const std::function<bool(const net::PeerId&)>& connected);
  void forget(const std::string& key);
  // Every record goes (the daemon ends).
  void clear();

  [[nodiscard]] bool is_known_device(const PeerSyncState& p) const {
    return p.verified || known_devices_.contains(p.key);
  }
  void note_known_device(const std::string& key);
  void forget_known_device(const std::string& key);

  // What the records learned of their peers belongs to a session of the vault that ended:
  // vectors, cursors and device ids go, each peer's next full request carries the whole log,
  // and each is asked again at the next tick. Whether peers are members stays.
  void forget_learned();

  [[nodiscard]] Map::iterator begin() { return peers_.begin(); }
  [[nodiscard]] Map::iterator end() { return peers_.end(); }

 private:
  std::function<void(const std::string&)> forgotten_;
  Map peers_;
  std::uint64_t next_order_ = 0;
  // Peers whose requests showed them to be devices of this vault, kept while the daemon runs
  // (also when their record expires), at most kMaxKnownDevices, oldest forgotten first.
  std::set<std::string> known_devices_;
  std::deque<std::string> known_order_;
};

// How many records the tables of this process hold.
[[nodiscard]] std::size_t table_peer_count();

}  // namespace kitewharf::p2p

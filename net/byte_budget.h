#pragma once
// One budget of bytes that peers make this host hold, shared by every connection, peer and
// protocol charged to it: the host's own (Host::held_bytes) counts the buffers that inbound
// requests and the answers to this host's own requests are read into, and the answers being
// written (request_response.h); another (Host::receive_bytes) the receive buffers of every
// connection's streams (host.h), so
// that their sum stays under one total however many identities and connections the senders
// use. Buffers count by what they hold (capacity), reserved before they grow.
//
// Holdings: each buffer, request stream or answer opens a Holding, charges it as it grows, and
// gives back what was freed (refund) or everything when the Holding goes. A charge is taken
// when the total has room for it, or when nothing at all is held (one item alone always fits,
// whatever its size).
//
// Fair share: otherwise the peer's fair share is the total divided by the number of peers
// holding bytes (the charging peer counted). A peer that stays within its share with the charge
// makes room: holdings of peers over their share are evicted, the one charged least recently
// first, until the charge fits. A peer that would pass its share is refused (false, nothing
// charged). So a flood of identities costs each of them a smaller share, and a peer that asks
// for little is served even when others filled the budget. Least recently charged first: what
// sits stalled goes before what is still moving, so a peer's large request that is arriving
// (and took room past its share by pressing) is not evicted by the next press of a crowd
// whose stalled uploads still hold room past their shares; evicting the largest holder first
// handed that room back and forth until the moving request lost.
//
// Members: a holding opened for a member (a request or answer of a device of the vault) is
// evicted only by a member's charge, never by a stranger's, so identities that
// are not devices cannot push the vault's own traffic out; whatever else they fill is theirs to
// lose.
//
// Pressing (press()): a peer refused for being past its share evicts, in the same order,
// holdings of other peers past theirs that it may take, as far as that makes the charge fit;
// peers within their shares are never touched. A member whose press still does not fit waits
// for bytes to come back (add_waker) and presses again, within a bound of its own.
//
// Large requests (waiting holdings: a member's holding whose owner can wait for room and said
// how to tell it is held back, set_held_back): such a holding goes past its peer's share only
// in turn. The first that asks past its share takes the turn; one that asks while another
// holds it joins the line (first come, first served; one place per peer, a peer's other
// holdings are refused past their share) and is refused, whatever room is free, so that it
// stays within its share while it waits. The holding whose turn it is charges past its share
// and presses, taking room from the peers over theirs and then from the holdings that wait for
// room of peers in line (their further requests, never one in line), and otherwise waits for
// bytes to come back, so that it is not stuck behind peers that sit at their shares. The turn is the first
// holding in line that asks for room (its charge waits, or it is held back); one that moves on credit it has
// keeps its place but lets the next ask. A holding leaves the line when it is released, evicted, fully
// refunded or stalled. A holding in line (its turn included) is never evicted while it is held back by this
// host: while its charge waits for room (set_waiting), or while the owner's test says the peer waits on this
// host (bytes unread, credit held back for room). Nor while it moves: charged (or begun) less
// than a round ago (fewer charges of the budget since than it has holdings; not asked of a
// begun message) and less than kMovingFor ago, so that a stalled sender loses its place even
// while nothing else charges. One neither held
// back nor moving is stalled by its sender: it leaves the line and goes like any other. The one exception is
// the fair share itself: when peers came since a holding in line was charged, so that its peer is now over
// the smaller share, a charge within its share that finds nothing else to take takes such holdings whose
// charge waits for room while their peers send nothing more (not held back), the one that came into line last
// first, never the holding whose turn it is (a newcomer's small request is not kept out by those waiting in
// line). So a large request is never reset by the others' charges however long they hold the rest, it waits
// for them to drain, and what the line protects past the shares is one holding's at a time.
//
// Beginning a message (may_begin): a waiting holding asks, before it reads a message's body,
// whether a message of that length may begin, and the budget keeps room for the rest of it once
// it does (the length is the peer's claim: it takes from others only what a charge of that
// length could, and keeps its room only while its sender moves).
// A message within its peer's share (the peers holding bytes, kept room or a place in line
// counted) begins when it fits beside what is held and the room kept for the messages begun
// before, and room for all of it is kept. The first in line, past its share, begins while no
// message within its share waits for room (a peer's share is its own), whatever is free: it
// keeps what is free up to its share and is charged the rest in its turn as it reads, staying
// first in line until it is read; so a claim keeps no more than a share, and only one message
// at a time may fall short of room. To fit, a message makes room as a charge within its share,
// or in its turn, does. Otherwise one within its share waits for room, and one past it takes
// its peer's place at the back of the line and waits there holding nothing. A peer waits with
// one request and one answer (to a request of this host) at a time, in line or for room:
// another request, or another answer, of the peer that would wait is refused (its stream
// reset), so that a crowd's many messages do not sit waiting on this host with what their
// streams buffer; but a device's request beside its answer to ours waits, whatever others
// hold. One past its share whose peer's place in line is held by its other message waits
// holding nothing outside the line, and takes the place once that message has left it. So what the turn needs
// is never held by requests waiting behind it: had each read its share first, every share held by a request
// in line, the turn had nothing to take and the line stood still until the senders gave up. A begun message's
// charges draw on its kept room; it is not evicted while it moves or is held back, and its kept
// room is given up once its message is read (finished), it goes, or its sender stalls.
//
// Growing (grow()): room that only speeds its owner up (a stream's receive window growing past
// what it started with) is taken only from free room, and only while its peer, with it, stays
// within the share it would have were one more peer holding bytes; it neither presses nor
// evicts. A holding past its peer's share is what a charge within its share evicts, and for a
// connection's receive buffers eviction closes the connection: a fast reader must not take its
// connection there by growing into room that others leave free for a moment (the next peer's
// charge, or one that falls back within its share, would take it, and the message being read
// with it). The one peer more keeps it within its share when a newcomer arrives.
//
// Relief (set_relief): when what is held reaches a high mark, the given action runs, and then
// each time a high mark's worth of bytes came back, and when what is held falls to a low mark,
// for the owner to give freed memory back to the system during and after pressure. Without pressure (a bulk
// transfer's buffers coming and going) it does not run.
//
// Eviction takes the holding's bytes off at once, marks it (every later charge of it is
// refused) and then runs the action given at open(), which ends its stream; the action runs
// after the budget's own bookkeeping, inside the charge() that evicted it, so it must not
// destroy holdings synchronously (post the reset instead).
//
// Thread-safety: one thread (the host's io_context). Secrets: none; only byte counts.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "net/peer_id.h"

namespace kitewharf::net {

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  // Bytes charged to a budget until destroyed or evicted. An empty Holding (default) charges
  // nothing and refuses every charge.
  class Holding {
   public:
    Holding() = default;
    Holding(Holding&& other) noexcept : budget_(std::move(other.budget_)), id_(other.id_) { other.id_ = 0; }
    Holding& operator=(Holding&& other) noexcept;
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
    ~Holding() { release(); }

    // Adds `bytes` under the rules above; false: refused (or evicted), nothing charged.
    [[nodiscard]] bool charge(std::size_t bytes);
    // As charge(), and when refused for being past the peer's share, presses (see above).
    [[nodiscard]] bool press(std::size_t bytes);
    // Room that only speeds the owner up (see Growing above): false, nothing charged, unless
    // it fits in free room and keeps the peer within the share of one peer more.
    [[nodiscard]] bool grow(std::size_t bytes);
    // Gives back everything charged so far; the Holding stays open for later charges.
    void refund();
    // Gives back up to `bytes` of what was charged (memory that was freed).
    void refund(std::size_t bytes);
    // Gives everything back and closes the Holding.
    void release();
    [[nodiscard]] std::size_t bytes() const;
    // True once fair sharing took this holding's bytes.
    [[nodiscard]] bool evicted() const;
    // Marks the holding as waiting for room, its charge held back by this host (or no longer).
    void set_waiting(bool waiting);
    // Makes this a waiting holding (see Large requests above), if it is a member's: `held_back`
    // tells, when the budget asks, whether the peer waits on this host. It runs inside charges
    // of the budget and must only read state.
    void set_held_back(std::function<bool()> held_back);
    // Whether a message of `bytes` may begin to be read (see Beginning a message above): Now
    // (room is kept for it); Wait (ask again once bytes come back); Refused (evicted, or it
    // would wait while another message of its peer of the same kind, request or answer,
    // waits). Now at once for a holding that is not a waiting one.
    enum class Begin : std::uint8_t { Now, Wait, Refused };
    [[nodiscard]] Begin may_begin(std::size_t bytes);
    // The message is read in full: the holding leaves the line and gives up its kept room; its
    // bytes stay charged.
    void finished();

   private:
    friend class ByteBudget;
    Holding(std::shared_ptr<ByteBudget> budget, std::uint64_t id) : budget_(std::move(budget)), id_(id) {}
    std::shared_ptr<ByteBudget> budget_;
    std::uint64_t id_ = 0;
  };

  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // How long a holding in line counts as moving after its last charge (or its beginning) while
  // nothing holds it back: a sender that sends nothing for longer has stalled.
  static constexpr std::chrono::milliseconds kMovingFor{1000};

  // `now` tells the time for kMovingFor (tests drive it).
  [[nodiscard]] static std::shared_ptr<ByteBudget> create(std::size_t total,
                                                          Clock now = std::chrono::steady_clock::now) {
    return std::shared_ptr<ByteBudget>(new ByteBudget(total, std::move(now)));
  }

  // What a holding reads: a request of its peer, or the peer's answer to a request of this host
  // (a peer waits with one of each at a time: Beginning a message, above).
  enum class Message : std::uint8_t { Request, Answer };

  // A new, empty holding of `peer`; `evict` runs when fair sharing takes its bytes. A member's
  // holding (a request or answer of a device of the vault) is taken only by members' charges.
  [[nodiscard]] Holding open(const PeerId& peer, std::function<void()> evict, bool member = false,
                             Message message = Message::Request);

  [[nodiscard]] std::size_t total() const { return total_; }
  [[nodiscard]] std::size_t held() const { return held_; }
  [[nodiscard]] std::size_t held_by(const PeerId& peer) const;
  // The most held at once since creation or the last reset_peak().
  [[nodiscard]] std::size_t peak() const { return peak_; }
  void reset_peak() { peak_ = held_; }
  // Holdings evicted since creation.
  [[nodiscard]] std::uint64_t evictions() const { return evictions_; }
  // Waiting holdings in line to go past their shares, the one whose turn it is included.
  [[nodiscard]] std::size_t in_line() const { return line_.size(); }
  // `wake` runs (once) the next time bytes come back to the budget, inside the call that gave
  // them back: it must only schedule work (cancel a timer). Returns a ticket for
  // remove_waker(); a waker that ran is removed already.
  [[nodiscard]] std::uint64_t add_waker(std::function<void()> wake);
  void remove_waker(std::uint64_t ticket) { wakers_.erase(ticket); }
  // `relieve` runs when what is held reaches `high` (inside the charge), and then, inside the call
  // that gave the bytes back, each time `high` bytes came back since, and when it falls to `low`
  // (low < high); then again only once it reached `high` anew. It must only schedule work.
  void set_relief(std::size_t high, std::size_t low, std::function<void()> relieve) {
    relief_high_ = high;
    relief_low_ = low;
    relieve_ = std::move(relieve);
  }

 private:
  ByteBudget(std::size_t total, Clock now) : total_(total), now_(std::move(now)) {}
  struct Entry {
    PeerId peer;
    std::size_t bytes = 0;
    std::function<void()> evict;
    bool evicted = false;
    bool member = false;
    Message message = Message::Request;
    std::uint64_t charged_at = 0;                          // order of its last charge (see make_room)
    std::chrono::steady_clock::time_point charged_time{};  // when it was last charged
    bool waiting = false;                                  // its charge waits for room (set_waiting)
    bool in_line = false;                                  // in line_
    bool begun = false;               // its message began (may_begin) and is not read yet
    std::size_t promised = 0;         // room kept for the rest of its message
    std::function<bool()> held_back;  // set: a waiting holding (set_held_back)
  };
  bool charge(std::uint64_t id, std::size_t bytes, bool press);
  bool grow(std::uint64_t id, std::size_t bytes);
  Holding::Begin may_begin(std::uint64_t id, std::size_t bytes);
  // The fair share of `entry`'s peer among the peers holding bytes.
  [[nodiscard]] std::size_t share_for(const Entry& entry) const;
  // The same among the peers holding bytes, kept room or a place in line (may_begin).
  [[nodiscard]] std::size_t share_for_begin(const Entry& entry) const;
  // Whether `bytes` more fit beside what is held and the room kept for messages begun.
  [[nodiscard]] bool fits(std::size_t bytes) const;
  [[nodiscard]] std::size_t promised_by(const PeerId& peer) const;
  // Takes up to `bytes` off the room kept for `entry`'s message (they are charged now).
  void unpromise(Entry& entry, std::size_t bytes);
  // Gives up all the room kept for `entry`'s message (it is read, gone, or stalled), and its
  // wait for room.
  void drop_promise(std::uint64_t id, Entry& entry);
  // Begun messages whose senders stalled keep no room.
  void drop_stalled_promises();
  // Held back by this host or moving (see Large requests in the header comment).
  [[nodiscard]] bool protected_in_line(const Entry& entry) const;
  // Drops from the line what no longer waits there; gives the entry whose turn it is, the first
  // in line that asks for room (waits, is held back, or is `asking`), or null.
  Entry* turn(const Entry& asking);
  void leave_line(std::uint64_t id, Entry& entry);
  void take(Entry& entry, std::size_t bytes);
  void give_back(Entry& entry, std::size_t bytes);
  void wake_all();
  // Evicts holdings that `charging` may take, of peers over `share` (other than its own), the
  // least recently charged first, until `bytes` more fit or none is left; gives their evict
  // actions, to run once the charge is booked.
  // Why room is made: a charge within its share; a waiting holding past its share in its turn;
  // any other press past the share.
  enum class Room : std::uint8_t { WithinShare, InTurn, Press };
  // Past what `make_room` takes for any press: in its turn, the waiting holdings of peers in
  // line; within the share, what waits in line past the share (see the header comment).
  std::vector<std::function<void()>> make_room(const Entry& charging, std::size_t share, std::size_t bytes,
                                               Room why);

  std::size_t total_;
  Clock now_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
  std::uint64_t evictions_ = 0;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> entries_;     // open holdings, evicted ones included
  std::map<PeerId, std::size_t> peers_;        // bytes held per peer, only those above 0
  std::deque<std::uint64_t> line_;             // waiting holdings past their shares, in turn order
  std::map<PeerId, std::uint64_t> lined_;      // the peers in line_, with their holding
  std::size_t promised_ = 0;                   // room kept for messages begun, all together
  std::map<PeerId, std::size_t> promised_by_;  // the same per peer, only those above 0
  std::set<std::uint64_t> begun_;              // holdings whose messages began and are not read
  std::set<std::uint64_t> waiting_within_;     // holdings whose messages, within share, wait for room
  std::set<std::uint64_t> waiting_behind_;     // past share, waiting for the place their peer's other
                                               // message holds in line
  std::map<std::uint64_t, std::function<void()>> wakers_;
  std::uint64_t next_waker_ = 1;
  std::uint64_t tick_ = 0;
  std::size_t relief_high_ = 0;
  std::size_t relief_low_ = 0;
  std::size_t freed_since_relief_ = 0;
  bool pressed_ = false;  // held reached relief_high_ since the last relief
  std::function<void()> relieve_;
};

}  // namespace kitewharf::net

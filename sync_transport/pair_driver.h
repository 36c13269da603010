#pragma once
// The peer-to-peer pairing driver: the pairing host and the join client, each a pairing swarm
// (pair_swarm.h) with its own io_context on an operating-system thread of its own
// ("pair-p2p-host", "pair-p2p-join"), started, fed and stopped by plain blocking calls from
// the pairing commands (which run where blocking is allowed, never on an asynchronous thread).
//
// ---- Design ------------------------------------------------------------------------------
// Host (spawn_pair_host -> PairHostHandle):
//   starting   thread started, swarm built, listening on /ip4/0.0.0.0/tcp/0; every inbound
//              PairFrame is answered from here on by handle_pair_frame on the shared store,
//              inline on the host thread, one after another (an answer that cannot be
//              delivered is dropped; the host never fails on a frame)
//   serving    the first listen address is reported once, as the advertised address
//              (advertised_pair_addr); later ones are only logged
//   stopped    shutdown signal sent, or its sender destroyed: the swarm is destroyed (the
//              listener and every connection closed), then the thread ends
// Join client (spawn_pair_join_client -> PairJoinClient):
//   starting   swarm built; the dial of host address + /p2p/{host peer} submitted; reported
//              without waiting for the connection
//   waiting    requests queue in arrival order until the host's connection stands
//   connected  the queue is sent in order, then each request is sent on arrival; answers are
//              matched to callers by the stack's request id, never by order. A closed
//              connection leaves this state: later frames go to the protocol, which reports
//              an answer or an outbound failure for each
//   failed     an outgoing connection error (of any peer): text "pair p2p dial failed: {}";
//              the queue, then every request in flight, fails with it, and so does every
//              later request, at once; a later connection does not clear it
//   stopped    Shutdown, or every command sender gone: every waiting caller's reply channel
//              is dropped ("pair p2p join recv: {}"), the swarm destroyed, the thread ends
// Invariants:
//   1. Each start reports exactly once; the spawning call returns only after that report.
//   2. After a failed start, and after a shutdown, no thread and no socket of the node is
//      left (a failed start's thread is joined: it ends right after its report).
//   3. Every request gets exactly one outcome: the host's answer or one error.
//   4. Shutting down twice, or destroying a handle after an explicit shutdown, does nothing.
// ------------------------------------------------------------------------------------------
//
// Errors: every error here is VaultError::Serialization ("serialization error: {}") with:
//   start, host   "pair p2p host thread: {}", "pair p2p host ready: {}", "pair p2p host
//                 runtime: {}", "pair p2p listen: {}"
//   start, join   "pair p2p join thread: {}", "pair p2p join ready: {}", "pair p2p join
//                 runtime: {}", "pair p2p dial: {}"
//   requests      "pair p2p join client closed", "pair p2p join send: {}", "pair p2p join recv:
//                 {}", "pair p2p outbound failure: {}" (the 30-second time-out among them),
//                 "pair p2p dial failed: {}"
// (Building a swarm cannot fail in this stack, so "pair p2p build swarm: {}" and "pair p2p
// join build swarm: {}" never arise.) A host's refusal is not an error here: it is the Error
// variant of PairFrameResponse (pair_join_requests.h turns it into one).
// Diagnostics: single lines on standard error prefixed "[P2P host] " and "[P2P join] ".
//
// Thread-safety: spawn_* and pair_join_request block and may be called from any thread but
// the driver's own. Several threads may send requests through one PairJoinClient at once;
// shutting a client down while another thread still sends is safe (that send then fails with
// "pair p2p join client closed" or "pair p2p join send: {}"). A PairHostHandle is used by one
// owner. The session store is shared with the host-side commands and guards itself.
// Secrets: none here; the frames carry session tokens, which are never logged.

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "core/common/vault_error.h"
#include "core/pair/pair_session_store.h"
#include "core/records/pair_frames.h"
#include "net/asio.h"
#include "net/multiaddr.h"
#include "net/peer_id.h"
#include "sync_transport/pair_channels.h"
#include "sync_transport/pair_swarm.h"

namespace kitewharf::sync_transport {

// ---- Host ----------------------------------------------------------------------------------

// What a host reports once it serves.
struct PairHostReady {
  net::PeerId host_peer_id;
  net::Multiaddr advertised_addr;
};

using PairHostShutdownSender = PairLoopSender<std::monostate>;

// The running host. Destroying it stops the host (shutdown_pair_host). Move-only.
class PairHostHandle {
 public:
  PairHostHandle(PairHostShutdownSender shutdown, PairHostReady ready, std::thread thread);
  PairHostHandle(PairHostHandle&& other) noexcept;
  PairHostHandle& operator=(PairHostHandle&&) = delete;
  PairHostHandle(const PairHostHandle&) = delete;
  PairHostHandle& operator=(const PairHostHandle&) = delete;
  ~PairHostHandle();

  [[nodiscard]] const net::PeerId& host_peer_id() const { return host_peer_id_; }
  // For the session code: /ip4/{LAN address}/tcp/{port}.
  [[nodiscard]] const net::Multiaddr& advertised_addr() const { return advertised_addr_; }

 private:
  friend void shutdown_pair_host(PairHostHandle& handle);
  std::optional<PairHostShutdownSender> shutdown_;
  net::PeerId host_peer_id_;
  net::Multiaddr advertised_addr_;
  std::optional<std::thread> thread_;
};

// Starts the host over `store` and waits, without a time limit, for its report. Errors: the
// host start errors above.
[[nodiscard]] Result<PairHostHandle> spawn_pair_host(std::shared_ptr<pair::PairSessionStore> store,
                                                     PairSwarmConfig config = {});

// Sends the shutdown signal and joins the host thread; a second call does nothing.
void shutdown_pair_host(PairHostHandle& handle);

// ---- Join client ---------------------------------------------------------------------------

using PairReply = Result<records::PairFrameResponse>;
using PairReplySender = PairOneShotSender<PairReply>;
using PairReplyReceiver = PairOneShotReceiver<PairReply>;

// The message on a join client's command channel.
struct PairJoinCommand {
  struct Request {
    records::PairFrame frame;
    PairReplySender reply;
  };
  struct Shutdown {};
  std::variant<Request, Shutdown> command;
};

using PairJoinCommandSender = PairLoopSender<PairJoinCommand>;

// The running join client. Destroying it stops the client (shutdown_pair_join_client).
// Move-only; a moved-from client answers every request with "pair p2p join client closed".
class PairJoinClient {
 public:
  PairJoinClient(PairJoinCommandSender commands, std::thread thread);
  PairJoinClient(PairJoinClient&&) noexcept = default;
  PairJoinClient& operator=(PairJoinClient&&) = delete;
  PairJoinClient(const PairJoinClient&) = delete;
  PairJoinClient& operator=(const PairJoinClient&) = delete;
  ~PairJoinClient();

 private:
  friend void shutdown_pair_join_client(PairJoinClient& client);
  friend Result<PairReplyReceiver> pair_join_submit(PairJoinClient& client, records::PairFrame frame);
  struct State {
    std::mutex mu;
    std::optional<PairJoinCommandSender> commands;
    std::optional<std::thread> thread;
  };
  std::unique_ptr<State> state_;
};

// Starts a join client that dials `host_addr` completed by /p2p/{host_peer_id} and waits,
// without a time limit, for its report (which does not wait for the connection). Errors: the
// join start errors above.
[[nodiscard]] Result<PairJoinClient> spawn_pair_join_client(const net::PeerId& host_peer_id,
                                                            const net::Multiaddr& host_addr,
                                                            PairSwarmConfig config = {});

// Sends `frame` to the host and waits for the answer, without a time limit of its own (the
// protocol's request time-out applies once the frame is sent). Errors: the request errors
// above.
[[nodiscard]] Result<records::PairFrameResponse> pair_join_request(PairJoinClient& client,
                                                                   records::PairFrame frame);

// The two halves of pair_join_request, for a caller that puts several requests on the channel
// from one thread before it waits: submit hands the frame to the client (errors "pair p2p
// join client closed", "pair p2p join send: {}"); wait blocks for its outcome (adding "pair
// p2p join recv: {}").
[[nodiscard]] Result<PairReplyReceiver> pair_join_submit(PairJoinClient& client, records::PairFrame frame);
[[nodiscard]] Result<records::PairFrameResponse> pair_join_wait(PairReplyReceiver reply);

// Sends Shutdown and joins the join thread; a second call does nothing.
void shutdown_pair_join_client(PairJoinClient& client);

// ---- Thread bodies (nothing but the spawn functions calls these) ---------------------------

using PairHostReadySender = PairOneShotSender<Result<PairHostReady>>;
using PairJoinReadySender = PairOneShotSender<Status>;

void run_pair_host_thread(PairHostReadySender ready, std::shared_ptr<pair::PairSessionStore> store,
                          PairLoopReceiver<std::monostate> shutdown, PairSwarmConfig config);
void pair_host_loop(net::asio::io_context& io, PairHostReadySender ready,
                    std::shared_ptr<pair::PairSessionStore> store, PairLoopReceiver<std::monostate> shutdown,
                    const PairSwarmConfig& config);
void run_pair_join_thread(PairJoinReadySender ready, net::PeerId host_peer_id, net::Multiaddr host_addr,
                          PairLoopReceiver<PairJoinCommand> commands, PairSwarmConfig config);
void pair_join_loop(net::asio::io_context& io, PairJoinReadySender ready, const net::PeerId& host_peer_id,
                    const net::Multiaddr& host_addr, PairLoopReceiver<PairJoinCommand> commands,
                    const PairSwarmConfig& config);

}  // namespace kitewharf::sync_transport

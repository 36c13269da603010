/*
 * Runs the two ends of pairing, each on a thread with its own io_context, behind handles that
 * blocking callers use from other threads. A spawn function starts the thread, waits on a one-shot
 * channel for its start-up report, and returns a handle or the error. On that thread a loop object
 * owns the swarm and the request state; callers reach it through a loop channel whose wake posts
 * to the io_context. The host answers frames from the session store, while the join loop matches
 * responses to waiting callers by request id. Shutdown stops the loop, then joins the thread.
 */
#include "sync_transport/pair_driver.h"

#include <pthread.h>

#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>

#include "core/common/log_line.h"
#include "core/pair/p2p_pair_host.h"
#include "sync_transport/pair_addr.h"

namespace kitewharf::sync_transport {

namespace asio = net::asio;

namespace {

// Lines quote addresses and errors that peers sent: one escaped line (core/common/log_line.h).
void log_line(const std::string& line) { write_log_line(std::cerr, line); }

// Errors built here share one kind, so only the text prefix tells which step failed.
VaultError pair_error(std::string text) { return VaultError::serialization(std::move(text)); }

// Moves the value out of `slot` and leaves it empty.
template <class T>
std::optional<T> take(std::optional<T>& slot) {
  std::optional<T> out;
  if (slot) {
    out.emplace(std::move(*slot));
    // A moved-from optional still counts as engaged, so the reset is what makes a second take find
    // nothing. For a PairLoopSender, which has no move constructor, the line above copies, and the
    // reset also removes the old handle from the sender count.
    slot.reset();
  }
  return out;
}

// Linux allows 15 characters plus the terminator and refuses longer names; the result is ignored
// here. "pair-p2p-host" has 13.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Lets the handlers that closing the swarm has made ready run (sockets closing, coroutines
// unwinding), without waiting for timers, so that nothing of the node outlives its thread.
void drain(asio::io_context& io) {
  // After io.stop() a poll would return at once without running anything; restart clears that
  // state.
  io.restart();
  // poll gives the number of handlers it ran, so a round that ran none ends the loop, and the 16th
  // round ends it in any case.
  for (int round = 0; round < 16 && io.poll() > 0; ++round) {
  }
}

// Closes both parts before freeing either, the protocol ahead of the host each time. Empty slots
// are skipped, so a second call does nothing.
void close_swarm(PairSwarm& swarm) {
  if (swarm.protocol) swarm.protocol->close();
  if (swarm.host) swarm.host->shutdown();
  swarm.protocol.reset();
  swarm.host.reset();
}

// Builds the thread's single-thread io_context and runs `body` on it; the error of a context
// that cannot be built is reported through `report`. An exception that escapes the loop ends
// only this thread: the ready sender (if still unsent) and every reply sender are destroyed on
// the way out, which the waiting callers see as closed channels.
template <class Body, class Report>
void run_on_own_context(const char* runtime_error, Body&& body, Report&& report) {
  try {
    // The optional lets a failing constructor be caught and reported apart from exceptions of
    // `body`. Those reach the outer catch, by which time unwinding has destroyed the context and
    // the handlers still in it.
    std::optional<asio::io_context> io;
    try {
      io.emplace(1);
    } catch (const std::exception& e) {
      report(pair_error(std::string(runtime_error) + e.what()));
      return;
    }
    body(*io);
  } catch (...) {
  }
}

// ---- Host loop state -----------------------------------------------------------------------

struct HostLoop {
  std::shared_ptr<pair::PairSessionStore> store;
  // Emptied by the first listen address; if the loop dies before that, its destruction ends the
  // wait in spawn_pair_host.
  std::optional<PairHostReadySender> ready;
  net::PeerId peer_id;
  bool reported = false;
  PairSwarm swarm;
  asio::io_context* io = nullptr;

  // Only received requests matter to the host. The answer is computed directly on the loop thread,
  // so a slow store call holds up everything else on this io_context.
  void on_protocol_event(PairProtocol::Event event) {
    auto* request = std::get_if<PairProtocol::RequestReceived>(&event);
    if (!request || !swarm.protocol) return;
    records::PairFrameResponse answer = pair::handle_pair_frame(*store, std::move(request->request));
    // A channel that is gone (connection or stream closed) gives the answer back: dropped.
    (void)swarm.protocol->send_response(std::move(request->channel), std::move(answer));
  }

  // The first listen address completes the start-up; later ones are logged but not reported, since
  // the ready sender can be used once.
  void on_host_event(const net::HostEvent& event) {
    const auto* listen = std::get_if<net::host_event::NewListenAddr>(&event);
    if (!listen) return;
    log_line("[P2P host] new listen addr: " + listen->address.to_string());
    if (reported) return;
    reported = true;
    net::Multiaddr advertised = advertised_pair_addr(listen->address);
    log_line("[P2P host] advertising addr: " + advertised.to_string());
    if (ready) {
      ready->send(PairHostReady{peer_id, std::move(advertised)});
      ready.reset();
    }
  }
};

// ---- Join loop state -----------------------------------------------------------------------

struct JoinLoop {
  net::PeerId host_peer;
  PairSwarm swarm;
  std::optional<PairLoopReceiver<PairJoinCommand>> commands;
  // Requests given to the protocol and still unanswered. Destroying an entry closes its reply
  // channel, which the waiting caller sees as an ended loop.
  std::map<net::RequestId, PairReplySender> pending;
  // Requests that arrived before the connection, kept in order of arrival.
  std::deque<std::pair<records::PairFrame, PairReplySender>> queue;
  // Not reset on a disconnect: later requests still go straight to the protocol.
  bool connected = false;
  // Text of the latest dial failure. Once set it stays, and every request taken from the channel
  // afterwards is answered with it.
  std::optional<std::string> failure;
  // Makes the event handlers ignore whatever closing the swarm still delivers.
  bool done = false;
  asio::io_context* io = nullptr;

  // Only makes io.run() return; the clean-up follows in pair_join_loop.
  void end() {
    done = true;
    io->stop();
  }

  void send_now(records::PairFrame frame, PairReplySender reply) {
    const net::RequestId id = swarm.protocol->send_request(host_peer, std::move(frame));
    pending.insert_or_assign(id, std::move(reply));
  }

  void on_commands() {
    if (done || !commands) return;
    // One wake empties the channel, so the wakes of the other queued commands may find nothing,
    // which is harmless.
    while (auto command = commands->try_receive()) {
      if (std::holds_alternative<PairJoinCommand::Shutdown>(command->command)) {
        // Commands queued behind the shutdown stay in the channel and are dropped unanswered when
        // the receiver closes.
        end();
        return;
      }
      auto& request = std::get<PairJoinCommand::Request>(command->command);
      // Tested before `connected`, so a recorded failure wins even if a connection exists.
      if (failure) {
        request.reply.send(tl::unexpected(pair_error(*failure)));
      } else if (connected) {
        send_now(std::move(request.frame), std::move(request.reply));
      } else {
        queue.emplace_back(std::move(request.frame), std::move(request.reply));
      }
    }
    // Covers senders that went away without a shutdown command; otherwise the work guard would
    // keep the loop running for nobody.
    if (commands->senders_gone()) end();
  }

  void on_protocol_event(PairProtocol::Event event) {
    if (done) return;
    if (auto* response = std::get_if<PairProtocol::ResponseReceived>(&event)) {
      auto it = pending.find(response->id);
      // An id can be missing because a dial failure has already answered and removed it.
      if (it == pending.end()) return;
      PairReplySender reply = std::move(it->second);
      pending.erase(it);
      reply.send(std::move(response->response));
    } else if (auto* failed = std::get_if<PairProtocol::OutboundFailure>(&event)) {
      auto it = pending.find(failed->id);
      if (it == pending.end()) return;
      PairReplySender reply = std::move(it->second);
      pending.erase(it);
      reply.send(tl::unexpected(pair_error("pair p2p outbound failure: " + failed->error.text())));
    }
  }

  void on_host_event(const net::HostEvent& event) {
    if (done) return;
    if (const auto* connected_event = std::get_if<net::host_event::Connected>(&event)) {
      if (connected_event->connection.peer != host_peer) return;
      connected = true;
      // The member is emptied before anything is sent, so the loop walks a private list; clear()
      // gives the moved-from deque a definite state.
      auto queued = std::move(queue);
      queue.clear();
      for (auto& [frame, reply] : queued) send_now(std::move(frame), std::move(reply));
    } else if (const auto* dial_error = std::get_if<net::host_event::OutgoingConnectionError>(&event)) {
      std::string text = "pair p2p dial failed: " + dial_error->error.text();
      log_line("[P2P join] " + text);
      failure = text;
      auto queued = std::move(queue);
      queue.clear();
      for (auto& entry : queued) entry.second.send(tl::unexpected(pair_error(text)));
      // Requests in flight fail with the same text as the queued ones. A late protocol event for
      // one of them then finds no entry and is ignored.
      auto in_flight = std::move(pending);
      pending.clear();
      for (auto& entry : in_flight) entry.second.send(tl::unexpected(pair_error(text)));
    }
  }
};

}  // namespace

// ---- Host ----------------------------------------------------------------------------------

PairHostHandle::PairHostHandle(PairHostShutdownSender shutdown, PairHostReady ready, std::thread thread)
    : shutdown_(std::move(shutdown)),
      host_peer_id_(std::move(ready.host_peer_id)),
      advertised_addr_(std::move(ready.advertised_addr)),
      thread_(std::move(thread)) {}

// A defaulted move would leave the optionals of `other` engaged, and its destructor would then
// send a shutdown to the host that the new handle owns. take() empties them, so destroying `other`
// does nothing.
PairHostHandle::PairHostHandle(PairHostHandle&& other) noexcept
    : shutdown_(take(other.shutdown_)),
      host_peer_id_(other.host_peer_id_),
      advertised_addr_(other.advertised_addr_),
      thread_(take(other.thread_)) {}

PairHostHandle::~PairHostHandle() { shutdown_pair_host(*this); }

// Repeatable, because both slots are empty after the first call. It takes no lock, so calls on one
// handle must not overlap, and it must not run on the host thread, which cannot join itself.
void shutdown_pair_host(PairHostHandle& handle) {
  if (auto shutdown = take(handle.shutdown_)) {
    (void)shutdown->send(std::monostate{});
  }
  if (auto thread = take(handle.thread_)) {
    if (thread->joinable()) thread->join();
  }
}

Result<PairHostHandle> spawn_pair_host(std::shared_ptr<pair::PairSessionStore> store,
                                       PairSwarmConfig config) {
  auto [ready_sender, ready_receiver] = make_pair_one_shot<Result<PairHostReady>>();
  auto [shutdown_sender, shutdown_receiver] = make_pair_loop_channel<std::monostate>();
  std::thread thread;
  try {
    thread = std::thread([ready = std::move(ready_sender), store = std::move(store),
                          shutdown = std::move(shutdown_receiver), config]() mutable {
      run_pair_host_thread(std::move(ready), std::move(store), std::move(shutdown), config);
    });
  } catch (const std::system_error& e) {
    return tl::unexpected(pair_error(std::string("pair p2p host thread: ") + e.what()));
  }
  // Blocks until on_host_event reports an address, a start-up step reports an error, or the thread
  // drops the sender.
  auto report = ready_receiver.wait();
  if (!report || !*report) {
    // The thread ends right after a failed report (or has ended abnormally): joined so that
    // nothing of the failed start is left.
    thread.join();
    if (!report)
      return tl::unexpected(pair_error("pair p2p host ready: the host thread ended without a report"));
    return tl::unexpected(report->error());
  }
  return PairHostHandle(std::move(shutdown_sender), std::move(**report), std::move(thread));
}

void run_pair_host_thread(PairHostReadySender ready, std::shared_ptr<pair::PairSessionStore> store,
                          PairLoopReceiver<std::monostate> shutdown, PairSwarmConfig config) {
  name_this_thread("pair-p2p-host");
  // `report` runs only when the context could not be built. The body has then not run, so `ready`
  // has not been moved from and can still carry the error.
  auto* ready_slot = &ready;
  run_on_own_context(
      "pair p2p host runtime: ",
      [&](asio::io_context& io) {
        pair_host_loop(io, std::move(ready), std::move(store), std::move(shutdown), config);
      },
      [&](VaultError error) { ready_slot->send(tl::unexpected(std::move(error))); });
}

void pair_host_loop(asio::io_context& io, PairHostReadySender ready,
                    std::shared_ptr<pair::PairSessionStore> store, PairLoopReceiver<std::monostate> shutdown,
                    const PairSwarmConfig& config) {
  auto loop = std::make_shared<HostLoop>();
  loop->store = std::move(store);
  loop->ready.emplace(std::move(ready));
  loop->io = &io;
  // The loop owns the swarm, whose callbacks refer back to the loop; a shared pointer there would
  // keep both alive in a cycle.
  std::weak_ptr<HostLoop> weak = loop;

  log_line("[P2P host] build_pair_swarm()...");
  loop->swarm = build_pair_swarm(io.get_executor(), config, [weak](PairProtocol::Event event) {
    if (auto self = weak.lock()) self->on_protocol_event(std::move(event));
  });
  // Set before subscribing, because the ready report sends this id.
  loop->peer_id = loop->swarm.host->local_peer_id();
  // Subscribed before listening starts, so the address event that completes the start-up cannot be
  // missed.
  loop->swarm.host->subscribe([weak](const net::HostEvent& event) {
    if (auto self = weak.lock()) self->on_host_event(event);
  });

  log_line("[P2P host] swarm built, listening...");
  if (auto listening = pair_listen_addr(*loop->swarm.host); !listening) {
    log_line("[P2P host] listen failed: " + listening.error().text());
    loop->ready->send(tl::unexpected(pair_error("pair p2p listen: " + listening.error().text())));
    close_swarm(loop->swarm);
    drain(io);
    return;
  }
  log_line("[P2P host] listening on peer_id=" + loop->peer_id.to_base58());

  // Keeps io.run() from returning while no handler is pending; the stop in the wake handler ends
  // it.
  auto work = asio::make_work_guard(io);
  shutdown.set_wake([&io, &shutdown] {
    // Posting is required: the wake runs on the sender's thread with the channel mutex held, and
    // try_receive locks that same mutex.
    asio::post(io, [&io, &shutdown] {
      if (shutdown.try_receive() || shutdown.senders_gone()) io.stop();
    });
  });
  io.run();

  // Comes first, so that no sender can post to `io` during the teardown. The swarm closes next
  // while its loop object still exists, and the drain runs last to let the closing handlers
  // finish.
  shutdown.close();
  close_swarm(loop->swarm);
  loop.reset();
  work.reset();
  drain(io);
}

// ---- Join client ---------------------------------------------------------------------------

PairJoinClient::PairJoinClient(PairJoinCommandSender commands, std::thread thread)
    : state_(std::make_unique<State>()) {
  // The state lives on the heap because its mutex cannot be moved with the client.
  state_->commands.emplace(std::move(commands));
  state_->thread.emplace(std::move(thread));
}

PairJoinClient::~PairJoinClient() { shutdown_pair_join_client(*this); }

// Takes the sender and the thread under the lock but sends and joins outside it, so a concurrent
// pair_join_submit is not blocked for the length of the join. Of two overlapping calls, the second
// finds empty slots and may return before the thread has ended.
void shutdown_pair_join_client(PairJoinClient& client) {
  if (!client.state_) return;
  std::optional<PairJoinCommandSender> commands;
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(client.state_->mu);
    // Emplaced because PairLoopSender has no assignment.
    if (auto taken = take(client.state_->commands)) commands.emplace(std::move(*taken));
    thread = take(client.state_->thread);
  }
  if (commands) {
    (void)commands->send(PairJoinCommand{PairJoinCommand::Shutdown{}});
    commands.reset();
  }
  if (thread && thread->joinable()) thread->join();
}

// Success means that the dial was submitted, not that it connected. A later dial failure reaches
// the caller as the answer to its requests.
Result<PairJoinClient> spawn_pair_join_client(const net::PeerId& host_peer_id,
                                              const net::Multiaddr& host_addr, PairSwarmConfig config) {
  auto [command_sender, command_receiver] = make_pair_loop_channel<PairJoinCommand>();
  auto [ready_sender, ready_receiver] = make_pair_one_shot<Status>();
  std::thread thread;
  try {
    thread = std::thread([ready = std::move(ready_sender), host_peer_id, host_addr,
                          commands = std::move(command_receiver), config]() mutable {
      run_pair_join_thread(std::move(ready), std::move(host_peer_id), std::move(host_addr),
                           std::move(commands), config);
    });
  } catch (const std::system_error& e) {
    return tl::unexpected(pair_error(std::string("pair p2p join thread: ") + e.what()));
  }
  auto report = ready_receiver.wait();
  if (!report || !*report) {
    thread.join();
    if (!report)
      return tl::unexpected(pair_error("pair p2p join ready: the join thread ended without a report"));
    return tl::unexpected(report->error());
  }
  return PairJoinClient(std::move(command_sender), std::move(thread));
}

void run_pair_join_thread(PairJoinReadySender ready, net::PeerId host_peer_id, net::Multiaddr host_addr,
                          PairLoopReceiver<PairJoinCommand> commands, PairSwarmConfig config) {
  name_this_thread("pair-p2p-join");
  // As on the host side, used only while `ready` has not yet been moved into the loop.
  auto* ready_slot = &ready;
  run_on_own_context(
      "pair p2p join runtime: ",
      [&](asio::io_context& io) {
        pair_join_loop(io, std::move(ready), host_peer_id, host_addr, std::move(commands), config);
      },
      [&](VaultError error) { ready_slot->send(tl::unexpected(std::move(error))); });
}

void pair_join_loop(asio::io_context& io, PairJoinReadySender ready, const net::PeerId& host_peer_id,
                    const net::Multiaddr& host_addr, PairLoopReceiver<PairJoinCommand> commands,
                    const PairSwarmConfig& config) {
  auto loop = std::make_shared<JoinLoop>();
  loop->host_peer = host_peer_id;
  loop->io = &io;
  std::weak_ptr<JoinLoop> weak = loop;

  log_line("[P2P join] build_pair_swarm()...");
  loop->swarm = build_pair_swarm(io.get_executor(), config, [weak](PairProtocol::Event event) {
    if (auto self = weak.lock()) self->on_protocol_event(std::move(event));
  });
  // Must precede the dial, whose outcome arrives only through this subscription.
  loop->swarm.host->subscribe([weak](const net::HostEvent& event) {
    if (auto self = weak.lock()) self->on_host_event(event);
  });
  log_line("[P2P join] swarm built, dialing " + host_peer_id.to_base58() + " at " + host_addr.to_string());

  const net::Multiaddr dial_addr = with_p2p_suffix(host_addr, host_peer_id);
  // Known to the stack as well, so that a request after a closed connection dials again.
  loop->swarm.host->add_address(host_peer_id, dial_addr);
  // Catches only a dial refused at once; one that fails later comes as OutgoingConnectionError and
  // sets `failure`.
  if (auto dialing = loop->swarm.host->dial(dial_addr); !dialing) {
    log_line("[P2P join] dial failed: " + dialing.error().text());
    ready.send(tl::unexpected(pair_error("pair p2p dial: " + dialing.error().text())));
    close_swarm(loop->swarm);
    drain(io);
    return;
  }
  log_line("[P2P join] dial submitted, ready");
  // The caller may submit from here on, although the loop is not running yet: commands wait in the
  // channel until set_wake posts for them, and their frames then wait in `queue` for the
  // connection.
  ready.send(Status{});

  auto work = asio::make_work_guard(io);
  // Moved into the loop object because on_commands reads it there.
  loop->commands.emplace(std::move(commands));
  loop->commands->set_wake([&io, weak] {
    asio::post(io, [weak] {
      if (auto self = weak.lock()) self->on_commands();
    });
  });
  io.run();

  // Callers still waiting see their reply channels close: queued commands, the queue and the
  // requests in flight are dropped unanswered.
  loop->done = true;
  loop->commands->close();
  loop->queue.clear();
  loop->pending.clear();
  close_swarm(loop->swarm);
  // Handlers still waiting in `io` now find the weak pointer expired and do nothing during the
  // drain.
  loop.reset();
  work.reset();
  drain(io);
}

Result<PairReplyReceiver> pair_join_submit(PairJoinClient& client, records::PairFrame frame) {
  std::optional<PairJoinCommandSender> commands;
  if (client.state_) {
    std::lock_guard lock(client.state_->mu);
    // A copy, so that the send happens outside the lock while a shutdown may take the original. It
    // counts as a sender until this function returns.
    if (client.state_->commands) commands.emplace(*client.state_->commands);
  }
  if (!commands) return tl::unexpected(pair_error("pair p2p join client closed"));
  auto [reply_sender, reply_receiver] = make_pair_one_shot<PairReply>();
  // Acceptance does not promise an answer: if the loop ends first, the reply sender is destroyed
  // and pair_join_wait reports it.
  if (!commands->send(PairJoinCommand{PairJoinCommand::Request{std::move(frame), std::move(reply_sender)}})) {
    return tl::unexpected(pair_error("pair p2p join send: the join loop has ended"));
  }
  return std::move(reply_receiver);
}

// Has no time limit. The outer level tells whether any answer came, the inner one is the response
// or the error sent by the loop.
Result<records::PairFrameResponse> pair_join_wait(PairReplyReceiver reply) {
  auto outcome = reply.wait();
  if (!outcome)
    return tl::unexpected(pair_error("pair p2p join recv: the join loop ended without an answer"));
  return std::move(*outcome);
}

// Must not be called on the join thread: it blocks until that thread's loop answers.
Result<records::PairFrameResponse> pair_join_request(PairJoinClient& client, records::PairFrame frame) {
  KW_TRY_ASSIGN(auto reply, pair_join_submit(client, std::move(frame)));
  return pair_join_wait(std::move(reply));
}

}  // namespace kitewharf::sync_transport

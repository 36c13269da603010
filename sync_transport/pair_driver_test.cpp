// The pairing driver on 127.0.0.1: one whole pairing between a real host over a session table
// and a join client, against a real vault; and the join client's request handling against
// scripted far sides (queueing, dial failures, answers out of order, a silent host, shutdown),
// and what a node leaves behind (threads and descriptors).

#include "sync_transport/pair_driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/crypto/base64url.h"
#include "core/crypto/sign.h"
#include "core/pair/pin_pairing.h"
#include "core/records/pairing_bundle.h"
#include "core/vault/devices.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/vault_snapshots.h"
#include "sync_transport/pair_join_requests.h"
#include "sync_transport/testing/pair_test_peers.h"
#include "testing/temp_dir.h"

namespace kitewharf::sync_transport {
namespace {

using namespace std::chrono_literals;
using crypto::base64url_decode;
using crypto::base64url_encode;
using records::PairFrame;
using records::PairFrameResponse;
using testing::GatedTcpRelay;
using testing::ScriptedPairHost;

std::string text_of(const VaultError& error) { return format_vault_error(error); }

// Folds success and failure into one string, "ok" or the full error text, so a test can compare
// outcomes with a single equality. The value of a successful result is dropped.
template <class T>
std::string outcome_text(const Result<T>& result) {
  return result ? std::string("ok") : text_of(result.error());
}

// The host listens on every interface; tests dial it on loopback only.
net::Multiaddr loopback_of(const net::Multiaddr& advertised) {
  return *net::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + advertised.components().at(1).value_text());
}

// The session id is fresh and random for each frame, so the token is the only part a test can use
// to tell one request from another.
PairFrame join_info_frame(std::string token) {
  return PairFrame{PairFrame::GetJoinInfo{Uuid::random_v4(os_random()), std::move(token)}};
}

// The token of a GetJoinInfo frame the scripted host received.
std::string token_of(const PairFrame& frame) { return std::get<PairFrame::GetJoinInfo>(frame.op).join_token; }

// A scripted answer that tells the caller which request it answers.
PairFrameResponse echo_token(const PairFrame& frame) {
  // Uses the Error variant to carry the token back. A refusal is still a successful Result at this
  // level, so callers find the token in answer->result and not in answer.error().
  return PairFrameResponse{PairFrameResponse::Error{"echo", token_of(frame)}};
}

std::vector<std::uint8_t> decoded(const std::string& text) { return base64url_decode(text).value(); }

template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const std::vector<std::uint8_t>& bytes) {
  // This is a view with no copy and no length check: `bytes` must hold at least N bytes and
  // outlive the span. A caller has to check the size first, as the pairing test does before it
  // uses fixed<32>.
  return std::span<const std::uint8_t, N>(bytes.data(), N);
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    // The high four bits come first, so 0xa5 gives 'a' (10) and then '5'. The digits are lowercase
    // because the result is compared as text with the stored signing_key_hex.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// For /proc/self/fd the count includes the descriptor that the iteration itself holds open. That
// adds the same amount to each measurement, so counts may be compared with each other but not read
// as exact totals.
std::size_t entries_in(const char* dir) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{}));
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // Linux keeps at most 15 characters of a thread name here. "pair-p2p-host" and "pair-p2p-join"
    // have 13 each, so they can be compared whole; getline removes the newline that ends the
    // entry.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// Looks at the whole process, not at one node: a false result means that no thread of that name is
// left from any node started so far.
bool has_thread(const std::string& name) {
  const auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- One whole pairing -----------------------------------------------------------------------

TEST(PairDriver, FullPairingHandsTheVaultKeyToTheJoinerAndTheDeviceToTheHost) {
  // Declared before the vault so that it is destroyed after it.
  kitewharf::testing::TempDir dir;
  vault::Vault vault = vault::testing::make_vault(dir.path() / "host");
  auto store = pair::new_pair_session_store();

  // Host: the node, then the PIN-pairing half and the session in the table.
  auto host_node = spawn_pair_host(store);
  ASSERT_TRUE(host_node.has_value()) << text_of(host_node.error());
  pair::PairingHost pairing_host = pair::new_pairing_host(vault.device_id);
  const auto host_message = pair::start_host_spake(pairing_host).value();
  const std::array<std::uint8_t, 32> challenge = crypto::random_bytes_32();
  // The session keeps the host's SPAKE2 message and the challenge as base64url text. The joiner
  // gets both back through p2p_get_join_info, which is how the two sides come to share them.
  const auto session =
      store
          ->create_pair_session(vault.header.vault_id, vault.device_id, base64url_encode(host_message),
                                base64url_encode(challenge), 300000)
          .value();

  // Joiner: what the session code carries, then the join requests.
  auto client = spawn_pair_join_client(host_node->host_peer_id(), loopback_of(host_node->advertised_addr()));
  ASSERT_TRUE(client.has_value()) << text_of(client.error());
  auto details = p2p_get_join_info(*client, session.session_id, session.join_token);
  ASSERT_TRUE(details.has_value()) << text_of(details.error());
  EXPECT_EQ(details->vault_id, vault.header.vault_id);
  EXPECT_EQ(details->host_device_id, vault.device_id);
  EXPECT_EQ(details->challenge, challenge);

  // The PIN goes straight from the host object to the joiner and is never put in a frame. Both
  // sides must start from the same PIN, or their SPAKE2 keys differ and the later steps fail.
  pair::PairingClient joining = pair::start_client_spake(pairing_host.pin());
  // The host's message has to be taken in before the confirmation words and the proof are made,
  // since both depend on the shared key.
  ASSERT_TRUE(pair::finish_client_spake(joining, details->host_spake_msg));
  const pair::SasWords joiner_words = pair::client_sas_words(joining).value();
  const Uuid joiner_id = Uuid::random_v4(os_random());
  const crypto::SigningKey joiner_signing = crypto::generate_signing_key();
  const crypto::ExchangeKeypair joiner_exchange = crypto::generate_exchange_keypair();
  const auto proof = pair::sign_pairing_proof(joining, joiner_signing, joiner_id, joiner_exchange.public_key,
                                              details->challenge)
                         .value();
  // The fields are filled by position: SPAKE2 message, device id, exchange key, signing key,
  // proof. The two keys have the same length, so swapping them would still pass the size checks
  // further down.
  const pair::PairClientAuth auth{{joining.outbound_msg().begin(), joining.outbound_msg().end()},
                                  joiner_id,
                                  {joiner_exchange.public_key.begin(), joiner_exchange.public_key.end()},
                                  {joiner_signing.public_key().begin(), joiner_signing.public_key().end()},
                                  {proof.begin(), proof.end()}};
  ASSERT_TRUE(p2p_submit_client_auth(*client, session.session_id, session.join_token, auth));

  // Host: the client authentication as the table holds it; SPAKE2 is finished before the
  // proof is verified, since the proof is bound to the shared key.
  const auto polled = store->poll_pair_client_auth(session.session_id, session.host_token).value();
  ASSERT_TRUE(polled.client_auth.has_value());
  const auto exchange_key = decoded(polled.client_auth->exchange_key_b64);
  const auto signing_key = decoded(polled.client_auth->signing_key_b64);
  ASSERT_EQ(exchange_key.size(), 32u);
  ASSERT_EQ(signing_key.size(), 32u);
  ASSERT_TRUE(pair::finish_host_spake(pairing_host, decoded(polled.client_auth->client_spake_msg_b64)));
  ASSERT_TRUE(pair::verify_pairing_proof(pairing_host, polled.client_auth->device_id, fixed<32>(exchange_key),
                                         fixed<32>(signing_key), challenge,
                                         decoded(polled.client_auth->proof_signature_b64)));
  // Equal words show that both sides reached the same shared key, as each side derives them from
  // its own half of the exchange.
  EXPECT_TRUE(pair::sas_words_equal(pair::host_sas_words(pairing_host).value(), joiner_words));

  // Both confirm; the host authorizes the device and uploads the bundle.
  ASSERT_TRUE(p2p_submit_confirmation(*client, session.session_id, session.join_token, true));
  // Only the joiner has confirmed at this point and no bundle has been uploaded, so the answer is
  // a status and not an error.
  EXPECT_EQ(p2p_consume_bundle(*client, session.session_id, session.join_token).value().status,
            pair::PairBundleStatus::Waiting);
  ASSERT_TRUE(store->record_pair_confirmation(session.session_id, session.host_token, true));
  // Uses the keys from the polled record, which the proof check above has just covered. The header
  // file is read and the snapshot taken after this call, so both come from the vault with the
  // joiner already added.
  ASSERT_TRUE(vault::authorize_device_via_pairing(vault, polled.client_auth->device_id,
                                                  fixed<32>(exchange_key), fixed<32>(signing_key)));
  const auto vault_key = vault::testing::clear_vault_key(vault);
  records::PairingBundle bundle;
  bundle.vault_id = vault.header.vault_id;
  bundle.host_device_id = vault.device_id;
  // The bundle carries the vault key only in sealed form. The clear copy in vault_key is kept for
  // the comparison after the joiner has opened its own.
  bundle.encrypted_vault_key = pair::seal_vault_key_for_joiner(pairing_host, vault_key).value();
  std::ifstream header_file(vault.header_path(), std::ios::binary);
  // Copies the header file byte for byte: the binary mode and the stream buffer iterators keep
  // whitespace and line ends as they are.
  bundle.header_data.assign(std::istreambuf_iterator<char>(header_file), {});
  records::encode_pairing_snapshot(vault_sync::create_local_snapshot(vault).value(), bundle.snapshot_data);
  std::vector<std::uint8_t> bundle_bytes;
  records::encode_pairing_bundle(bundle, bundle_bytes);
  ASSERT_TRUE(
      store->upload_pair_bundle(session.session_id, session.host_token, base64url_encode(bundle_bytes)));

  // Joiner: the bundle once, and the vault key out of it.
  auto ready = p2p_consume_bundle(*client, session.session_id, session.join_token);
  ASSERT_TRUE(ready.has_value()) << text_of(ready.error());
  ASSERT_EQ(ready->status, pair::PairBundleStatus::Ready);
  // The bytes went through base64url into the store and back out through a frame, so this checks
  // the whole trip before anything is decoded.
  EXPECT_EQ(ready->bundle, bundle_bytes);
  const auto received = records::decode_pairing_bundle(ready->bundle).value();
  const auto opened = pair::open_vault_key_from_host(joining, received.encrypted_vault_key);
  ASSERT_TRUE(opened.has_value()) << text_of(opened.error());
  EXPECT_TRUE(std::equal(opened->span().begin(), opened->span().end(), vault_key.begin(), vault_key.end()));
  // The same call has now given Waiting, Ready and Consumed in turn: fetching the bundle uses it
  // up, and a further request gets a status without the data.
  EXPECT_EQ(p2p_consume_bundle(*client, session.session_id, session.join_token).value().status,
            pair::PairBundleStatus::Consumed);

  const auto devices = vault::list_devices(vault).value();
  // The vault's own device and the joiner.
  ASSERT_EQ(devices.size(), 2u);
  const auto row =
      std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.device_id == joiner_id; });
  ASSERT_NE(row, devices.end());
  EXPECT_FALSE(row->revoked);
  EXPECT_EQ(row->signing_key_hex, hex_of(joiner_signing.public_key()));
}

// ---- Join client requests against scripted far sides ----------------------------------------

TEST(PairJoinClient, RequestsMadeBeforeTheConnectionAreSentInArrivalOrder) {
  // The client dials the gate's address but expects this host's peer id, so the relay only passes
  // bytes on and the handshake is still with the scripted host.
  ScriptedPairHost host(echo_token);
  GatedTcpRelay gate;
  auto client = spawn_pair_join_client(host.peer_id(), gate.address());
  ASSERT_TRUE(client.has_value()) << text_of(client.error());

  // The gate holds the connection, so these wait in the client's queue.
  std::vector<PairReplyReceiver> replies;
  // Submitting does not wait for an answer, so one thread can queue all six, and the loop order is
  // the arrival order.
  for (int i = 0; i < 6; ++i)
    replies.push_back(pair_join_submit(*client, join_info_frame("t" + std::to_string(i))).value());
  // Must come after the last submit; with the gate open earlier, some requests could skip the
  // queue that this test is about.
  gate.open_to(host.port());

  for (int i = 0; i < 6; ++i) {
    auto answer = pair_join_wait(std::move(replies[i]));
    ASSERT_TRUE(answer.has_value()) << text_of(answer.error());
    EXPECT_EQ(std::get<PairFrameResponse::Error>(answer->result).message, "t" + std::to_string(i));
  }
  // The answers above show only that each caller got its own reply. The order in which the
  // requests were sent has to be read from the host's side.
  std::vector<std::string> order;
  for (const auto& frame : host.received()) order.push_back(token_of(frame));
  EXPECT_EQ(order, (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4", "t5"}));
}

TEST(PairJoinClient, AFailedDialFailsWaitingAndLaterRequestsWithTheSameText) {
  struct Case {
    std::string name;
    // Gives the address to dial and, once requests wait, makes the dial fail.
    std::function<net::Multiaddr(std::function<void()>&)> setup;
  };
  // Lives outside the setup call because fail_now refers to it and runs after setup has returned.
  std::optional<GatedTcpRelay> gate;
  // No peer with this key is running. Neither case gets as far as a handshake, so the identity is
  // never checked.
  const net::PeerId host_peer = net::PeerId::from_public_key(net::Ed25519Keypair::generate().public_key());
  const std::vector<Case> cases = {
      {"a closed port",
       [](std::function<void()>&) {
         boost::asio::io_context io;
         // Port 0 lets the system pick a free port. Closing the acceptor leaves a port number with
         // no listener behind it, so the dial is refused.
         boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
         const auto port = acceptor.local_endpoint().port();
         acceptor.close();
         return *net::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port));
       }},
      {"a connection closed before the handshake",
       [&](std::function<void()>& fail_now) {
         gate.emplace();
         fail_now = [&] { gate->drop(); };
         return gate->address();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays a no-op for the closed port, where the dial fails without help.
    std::function<void()> fail_now = [] {};
    const net::Multiaddr address = c.setup(fail_now);
    auto client = spawn_pair_join_client(host_peer, address);
    ASSERT_TRUE(client.has_value()) << text_of(client.error());
    std::vector<PairReplyReceiver> replies;
    // With the closed port the dial may fail before, between or after these submits. The outcome
    // is the same, since queued requests fail with the dial and later ones fail at once with the
    // same text.
    for (int i = 0; i < 3; ++i) replies.push_back(pair_join_submit(*client, join_info_frame("q")).value());
    fail_now();

    std::vector<std::string> texts;
    for (auto& reply : replies) texts.push_back(outcome_text(pair_join_wait(std::move(reply))));
    const std::string prefix = "serialization error: pair p2p dial failed: ";
    // rfind limited to position 0 is a starts-with test: it gives 0 on a match and npos otherwise.
    // The reason after the prefix varies by case, so only its presence is checked.
    ASSERT_EQ(texts[0].rfind(prefix, 0), 0u) << texts[0];
    EXPECT_GT(texts[0].size(), prefix.size());
    EXPECT_EQ(texts, std::vector<std::string>(3, texts[0]));
    EXPECT_EQ(outcome_text(pair_join_request(*client, join_info_frame("later"))), texts[0]);
  }
}

TEST(PairJoinClient, AnswersInTheOppositeOrderReachTheirOwnCallers) {
  // An empty optional makes the scripted host hold the request until answer_held is called for it.
  ScriptedPairHost host([](const PairFrame&) { return std::optional<PairFrameResponse>(); });
  auto client = spawn_pair_join_client(host.peer_id(), host.address());
  ASSERT_TRUE(client.has_value());
  auto first = pair_join_submit(*client, join_info_frame("first")).value();
  auto second = pair_join_submit(*client, join_info_frame("second")).value();
  ASSERT_TRUE(host.wait_for_requests(2));
  const auto held = host.received();

  // The later request is answered first, and its caller is served while the first caller
  // still waits. An answer handed to the wrong caller would leave this wait without one:
  // shutting the client down then ends it.
  const std::size_t second_index = token_of(held[0]) == "second" ? 0 : 1;
  host.answer_held(second_index, echo_token(held[second_index]));
  // pair_join_wait has no time limit of its own, so it runs on another thread where this one can
  // bound the wait. That thread moves from `second`, which must not be touched here afterwards.
  auto second_wait = std::async(std::launch::async, [&] { return pair_join_wait(std::move(second)); });
  if (second_wait.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the second caller got no answer";
    shutdown_pair_join_client(*client);
  }
  auto second_answer = second_wait.get();
  host.answer_held(1 - second_index, echo_token(held[1 - second_index]));
  auto first_answer = pair_join_wait(std::move(first));
  ASSERT_TRUE(first_answer.has_value() && second_answer.has_value());
  EXPECT_EQ(std::get<PairFrameResponse::Error>(first_answer->result).message, "first");
  EXPECT_EQ(std::get<PairFrameResponse::Error>(second_answer->result).message, "second");
}

TEST(PairJoinClient, ASilentHostEndsTheRequestWithATimeOut) {
  ScriptedPairHost host([](const PairFrame&) { return std::optional<PairFrameResponse>(); });
  PairSwarmConfig config;
  // Replaces the 30-second default so the test ends quickly; the same number shows up in the
  // expected text.
  config.request_timeout = 300ms;
  auto client = spawn_pair_join_client(host.peer_id(), host.address(), config);
  ASSERT_TRUE(client.has_value());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome_text(pair_join_request(*client, join_info_frame("silent"))),
            "serialization error: pair p2p outbound failure: request timed out after 300 ms");
  // The clock starts before the request is submitted, so a shorter time would mean that the
  // request failed before its time-out had run.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // Shows that the frame did reach the host, so the error above stands for a missing answer and
  // not for a failed connection.
  EXPECT_TRUE(host.wait_for_requests(1));
}

TEST(PairJoinClient, ShutdownAnswersWaitingCallersAndIsHarmlessTwice) {
  ScriptedPairHost host([](const PairFrame&) { return std::optional<PairFrameResponse>(); });
  auto client = spawn_pair_join_client(host.peer_id(), host.address());
  ASSERT_TRUE(client.has_value());
  auto waiting = pair_join_submit(*client, join_info_frame("never answered")).value();
  // Makes sure the request is in flight, not still queued, when the shutdown comes.
  ASSERT_TRUE(host.wait_for_requests(1));

  shutdown_pair_join_client(*client);
  EXPECT_EQ(outcome_text(pair_join_wait(std::move(waiting))),
            "serialization error: pair p2p join recv: the join loop ended without an answer");
  shutdown_pair_join_client(*client);
  EXPECT_EQ(outcome_text(pair_join_request(*client, join_info_frame("after"))),
            "serialization error: pair p2p join client closed");

  auto store = pair::new_pair_session_store();
  auto host_node = spawn_pair_host(store);
  ASSERT_TRUE(host_node.has_value());
  shutdown_pair_host(*host_node);
  shutdown_pair_host(*host_node);
  // No polling is needed, because each shutdown joins its thread before it returns.
  EXPECT_FALSE(has_thread("pair-p2p-host"));
  EXPECT_FALSE(has_thread("pair-p2p-join"));
}  // both handles are destroyed here, after their explicit stops

// ---- What a node leaves behind ---------------------------------------------------------------

TEST(PairDriver, AfterShutdownTheThreadAndDescriptorCountsAreBack) {
  auto store = pair::new_pair_session_store();
  const auto session = store
                           ->create_pair_session(Uuid::random_v4(os_random()), Uuid::random_v4(os_random()),
                                                 "bXNn", base64url_encode(crypto::random_bytes_32()), 300000)
                           .value();
  // A failed ASSERT in here leaves only the lambda, and the test goes on after the call. The
  // handles' destructors then stop whatever was started.
  auto run_both = [&] {
    auto host_node = spawn_pair_host(store);
    ASSERT_TRUE(host_node.has_value());
    auto client =
        spawn_pair_join_client(host_node->host_peer_id(), loopback_of(host_node->advertised_addr()));
    ASSERT_TRUE(client.has_value());
    // Seeing the names while the nodes run gives the later checks for their absence a meaning; a
    // misspelt name would fail here.
    EXPECT_TRUE(has_thread("pair-p2p-host"));
    EXPECT_TRUE(has_thread("pair-p2p-join"));
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(p2p_get_join_info(*client, session.session_id, session.join_token).has_value());
    }
    // The host's refusal arrives as an ordinary answer, and the request helper turns it into this
    // error text.
    EXPECT_EQ(text_of(p2p_get_join_info(*client, session.session_id, "wrong token").error()),
              "serialization error: pair p2p unauthorized: unauthorized");
    shutdown_pair_join_client(*client);
    shutdown_pair_host(*host_node);
  };
  run_both();  // first use of anything that keeps a descriptor for the process's life

  // Taken after the first round has stopped both nodes, so the baseline holds no node thread or
  // socket, and the second round has to come back to exactly these numbers.
  const std::size_t threads = entries_in("/proc/self/task");
  const std::size_t fds = entries_in("/proc/self/fd");
  run_both();
  EXPECT_EQ(entries_in("/proc/self/task"), threads);
  EXPECT_EQ(entries_in("/proc/self/fd"), fds);
  EXPECT_FALSE(has_thread("pair-p2p-host"));
  EXPECT_FALSE(has_thread("pair-p2p-join"));
}

}  // namespace
}  // namespace kitewharf::sync_transport

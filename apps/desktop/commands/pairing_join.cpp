/*
 * Lets a new device join a vault, over a relay or straight from a pairing host, in two steps with
 * a comparison of SAS words between them. Preparation runs the PIN key exchange against the host's
 * join info, submits a freshly made device identity and parks the secrets in a process-wide table
 * under a random join id. Rejection or completion takes the record out of its table, so a join id
 * serves one of them, once. Completion confirms to the host, polls for the bundle, authenticates
 * it with the exchanged key, creates the vault and makes it the open session, unless a lock came
 * in between. The transports have their own tables and requests but share the submission, the
 * bundle wait and the final join.
 */
#include "apps/desktop/commands/pairing_join.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/desktop/commands/auth.h"
#include "apps/desktop/commands/catalogue.h"
#include "apps/desktop/commands/command_records.h"
#include "apps/desktop/commands/pairing_support.h"
#include "apps/desktop/commands/settings.h"
#include "apps/desktop/config/persisted_config.h"
#include "core/common/text.h"
#include "core/common/unicode_case.h"
#include "core/pair/pin_pairing.h"
#include "core/pair/relay_pairing.h"
#include "core/records/header.h"
#include "core/records/p2p_session_code.h"
#include "core/relay/pair_relay_client.h"
#include "core/search/entry_source.h"
#include "core/vault/rotation.h"
#include "core/vault_sync/vault_join.h"
#include "net/multiaddr.h"
#include "net/peer_id.h"
#include "sync_transport/pair_driver.h"
#include "sync_transport/pair_join_requests.h"

namespace kitewharf::app {
namespace {

namespace fs = std::filesystem;
using Fail = tl::unexpected<std::string>;

// Together with the pause below this bounds the wait for the host's approval: 60 polls with 2 s
// after each "waiting" answer give 120 s, plus the time the polls themselves take.
constexpr int kBundlePolls = 60;
constexpr std::chrono::seconds kBundlePause{2};
// Time given to a newly spawned join client before its first request to the host.
constexpr std::chrono::milliseconds kJoinConnectPause{300};

using pairing_support::err;

// Gives a view, not a copy: the text must outlive the span, and a secret passed through here gains
// no second buffer to wipe.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What both kinds of pending join hold of the new device and the host's join info.
struct JoinCore {
  // Kept from preparation to completion because it holds the outcome of the PIN exchange: the
  // bundle check and the opening of the vault keys both need this same client, and a new exchange
  // would give another key.
  pair::PairingClient pairing_client;
  std::string join_token;
  Uuid session_id{};
  // This id and the host device id come from the join info. Completion compares the bundle with
  // them, so the vault that arrives must be the one announced at preparation.
  Uuid vault_id{};
  Uuid host_device_id{};
  // Epoch milliseconds, as announced by the host's join info; take_live tests it when completion
  // starts, not during the bundle wait.
  std::uint64_t expires_at_ms = 0;
  Uuid device_id{};
  crypto::SigningKey signing_key;
  crypto::X25519PublicKey exchange_public_key{};
  crypto::SecretBytes exchange_secret_key;  // zero-filled when dropped

  // Declaring a destructor suppresses the implicit move constructor, hence the defaulted one
  // below. That one in turn rules out copies, so the token and the secret keys have a single
  // owning record.
  ~JoinCore() { crypto::secure_zero(join_token.data(), join_token.size()); }
  JoinCore(JoinCore&&) noexcept = default;
  // Needed because a class with declared constructors is not an aggregate. The key and token
  // arguments are taken by value and moved on, so callers hand over ownership.
  JoinCore(pair::PairingClient c, std::string token, Uuid sid, Uuid vid, Uuid hid, std::uint64_t exp,
           Uuid did, crypto::SigningKey sk, crypto::X25519PublicKey epk, crypto::SecretBytes esk)
      : pairing_client(std::move(c)),
        join_token(std::move(token)),
        session_id(sid),
        vault_id(vid),
        host_device_id(hid),
        expires_at_ms(exp),
        device_id(did),
        signing_key(std::move(sk)),
        exchange_public_key(epk),
        exchange_secret_key(std::move(esk)) {}
};

// The URL is the normalized one from the health check. Rejection and completion build a new relay
// client from it, and completion also passes it on to the joined vault.
struct PendingRelayJoin {
  JoinCore core;
  std::string relay_url;
};

// The client stays alive between the commands because the same connection serves the confirmation
// and the bundle. It is optional so that a command can move it out and end it before the record
// itself goes.
struct P2pJoin {
  JoinCore core;
  // Destroying the client stops its join driver thread.
  std::optional<sync_transport::PairJoinClient> join_client;
};

using pairing_support::Table;

// A function-local static is built on first use, thread-safe by the language, and lives for the
// whole process. The static rejection methods therefore reach the same records as the preparation
// does.
Table<PendingRelayJoin>& pending_relay_joins() {
  static Table<PendingRelayJoin> table;
  return table;
}
Table<P2pJoin>& p2p_joins() {
  static Table<P2pJoin> table;
  return table;
}

// Removes the record under the mutex and hands over ownership, or gives nullptr for an unknown id.
// Callers send their requests and destroy the record after the mutex is free, so a slow host does
// not block other joins. Of two concurrent calls with one id, one gets the record and the other
// nullptr.
template <class Record>
std::unique_ptr<Record> take(Table<Record>& table, const Uuid& id) {
  std::lock_guard lock(table.mu);
  auto it = table.records.find(id);
  if (it == table.records.end()) return nullptr;
  auto record = std::move(it->second);
  table.records.erase(it);
  return record;
}

// The joining side's SPAKE2, SAS words, identity and proof over the host's join info.
struct Submission {
  // Moved into the pending record with the two secret keys, while the words go just into the
  // command's answer.
  pair::PairingClient client;
  pair::SasWords words;
  Uuid device_id;
  crypto::SigningKey signing_key;
  crypto::ExchangeKeypair exchange;
  // What is sent to the host: the SPAKE2 message, the device id, two public keys and the
  // signature. The private halves stay in the members above.
  pair::PairClientAuth auth;
};

// Runs the joiner's side of the exchange without touching the network, so both transports can use
// it between fetching the join info and submitting the result. The caller passes a trimmed,
// non-empty PIN.
tl::expected<Submission, std::string> make_submission(std::string_view pin,
                                                      const pair::PairJoinDetails& info) {
  pair::PairingClient client = pair::start_client_spake(pin);
  const pair::Spake2Message outbound = client.outbound_msg();
  // The finish must come before the words and the proof, since both are derived from the key it
  // makes. A mistyped PIN need not fail here: in SPAKE2 the two sides then simply hold different
  // keys, which shows when the host verifies the proof.
  if (auto ok = pair::finish_client_spake(client, info.host_spake_msg); !ok) {
    return Fail(err("pairing key exchange failed: ", ok.error()));
  }
  auto words = pair::client_sas_words(client);
  if (!words) return Fail(err("pairing SAS derivation failed: ", words.error()));
  // Device id and key pairs are new for every preparation, so a second attempt after a failure
  // joins as a different device and does not reuse keys already announced.
  const Uuid device_id = Uuid::random_v4(os_random());
  crypto::SigningKey signing_key = crypto::generate_signing_key();
  crypto::ExchangeKeypair exchange = crypto::generate_exchange_keypair();
  // The proof covers the device id, the exchange public key and the host's challenge, so these
  // must be the same values that go into the auth message below; changing one side alone makes the
  // host refuse the joiner.
  auto proof = pair::sign_pairing_proof(client, signing_key, device_id, exchange.public_key, info.challenge);
  if (!proof) return Fail(err("pairing key exchange failed: ", proof.error()));
  pair::PairClientAuth auth;
  auth.client_spake_msg.assign(outbound.begin(), outbound.end());
  auth.device_id = device_id;
  auth.exchange_key.assign(exchange.public_key.begin(), exchange.public_key.end());
  auth.signing_key.assign(signing_key.public_key().begin(), signing_key.public_key().end());
  auth.proof_signature.assign(proof->begin(), proof->end());
  return Submission{std::move(client),      std::move(*words),   device_id,
                    std::move(signing_key), std::move(exchange), std::move(auth)};
}

PairingJoinInfo join_info(const Uuid& join_id, std::string relay_url, const Uuid& session_id,
                          const pair::SasWords& words, std::uint64_t expires_at_ms) {
  return PairingJoinInfo{join_id.to_string(), std::move(relay_url), session_id.to_string(),
                         std::vector<std::string>(words.begin(), words.end()), expires_at_ms};
}

// Gives the refusal text, or nullopt when the password is acceptable. Trimming serves the
// emptiness test alone: a password of blanks is refused, but for other passwords the length is
// taken of the text as typed, and that untrimmed text protects the vault.
std::optional<std::string> check_password(const std::string& password) {
  if (trim_unicode_whitespace(password).empty()) return "Master password cannot be empty";
  if (password.size() < records::kMinPasswordBytes) return "Master password must be at least 8 characters";
  return std::nullopt;
}

// Wraps the parser's error with the trimmed input, so the message shows what was really parsed.
tl::expected<Uuid, std::string> join_id_of(std::string_view text) {
  auto id = read_pairing_id(text);
  if (!id) return Fail("invalid join id '" + std::string(trim_unicode_whitespace(text)) + "': " + id.error());
  return id;
}

std::string not_found(const Uuid& id) { return "join session " + id.to_string() + " not found"; }

// The bundle wait, the same schedule on both transports.
template <class Poll>
tl::expected<std::vector<std::uint8_t>, std::string> wait_for_bundle(Poll poll,
                                                                     std::string_view failed_context,
                                                                     const PairingPlaces& places) {
  // Just the waiting status leads to another round; the other statuses end the wait with the
  // bundle or their own text. The pause also follows the last poll, so the timeout is reported
  // after 60 full pauses.
  for (int i = 0; i < kBundlePolls; ++i) {
    auto outcome = poll();
    // A failed poll is not retried. The join record has already left its table by then, so the
    // user starts over with a new preparation.
    if (!outcome) return Fail(err(failed_context, outcome.error()));
    switch (outcome->status) {
      case pair::PairBundleStatus::Waiting:
        // An injected sleep lets tests run through the whole schedule without waiting two minutes.
        if (places.sleep) {
          places.sleep(kBundlePause);
        } else {
          std::this_thread::sleep_for(kBundlePause);
        }
        continue;
      case pair::PairBundleStatus::Consumed:
        return Fail("Pairing session already consumed by another device");
      case pair::PairBundleStatus::Rejected:
        return Fail("Pairing was rejected by the host device");
      case pair::PairBundleStatus::Expired:
        return Fail("Pairing session expired before completion");
      case pair::PairBundleStatus::Ready:
        return std::move(outcome->bundle);
    }
  }
  return Fail("Timed out waiting for host approval; ask host to complete pairing session");
}

class PairingJoinCommands {
 public:
  explicit PairingJoinCommands(PairingPlaces places) : places_(std::move(places)) {}

  // The clock for the expiry test in take_live, replaceable so that tests can move past an expiry.
  std::uint64_t now_ms() const { return places_.now_ms ? places_.now_ms() : now_ms_or_zero(); }

  // ---- preparation ------------------------------------------------------------------------

  CommandOutcome prepare(const CommandInput& in) const {
    const std::string mode_text = *in.args.text("mode");
    // Read in both modes although the peer-to-peer path does not use it, so the arguments must
    // hold a relayUrl there too.
    const std::string url = *in.args.text("relayUrl");
    const std::string code = *in.args.text("sessionCode");
    const std::string pin = *in.args.text("pin");
    auto mode = read_pairing_mode(mode_text);
    if (!mode) return string_error(mode.error());
    if (*mode == PairingMode::Relay) return answer(prepare_relay_join(url, code, pin));
    return answer(prepare_p2p_join(code, pin));
  }

  // The relay-named command takes no mode argument but follows the same path, so its joins land in
  // the same table and can be finished through either set of commands.
  CommandOutcome prepare_relay_only(const CommandInput& in) const {
    return answer(
        prepare_relay_join(*in.args.text("relayUrl"), *in.args.text("sessionCode"), *in.args.text("pin")));
  }

  static CommandOutcome answer(const tl::expected<PairingJoinInfo, std::string>& info) {
    if (!info) return string_error(info.error());
    return record_json(*info);
  }

  // Checks run from cheap to costly where they can: an empty PIN is refused before the network is
  // touched, and a dead relay is reported before a malformed session code. A failure at any step
  // returns before the record is stored, so no join id exists for a half-made join.
  tl::expected<PairingJoinInfo, std::string> prepare_relay_join(std::string_view url_text,
                                                                std::string_view code_text,
                                                                std::string_view pin_text) const {
    const std::string pin(trim_unicode_whitespace(pin_text));
    if (pin.empty()) return Fail("Pairing PIN cannot be empty");
    auto url = relay_health_check_job(url_text);
    if (!url) return Fail(url.error());
    auto code = pair::parse_relay_session_code(trim_unicode_whitespace(code_text));
    if (!code) return Fail(err("invalid session code: ", code.error()));
    auto client = relay::new_pair_relay_client(*url);
    if (!client) return Fail(err("invalid relay URL for pairing: ", client.error()));
    // The join info brings the host's SPAKE2 message and challenge, without which the submission
    // cannot be computed, so this request has to precede make_submission.
    auto info = relay::fetch_pair_join_info(*client, code->session_id, code->join_token);
    if (!info) return Fail(err("pair relay join info: ", info.error()));
    auto made = make_submission(pin, *info);
    if (!made) return Fail(made.error());
    if (auto ok = relay::submit_relay_client_auth(*client, code->session_id, code->join_token, made->auth);
        !ok) {
      return Fail(err("pair relay submit client auth: ", ok.error()));
    }
    const Uuid join_id = Uuid::random_v4(os_random());
    // Ownership of the exchange state and secret keys moves from the submission into the record.
    // The public key is copied, and made->words is left untouched because the answer below still
    // needs it.
    auto record = std::make_unique<PendingRelayJoin>(PendingRelayJoin{
        JoinCore(std::move(made->client), code->join_token, code->session_id, info->vault_id,
                 info->host_device_id, info->expires_at_ms, made->device_id, std::move(made->signing_key),
                 made->exchange.public_key, std::move(made->exchange.secret)),
        *url});
    {
      // The mutex is taken just for the insertion, after the relay requests are done, and the
      // record is complete before another command can find it.
      auto& table = pending_relay_joins();
      std::lock_guard lock(table.mu);
      table.records[join_id] = std::move(record);
    }
    return join_info(join_id, *url, code->session_id, made->words, info->expires_at_ms);
  }

  tl::expected<PairingJoinInfo, std::string> prepare_p2p_join(std::string_view code_text,
                                                              std::string_view pin_text) const {
    const std::string pin(trim_unicode_whitespace(pin_text));
    if (pin.empty()) return Fail("Pairing PIN cannot be empty");
    const std::string code_trimmed(trim_unicode_whitespace(code_text));
    // The two callbacks let the code parser check peer id and address with the network library's
    // own parsers; they turn its error objects into plain text for the message below.
    auto code = records::parse_p2p_session_code(
        code_trimmed,
        [](std::string_view t) -> tl::expected<net::PeerId, std::string> {
          auto p = net::PeerId::parse(t);
          if (!p) return Fail(p.error().text());
          return *p;
        },
        [](std::string_view t) -> tl::expected<net::Multiaddr, std::string> {
          auto a = net::Multiaddr::parse(t);
          if (!a) return Fail(a.error().text());
          return *a;
        });
    if (!code) return Fail(err("invalid p2p session code: ", code.error()));
    // The code alone says whom to reach, by peer id and address. The client stays a local until
    // the host has accepted the submission, so an early return below destroys it and thereby stops
    // its driver thread.
    auto client = sync_transport::spawn_pair_join_client(code->host_peer_id, code->host_addr, places_.swarm);
    if (!client) return Fail(err("p2p join connect: ", client.error()));
    // The client was spawned a moment ago; this gives its driver time to connect before the first
    // request. It goes through the injected sleep as well, so a test's hook sees 300 ms here and 2
    // s in the bundle wait.
    pause(kJoinConnectPause);
    auto info = sync_transport::p2p_get_join_info(*client, code->session_id, code->join_token);
    if (!info) return Fail(err("p2p join get_join_info: ", info.error()));
    auto made = make_submission(pin, *info);
    if (!made) return Fail(made.error());
    if (auto ok =
            sync_transport::p2p_submit_client_auth(*client, code->session_id, code->join_token, made->auth);
        !ok) {
      return Fail(err("p2p join submit_client_auth: ", ok.error()));
    }
    const Uuid join_id = Uuid::random_v4(os_random());
    auto record = std::make_unique<P2pJoin>(P2pJoin{
        JoinCore(std::move(made->client), code->join_token, code->session_id, info->vault_id,
                 info->host_device_id, info->expires_at_ms, made->device_id, std::move(made->signing_key),
                 made->exchange.public_key, std::move(made->exchange.secret)),
        std::nullopt});
    // Filled in before the record enters the table, so a stored peer-to-peer join has its client.
    record->join_client.emplace(std::move(*client));
    {
      auto& table = p2p_joins();
      std::lock_guard lock(table.mu);
      table.records[join_id] = std::move(record);
    }
    // An empty relay URL stands for the peer-to-peer transport in the answer; complete_p2p_join
    // passes the same empty text on to the vault.
    return join_info(join_id, "", code->session_id, made->words, info->expires_at_ms);
  }

  void pause(std::chrono::milliseconds d) const {
    if (places_.sleep) {
      places_.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }

  // ---- rejection --------------------------------------------------------------------------

  CommandOutcome reject(const CommandInput& in) const {
    const std::string mode_text = *in.args.text("mode");
    const std::string id_text = *in.args.text("joinId");
    auto mode = read_pairing_mode(mode_text);
    if (!mode) return string_error(mode.error());
    if (*mode == PairingMode::Relay) return reject_relay_join(id_text);
    return reject_p2p_join(id_text);
  }

  CommandOutcome reject_relay_only(const CommandInput& in) const {
    return reject_relay_join(*in.args.text("joinId"));
  }

  static CommandOutcome reject_relay_join(std::string_view id_text) {
    auto id = join_id_of(id_text);
    if (!id) return string_error(id.error());
    auto entry = take(pending_relay_joins(), *id);
    // An unknown id counts as success, so rejecting twice, or after a completion took the record,
    // is harmless to the page. Expiry is not tested here, as an expired join may still be dropped.
    if (!entry) return Json(nullptr);
    auto client = relay::new_pair_relay_client(entry->relay_url);
    if (!client) return string_error(err("invalid relay URL for pairing: ", client.error()));
    // The record is out of the table already, so if this request fails the error is reported but
    // the join is gone locally; a repeated rejection then answers null without contacting the
    // relay.
    if (auto ok = relay::submit_relay_pair_confirmation(*client, entry->core.session_id,
                                                        entry->core.join_token, false);
        !ok) {
      return string_error(err("pair relay submit join rejection: ", ok.error()));
    }
    return Json(nullptr);
  }

  static CommandOutcome reject_p2p_join(std::string_view id_text) {
    auto id = join_id_of(id_text);
    if (!id) return string_error(id.error());
    auto entry = take(p2p_joins(), *id);
    if (!entry || !entry->join_client) return Json(nullptr);
    // The client is moved to a local so that it can be shut down here, while the entry still
    // supplies the session id and token for the request.
    sync_transport::PairJoinClient client = std::move(*entry->join_client);
    entry->join_client.reset();
    auto ok = sync_transport::p2p_submit_confirmation(client, entry->core.session_id, entry->core.join_token,
                                                      false);
    // Shut down before the result is examined, so the driver ends on success and on failure alike.
    sync_transport::shutdown_pair_join_client(client);
    if (!ok) return string_error(err("p2p join reject: ", ok.error()));
    return Json(nullptr);
  }

  // ---- completion -------------------------------------------------------------------------

  CommandOutcome complete(const CommandInput& in) const {
    const std::string mode_text = *in.args.text("mode");
    const std::string id_text = *in.args.text("joinId");
    const std::string path = *in.args.text("path");
    std::string password = *in.args.text("password");
    // Declared after the password, so it is destroyed first and wipes the text while the string
    // still exists, on every return path. The completion methods take the password by reference
    // and finish inside this scope.
    const ScopedWipe wipe_password(password);
    auto mode = read_pairing_mode(mode_text);
    if (!mode) return string_error(mode.error());
    if (*mode == PairingMode::Relay)
      return complete_relay_join(in.state, in.locks_at_arrival, path, password, id_text);
    return complete_p2p_join(in.state, in.locks_at_arrival, path, password, id_text);
  }

  CommandOutcome complete_relay_only(const CommandInput& in) const {
    const std::string path = *in.args.text("path");
    std::string password = *in.args.text("password");
    const ScopedWipe wipe_password(password);
    return complete_relay_join(in.state, in.locks_at_arrival, path, password, *in.args.text("joinId"));
  }

  // The name stays registered so that a caller of the old one-step join is told which commands to
  // use; joining in one step would leave no point at which the SAS words could be compared.
  static CommandOutcome retired(const CommandInput&) {
    return string_error(
        "join_vault_via_relay is deprecated; use prepare_join_vault_via_relay + "
        "complete_join_vault_via_relay with "
        "SAS confirmation");
  }

  // Looks up and takes out the pending join; the expiry is tested before it is handed back.
  template <class Record>
  tl::expected<std::unique_ptr<Record>, std::string> take_live(Table<Record>& table, const Uuid& id) const {
    std::lock_guard lock(table.mu);
    auto it = table.records.find(id);
    if (it == table.records.end()) return Fail(not_found(id));
    auto record = std::move(it->second);
    table.records.erase(it);
    // The limit itself is still valid: with an expiry of 10000 a completion at 10000 goes on and
    // one at 10001 fails. The record is erased first, so an expired join is dropped and a repeat
    // reports it as not found.
    if (now_ms() > record->core.expires_at_ms) return Fail("Pairing session expired before completion");
    return record;
  }

  CommandOutcome complete_relay_join(AppState& state, std::uint64_t locks_at_arrival, const std::string& path,
                                     const std::string& password, std::string_view id_text) const {
    // Password and id are checked before the record is taken. A too short password thus leaves the
    // pending join in place, and the user can complete it with a better one; from take_live on, a
    // failure costs the join.
    if (auto refused = check_password(password)) return string_error(*refused);
    auto id = join_id_of(id_text);
    if (!id) return string_error(id.error());
    auto entry = take_live(pending_relay_joins(), *id);
    if (!entry) return string_error(entry.error());
    JoinCore& core = (*entry)->core;
    auto client = relay::new_pair_relay_client((*entry)->relay_url);
    if (!client) return string_error(err("invalid relay URL for pairing: ", client.error()));
    // The joiner's consent to the SAS words goes out before the polling starts, since the host
    // waits for this confirmation as well as its own user's before handing over.
    if (auto ok = relay::submit_relay_pair_confirmation(*client, core.session_id, core.join_token, true);
        !ok) {
      return string_error(err("pair relay submit join confirmation: ", ok.error()));
    }
    auto bytes = wait_for_bundle(
        [&] { return relay::consume_relay_pair_bundle(*client, core.session_id, core.join_token); },
        "pair relay consume bundle: ", places_);
    if (!bytes) return string_error(bytes.error());
    auto bundle = records::decode_pairing_bundle(*bytes);
    if (!bundle) return string_error("invalid pairing bundle from relay: " + bundle.error().to_string());
    // The relay carried these bytes, so they are checked against the PIN-authenticated key before
    // a field of the bundle is used. The check takes the raw bytes beside the decoded form, which
    // is why decoding comes first.
    if (!pair::check_pairing_bundle(core.pairing_client, *bundle, *bytes)) {
      return string_error("pairing bundle from relay failed authentication: changed on the way");
    }
    // Authentication shows that the bundle is unchanged; these comparisons add that it belongs to
    // the vault and host device seen at preparation.
    if (bundle->vault_id != core.vault_id) return string_error("pair relay returned mismatched vault_id");
    if (bundle->host_device_id != core.host_device_id) {
      return string_error("pair relay returned mismatched host_device_id");
    }
    return finish_join(state, locks_at_arrival, path, (*entry)->relay_url, password, std::move(*bundle),
                       core);
  }

  CommandOutcome complete_p2p_join(AppState& state, std::uint64_t locks_at_arrival, const std::string& path,
                                   const std::string& password, std::string_view id_text) const {
    if (auto refused = check_password(password)) return string_error(*refused);
    auto id = join_id_of(id_text);
    if (!id) return string_error(id.error());
    auto entry = take_live(p2p_joins(), *id);
    if (!entry) return string_error(entry.error());
    JoinCore& core = (*entry)->core;
    if (!(*entry)->join_client) return p2p_join_client_missing_error();
    // Declared outside the block so that the result outlives the client, whose whole remaining
    // life is the block below.
    tl::expected<std::vector<std::uint8_t>, std::string> bytes;
    {
      sync_transport::PairJoinClient client = std::move(*(*entry)->join_client);
      (*entry)->join_client.reset();
      if (auto ok = sync_transport::p2p_submit_confirmation(client, core.session_id, core.join_token, true);
          !ok) {
        // Stored rather than returned, so that a failed confirmation also passes the shutdown at
        // the end of the block.
        bytes = Fail(err("p2p join confirm: ", ok.error()));
      } else {
        bytes = wait_for_bundle(
            [&] { return sync_transport::p2p_consume_bundle(client, core.session_id, core.join_token); },
            "p2p consume bundle: ", places_);
      }
      sync_transport::shutdown_pair_join_client(client);  // before the bytes are looked at
    }
    if (!bytes) return string_error(bytes.error());
    auto bundle = records::decode_pairing_bundle(*bytes);
    if (!bundle) return string_error("invalid pairing bundle: " + bundle.error().to_string());
    if (!pair::check_pairing_bundle(core.pairing_client, *bundle, *bytes)) {
      return string_error("pairing bundle failed authentication: changed on the way");
    }
    if (bundle->vault_id != core.vault_id) return string_error("p2p join returned mismatched vault_id");
    if (bundle->host_device_id != core.host_device_id) {
      return string_error("p2p join returned mismatched host_device_id");
    }
    return finish_join(state, locks_at_arrival, path, "", password, std::move(*bundle), core);
  }

  // The shared end of both transports. The bundle must already be authenticated and its ids
  // compared; this opens the keys, creates the vault on disk and then tries to make it the
  // session.
  CommandOutcome finish_join(AppState& state, std::uint64_t locks_at_arrival, const std::string& path,
                             const std::string& relay_url, const std::string& password,
                             records::PairingBundle bundle, JoinCore& core) const {
    auto key = pair::open_vault_key_from_host(core.pairing_client, bundle.encrypted_vault_key);
    if (!key) return string_error(err("failed to decrypt vault key from host bundle: ", key.error()));
    // Stays empty when the bundle carries no retired keys, which is a normal case; keys that are
    // present but cannot be opened or decoded fail the join before a vault is written.
    std::vector<vault::RetiredVaultKey> retired;
    if (bundle.encrypted_retired_vault_keys) {
      auto plain =
          pair::open_retired_keys_from_host(core.pairing_client, *bundle.encrypted_retired_vault_keys);
      if (!plain) {
        return string_error(err("failed to decrypt retired vault keys from host bundle: ", plain.error()));
      }
      auto decoded = vault::decode_retired_vault_keys(plain->span());
      if (!decoded) return string_error(err("invalid retired vault keys in bundle: ", decoded.error()));
      retired = std::move(*decoded);
    }
    // The bundle is moved here, so both encrypted key fields have to be opened above. The spans of
    // exactly 32 bytes require that the opened key and the stored exchange secret hold at least
    // that many.
    auto joined = join_vault_from_bundle(
        path, relay_url, password, std::move(bundle), std::span<const std::uint8_t, 32>(key->data(), 32),
        core.device_id, std::move(core.signing_key), core.exchange_public_key,
        std::span<const std::uint8_t, 32>(core.exchange_secret_key.data(), 32), places_, retired);
    if (!joined) return string_error(joined.error());
    // Built before the session lock is taken, so other commands are not held up while the entries
    // are indexed.
    auto built = search::build_search_index(joined->vault);
    if (!built) return string_error(err("Failed to build search index: ", built.error()));
    JoinVaultResult result{joined->vault_id, joined->device_id, joined->entries_synced};
    {
      auto guard = state.session.lock();
      if (guard.poisoned())
        return string_error(std::string("lock error: ").append(session::kPoisonedLockText));
      // The bundle wait can last two minutes, in which the user may have locked the app. Test and
      // replacement happen under one guard, so a lock cannot fall between them.
      if (guard.no_lock_since(locks_at_arrival)) {
        // Recorded just when the joined vault becomes the session, so the next start is not
        // pointed at a vault that is discarded below.
        if (places_.config_file) save_last_vault_path(*places_.config_file, path);
        // The new session is complete before the old one is dropped, so the slot is emptied just
        // for the moment between the reset and the emplace.
        session::VaultSession fresh(std::move(joined->vault), std::move(*built), fs::path(path));
        guard.contents().reset();
        guard.contents().emplace(std::move(fresh));
        return record_json(result);
      }
    }
    // A lock since the call arrived wins, as over a create: the joined vault, never answered,
    // is closed and taken away again, so that the target is as before and a join can be tried
    // again there.
    { const vault::Vault closing = std::move(joined->vault); }
    // Runs after the guard's scope and after the vault's own closing scope, so the files are no
    // longer held open by this vault when they are taken away.
    joined->placed.discard();
    return string_error(session::kVaultLockedText);
  }

 private:
  PairingPlaces places_;
};

}  // namespace

tl::expected<JoinedVault, std::string> join_vault_from_bundle(
    const std::string& path, const std::string& relay_url, const std::string& password,
    records::PairingBundle bundle, std::span<const std::uint8_t, 32> vault_key, const Uuid& device_id,
    crypto::SigningKey signing_key, std::span<const std::uint8_t, 32> exchange_public_key,
    std::span<const std::uint8_t, 32> exchange_secret, const PairingPlaces& places,
    std::span<const vault::RetiredVaultKey> retired_keys) {
  // The completion commands have checked this already, before spending their pending join; the
  // test is repeated because this function can also be called directly.
  if (auto refused = check_password(password)) return Fail(*refused);
  // The spans refer to the caller's key buffers, which must stay alive and unwiped until the join
  // returns.
  const vault_sync::JoinIdentity identity{vault_key,       device_id,
                                          signing_key,     exchange_public_key,
                                          exchange_secret, static_cast<std::int64_t>(now_ms_or_zero())};
  return vault_sync::join_vault_from_bundle(fs::path(path), relay_url, bytes_of(password), std::move(bundle),
                                            identity, places.join_kdf, places.services, retired_keys);
}

void add_pairing_join_commands(Dispatcher& dispatcher, PairingPlaces places) {
  // One const object serves the six commands: it holds just the injected places, while the
  // changing state lives in the two tables behind their mutexes.
  add_member_commands(dispatcher, std::make_shared<const PairingJoinCommands>(std::move(places)),
                      {
                          {"prepare_pairing_join", &PairingJoinCommands::prepare},
                          {"reject_pairing_join", &PairingJoinCommands::reject},
                          {"complete_pairing_join", &PairingJoinCommands::complete},
                          {"prepare_join_vault_via_relay", &PairingJoinCommands::prepare_relay_only},
                          {"reject_join_vault_via_relay", &PairingJoinCommands::reject_relay_only},
                          {"complete_join_vault_via_relay", &PairingJoinCommands::complete_relay_only},
                      });
  add_catalogue_command(dispatcher, "join_vault_via_relay", &PairingJoinCommands::retired);
}

}  // namespace kitewharf::app

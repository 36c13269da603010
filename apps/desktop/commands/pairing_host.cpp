/*
 * Runs the host side of device pairing over two transports, a relay server or a directly reachable
 * local pairing host. A start takes key exchange material from the open vault and files a session
 * record in a process-wide table; a check polls for the joiner's submission, verifies it once and
 * reports a status; a confirmation records the user's decision and, when the joiner has confirmed
 * too, seals the vault's keys and data into a bundle and uploads it. Where a table's mutex and the
 * session lock are both held, the table's comes first. A confirmation hands over only from a
 * record that an earlier check has verified.
 */
#include "apps/desktop/commands/pairing_host.h"

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/desktop/commands/auth.h"
#include "apps/desktop/commands/catalogue.h"
#include "apps/desktop/commands/command_records.h"
#include "apps/desktop/commands/file_read.h"
#include "apps/desktop/commands/pairing_support.h"
#include "core/common/text.h"
#include "core/common/uuid_text.h"
#include "core/crypto/base64url.h"
#include "core/crypto/secret.h"
#include "core/crypto/sign.h"
#include "core/pair/pair_session_store.h"
#include "core/pair/pin_pairing.h"
#include "core/pair/relay_pairing.h"
#include "core/records/p2p_session_code.h"
#include "core/records/pairing_bundle.h"
#include "core/relay/pair_relay_client.h"
#include "core/relay/relay_client.h"
#include "core/vault/devices.h"
#include "core/vault/rotation.h"
#include "core/vault_sync/join_log.h"
#include "core/vault_sync/vault_snapshots.h"
#include "sync_transport/pair_addr.h"
#include "sync_transport/pair_driver.h"
#include "sync_transport/pair_join_requests.h"
#include "sync_transport/pair_swarm.h"

namespace kitewharf::app {
namespace {

// 300,000 ms is five minutes. It is only the requested lifetime: the records keep the expiry time
// that the relay or the local store answers with, and the checks compare against that.
constexpr std::uint64_t kSessionTtlMs = 300'000;
// How long the local pairing host goes on serving after the bundle is uploaded, so that the joiner
// has time to fetch it.
constexpr std::chrono::seconds kHostLinger{30};

using Fail = tl::unexpected<std::string>;

using pairing_support::err;

// Builds a two-layer text: the store's message behind store_context becomes a serialization error,
// and err then puts the outer context before it. The local store's failures so read like those of
// other steps that end in a VaultError.
std::string pair_store_err(std::string_view context, std::string_view store_context,
                           const pair::PairSessionError& error) {
  return err(context, VaultError::serialization(
                          std::string(store_context).append(pair::format_pair_session_error(error))));
}

// What is kept of a joiner whose proof has passed. hand_over takes the device id and both keys
// from here and not from a later poll, so what gets authorized is what was verified.
struct VerifiedJoiner {
  pair::SasWords sas_words;
  Uuid client_device_id{};
  std::array<std::uint8_t, 32> client_exchange_key{};
  std::array<std::uint8_t, 32> client_signing_key{};
};

// One relay pairing in progress. The host object carries the key exchange from the start, through
// the check, to the sealing of the bundle, so it lives here between commands and cannot be rebuilt
// from the other fields.
struct RelayHostSession {
  pair::PairingHost host;
  std::string relay_url;
  std::string host_token;
  // Empty until a check has verified the submission; a confirmation refuses to hand over while it
  // is empty.
  std::optional<VerifiedJoiner> verified;
  // The vault that was open at the start. Checks and confirmations compare it with the open one,
  // so a pairing begun for one vault cannot hand over another.
  Uuid vault_id{};
  std::array<std::uint8_t, 32> challenge{};
  std::uint64_t expires_at_ms = 0;
};

struct P2pHostSession {
  // Declared before the store share so that the host thread stops before the share goes.
  std::shared_ptr<pair::PairSessionStore> store;
  // Destroying the handle stops the pairing host. Members are destroyed in reverse order of
  // declaration, so the handle goes before the store above it; keep this order when adding fields.
  std::unique_ptr<sync_transport::PairHostHandle> host_handle;
  pair::PairingHost host;
  std::string host_token;
  std::optional<VerifiedJoiner> verified;
  Uuid vault_id{};
  std::array<std::uint8_t, 32> challenge{};
  std::uint64_t expires_at_ms = 0;
};

using pairing_support::Table;

// The table is a function-local static, created on first use and shared by the whole process, so
// sessions belong to no command object. Its mutex must be held for each access to the records.
Table<RelayHostSession>& relay_host_sessions() {
  static Table<RelayHostSession> table;
  return table;
}
Table<P2pHostSession>& p2p_host_sessions() {
  static Table<P2pHostSession> table;
  return table;
}

// The common shape of a poll's answer for both transports, which lets status_after_poll and
// derive_status serve either kind of record. An empty client_auth means that the joiner has
// submitted nothing yet.
struct ClientAuthPoll {
  std::optional<pair::PairClientAuth> client_auth;
  bool host_confirmed = false;
  bool join_confirmed = false;
  bool rejected = false;
};

// For answers that carry no joiner details: the device id and the SAS words stay empty.
PairingSessionStatus bare_status(std::string status, const Uuid& id) {
  return PairingSessionStatus{std::move(status), id.to_string(), std::nullopt, std::nullopt};
}

// For answers about a verified joiner: adds its device id and the SAS words, which the user
// compares with those on the other device.
PairingSessionStatus status_with(std::string status, const Uuid& id, const VerifiedJoiner& v) {
  return PairingSessionStatus{std::move(status), id.to_string(), v.client_device_id.to_string(),
                              std::vector<std::string>(v.sas_words.begin(), v.sas_words.end())};
}

// For example, "client signing key" with 31 bytes gives "client signing key must be exactly 32
// bytes (got 31)".
std::string length_text(std::string_view what, std::size_t got) {
  return std::string(what) + " must be exactly 32 bytes (got " + std::to_string(got) + ")";
}

// The joiner check (order: top of pairing_host.h).
tl::expected<VerifiedJoiner, std::string> verify_joiner(pair::PairingHost& host,
                                                        const std::array<std::uint8_t, 32>& challenge,
                                                        const pair::PairClientAuth& auth) {
  // Both lengths are tested before the copies below, which write into fixed 32-byte arrays and
  // would run past their end on longer input.
  if (auth.exchange_key.size() != 32)
    return Fail(length_text("client exchange key", auth.exchange_key.size()));
  if (auth.signing_key.size() != 32) return Fail(length_text("client signing key", auth.signing_key.size()));
  VerifiedJoiner v;
  std::copy(auth.exchange_key.begin(), auth.exchange_key.end(), v.client_exchange_key.begin());
  std::copy(auth.signing_key.begin(), auth.signing_key.end(), v.client_signing_key.begin());
  v.client_device_id = auth.device_id;
  // Finishing the exchange changes the host object, and the proof check and the SAS words below
  // both work from that object, so this step has to come first.
  if (auto done = pair::finish_host_spake(host, auth.client_spake_msg); !done) {
    return Fail(err("pairing key exchange failed: ", done.error()));
  }
  // The signature is checked against the device id, both keys and this session's own challenge, so
  // a proof made for another session's challenge does not pass.
  if (auto ok = pair::verify_pairing_proof(host, auth.device_id, v.client_exchange_key, v.client_signing_key,
                                           challenge, auth.proof_signature);
      !ok) {
    return Fail(err("pairing proof verification failed: ", ok.error()));
  }
  auto words = pair::host_sas_words(host);
  if (!words) return Fail(err("pairing SAS derivation failed: ", words.error()));
  v.sas_words = std::move(*words);
  return v;
}

// Status derivation after a poll that showed a submission, the record's table locked.
template <class Record>
tl::expected<PairingSessionStatus, std::string> derive_status(Record& record, const Uuid& id,
                                                              const ClientAuthPoll& poll) {
  // Verification runs once for each record: later polls reuse the stored result and do not finish
  // the key exchange a second time. On failure nothing is stored, and the record stays unverified.
  // The caller must make sure that client_auth is set, since it is dereferenced here.
  if (!record.verified) {
    auto v = verify_joiner(record.host, record.challenge, *poll.client_auth);
    if (!v) return Fail(v.error());
    record.verified = std::move(*v);
  }
  // The joiner's confirmation is looked at first. With host_confirmed true and join_confirmed
  // false the status is still "waiting_join_confirmation"; with only the joiner's it is
  // "awaiting_host_confirmation"; with both it is "ready_to_finalize".
  const char* status = !poll.join_confirmed   ? "waiting_join_confirmation"
                       : !poll.host_confirmed ? "awaiting_host_confirmation"
                                              : "ready_to_finalize";
  return status_with(status, id, *record.verified);
}

// The session slot test shared by check and confirmation: open, and the record's vault.
std::optional<std::string> check_vault_context(AppState& state, const Uuid& vault_id) {
  // Held only for this test and released on return, so the vault may be locked or switched right
  // afterwards. That is why hand_over repeats the same tests under the lock that it keeps. The
  // result is empty on success and a text on failure.
  auto guard = state.session.lock();
  if (guard.poisoned()) return std::string("lock error: ").append(session::kPoisonedLockText);
  if (!guard.contents()) return "Vault is locked";
  if (guard.contents()->vault().header.vault_id != vault_id) {
    return "pairing session vault context mismatch; restart pairing";
  }
  return std::nullopt;
}

// Reads the submission from the local store and turns its base64url texts into bytes, so that
// verify_joiner gets the same structure as it does from the relay. The host token is what the
// store asks for to let the host poll.
Result<ClientAuthPoll> fetch_p2p_client_auth(pair::PairSessionStore& store, const Uuid& id,
                                             std::string_view host_token) {
  auto polled = store.poll_pair_client_auth(id, host_token);
  if (!polled) {
    return tl::unexpected(
        VaultError::serialization("pair p2p host poll: " + pair::format_pair_session_error(polled.error())));
  }
  ClientAuthPoll poll{std::nullopt, polled->host_confirmed, polled->join_confirmed, polled->rejected};
  if (polled->client_auth) {
    const auto& p = *polled->client_auth;
    pair::PairClientAuth auth;
    auth.device_id = p.device_id;
    // Pairs each encoded text with the vector that receives its bytes, so one loop decodes them
    // all. The label goes into the error: a bad signing key ends the poll with "pair p2p decode
    // signing_key: " and the decoder's reason.
    const std::pair<std::string_view, std::pair<const std::string*, std::vector<std::uint8_t>*>> fields[] = {
        {"client_spake_msg", {&p.client_spake_msg_b64, &auth.client_spake_msg}},
        {"exchange_key", {&p.exchange_key_b64, &auth.exchange_key}},
        {"signing_key", {&p.signing_key_b64, &auth.signing_key}},
        {"proof_signature", {&p.proof_signature_b64, &auth.proof_signature}}};
    for (const auto& [label, slots] : fields) {
      auto bytes = crypto::base64url_decode(*slots.first);
      if (!bytes) {
        return tl::unexpected(
            VaultError::serialization("pair p2p decode " + std::string(label) + ": " + bytes.error()));
      }
      *slots.second = std::move(*bytes);
    }
    // Set only after each field has decoded, so a caller never sees a half-filled submission.
    poll.client_auth = std::move(auth);
  }
  return poll;
}

// Makes a fresh client and asks the relay once. On error, failure holds the text for the user,
// which names the step that failed; on success it is left untouched, so read it only when the
// result is an error. This blocks on the network, so call it without a table's mutex or the
// session lock.
Result<ClientAuthPoll> relay_pairing_poll(const std::string& url, const Uuid& id,
                                          const std::string& host_token, std::string& failure) {
  auto client = relay::new_pair_relay_client(url);
  if (!client) {
    failure = err("invalid relay URL for pairing: ", client.error());
    return tl::unexpected(client.error());
  }
  auto polled = relay::poll_relay_client_auth(*client, id, host_token);
  if (!polled) {
    failure = err("pair relay get client auth: ", polled.error());
    return tl::unexpected(polled.error());
  }
  return ClientAuthPoll{std::move(polled->client_auth), polled->host_confirmed, polled->join_confirmed,
                        polled->rejected};
}

// The hand-over steps (top of pairing_host.h): the encoded bundle, or the step's text.
tl::expected<std::vector<std::uint8_t>, std::string> hand_over(AppState& state, const Uuid& vault_id,
                                                               const pair::PairingHost& host,
                                                               const VerifiedJoiner& verified) {
  // Kept until the bundle is encoded, so the header, keys, snapshot and log all come from one
  // vault that cannot be locked or switched between the steps.
  auto guard = state.session.lock();
  if (guard.poisoned()) return Fail(std::string("lock error: ").append(session::kPoisonedLockText));
  if (!guard.contents()) return Fail("Vault is locked");
  auto& session = *guard.contents();
  vault::Vault& vault = session.vault();
  if (vault.header.vault_id != vault_id)
    return Fail("pairing session vault context mismatch; restart pairing");
  // Counts the pairing as use of the vault, as begin_host_session does at the start.
  session.refresh_activity();
  // The bundle carries this folder's header, read through the held folder; one whose name now
  // leads elsewhere hands nothing over and authorizes nobody.
  if (auto moved = vault::check_folder_in_place(vault); !moved) {
    return Fail(err("Failed to read vault header: ", moved.error()));
  }
  // Comes before the header, snapshot and log are read below, so the bundle is built from the
  // vault as it stands with the joiner already authorized.
  if (auto ok = vault::authorize_device_via_pairing(
          vault, verified.client_device_id, verified.client_exchange_key, verified.client_signing_key);
      !ok) {
    return Fail(err("Failed to authorize paired device: ", ok.error()));
  }
  // The vault's key is held masked in memory. The plain copy exists only for the sealing call and
  // is wiped before the result is looked at, so the error return leaves no copy in this array
  // either.
  std::array<std::uint8_t, 32> key{};
  crypto::unmask_vault_key(vault.key, key);
  auto sealed = pair::seal_vault_key_for_joiner(host, key);
  crypto::secure_zero(key.data(), key.size());
  if (!sealed) return Fail(err("failed to encrypt vault key for paired device: ", sealed.error()));
  records::PairingBundle bundle;
  bundle.vault_id = vault.header.vault_id;
  bundle.host_device_id = vault.device_id;
  bundle.encrypted_vault_key = std::move(*sealed);
  // The keys from before the vault's rotations: other devices' operations and snapshots sealed
  // under them must open on the joiner too.
  auto retired = vault::retired_vault_keys(vault);
  if (!retired) return Fail(err("Failed to read retired vault keys: ", retired.error()));
  // A vault without retired keys leaves the bundle's field as it was constructed. Otherwise the
  // plain encoding sits in a SecretBytes and is sealed for the joiner like the current key.
  if (!retired->empty()) {
    const crypto::SecretBytes plain = vault::encode_retired_vault_keys(*retired);
    auto sealed_retired = pair::seal_retired_keys_for_joiner(host, plain.span());
    if (!sealed_retired) {
      return Fail(err("failed to encrypt retired vault keys for paired device: ", sealed_retired.error()));
    }
    bundle.encrypted_retired_vault_keys = std::move(*sealed_retired);
  }
  // A rotation received here but not adopted yet: the snapshot covers its announcement.
  auto pending = vault::pending_rekey_announcement(vault);
  if (!pending) return Fail(err("Failed to read pending rekey: ", pending.error()));
  // There are two layers here: the outer result says whether the read worked, the inner optional
  // whether a rotation is waiting. Only a waiting one is written into the bundle.
  if (*pending) bundle.pending_rekey = records::write_rekey_complete_payload(**pending);
  // Unlike the calls around it, read_whole_file returns a value on failure (the error text) and
  // nothing on success.
  if (auto failed = read_whole_file(vault.header_path(), bundle.header_data)) {
    return Fail("Failed to read vault header: " + *failed);
  }
  auto snapshot = vault_sync::create_local_snapshot(vault);
  if (!snapshot) return Fail(err("Failed to create snapshot for paired device: ", snapshot.error()));
  records::encode_pairing_snapshot(*snapshot, bundle.snapshot_data);
  // The operations behind the snapshot's rows, so that the joiner can make a row again from
  // them as this device does (a revocation taking a write back, an edit bringing back an
  // entry purged here).
  auto log = vault_sync::export_join_log(vault);
  if (!log) return Fail(err("Failed to read operation log for paired device: ", log.error()));
  bundle.host_log = std::move(*log);
  // The tag is made from the filled bundle with the host's key exchange state, so it must stay the
  // last change before encoding: a field set after it would not be covered.
  if (auto tagged = pair::tag_pairing_bundle(host, bundle); !tagged) {
    return Fail(err("Failed to authenticate pairing bundle: ", tagged.error()));
  }
  std::vector<std::uint8_t> bytes;
  records::encode_pairing_bundle(bundle, bytes);
  return bytes;
}

CommandOutcome fail_text(const std::string& text) { return string_error(text); }

// What a start takes from the open vault under one session lock: the SPAKE2 host with its
// first message, the challenge and, for the relay, the vault's relay token.
struct HostStart {
  pair::PairingHost host;
  Uuid vault_id{};
  Uuid device_id{};
  pair::Spake2Message msg{};
  std::array<std::uint8_t, 32> challenge{};
  // Derived from the vault's key, and so treated as a secret.
  std::string relay_token;  // empty unless asked for; its user zero-fills it
};

// Collects all that a start needs and gives the session lock back on return, so that the relay's
// network calls and the launch of the pairing host happen without it. Nothing is filed in a table
// yet, so a failure here leaves no session behind.
tl::expected<HostStart, std::string> begin_host_session(AppState& state, bool with_relay_token) {
  auto guard = state.session.lock();
  if (guard.poisoned()) return Fail(std::string("lock error: ").append(session::kPoisonedLockText));
  if (!guard.contents()) return Fail("Vault is locked");
  guard.contents()->refresh_activity();
  vault::Vault& vault = guard.contents()->vault();
  // The initializers are positional: host, vault id, device id. Keep them in step with the order
  // of the fields in HostStart; the remaining fields take their defaults and are filled below.
  HostStart start{pair::new_pairing_host(vault.device_id), vault.header.vault_id, vault.device_id};
  auto msg = pair::start_host_spake(start.host);
  if (!msg) return Fail(err("failed to initialize pairing session: ", msg.error()));
  start.msg = *msg;
  // Drawn anew for each start. The joiner's signature has to cover it, which ties a submission to
  // this one session.
  start.challenge = crypto::random_bytes_32();
  if (with_relay_token) {
    // The token of the vault's first key, which the relay registered the vault with.
    auto key = vault::relay_token_key(vault);
    if (!key) return Fail(err("failed to initialize pairing session: ", key.error()));
    // The fixed-size span takes the first 32 bytes of the key without testing the length, so the
    // key must hold at least that many.
    start.relay_token =
        relay::derive_relay_auth_token(std::span<const std::uint8_t, 32>(key->data(), 32), start.vault_id);
  }
  return start;
}

// The command bodies, with a relay-only variant beside each command that takes a mode. The object
// holds nothing but its places, which supply the clock, network settings and linger hooks, and the
// methods are const, so one instance can serve commands on several threads; what changes lives in
// the two tables.
class PairingHostCommands {
 public:
  explicit PairingHostCommands(PairingPlaces places) : places_(std::move(places)) {}

  // Uses the supplied clock if there is one, else the shared helper. It has to count on the same
  // scale as the expiry times that it is compared with.
  std::uint64_t now_ms() const { return places_.now_ms ? places_.now_ms() : now_ms_or_zero(); }

  // ---- start --------------------------------------------------------------------------------

  CommandOutcome start(const CommandInput& in) const {
    auto mode = read_pairing_mode(*in.args.text("mode"));
    if (!mode) return fail_text(mode.error());
    if (*mode == PairingMode::P2p) return start_p2p(in.state);
    // The address is optional in the arguments because the p2p mode has no use for it, so its
    // absence is an error only once the mode is known to be relay.
    auto url = *in.args.optional_text("relayUrl");
    if (!url) return fail_text("relay_url is required for mode=relay");
    return start_relay_pairing_host(in.state, *url);
  }

  CommandOutcome start_relay_only(const CommandInput& in) const {
    return start_relay_pairing_host(in.state, *in.args.text("relayUrl"));
  }

  CommandOutcome start_relay_pairing_host(AppState& state, std::string_view url_text) const {
    // Trimmed before the test, so an address of blanks alone counts as empty and is refused before
    // the vault is touched.
    const std::string url(trim_unicode_whitespace(url_text));
    if (url.empty()) return fail_text("Relay URL cannot be empty");
    auto begun = begin_host_session(state, true);
    if (!begun) return fail_text(begun.error());
    HostStart& start = *begun;
    auto created = relay_pairing_create_job(url, start.relay_token, start.msg, start.vault_id,
                                            start.device_id, start.challenge);
    // Wiped before the result is tested, so that the success and the failure path both clear the
    // token.
    crypto::secure_zero(start.relay_token.data(), start.relay_token.size());
    if (!created) return fail_text(created.error());
    auto& [normalized, reply] = *created;
    const std::string code = pair::format_relay_session_code(reply.session_id, reply.join_token);
    // The PIN is copied out here because the host object is moved into the table record below,
    // after which start.host must not be read.
    const std::string pin(start.host.pin());
    {
      auto& table = relay_host_sessions();
      std::lock_guard lock(table.mu);
      // The host token stays in the record and is not part of the reply to the user interface,
      // which gets only the code made from the session id and join token, the PIN and the expiry
      // time.
      table.records[reply.session_id] = std::make_unique<RelayHostSession>(
          RelayHostSession{std::move(start.host), normalized, reply.host_token, std::nullopt, start.vault_id,
                           start.challenge, reply.expires_at_ms});
    }
    return record_json(
        PairingSessionInfo{normalized, reply.session_id.to_string(), code, pin, reply.expires_at_ms});
  }

  // The relay's part of a start, run with no lock held. The health check comes first because it
  // yields the normalized address used from then on, and the vault's token is registered before
  // the session is created, since the creation presents that same token.
  static tl::expected<std::pair<std::string, records::PairSessionCreateResponse>, std::string>
  relay_pairing_create_job(const std::string& url, const std::string& token, const pair::Spake2Message& msg,
                           const Uuid& vault_id, const Uuid& device_id,
                           const std::array<std::uint8_t, 32>& challenge) {
    auto normalized = relay_health_check_job(url);
    if (!normalized) return Fail(normalized.error());
    auto client = relay::new_pair_relay_client(*normalized);
    if (!client) return Fail(err("invalid relay URL for pairing: ", client.error()));
    if (auto ok = relay::register_pair_vault_token(*client, vault_id, token); !ok) {
      return Fail(err("pair relay register vault: ", ok.error()));
    }
    auto reply =
        relay::create_relay_pair_session(*client, vault_id, device_id, msg, challenge, kSessionTtlMs, token);
    if (!reply) return Fail(err("pair relay create session: ", reply.error()));
    return std::pair{std::move(*normalized), std::move(*reply)};
  }

  CommandOutcome start_p2p(AppState& state) const {
    auto begun = begin_host_session(state, false);
    if (!begun) return fail_text(begun.error());
    HostStart& start = *begun;
    // The host thread and this record share the store. The session is created in it after the host
    // is up, and if that fails, owned goes out of scope and stops the host again.
    auto store = pair::new_pair_session_store();
    auto handle = sync_transport::spawn_pair_host(store, places_.swarm);
    if (!handle) return fail_text(err("p2p host start: ", handle.error()));
    auto owned = std::make_unique<sync_transport::PairHostHandle>(std::move(*handle));
    auto created =
        store->create_pair_session(start.vault_id, start.device_id, crypto::base64url_encode(start.msg),
                                   crypto::base64url_encode(start.challenge), kSessionTtlMs);
    if (!created)
      return fail_text(pair_store_err("p2p create session: ", "pair p2p host create: ", created.error()));
    net::Multiaddr advertised = owned->advertised_addr();
    // When set, this address replaces the host's own choice. It must be settled before the code is
    // built, because the joiner learns where to connect from the code.
    if (places_.advertise_ipv4)
      advertised = sync_transport::advertised_pair_addr_with(advertised, *places_.advertise_ipv4);
    const std::string code = records::encode_p2p_session_code(
        created->session_id, created->join_token, owned->host_peer_id().to_base58(), advertised.to_string());
    // Copied before start.host is moved into the record.
    const std::string pin(start.host.pin());
    {
      auto& table = p2p_host_sessions();
      std::lock_guard lock(table.mu);
      auto record = std::make_unique<P2pHostSession>(
          P2pHostSession{store, std::move(owned), std::move(start.host), created->host_token, std::nullopt,
                         start.vault_id, start.challenge, created->expires_at_ms});
      table.records[created->session_id] = std::move(record);
    }
    // The relay address is empty, as this transport has none; the rest has the same shape as the
    // relay's reply.
    return record_json(
        PairingSessionInfo{"", created->session_id.to_string(), code, pin, created->expires_at_ms});
  }

  // ---- check --------------------------------------------------------------------------------

  CommandOutcome check(const CommandInput& in) const {
    auto mode = read_pairing_mode(*in.args.text("mode"));
    if (!mode) return fail_text(mode.error());
    const std::string id_text = *in.args.text("sessionId");
    if (*mode == PairingMode::Relay) return refresh_pairing_status(in.state, id_text);
    return check_p2p(in.state, id_text);
  }

  CommandOutcome check_relay_only(const CommandInput& in) const {
    return refresh_pairing_status(in.state, *in.args.text("sessionId"));
  }

  // Shared by checks and confirmations. The error quotes the trimmed text, so surrounding blanks
  // do not show up in it.
  static tl::expected<Uuid, std::string> session_id_of(std::string_view text) {
    auto id = read_pairing_id(text);
    if (!id) {
      return Fail("invalid session id '" + std::string(trim_unicode_whitespace(text)) + "': " + id.error());
    }
    return id;
  }

  static std::string not_found(const Uuid& id) { return "pairing session " + id.to_string() + " not found"; }

  // Before a check's poll, its table locked: the record of `id`, or the answer that ends the
  // check (not found, the vault context's failure, or "expired", which removes the record and
  // so stops a peer-to-peer pairing host).
  template <class Record>
  std::optional<CommandOutcome> find_live(Table<Record>& table, AppState& state, const Uuid& id,
                                          Record*& record) const {
    auto it = table.records.find(id);
    if (it == table.records.end()) return fail_text(not_found(id));
    // Tested before the expiry, so while the vault is locked even a session past its time answers
    // "Vault is locked" and keeps its record until a check with the right vault open. This takes
    // the session lock under the table's mutex, which sets the lock order for this code.
    if (auto failed = check_vault_context(state, it->second->vault_id)) return fail_text(*failed);
    // The last millisecond still counts as live: with an expiry of 1000, a check at 1000 goes on
    // and one at 1001 answers "expired".
    if (now_ms() > it->second->expires_at_ms) {
      table.records.erase(it);
      return record_json(bare_status("expired", id));
    }
    // A plain pointer into the table, good only while the caller keeps the table locked.
    record = it->second.get();
    return std::nullopt;
  }

  // The answer to a check's poll, its table locked: "rejected" removes the record; no
  // submission yet is waiting_client; else the record (looked up again, and expired again if
  // its time ran out) gives the derived status.
  template <class Record>
  CommandOutcome status_after_poll(Table<Record>& table, const Uuid& id, const ClientAuthPoll& poll) const {
    // Looked at before the submission, so a rejected session ends even if the joiner had sent its
    // keys.
    if (poll.rejected) {
      table.records.erase(id);
      return record_json(bare_status("rejected", id));
    }
    // This return also guards derive_status, which dereferences the submission for a record not
    // yet verified.
    if (!poll.client_auth) return record_json(bare_status("waiting_client", id));
    // The relay check releases the mutex during its poll, so another command may have removed the
    // record in the meantime; a pointer from before the poll must not be used here.
    auto it = table.records.find(id);
    if (it == table.records.end()) return fail_text(not_found(id));
    if (now_ms() > it->second->expires_at_ms) {
      table.records.erase(it);
      return record_json(bare_status("expired", id));
    }
    auto status = derive_status(*it->second, id, poll);
    // A failed verification is reported but keeps the record in the table, still unverified.
    if (!status) return fail_text(status.error());
    return record_json(*status);
  }

  CommandOutcome check_p2p(AppState& state, std::string_view id_text) const {
    auto id = session_id_of(id_text);
    if (!id) return fail_text(id.error());
    auto& table = p2p_host_sessions();
    // Held across the poll as well, because the store is in this process and no network request is
    // made. The record pointer therefore stays good until the poll is done.
    std::lock_guard lock(table.mu);
    P2pHostSession* record = nullptr;
    if (auto ended = find_live(table, state, *id, record)) return std::move(*ended);
    auto poll = fetch_p2p_client_auth(*record->store, *id, record->host_token);
    if (!poll) return fail_text(err("p2p poll client auth: ", poll.error()));
    return status_after_poll(table, *id, *poll);
  }

  CommandOutcome refresh_pairing_status(AppState& state, std::string_view id_text) const {
    auto id = session_id_of(id_text);
    if (!id) return fail_text(id.error());
    auto& table = relay_host_sessions();
    // Copies of what the poll needs, so that the mutex can be released while the relay is asked; a
    // slow relay then does not hold up commands on other sessions.
    std::string url, host_token;
    {
      std::lock_guard lock(table.mu);
      RelayHostSession* record = nullptr;
      if (auto ended = find_live(table, state, *id, record)) return std::move(*ended);
      url = record->relay_url;
      host_token = record->host_token;
    }
    std::string failure;
    auto poll = relay_pairing_poll(url, *id, host_token, failure);
    // Wipes the local copy on both outcomes. The record keeps its own for later polls and for the
    // confirmation.
    crypto::secure_zero(host_token.data(), host_token.size());
    if (!poll) return fail_text(failure);
    std::lock_guard lock(table.mu);
    return status_after_poll(table, *id, *poll);
  }

  // ---- confirmation -------------------------------------------------------------------------

  CommandOutcome confirm(const CommandInput& in) const {
    auto mode = read_pairing_mode(*in.args.text("mode"));
    if (!mode) return fail_text(mode.error());
    const std::string id_text = *in.args.text("sessionId");
    const bool accept = *in.args.boolean("accept");
    if (*mode == PairingMode::Relay) return confirm_relay_pairing_host(in.state, id_text, accept);
    return confirm_p2p(in.state, id_text, accept);
  }

  CommandOutcome confirm_relay_only(const CommandInput& in) const {
    return confirm_relay_pairing_host(in.state, *in.args.text("sessionId"), *in.args.boolean("accept"));
  }

  CommandOutcome confirm_p2p(AppState& state, std::string_view id_text, bool accept) const {
    auto id = session_id_of(id_text);
    if (!id) return fail_text(id.error());
    auto& table = p2p_host_sessions();
    std::unique_lock lock(table.mu);
    auto it = table.records.find(*id);
    if (it == table.records.end()) return fail_text(not_found(*id));
    P2pHostSession* record = it->second.get();
    if (auto failed = check_vault_context(state, record->vault_id)) return fail_text(*failed);
    // The decision goes into the store first. If the store refuses it, the record stays in the
    // table and the session is not ended.
    if (auto side = record->store->record_pair_confirmation(*id, record->host_token, accept); !side) {
      return fail_text(pair_store_err("p2p host confirm: ", "pair p2p host confirm: ", side.error()));
    }
    if (!accept) {
      table.records.erase(it);  // stops the pairing host under the table's lock
      return record_json(bare_status("rejected", *id));
    }
    auto poll = fetch_p2p_client_auth(*record->store, *id, record->host_token);
    if (!poll) return fail_text(err("p2p poll client auth: ", poll.error()));
    // The host's yes is recorded but the joiner's is still missing. The record stays, and the user
    // interface has to call the confirmation again to reach the hand-over.
    if (!poll->join_confirmed) return record_json(bare_status("waiting_join_confirmation", *id));
    lock.unlock();
    lock.lock();
    // The mutex was released for a moment, so the earlier iterator and record pointer may be stale
    // and the session is looked up afresh.
    auto again = table.records.find(*id);
    if (again == table.records.end()) return fail_text(not_found(*id));
    // Taking the record out of the table makes the hand-over a one-time event: a second
    // confirmation finds nothing. It also means that a failure from here on ends the session, and
    // pairing has to be started again.
    std::unique_ptr<P2pHostSession> taken = std::move(again->second);
    table.records.erase(again);
    if (!taken->verified) {
      taken.reset();  // stops its pairing host
      return fail_text("pairing session not verified");
    }
    auto bundle = hand_over(state, taken->vault_id, taken->host, *taken->verified);
    if (!bundle) {
      taken.reset();
      return fail_text(bundle.error());
    }
    // The record is now reachable from this call alone, so the encoding and upload need no lock.
    lock.unlock();
    const Uuid joiner = taken->verified->client_device_id;
    auto store = taken->store;
    // Moved out before the record is dropped, since destroying the record with the handle inside
    // would stop the pairing host before the joiner could fetch the bundle.
    auto handle = std::move(taken->host_handle);
    const std::string host_token = taken->host_token;
    taken.reset();
    if (auto up = store->upload_pair_bundle(*id, host_token, crypto::base64url_encode(*bundle)); !up) {
      handle.reset();
      return fail_text(pair_store_err("p2p upload bundle: ", "pair p2p host upload: ", up.error()));
    }
    keep_pairing_host_alive(std::move(handle), std::move(store));
    return record_json(PairingSessionStatus{"completed", id->to_string(), joiner.to_string(), std::nullopt});
  }

  // The pairing host keeps serving its store for the linger time, then stops; never waited for.
  void keep_pairing_host_alive(std::unique_ptr<sync_transport::PairHostHandle> handle,
                               std::shared_ptr<pair::PairSessionStore> store) const {
    // The thread owns all that it uses: the handle and the store share are moved in and the two
    // hooks copied, with no reference to this object, because a detached thread may outlive it.
    std::thread([handle = std::move(handle), store = std::move(store), sleep = places_.linger_sleep,
                 stopped = places_.on_host_stopped]() mutable {
      if (sleep) {
        sleep(kHostLinger);
      } else {
        std::this_thread::sleep_for(kHostLinger);
      }
      // The host is stopped before this share of the store is given up, and the hook is called
      // only when both are gone.
      handle.reset();
      store.reset();
      if (stopped) stopped();
    }).detach();
  }

  CommandOutcome confirm_relay_pairing_host(AppState& state, std::string_view id_text, bool accept) const {
    auto id = session_id_of(id_text);
    if (!id) return fail_text(id.error());
    auto& table = relay_host_sessions();
    std::string url, host_token;
    {
      std::lock_guard lock(table.mu);
      auto it = table.records.find(*id);
      if (it == table.records.end()) return fail_text(not_found(*id));
      url = it->second->relay_url;
      host_token = it->second->host_token;
      if (auto failed = check_vault_context(state, it->second->vault_id)) return fail_text(*failed);
    }
    // Clears the token copy on each return from here on, including the error paths. It is declared
    // after host_token, so its destructor runs while the string still exists.
    struct Wipe {
      std::string& s;
      ~Wipe() { crypto::secure_zero(s.data(), s.size()); }
    } wipe{host_token};
    {
      auto client = relay::new_pair_relay_client(url);
      if (!client) return fail_text(err("invalid relay URL for pairing: ", client.error()));
      // Sent before the table is touched: if the relay cannot be reached, the record stays and the
      // user can confirm or reject again.
      if (auto ok = relay::submit_relay_pair_confirmation(*client, *id, host_token, accept); !ok) {
        return fail_text(err("pair relay submit host confirmation: ", ok.error()));
      }
    }
    if (!accept) {
      std::lock_guard lock(table.mu);
      // Erased by id and not through the earlier iterator, which may be stale after the network
      // call. An id that has already gone is simply ignored.
      table.records.erase(*id);
      return record_json(bare_status("rejected", *id));
    }
    std::string failure;
    auto poll = relay_pairing_poll(url, *id, host_token, failure);
    if (!poll) return fail_text(failure);
    if (!poll->join_confirmed) return record_json(bare_status("waiting_join_confirmation", *id));
    std::unique_ptr<RelayHostSession> taken;
    {
      std::lock_guard lock(table.mu);
      auto it = table.records.find(*id);
      if (it == table.records.end()) return fail_text(not_found(*id));
      // Tested before the record is taken, so this failure leaves the session in place; a check
      // can still verify the joiner and the confirmation be repeated.
      if (!it->second->verified) return fail_text("pairing session not verified; refresh status first");
      taken = std::move(it->second);
      table.records.erase(it);
    }
    // The table's mutex is already released here, and the record belongs to this call alone. A
    // failure in the hand-over or the upload ends the session, as the record is no longer in the
    // table.
    auto bundle = hand_over(state, taken->vault_id, taken->host, *taken->verified);
    if (!bundle) return fail_text(bundle.error());
    auto client = relay::new_pair_relay_client(url);
    if (!client) return fail_text(err("invalid relay URL for pairing: ", client.error()));
    if (auto ok = relay::upload_relay_pair_bundle(*client, *id, host_token, *bundle); !ok) {
      return fail_text(err("pair relay upload bundle: ", ok.error()));
    }
    return record_json(PairingSessionStatus{"completed", id->to_string(),
                                            taken->verified->client_device_id.to_string(), std::nullopt});
  }

 private:
  PairingPlaces places_;
};

}  // namespace

// Blanks around the word are accepted, but the case has to match: " relay " is read as relay,
// while "P2P" is refused with the expected words in the error.
tl::expected<PairingMode, std::string> read_pairing_mode(std::string_view text) {
  const std::string_view mode = trim_unicode_whitespace(text);
  if (mode == "p2p") return PairingMode::P2p;
  if (mode == "relay") return PairingMode::Relay;
  return Fail("unknown pairing transport mode '" + std::string(mode) + "' (expected 'relay' or 'p2p')");
}

tl::expected<Uuid, std::string> read_pairing_id(std::string_view text) {
  return parse_uuid_text(trim_unicode_whitespace(text));
}

// Returns the client's own form of the address, not the text passed in, so the later calls, the
// session record and the reply all use the same one. The client gets an all-zero id because no
// vault is involved in a health check.
tl::expected<std::string, std::string> relay_health_check_job(std::string_view url) {
  auto client = relay::new_relay_client(trim_unicode_whitespace(url), Uuid{});
  if (!client) return Fail(format_vault_error(client.error()));
  if (auto healthy = relay::check_relay_health(*client); !healthy)
    return Fail(format_vault_error(healthy.error()));
  return client->base_url();
}

void add_pairing_host_commands(Dispatcher& dispatcher, PairingPlaces places) {
  // The commands share this one object, kept alive by the shared pointer for as long as the
  // dispatcher holds its entries.
  add_member_commands(dispatcher, std::make_shared<const PairingHostCommands>(std::move(places)),
                      {
                          {"start_pairing_session", &PairingHostCommands::start},
                          {"check_pairing_session", &PairingHostCommands::check},
                          {"confirm_pairing_session", &PairingHostCommands::confirm},
                          {"start_relay_pairing_session", &PairingHostCommands::start_relay_only},
                          {"check_relay_pairing_session", &PairingHostCommands::check_relay_only},
                          {"confirm_relay_pairing_session", &PairingHostCommands::confirm_relay_only},
                      });
}

}  // namespace kitewharf::app

#pragma once
// Device pairing, host side: the commands with which a device whose vault is open lets a new
// device join it, over the relay or through a pairing host on the local network.
//
// Commands (kind and arguments: catalogue.cpp):
//   start_pairing_session(mode, relayUrl?)          PairingSessionInfo
//   check_pairing_session(mode, sessionId)          PairingSessionStatus
//   confirm_pairing_session(mode, sessionId, accept) PairingSessionStatus
//   start_relay_pairing_session(relayUrl)           the relay half of the start
//   check_relay_pairing_session(sessionId)          the relay half of the check
//   confirm_relay_pairing_session(sessionId, accept) the relay half of the confirmation
//
// ---- Design ------------------------------------------------------------------------------
// Between the commands of one pairing the host keeps a record per session in one of two
// process-wide tables (relay sessions, peer-to-peer sessions), each behind its own mutex and
// keyed by the session id. A record holds the SPAKE2 host (with the PIN), the host token,
// the challenge the joiner signs, the vault it was started for and, once a check has
// verified the joiner, the joiner's id, keys and the SAS words (written once, never changed).
// A peer-to-peer record also owns the running pairing host and shares its session store.
//
// Status seen by the page: waiting_client -> waiting_join_confirmation or
// awaiting_host_confirmation -> ready_to_finalize -> completed (the confirmation's answer
// after the hand-over); rejected and expired end it at any point and remove the record.
//
// Joiner check, in this order: both announced keys 32 bytes; SPAKE2 finished with the
// joiner's message; the proof verified against the key just made; the SAS words. The finish
// comes before the proof because the proof binds the joiner's keys to the PIN-authenticated
// key (pin_pairing.h): it cannot be checked before that key exists.
//
// Hand-over (both transports), the record already out of its table: under the session lock
// (vault still the record's), authorize the joiner, seal the vault key for it, read
// vault.header, make a fresh snapshot, encode the five-key bundle. The peer-to-peer pairing
// host keeps serving for a linger time (30 s) after delivery so the joiner can collect it.
//
// Lock order: a table's mutex before the session slot's lock, never the reverse; the store's
// own mutex inside the peer-to-peer table's mutex. No table mutex is held across a relay
// request. Secrets: the PIN goes only to the page; the vault-key copies are zero-filled
// right after use; host and join tokens never appear in error texts.
// ------------------------------------------------------------------------------------------

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "apps/desktop/commands/dispatcher.h"
#include "core/common/net_interfaces.h"
#include "core/common/uuid.h"
#include "core/crypto/kdf.h"
#include "core/vault/vault.h"
#include "sync_transport/pair_swarm_config.h"

namespace kitewharf::app {

enum class PairingMode { Relay, P2p };

// What the pairing commands take from the program (tests pass their own).
struct PairingPlaces {
  // Sleeps of the joiner's bundle wait (2 s after each "waiting" poll) and the host's linger
  // after a peer-to-peer delivery; the real sleep when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(std::chrono::milliseconds)> linger_sleep;
  // Epoch milliseconds for the expiry tests; now_ms_or_zero when empty.
  std::function<std::uint64_t()> now_ms;
  // The address put into a peer-to-peer session code instead of the chosen LAN address.
  std::optional<Ipv4Address> advertise_ipv4;
  sync_transport::PairSwarmConfig swarm;
  // Called once a linger thread has stopped its pairing host (tests).
  std::function<void()> on_host_stopped;
  // Joining side: where last_vault_path is recorded (nullopt: not recorded), the clocks of
  // the joined vault, and the master-key cost of its new header.
  std::optional<std::filesystem::path> config_file;
  vault::VaultServices services;
  crypto::KdfParams join_kdf = crypto::KdfParams::defaults();
};

void add_pairing_host_commands(Dispatcher& dispatcher, PairingPlaces places);

// The transport-mode rule: trimmed, then exactly "p2p" or "relay"; else the unknown-mode text.
[[nodiscard]] tl::expected<PairingMode, std::string> read_pairing_mode(std::string_view text);

// A session or join id: trimmed, then every UUID text form; on failure the parser's text.
[[nodiscard]] tl::expected<Uuid, std::string> read_pairing_id(std::string_view text);

// Trims Unicode white space around the relay URL, probes /health and gives the normalized URL
// (no trailing '/'), or the failed step's error text (a failed probe keeps its bracketed code).
[[nodiscard]] tl::expected<std::string, std::string> relay_health_check_job(std::string_view url);

}  // namespace kitewharf::app

#pragma once
// Device pairing, joining side: the commands with which a device that does not hold the vault
// yet joins one hosted by another device (pairing_host.h), over the relay or peer to peer.
//
// Commands (kind and arguments: catalogue.cpp):
//   prepare_pairing_join(mode, relayUrl, sessionCode, pin)     PairingJoinInfo (SAS words)
//   reject_pairing_join(mode, joinId)                          null
//   complete_pairing_join(mode, joinId, path, password)        JoinVaultResult
//   prepare_join_vault_via_relay / reject_join_vault_via_relay / complete_join_vault_via_relay
//                                                              the relay halves, no mode
//   join_vault_via_relay                                       always its retirement text
//
// ---- Design ------------------------------------------------------------------------------
// The preparation finishes the joining side of SPAKE2 with the typed PIN, makes the new
// device's identity (device id, Ed25519 signing key, X25519 key pair), signs the host's
// challenge and submits all of it; what the completion needs waits as a pending join in one
// of two process-wide tables (relay, peer to peer), each behind its own mutex, under a new
// join id. Nothing of it is written to disk; dropping a pending join zero-fills both secret
// keys (they live in SecretBytes) and, peer to peer, stops the join driver.
//
// The completion (or the rejection) takes the pending join out first; it never goes back.
// The completion records the joining side's acceptance, waits for the bundle (at most 60
// polls, 2 s after each "waiting"), checks the bundle's vault id and host device id against
// the join info, opens the vault key with the SPAKE2 secret, writes the new vault folder
// (join_vault_from_bundle), builds the search index and installs the session.
//
// The header inside the bundle is not covered by any key the joiner can check, so its
// vault id must equal the bundle's and the join info's: a mismatch is refused before any
// file is written.
// ------------------------------------------------------------------------------------------

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "apps/desktop/commands/dispatcher.h"
#include "apps/desktop/commands/pairing_host.h"
#include "core/crypto/secret.h"
#include "core/crypto/sign.h"
#include "core/records/pairing_bundle.h"
#include "core/vault/rotation.h"
#include "core/vault/vault.h"
#include "core/vault_sync/vault_join.h"

namespace kitewharf::app {

void add_pairing_join_commands(Dispatcher& dispatcher, PairingPlaces places);

using JoinedVault = vault_sync::JoinedVault;

// Checks the new master password ("Master password cannot be empty", "Master password must be
// at least 8 characters"), then writes and opens the joining device's vault folder from the
// host's bundle (steps and texts: core/vault_sync/vault_join.h), keeping `retired_keys` (opened
// from the bundle) as the vault's retired chain.
[[nodiscard]] tl::expected<JoinedVault, std::string> join_vault_from_bundle(
    const std::string& path, const std::string& relay_url, const std::string& password,
    records::PairingBundle bundle, std::span<const std::uint8_t, 32> vault_key, const Uuid& device_id,
    crypto::SigningKey signing_key, std::span<const std::uint8_t, 32> exchange_public_key,
    std::span<const std::uint8_t, 32> exchange_secret, const PairingPlaces& places,
    std::span<const vault::RetiredVaultKey> retired_keys = {});

}  // namespace kitewharf::app

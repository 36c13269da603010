#pragma once
// Every domain-separation label and associated-data label of the system, in one place, so that
// no two roles ever share a label by accident. The values are fixed forever: every device of a
// vault must use the same bytes, so changing one breaks signatures and sealed values made
// before. Each label's length is fixed by its format and checked below.
//
// Labels that end in a zero byte are written with an explicit "\0" and a length that counts
// it. Use `label_bytes` to pass one where bytes are expected.
//
// Append new labels at the end, each with its role, its format's length and a static_assert,
// and keep every value distinct from all others.

#include <cstdint>
#include <span>
#include <string_view>

namespace kitewharf::crypto {

// The bytes of a label (its zero byte, if it has one, included).
[[nodiscard]] inline std::span<const std::uint8_t> label_bytes(std::string_view label) {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

// Prefix of the Ed25519 message of a signed operation: 15 ASCII characters and a zero byte,
// followed by the canonical CBOR of the operation's signing payload.
inline constexpr std::string_view kOpSigningLabel{"kitewharf-op-v1\0", 16};
static_assert(kOpSigningLabel.size() == 16 && kOpSigningLabel.back() == '\0');

// Associated data of the sealed `device.key` file (the device's Ed25519 seed): 10 ASCII
// characters, no terminator.
inline constexpr std::string_view kDeviceKeyFileLabel{"kw-dev-key"};
static_assert(kDeviceKeyFileLabel.size() == 10);

// Associated data of the sealed `device.exchange.key` file (the device's X25519 secret):
// 19 ASCII characters, no terminator. Differs from the device-key label, so one file's box
// cannot be passed off as the other.
inline constexpr std::string_view kExchangeKeyFileLabel{"kw-dev-exchange-key"};
static_assert(kExchangeKeyFileLabel.size() == 19);

// Prefix of the Ed25519 message of a snapshot: 15 ASCII characters and a zero byte, followed
// by the device id, the CBOR version vector, the state hash and created_at (8 bytes LE).
inline constexpr std::string_view kSnapshotSigningLabel{"kitewharf-sn-v1\0", 16};
static_assert(kSnapshotSigningLabel.size() == 16 && kSnapshotSigningLabel.back() == '\0');

// Associated data of a snapshot's sealed bundle (its `data`): 8 ASCII characters, no
// terminator.
inline constexpr std::string_view kSnapshotDataLabel{"kw-snap1"};
static_assert(kSnapshotDataLabel.size() == 8);

// Prefix of the Ed25519 message of a checkpoint: 15 ASCII characters and a zero byte,
// followed by the canonical CBOR of the checkpoint's signing payload.
inline constexpr std::string_view kCheckpointSigningLabel{"kitewharf-cp-v1\0", 16};
static_assert(kCheckpointSigningLabel.size() == 16 && kCheckpointSigningLabel.back() == '\0');

// First element of every state-hash leaf (a CBOR text string): 18 ASCII characters.
inline constexpr std::string_view kStateHashLeafLabel{"kitewharf-state-v1"};
static_assert(kStateHashLeafLabel.size() == 18);

// What the state hash of a vault without any shared row hashes (raw bytes, not CBOR): 21
// ASCII characters.
inline constexpr std::string_view kStateHashEmptyInput{"kitewharf-empty-state"};
static_assert(kStateHashEmptyInput.size() == 21);

// Prefix of the Ed25519 message of a signed agent audit envelope: 23 ASCII characters, no
// terminator, followed by the envelope's four-entry CBOR signing map.
inline constexpr std::string_view kAuditEnvelopeLabel{"kitewharf-audit-sync-v1"};
static_assert(kAuditEnvelopeLabel.size() == 23);

// Prefix of the Ed25519 message of a signed approval envelope: 26 ASCII characters, no
// terminator, followed by the same four-entry CBOR signing map as audit envelopes.
inline constexpr std::string_view kApprovalEnvelopeLabel{"kitewharf-approval-sync-v1"};
static_assert(kApprovalEnvelopeLabel.size() == 26);

// Associated-data prefix of a sealed agent name (`agents.name_enc`): 23 ASCII characters, no
// terminator, followed by the agent id's 16 raw bytes. The agent-register operation seals
// names with it and the agent listing opens them with it.
inline constexpr std::string_view kAgentNameLabel{"kitewharf-agent-name-v1"};
static_assert(kAgentNameLabel.size() == 23);

// SPAKE2 identities of a PIN pairing (python-spake2's idA and idB), hashed into the key:
// identity A is the host's, 14 ASCII characters; identity B the joiner's, 16.
inline constexpr std::string_view kPairingHostIdentity{"kitewharf-host"};
static_assert(kPairingHostIdentity.size() == 14);
inline constexpr std::string_view kPairingClientIdentity{"kitewharf-client"};
static_assert(kPairingClientIdentity.size() == 16);

// HKDF-SHA256 info of the pairing transfer key (the key the vault key is sealed under for a
// joining device): 27 ASCII characters.
inline constexpr std::string_view kPairingTransferKeyLabel{"kitewharf-pair-transfer-key"};
static_assert(kPairingTransferKeyLabel.size() == 27);

// Associated data of the vault key sealed for a joining device: 17 ASCII characters.
inline constexpr std::string_view kPairingVaultKeyLabel{"kitewharf-pair-vk"};
static_assert(kPairingVaultKeyLabel.size() == 17);

// Associated data of the retired vault keys sealed for a joining device beside the vault key:
// 26 ASCII characters.
inline constexpr std::string_view kPairingRetiredKeysLabel{"kitewharf-pair-retired-vks"};
static_assert(kPairingRetiredKeysLabel.size() == 26);

// HKDF-SHA256 info of the key that binds a joiner's announced device id and keys to the
// PIN-authenticated exchange inside its pairing proof: 28 ASCII characters.
inline constexpr std::string_view kPairingProofBindingLabel{"kitewharf-pair-proof-binding"};
static_assert(kPairingProofBindingLabel.size() == 28);

// HKDF-SHA256 info of the key under which a host authenticates every byte of the pairing
// bundle it hands over: 25 ASCII characters.
inline constexpr std::string_view kPairingBundleTagLabel{"kitewharf-pair-bundle-tag"};
static_assert(kPairingBundleTagLabel.size() == 25);

// Associated data of the four sealed values of a backup file (core/backup/backup_file.h):
// the data key under the passphrase key and under the recovery key (13 ASCII characters
// each), the vault key and the bundle under the data key (16 each). No field of the file is
// bound in; each box is tied only to its role.
inline constexpr std::string_view kBackupPassphraseDekLabel{"kw-backup-pdk"};
static_assert(kBackupPassphraseDekLabel.size() == 13);
inline constexpr std::string_view kBackupRecoveryDekLabel{"kw-backup-rdk"};
static_assert(kBackupRecoveryDekLabel.size() == 13);
inline constexpr std::string_view kBackupVaultKeyLabel{"kw-backup-vkey-2"};
static_assert(kBackupVaultKeyLabel.size() == 16);
inline constexpr std::string_view kBackupBundleLabel{"kw-backup-bundle"};
static_assert(kBackupBundleLabel.size() == 16);

// BLAKE3 key-derivation context of the relay bearer token, derived from the vault id and
// the vault key: 23 ASCII characters. Every device of a vault derives the same token.
inline constexpr std::string_view kRelayAuthTokenContext{"kitewharf-relay-auth-v1"};
static_assert(kRelayAuthTokenContext.size() == 23);

// Associated data under which a rotating device wraps the new vault key with the current one
// for the other devices (the RekeyComplete operation's `wrapped_new_vault_key`): 23 ASCII
// characters, no terminator.
inline constexpr std::string_view kRekeyWrapLabel{"kitewharf-rekey-wrap-v1"};
static_assert(kRekeyWrapLabel.size() == 23);

// BLAKE3 key-derivation context of the row id that an agent-register or policy-update
// operation without an entry id gets: derived from its author's id and sequence number (both
// signed), so that every device stores the row under the same id.
inline constexpr std::string_view kOpRowIdContext{"kitewharf 2026-12 operation row id v1"};

// Associated data of the old vault key sealed under the new one in a rotation's local journal
// (core/rekey/rekey.h), which lets an interrupted rotation be taken up with the new key: 26
// ASCII characters, no terminator. Never leaves the device.
inline constexpr std::string_view kRekeyJournalLabel{"kitewharf-rekey-journal-v1"};
static_assert(kRekeyJournalLabel.size() == 26);

// Associated data of a retired vault key, kept sealed under the key that replaced it so that
// payloads other devices sealed under it before they learned of the rotation still open: 27
// ASCII characters, no terminator. Never leaves the device.
inline constexpr std::string_view kRetiredVaultKeyLabel{"kitewharf-retired-vault-key"};
static_assert(kRetiredVaultKeyLabel.size() == 27);

// Prefix of the Ed25519 message of a sync request's contact statement (the device's signature
// that binds a request to one connection, core/vault_sync/contact.h): 16 ASCII characters with
// the terminating zero byte, followed by the statement's five-entry CBOR signing map.
inline constexpr std::string_view kContactSigningLabel{"kitewharf-ct-v1\0", 16};
static_assert(kContactSigningLabel.size() == 16 && kContactSigningLabel.back() == '\0');

}  // namespace kitewharf::crypto

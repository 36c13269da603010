#pragma once
// The `PairingBundle`: what a host hands a joining device once both have confirmed the
// pairing — the vault key sealed for the joiner, the host's vault header file and a fresh
// signed snapshot of the shared tables — with its CBOR form.
//
// CBOR form (`encode_pairing_bundle`), keys in this order:
//   vault_id                            16-byte byte string  always
//   host_device_id                      16-byte byte string  always
//   encrypted_vault_key                 byte string          always
//   header_data                         byte string          always (the vault.header bytes)
//   snapshot_data                       byte string          always (an encoded Snapshot)
//   provisioned_device_id               16-byte byte string  left out when absent
//   encrypted_provisioned_signing_key   byte vector          left out when absent
//   encrypted_provisioned_exchange_key  byte vector          left out when absent
//   provisioned_exchange_public_key     byte vector          left out when absent
//   encrypted_retired_vault_keys        byte vector          left out when absent (a vault that
//                                                            never rotated)
//   pending_rekey                       text string          left out when absent (no rotation
//                                                            received and not yet adopted)
//   host_log                            array of byte        left out when empty (a host that
//                                       strings              hands over no log)
//   bundle_tag                          byte string          left out when absent; always last
// (5 to 13 entries; the program's hosts leave the four provisioned fields out and always
// write the tag.)
//
// `encrypted_retired_vault_keys` holds the vault's retired keys, sealed like the vault key under
// the pairing transfer key (pin_pairing.h): without them the joiner could not open operations
// and snapshots other devices sealed under a key from before a rotation. A reader that does not
// know the field skips it, as it skips every unknown key.
//
// `pending_rekey` is a rotation the host received but has not adopted yet, as its RekeyComplete
// announced it (the JSON of records::RekeyCompleteFieldPayload: the epoch, the new key sealed
// under the key handed over, the new key's recovery wrap). The snapshot and the sync floor it
// gives the joiner cover that announcement, so without it the joiner would never learn the key
// the other devices seal under once they adopt it. Like the announcement on the relay it is
// plain: the new key in it opens only under the vault key.
//
// `host_log` is the host's operation log, one encoded Operation per element, which the
// snapshot's vector covers (core/vault_sync/join_log.h): with it the joiner holds the
// operations behind the snapshot's rows, not the rows alone. Like the snapshot it is plain:
// the payloads are sealed under the vault key and each operation is signed by its author.
//
// `bundle_tag` authenticates the whole bundle under a key of the pairing (pin_pairing.h:
// `tag_pairing_bundle`, `check_pairing_bundle`): the relay or the network between host and
// joiner carries the bytes, and the header's recovery wrap, the snapshot and the ids are not
// sealed by anything else. A reader that does not know the field skips it like any other.
//
// Reading (`decode_pairing_bundle`): the common record rules (cbor_record.h); the first five
// keys are required, the first absent one in the order above "missing field `{}`"; the four
// provisioned fields, the retired keys, the pending rekey and the tag read absent when missing, null or
// undefined, the host log empty when missing; all eight byte fields take a byte string or an array of
// integers. Nothing else is checked: the
// ids are compared with the pairing session, the keys opened and the header and snapshot read by the joiner
// afterwards.
//
// The sealed keys are ciphertext, so the record is plain and copyable. Pure functions;
// thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/uuid.h"
#include "core/records/cbor_reader.h"
#include "core/records/cbor_record.h"
#include "core/records/cbor_writer.h"
#include "core/records/snapshot_records.h"

namespace kitewharf::records {

struct PairingBundle {
  Uuid vault_id{};
  Uuid host_device_id{};
  std::vector<std::uint8_t> encrypted_vault_key;  // sealed under the pairing transfer key
  std::vector<std::uint8_t> header_data;          // the host's vault.header file as stored
  std::vector<std::uint8_t> snapshot_data;        // one encoded Snapshot
  std::optional<Uuid> provisioned_device_id;
  std::optional<std::vector<std::uint8_t>> encrypted_provisioned_signing_key;
  std::optional<std::vector<std::uint8_t>> encrypted_provisioned_exchange_key;
  std::optional<std::vector<std::uint8_t>> provisioned_exchange_public_key;
  std::optional<std::vector<std::uint8_t>> encrypted_retired_vault_keys;  // sealed like the vault key
  std::optional<std::string> pending_rekey;                               // RekeyCompleteFieldPayload JSON
  std::vector<std::vector<std::uint8_t>> host_log;                        // encoded Operations
  std::optional<std::vector<std::uint8_t>> bundle_tag;  // 32 bytes over the bundle without it
  friend bool operator==(const PairingBundle&, const PairingBundle&) = default;
};

inline constexpr auto kPairingBundleRecord = cbor_record(
    "PairingBundle", cbor_field<&PairingBundle::vault_id, cbor_kind::Id>("vault_id"),
    cbor_field<&PairingBundle::host_device_id, cbor_kind::Id>("host_device_id"),
    cbor_field<&PairingBundle::encrypted_vault_key, cbor_kind::ByteString>("encrypted_vault_key"),
    cbor_field<&PairingBundle::header_data, cbor_kind::ByteString>("header_data"),
    cbor_field<&PairingBundle::snapshot_data, cbor_kind::ByteString>("snapshot_data"),
    cbor_optional<&PairingBundle::provisioned_device_id, cbor_kind::Id>("provisioned_device_id",
                                                                        CborWrite::OmitWhenAbsent),
    cbor_optional<&PairingBundle::encrypted_provisioned_signing_key, cbor_kind::ByteVector>(
        "encrypted_provisioned_signing_key", CborWrite::OmitWhenAbsent),
    cbor_optional<&PairingBundle::encrypted_provisioned_exchange_key, cbor_kind::ByteVector>(
        "encrypted_provisioned_exchange_key", CborWrite::OmitWhenAbsent),
    cbor_optional<&PairingBundle::provisioned_exchange_public_key, cbor_kind::ByteVector>(
        "provisioned_exchange_public_key", CborWrite::OmitWhenAbsent),
    cbor_optional<&PairingBundle::encrypted_retired_vault_keys, cbor_kind::ByteVector>(
        "encrypted_retired_vault_keys", CborWrite::OmitWhenAbsent),
    cbor_optional<&PairingBundle::pending_rekey, cbor_kind::Text>("pending_rekey", CborWrite::OmitWhenAbsent),
    cbor_field<&PairingBundle::host_log, cbor_kind::List<cbor_kind::ByteString>>(
        "host_log", Presence::Defaulted, CborWrite::OmitWhenEmpty),
    cbor_optional<&PairingBundle::bundle_tag, cbor_kind::ByteString>("bundle_tag",
                                                                     CborWrite::OmitWhenAbsent));

// Appends the snapshot record that goes into `snapshot_data`: exactly the bytes of
// `write_snapshot_cbor`. Cannot fail.
void encode_pairing_snapshot(const Snapshot& snapshot, std::vector<std::uint8_t>& out);
// Appends the bundle's map. Cannot fail.
void encode_pairing_bundle(const PairingBundle& bundle, std::vector<std::uint8_t>& out);
// Reads one bundle map at the reader's position.
[[nodiscard]] CborResult<PairingBundle> read_pairing_bundle_fields(CborReader& reader);
// Decodes the first item of `bytes` with a fresh reader; callers put their context in front
// of the error ("invalid pairing bundle: {}", "invalid pairing bundle from relay: {}").
[[nodiscard]] CborResult<PairingBundle> decode_pairing_bundle(std::span<const std::uint8_t> bytes);

}  // namespace kitewharf::records

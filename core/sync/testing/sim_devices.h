#pragma once
// Test and benchmark support only (never linked into vault-core): several simulated devices of one vault
// (their own Ed25519 keys, sequence numbers and clocks, one shared vault key) that sign
// entry operations the way the vault store does, and fresh vault databases that know them.
// The operations go straight to `apply_remote_ops`, as if a relay or peer had delivered them.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/random.h"
#include "core/common/uuid.h"
#include "core/crdt/hlc.h"
#include "core/crypto/seal.h"
#include "core/crypto/sign.h"
#include "core/records/entry_content_record.h"
#include "core/records/operation_record.h"
#include "core/store/db.h"
#include "core/sync/signed_op.h"

namespace kitewharf::sync::testing {

inline constexpr std::array<std::uint8_t, 32> kSimVaultKey = {
    0x51, 0x02, 0x93, 0x14, 0x25, 0x36, 0x47, 0x58, 0x69, 0x7a, 0x8b, 0x9c, 0xad, 0xbe, 0xcf, 0xd0,
    0xe1, 0xf2, 0x03, 0x14, 0x25, 0x36, 0x47, 0x58, 0x69, 0x7a, 0x8b, 0x9c, 0xad, 0xbe, 0xcf, 0x10};

inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::vector<std::uint8_t> seal_for_test(std::span<const std::uint8_t> plaintext) {
  auto sealed = crypto::seal_xchacha(kSimVaultKey, plaintext, {});
  if (!sealed) std::abort();
  return std::move(*sealed);
}

// One device: id, key pair, the last sequence number it used and its clock.
class SimDevice {
 public:
  SimDevice(const Uuid& id, std::uint8_t key_fill) : id_(id), key_(key_from(key_fill)) {}

  [[nodiscard]] const Uuid& id() const { return id_; }
  [[nodiscard]] const crypto::Ed25519PublicKey& public_key() const { return key_.public_key(); }
  [[nodiscard]] std::uint64_t last_seq() const { return seq_; }
  void set_last_seq(std::uint64_t seq) { seq_ = seq; }

  // The next stamp at wall time `wall` (ms), never going back: a wall time at or before the
  // last one counts the logical part up.
  crdt::Hlc stamp(std::uint64_t wall) {
    clock_ = wall > clock_.wall_time ? crdt::Hlc{wall, 0, id_}
                                     : crdt::Hlc{clock_.wall_time, clock_.logical + 1, id_};
    return clock_;
  }

  // Signs the next operation of this device with `stamp`.
  records::Operation sign(const crdt::Hlc& stamp, records::OpType type, std::optional<Uuid> entry_id,
                          std::optional<std::string> field_key, std::vector<std::uint8_t> delta) {
    auto op =
        sign_operation(id_, ++seq_, stamp, type, entry_id, std::move(field_key), std::move(delta), key_);
    if (!op) std::abort();
    return std::move(*op);
  }

  // Create: every field stamped with the entry's first stamp, the operation one tick later
  // (as the vault store's add_entry does).
  records::Operation create(const Uuid& entry, const std::map<std::string, std::string>& fields,
                            std::uint64_t wall) {
    const crdt::Hlc field_stamp = stamp(wall);
    records::EntryContent content;
    for (const auto& [name, value] : fields) {
      content.fields.emplace(name,
                             records::LwwField{crypto::SecretBytes::from(text_bytes(value)), field_stamp});
    }
    const crypto::SecretBytes encoded = records::encode_entry_content(content);
    return sign(stamp(wall), records::OpType::Create, entry, std::nullopt, seal_for_test(encoded.span()));
  }

  records::Operation update(const Uuid& entry, const std::string& field, std::string_view value,
                            std::uint64_t wall) {
    const crypto::SecretBytes delta =
        records::encode_field_delta(records::FieldDelta{field, crypto::SecretBytes::from(text_bytes(value))});
    return sign(stamp(wall), records::OpType::Update, entry, field, seal_for_test(delta.span()));
  }

  records::Operation remove(const Uuid& entry, std::uint64_t wall) {
    return sign(stamp(wall), records::OpType::Delete, entry, std::nullopt, {});
  }

 private:
  static crypto::SigningKey key_from(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    return crypto::SigningKey::from_seed(seed);
  }

  Uuid id_;
  crypto::SigningKey key_;
  std::uint64_t seq_ = 0;
  crdt::Hlc clock_{};
};

inline Uuid sim_uuid(std::uint8_t first, std::uint8_t last) {
  Uuid id;
  id.bytes.fill(0x11);
  id.bytes[0] = first;
  id.bytes[6] = 0x40;
  id.bytes[8] = 0x80;
  id.bytes[15] = last;
  return id;
}

inline SignerMap signers_of(std::initializer_list<const SimDevice*> devices) {
  SignerMap map;
  for (const SimDevice* device : devices) map.emplace(device->id(), device->public_key());
  return map;
}

// A fresh vault database at `path` under the simulated vault key, with a devices row for
// each given device.
inline store::Database fresh_vault_db(const std::filesystem::path& path,
                                      std::initializer_list<const SimDevice*> devices) {
  auto db = store::open_vault_db(path, kSimVaultKey);
  if (!db) {
    std::fprintf(stderr, "fresh_vault_db: %s\n", format_vault_error(db.error()).c_str());
    std::abort();
  }
  for (const SimDevice* device : devices) {
    auto insert = db->prepare(
        "INSERT INTO devices (device_id, exchange_key, signing_key, last_seen, revoked) VALUES (?1, ?2, ?3, "
        "0, 0)");
    const std::array<std::uint8_t, 32> exchange{};
    if (!insert || !insert->bind_text(1, device->id().to_string()) || !insert->bind_blob(2, exchange) ||
        !insert->bind_blob(3, device->public_key()) || !insert->run()) {
      std::abort();
    }
  }
  return std::move(*db);
}

// The decrypted content of one entry row (CBOR bytes decoded), or none without a row.
inline std::optional<std::map<std::string, std::string>> entry_fields(store::Database& db,
                                                                      const Uuid& entry) {
  auto select = db.prepare("SELECT encrypted_blob FROM entries WHERE id = ?1");
  if (!select || !select->bind_text(1, entry.to_string())) std::abort();
  auto row = select->step();
  if (!row) std::abort();
  if (!*row) return std::nullopt;
  auto plain = crypto::open_sealed(kSimVaultKey, select->column_blob(0), {});
  if (!plain) std::abort();
  auto content = records::decode_entry_content(plain->span());
  if (!content) std::abort();
  std::map<std::string, std::string> fields;
  for (const auto& [name, field] : content->fields) {
    fields.emplace(name,
                   std::string(reinterpret_cast<const char*>(field.value.span().data()), field.value.size()));
  }
  return fields;
}

// One integer of the first row of a query without parameters (COUNT(*) and the like).
inline std::int64_t query_int(store::Database& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) std::abort();
  auto row = stmt->step();
  if (!row || !*row) std::abort();
  return stmt->column_int64(0);
}

}  // namespace kitewharf::sync::testing

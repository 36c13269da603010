/*
 * Packs operations into sealed deltas and unpacks them at the receiver. A writer cuts its list
 * with split_for_carriers and seals each run with seal_carried_ops, which checks no limit itself.
 * open_carried_ops discards a delta of more than kMaxCarriedOps whole, so the split has to come
 * first.
 */
#include "core/sync/carried_ops.h"

#include <utility>

#include "core/crypto/seal.h"
#include "core/records/cbor_record.h"

namespace kitewharf::sync {
namespace {

struct CarriedOps {
  std::vector<records::Operation> ops;
};

inline constexpr auto kCarriedOpsRecord = records::cbor_record(
    "CarriedOps",
    records::cbor_field<&CarriedOps::ops,
                        records::cbor_kind::List<records::cbor_kind::Nested<records::kOperationRecord>>>(
        "ops"));

}  // namespace

bool may_carry_ops(const records::Operation& op) {
  return op.op_type == records::OpType::DeviceRevoke && op.entry_id.has_value() &&
         !op.encrypted_delta.empty();
}

Result<std::vector<std::uint8_t>> seal_carried_ops(std::span<const std::uint8_t, 32> vault_key,
                                                   std::span<const records::Operation> ops,
                                                   RandomSource& random) {
  const CarriedOps carried{std::vector<records::Operation>(ops.begin(), ops.end())};
  const std::vector<std::uint8_t> plain = records::encode_cbor_record(kCarriedOpsRecord, carried);
  return crypto::seal_xchacha(vault_key, plain, {}, random);
}

std::vector<std::vector<records::Operation>> split_for_carriers(std::vector<records::Operation> ops) {
  std::vector<std::vector<records::Operation>> runs;
  std::size_t bytes = 0;
  for (records::Operation& op : ops) {
    const std::size_t size = records::encode_operation(op).size();
    // The target is 524288 bytes. Operations of 300000, 300000 and 600000 bytes give three runs:
    // the second would bring the first run to 600000, and the third is over the target alone but
    // still enters its fresh run.
    if (runs.empty() || runs.back().size() == kMaxCarriedOps || bytes + size > kCarrierBytesTarget) {
      runs.emplace_back();
      bytes = 0;
    }
    bytes += size;
    runs.back().push_back(std::move(op));
  }
  return runs;
}

std::vector<records::Operation> open_carried_ops(std::span<const std::uint8_t, 32> vault_key,
                                                 std::span<const crypto::SecretBytes> fallback_keys,
                                                 const records::Operation& carrier) {
  if (!may_carry_ops(carrier)) return {};
  auto plain = crypto::open_sealed(vault_key, carrier.encrypted_delta, {});
  for (const crypto::SecretBytes& key : fallback_keys) {
    if (plain) break;
    // The span below has a fixed extent of 32 and would read past the end of a shorter key.
    if (key.size() != 32) continue;
    plain = crypto::open_sealed(std::span<const std::uint8_t, 32>(key.span().data(), 32),
                                carrier.encrypted_delta, {});
  }
  if (!plain) return {};
  auto carried = records::decode_cbor_record(plain->span(), kCarriedOpsRecord);
  if (!carried || carried->ops.size() > kMaxCarriedOps) return {};
  std::vector<records::Operation> of_target;
  for (records::Operation& op : carried->ops) {
    // entry_id is known to hold a value here, since may_carry_ops has checked it.
    if (op.device_id == *carrier.entry_id) of_target.push_back(std::move(op));
  }
  return of_target;
}

}  // namespace kitewharf::sync

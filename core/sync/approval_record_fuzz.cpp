// Fuzzes the readers of what the approval bus and other devices hand us: approval bus files,
// signed approval envelopes, and the verification of approval and audit envelopes. Beyond "no
// crash, no sanitizer report" it checks that a record that reads writes back, in both its
// pretty and its compact form, to the same record, and that an envelope does likewise.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/approval_record.h"
#include "core/sync/approval_envelope.h"
#include "core/sync/audit_envelope.h"

using namespace kitewharf;
using namespace kitewharf::agent;

namespace {

// The signer of the seed corpus's envelopes: the Ed25519 key of the seed 32 x 0x07.
const sync::SignerMap& signers() {
  static const sync::SignerMap map = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    return sync::SignerMap{{*Uuid::parse("00112233-4455-6677-8899-aabbccddeeff"),
                            crypto::SigningKey::from_seed(seed).public_key()}};
  }();
  return map;
}

void check_record_round_trip(const ApprovalRecord& record) {
  for (const std::string& written :
       {write_approval_record_pretty(record), write_approval_record_compact(record)}) {
    const auto again = read_approval_record_json(written);
    if (!again || !(*again == record)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto record = read_approval_record_json(text)) check_record_round_trip(*record);
  if (const auto envelope = sync::read_signed_approval_envelope_json(text)) {
    const auto again =
        sync::read_signed_approval_envelope_json(sync::write_signed_approval_envelope_json(*envelope));
    if (!again || !(*again == *envelope)) std::abort();
  }
  const std::vector<std::string> texts{std::string(text)};
  if (const auto records = sync::verify_approval_envelopes(texts, signers())) {
    if (records->size() != 1) std::abort();
    check_record_round_trip(records->front());
  }
  (void)sync::verify_audit_envelopes(texts, signers());
  return 0;
}

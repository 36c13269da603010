// Fuzzes the readers of the agent audit records received from other devices. Beyond "no
// crash, no sanitizer report" it checks that whatever reads also writes and reads back to
// the same record (the written form is the one the signature and the chain are built on).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/agent/audit_record.h"

using namespace kitewharf::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto entry = read_audit_entry_json(text)) {
    const auto again = read_audit_entry_json(write_audit_entry_json(*entry));
    if (!again || !(*again == *entry)) std::abort();
  }
  if (const auto envelope = read_signed_audit_envelope_json(text)) {
    const auto again = read_signed_audit_envelope_json(write_signed_audit_envelope_json(*envelope));
    if (!again || !(*again == *envelope)) std::abort();
  }
  return 0;
}

// Fuzzes the agent policy readers (the `config` of a PolicyUpdate that another device's
// agent host wrote), through the same JSON reading as the operation handler. Beyond "no
// crash, no sanitizer report": a policy that reads is written in its canonical form, which
// reads back to the same policy and writes to the same text.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/agent/policy_config.h"
#include "core/records/json_record_reader.h"

using namespace kitewharf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  records::JsonReader reader =
      records::JsonReader::from_text(text, records::JsonReadOptions{records::kJsonPayloadMaxDepth});
  auto value = reader.read_any();
  if (!value) return 0;
  (void)agent::read_access_scope(*value);
  auto config = agent::policy_config_from_json_value(*value);
  if (!config) return 0;
  auto written = agent::write_policy_config(*config);
  if (!written) return 0;  // a text that is not valid UTF-8 cannot be written
  auto again = agent::policy_config_from_json_value(nlohmann::json::parse(*written));
  if (!again || !(*again == *config)) std::abort();
  if (agent::write_policy_config(*again) != written) std::abort();
  return 0;
}

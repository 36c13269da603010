// Fuzzes the strict JSON record reader. Beyond "no crash, no sanitizer report" it checks
// that the reader accepts a document as a plain value exactly when nlohmann-json's own
// parser does (apart from the nesting limit, a byte-order mark and a NUL byte, which only
// the strict reader refuses), and that both read the same value.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/json_record_reader.h"

using namespace kitewharf::records;

namespace {

struct Payload {
  kitewharf::Uuid device_id;
  std::vector<std::uint8_t> key;
  std::optional<std::uint64_t> last_seen;
  std::string name;
  std::int32_t offset = 0;
  bool flag = false;
  nlohmann::json params;
};
constexpr auto kPayload =
    json_record("Payload", json_field<&Payload::device_id, json_kind::Id>("device_id"),
                json_field<&Payload::key, json_kind::Bytes>("key"),
                json_optional<&Payload::last_seen, json_kind::U64>("last_seen"),
                json_field<&Payload::name, json_kind::Text>("name", Presence::Defaulted),
                json_field<&Payload::offset, json_kind::I32>("offset", Presence::Defaulted),
                json_field<&Payload::flag, json_kind::Bool>("flag", Presence::Defaulted),
                json_field<&Payload::params, json_kind::Any>("params", Presence::Defaulted));

std::size_t depth_of(const nlohmann::json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)read_json_record_text(text, kPayload);
  (void)read_json_record_text(text, kPayload, JsonReadOptions{kJsonPayloadMaxDepth});

  JsonReader reader = JsonReader::from_text(text);
  auto ours = reader.read_any();
  const bool ours_ok = ours.has_value() && reader.finish().has_value();

  std::optional<nlohmann::json> theirs;
  try {
    theirs = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
  }
  if (ours_ok) {
    if (!theirs || *theirs != *ours) std::abort();
  } else if (theirs && text.find('\0') == std::string_view::npos) {
    // (nlohmann-json stops at a NUL byte as if the input ended there; the strict reader
    // refuses it, so such inputs say nothing about agreement.)
    const bool bom = text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF";
    if (!bom && depth_of(*theirs) <= kJsonDefaultMaxDepth) std::abort();
  }
  if (theirs) (void)read_json_record_value(*theirs, kPayload);
  return 0;
}

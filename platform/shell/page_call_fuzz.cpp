// Fuzz target: the text a page posts to the shell. Parsing never throws; a parsed call routes
// to exactly one answer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/shell/page_call.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message =
      kitewharf::platform::parse_page_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  static constexpr std::string_view kAllowed[] = {"plugin:app|version"};
  static constexpr std::string_view kScope[] = {"https://*"};
  int answers = 0;
  kitewharf::platform::route_page_call(
      std::move(*message), {kAllowed, kScope},
      [](const std::string&, const nlohmann::json&, const kitewharf::platform::PageReply& reply) {
        reply(true, "1");
      },
      [](const std::string& name, nlohmann::json, const kitewharf::platform::PageReply& reply) {
        if (name != "lock") return false;
        reply(true, "null");
        return true;
      },
      [&](bool, std::string) { ++answers; });
  if (answers != 1) std::abort();
  return 0;
}

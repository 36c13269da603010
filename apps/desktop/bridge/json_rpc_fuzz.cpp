// libFuzzer target for the bridge's request reader: whatever it accepts is JSON by an
// independent parser (nlohmann's DOM parser), and every reply built from what it read or from
// its error is written as valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/desktop/bridge/json_rpc.h"

using namespace kitewharf::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto request = read_json_rpc_request(text);
  if (request) {
    if (!nlohmann::json::accept(text)) std::abort();
    const std::string reply = write_json_rpc_response(
        rpc_error_response(request->id, kMethodNotFound, "Method not found: " + request->method));
    const auto parsed = nlohmann::json::parse(reply, nullptr, false);
    if (parsed.is_discarded() || parsed["id"] != request->id) std::abort();
    if (request->params) (void)string_param(request->params, "query");
  } else {
    const std::string reply =
        write_json_rpc_response(rpc_error_response(0, kParseError, "Parse error: " + request.error()));
    if (nlohmann::json::parse(reply, nullptr, false).is_discarded()) std::abort();
  }
  return 0;
}

/*
 * Parses one request through a field table into a typed record, and builds and prints the reply
 * for it. A reply is made by one of the two builders, each of which fills just one of result and
 * error, and is then turned into text by the writer. The params helpers hand out pointers and
 * views into the caller's params without copying, so those results last only as long as the params
 * stay alive and unchanged.
 */
#include "apps/desktop/bridge/json_rpc.h"

#include "core/common/unicode_case.h"

namespace kitewharf::bridge {
namespace {

namespace jk = records::json_kind;

// The row order matters: a request sent as an array is matched by position, so ["2.0",5,"ping"]
// fills jsonrpc, id and method and leaves params unset.
inline constexpr auto kRequestRecord =
    records::json_record("JsonRpcRequest", records::json_field<&JsonRpcRequest::jsonrpc, jk::Text>("jsonrpc"),
                         records::json_field<&JsonRpcRequest::id, jk::U64>("id"),
                         records::json_field<&JsonRpcRequest::method, jk::Text>("method"),
                         records::json_optional<&JsonRpcRequest::params, jk::Any>("params"));

}  // namespace

tl::expected<JsonRpcRequest, std::string> read_json_rpc_request(std::string_view text) {
  auto request = records::read_json_record_text(text, kRequestRecord);
  if (!request) return tl::unexpected(request.error().description());
  return std::move(*request);
}

JsonRpcResponse rpc_error_response(std::uint64_t id, std::int32_t code, std::string message) {
  return JsonRpcResponse{id, std::nullopt, JsonRpcError{code, std::move(message)}};
}

JsonRpcResponse rpc_result_response(std::uint64_t id, nlohmann::json result) {
  return JsonRpcResponse{id, std::move(result), std::nullopt};
}

std::string write_json_rpc_response(const JsonRpcResponse& response) {
  try {
    std::string out = R"({"jsonrpc":"2.0","id":)" + std::to_string(response.id);
    if (response.result) {
      out += R"(,"result":)";
      out += records::json_compact_text(*response.result, true);  // a result may carry a password
    }
    if (response.error) {
      out += R"(,"error":{"code":)" + std::to_string(response.error->code) + R"(,"message":)";
      // dump() throws on text that is not UTF-8, which is why the whole build sits inside the try.
      out += nlohmann::json(response.error->message).dump();
      out += "}";
    }
    out += "}";
    return out;
  } catch (const nlohmann::json::exception&) {
    // The half-built text is dropped. A written reply is never empty, so callers can take empty as
    // failure.
    return {};
  }
}

void wipe_json_strings(nlohmann::json& value) noexcept {
  if (value.is_string()) {
    // Works on the stored string by reference, so the wipe reaches the value itself and not a
    // copy.
    wipe_string(value.get_ref<std::string&>());
  } else if (value.is_array()) {
    for (auto& element : value) wipe_json_strings(element);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) wipe_json_strings(it.value());
  }
}

const nlohmann::json* param_member(const std::optional<nlohmann::json>& params, std::string_view name) {
  // Params sent as an array give nullptr here, the same answer as for absent params.
  if (!params || !params->is_object()) return nullptr;
  const auto found = params->find(name);
  return found == params->end() ? nullptr : &*found;
}

std::optional<std::string_view> string_param(const std::optional<nlohmann::json>& params,
                                             std::string_view name) {
  const nlohmann::json* member = param_member(params, name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->get_ref<const std::string&>());
}

}  // namespace kitewharf::bridge

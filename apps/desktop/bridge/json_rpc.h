#pragma once
// JSON-RPC 2.0 records of the bridge: the request read with the strict record reader, the
// response written as compact JSON.
//
// Request `JsonRpcRequest` {jsonrpc text, id u64, method text, params any (absent = null)}, as
// an object (other members ignored, "duplicate field `{}`", "missing field `{}`" in the order
// jsonrpc, id, method) or as an array of 3 or 4 values ("invalid length {n}, expected struct
// JsonRpcRequest with 4 elements"); nesting limited to 128; only white space may follow.
// Errors are descriptions ending " at line L column C".
//
// Response: {"jsonrpc":"2.0","id":N,"result":R} or {"jsonrpc":"2.0","id":N,"error":{"code":C,
// "message":M}}, compact; result objects keep their keys in ascending byte order (they are
// nlohmann::json values, whose objects are sorted); strings escape only '"', '\\' and control
// characters; numbers as nlohmann writes them (floats always with a fraction or exponent).
//
// Thread-safety: pure functions. Secrets: a result may hold a password; `wipe_json_strings`
// zero-fills every string in a value before it is dropped, and callers wipe the written text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/records/json_record_reader.h"

namespace kitewharf::bridge {

// Error codes.
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kServerError = -32000;
inline constexpr std::int32_t kAutoLockedError = -32001;

struct JsonRpcRequest {
  std::string jsonrpc;
  std::uint64_t id = 0;
  std::string method;
  std::optional<nlohmann::json> params;  // absent or null: nullopt
};

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
};

struct JsonRpcResponse {
  std::uint64_t id = 0;
  std::optional<nlohmann::json> result;  // exactly one of result and error is set
  std::optional<JsonRpcError> error;
};

// Reads one request document; the error is the reader's description.
[[nodiscard]] tl::expected<JsonRpcRequest, std::string> read_json_rpc_request(std::string_view text);

[[nodiscard]] JsonRpcResponse rpc_error_response(std::uint64_t id, std::int32_t code, std::string message);
[[nodiscard]] JsonRpcResponse rpc_result_response(std::uint64_t id, nlohmann::json result);

// The compact JSON text of a response; the empty text when it cannot be written (a string
// that is not UTF-8).
[[nodiscard]] std::string write_json_rpc_response(const JsonRpcResponse& response);

// Zero-fills every string value held in `value`, recursively (keys are not secret).
void wipe_json_strings(nlohmann::json& value) noexcept;

// A member of `params` by exact name when params is an object and holds it; else nullptr.
[[nodiscard]] const nlohmann::json* param_member(const std::optional<nlohmann::json>& params,
                                                 std::string_view name);
// The member when it is a JSON string; else nullopt.
[[nodiscard]] std::optional<std::string_view> string_param(const std::optional<nlohmann::json>& params,
                                                           std::string_view name);

}  // namespace kitewharf::bridge

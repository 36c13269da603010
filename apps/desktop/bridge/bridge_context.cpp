/*
 * Turns a session guard's failure text into a JSON-RPC error reply, choosing the code by its
 * prefix.
 */
#include "apps/desktop/bridge/bridge_context.h"

namespace kitewharf::bridge {

JsonRpcResponse guard_failure_response(std::uint64_t id, const std::string& text) {
  const bool auto_locked = text.size() >= 17 && text.starts_with(session::kAutoLockedMarker);
  return rpc_error_response(id, auto_locked ? kAutoLockedError : kServerError, text);
}

}  // namespace kitewharf::bridge

#pragma once
// What the pairing host and join commands share: the text of a failed vault step, and the
// tables of sessions in progress, each guarded by its own mutex.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/common/uuid.h"
#include "core/common/vault_error.h"

namespace kitewharf::app::pairing_support {

// `context` followed by the error's text, e.g. "pairing failed: " + "database locked".
inline std::string err(std::string_view context, const VaultError& error) {
  return std::string(context).append(format_vault_error(error));
}

// Sessions in progress by id. Not thread-safe by itself: callers hold `mu`.
template <class Record>
struct Table {
  std::mutex mu;
  std::map<Uuid, std::unique_ptr<Record>> records;
};

}  // namespace kitewharf::app::pairing_support

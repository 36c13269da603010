#pragma once
// Prepared statements kept for reuse on one connection: the first `get` of an SQL text
// prepares it, later ones hand back the same statement reset and with its bindings cleared.
// Callers that run the same few statements many times (applying a batch of remote
// operations) save the parse and plan of every run.
//
// The cache borrows the connection and must not outlive it; statements it hands out are
// borrowed too and stay valid until the cache is dropped. Keys are the SQL texts compared by
// content. Errors: `Database` from preparing or resetting. Thread-compatible like the
// connection.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/common/vault_error.h"
#include "core/store/db.h"

namespace kitewharf::store {

class StatementCache {
 public:
  explicit StatementCache(Database& db) : db_(&db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement for `sql`, ready for new bindings.
  [[nodiscard]] Result<Statement*> get(std::string_view sql);

  // Resets every statement, so that none holds a read cursor open (before a COMMIT).
  void reset_all();

  [[nodiscard]] Database& db() { return *db_; }

 private:
  // Looked up by the SQL text as a view, without copying it.
  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
  };
  Database* db_;
  std::unordered_map<std::string, std::unique_ptr<Statement>, SqlHash, std::equal_to<>> statements_;
};

}  // namespace kitewharf::store

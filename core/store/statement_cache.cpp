#include "core/store/statement_cache.h"

namespace kitewharf::store {

Result<Statement*> StatementCache::get(std::string_view sql) {
  const auto found = statements_.find(sql);
  if (found != statements_.end()) {
    // A reset reports the failure of the statement's previous run, which its caller has
    // already seen; the statement is ready again either way.
    (void)found->second->reset();
    return found->second.get();
  }
  KW_TRY_ASSIGN(Statement prepared, db_->prepare(sql));
  auto owned = std::make_unique<Statement>(std::move(prepared));
  Statement* raw = owned.get();
  statements_.emplace(std::string(sql), std::move(owned));
  return raw;
}

void StatementCache::reset_all() {
  for (auto& [sql, statement] : statements_) (void)statement->reset();
}

}  // namespace kitewharf::store

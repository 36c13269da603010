#pragma once
// Test support only (never linked into vault-core): the smallest peer road between two vaults
// in one process, and a look at one entry's title and a change of it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/uuid.h"
#include "core/vault/entries.h"
#include "core/vault/vault.h"
#include "core/vault_sync/op_export.h"
#include "core/vault_sync/peer_batch.h"

namespace kitewharf::vault_sync::testing {

// Hands `to` the logged operations of `author` that `from` holds and `to` lacks, as a peer batch
// from `from`; every one of them must be accepted.
inline void hand_over_ops(vault::Vault& from, const Uuid& author, vault::Vault& to) {
  auto known = vault::local_version_vector(to);
  ASSERT_TRUE(known);
  auto ops = ops_of_device(from, author, crdt::version_vector_counter(*known, author));
  ASSERT_TRUE(ops) << format_vault_error(ops.error());
  auto declared = vault::local_version_vector(from);
  ASSERT_TRUE(declared);
  auto applied = apply_peer_op_batch(to, *ops, *declared, "p2p:" + from.device_id.to_string());
  ASSERT_TRUE(applied) << format_vault_error(applied.error());
  EXPECT_TRUE(applied->rejected.empty()) << applied->rejected.front().reason;
}

// The entry's title, or "(no row)" / "(no title)".
inline std::string entry_title(vault::Vault& v, const Uuid& id) {
  auto content = vault::get_entry_content(v, id);
  if (!content || !*content) return "(no row)";
  const auto found = (*content)->fields.find("title");
  if (found == (*content)->fields.end()) return "(no title)";
  const auto bytes = found->second.value.span();
  return std::string(bytes.begin(), bytes.end());
}

// Sets the entry's title, as the person editing it on `v` would.
inline Status set_title(vault::Vault& v, const Uuid& id, const std::string& title) {
  return vault::edit_entry(v, id, std::vector<vault::FieldInput>{{"title", title}});
}

}  // namespace kitewharf::vault_sync::testing

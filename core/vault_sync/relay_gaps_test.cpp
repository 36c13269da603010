#include "core/vault_sync/relay_gaps.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/store/statement_cache.h"
#include "core/sync/op_log_rows.h"
#include "core/vault/entries.h"
#include "core/vault/testing/device_fixture.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {
namespace {

std::vector<records::Operation> own_log(vault::Vault& vault) {
  auto stmt = vault.db.prepare(sync::kOpLogSelect + "WHERE device_id = ?1 ORDER BY seq");
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(stmt->bind_text(1, vault.device_id.to_string()));
  std::vector<records::Operation> ops;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto op = sync::read_op_log_row(*stmt);
    EXPECT_TRUE(op);
    if (op) ops.push_back(*op);
  }
  return ops;
}

// Copies served out of seq order, twice, of several devices: each is judged against the row
// the log holds at its own seq, and a copy the log does not hold as it is by its signature.
TEST(RelayServedCopies, EachCopyIsJudgedAgainstTheLogRowAtItsSeq) {
  kitewharf::testing::TempDir dir{"kw-relay-gaps-"};
  vault::Vault a = vault::testing::make_vault(dir.path() / "a");
  for (int i = 0; i < 4; ++i) {
    Uuid id{};
    id.bytes[0] = 0xe1;
    id.bytes[15] = static_cast<std::uint8_t>(i);
    id.bytes[6] = 0x40;
    id.bytes[8] = 0x80;
    const vault::FieldInput fields[] = {{"title", "entry"}};
    ASSERT_TRUE(vault::add_entry(a, id, fields));
  }
  const std::vector<records::Operation> log = own_log(a);
  ASSERT_GE(log.size(), 4u);
  // The entries' own operations, the last four of the log.
  const records::Operation& first = log[log.size() - 4];
  const records::Operation& second = log[log.size() - 3];
  ASSERT_FALSE(first.encrypted_delta.empty());
  ASSERT_FALSE(second.signature.empty());
  const records::Operation& last = log.back();

  // The log row at the second op's seq keeps a signature that does not verify: the copy the
  // log holds as it is passes on the log alone, the validly signed one on its signature.
  records::Operation unsigned_second = second;
  unsigned_second.signature.back() ^= 0x01;
  auto update = a.db.prepare("UPDATE op_log SET signature = ?1 WHERE device_id = ?2 AND seq = ?3");
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->bind_blob(1, unsigned_second.signature));
  ASSERT_TRUE(update->bind_text(2, a.device_id.to_string()));
  ASSERT_TRUE(update->bind_int64(3, static_cast<std::int64_t>(second.seq)));
  ASSERT_TRUE(update->run());

  records::Operation altered_first = first;
  altered_first.encrypted_delta.back() ^= 0x01;
  records::Operation unsigned_first = first;
  unsigned_first.signature.back() ^= 0x01;
  records::Operation stranger = last;
  stranger.device_id.bytes[0] ^= 0xff;

  const std::vector<records::Operation> served = {last,   altered_first, unsigned_second, stranger,
                                                  second, last,          unsigned_first,  first};
  auto verdicts = check_served_copies(a, served);
  ASSERT_TRUE(verdicts);
  using enum ServedCopy;
  EXPECT_EQ(*verdicts, (std::vector{Genuine, Forged, Genuine, Stranger, Genuine, Genuine, Forged, Genuine}));
}

}  // namespace
}  // namespace kitewharf::vault_sync

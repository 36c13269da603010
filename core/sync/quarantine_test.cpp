// The quarantine's bounds: whatever number of made-up identities sends operations, what is
// kept of all of them together stays within their bound, while an honest device's operations
// that come before its DeviceAuth are still applied once the DeviceAuth arrives; and a known
// device that signs operations above a seq it never sends fills no more than the total bound,
// keeps the start of what it sent, and leaves the work of another device's batch as it was.
#include "core/sync/quarantine.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/records/op_payloads.h"
#include "core/sync/engine.h"
#include "core/sync/testing/apply_fixture.h"

namespace kitewharf::sync {
namespace {

using records::Operation;
using records::OpType;
using testing::kNow;
using testing::query_int;
using testing::seal_for_test;
using testing::sim_uuid;
using testing::SimDevice;
using testing::text_bytes;

class UnknownDeviceBound : public testing::ApplyFixture {
 protected:
  std::int64_t unknown_rows() {
    return query_int(db, "SELECT COUNT(*) FROM isolated_ops WHERE reason LIKE 'unknown device %'");
  }
  std::int64_t unknown_bytes() {
    return query_int(db,
                     "SELECT COALESCE(SUM(LENGTH(op_blob)), 0) FROM isolated_ops WHERE reason LIKE "
                     "'unknown device %'");
  }
  Operation admit(const SimDevice& device, std::uint64_t wall) {
    const records::DeviceAuthPayload payload{
        device.id(), std::vector<std::uint8_t>(32, 9),
        std::vector<std::uint8_t>(device.public_key().begin(), device.public_key().end()), wall};
    const std::string json = records::write_device_auth_payload(payload);
    return a.sign(a.stamp(wall), OpType::DeviceAuth, device.id(), std::nullopt,
                  seal_for_test(text_bytes(json)));
  }
};

TEST_F(UnknownDeviceBound, ForgedIdentitiesKeepAtMostTheBoundAndAnEarlyHonestOperationStillCounts) {
  // A device paired elsewhere: its first operations arrive before the DeviceAuth that admits it.
  SimDevice fresh(sim_uuid(0xf0, 1), 0xf1);
  std::vector<Operation> early;
  for (std::uint8_t k = 1; k <= 3; ++k)
    early.push_back(fresh.create(sim_uuid(0xf1, k), {{"title", "early"}}, kNow - 900 + k));
  const ApplyOutcome first = apply_ok(early);
  EXPECT_EQ(first.rejected.size(), 3u);
  EXPECT_EQ(unknown_rows(), 3);

  // Made-up identities, each answering with a batch of operations: a few with large payloads
  // (the byte bound), then many small ones (the row bound).
  std::uint64_t sent = 3;
  std::uint64_t dropped = 0;
  const auto flood = [&](std::uint8_t tag, int identities, int per_batch, std::size_t payload) {
    for (int i = 0; i < identities; ++i) {
      SimDevice forged(sim_uuid(tag, static_cast<std::uint8_t>(i)), static_cast<std::uint8_t>(0x20 + i));
      std::vector<Operation> batch;
      for (int k = 0; k < per_batch; ++k) {
        batch.push_back(forged.create(sim_uuid(tag, static_cast<std::uint8_t>(k)),
                                      {{"notes", std::string(payload, 'x')}}, kNow - 800));
      }
      const ApplyOutcome out = apply_ok(batch);
      sent += batch.size();
      dropped += out.unknown_dropped;
      ASSERT_LE(unknown_rows(), static_cast<std::int64_t>(kMaxUnknownDeviceOps));
      ASSERT_LE(unknown_bytes(), static_cast<std::int64_t>(kMaxUnknownDeviceBytes));
    }
  };
  ASSERT_NO_FATAL_FAILURE(flood(0xc2, 3, 8, 256 * 1024));
  EXPECT_GT(unknown_bytes(), static_cast<std::int64_t>(kMaxUnknownDeviceBytes) / 2);
  ASSERT_NO_FATAL_FAILURE(flood(0xc1, 40, 61, 100));
  EXPECT_EQ(unknown_rows(), static_cast<std::int64_t>(kMaxUnknownDeviceOps));
  // Every row not kept was counted as dropped.
  EXPECT_EQ(static_cast<std::int64_t>(sent - dropped), unknown_rows());

  // The honest device held the fewest bytes: its operations were kept and run once it is admitted.
  const ApplyOutcome admitted = apply_ok({admit(fresh, kNow - 700)});
  EXPECT_EQ(admitted.applied, 4u);  // the DeviceAuth and the three that waited for it
  EXPECT_EQ(crdt::version_vector_counter(vv, fresh.id()), 3u);
  for (std::uint8_t k = 1; k <= 3; ++k)
    EXPECT_EQ(testing::entry_fields(db, sim_uuid(0xf1, k))->at("title"), "early");
}

class KnownDeviceBound : public testing::ApplyFixture {
 protected:
  std::int64_t waiting_rows() {
    return query_int(db, "SELECT COUNT(*) FROM isolated_ops WHERE reason NOT LIKE 'awaiting entry %'");
  }
  std::int64_t waiting_bytes() {
    return query_int(db,
                     "SELECT COALESCE(SUM(LENGTH(op_blob)), 0) FROM isolated_ops WHERE reason NOT LIKE "
                     "'awaiting entry %'");
  }
  // The virtual machine instructions that SQLite runs for one batch of `ops`: the work a
  // batch does in the database, whatever the machine's speed.
  std::uint64_t database_work(const std::vector<Operation>& ops) {
    std::uint64_t instructions = 0;
    sqlite3_progress_handler(
        db.handle(), 1,
        [](void* counter) {
          ++*static_cast<std::uint64_t*>(counter);
          return 0;
        },
        &instructions);
    const ApplyOutcome out = apply_ok(ops);
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
    EXPECT_EQ(out.applied, ops.size());
    return instructions;
  }
};

// The lost device b, before its revocation arrives, sends 20,000 signed copies that wait on a
// seq it never sends. What waits stays within the bound in rows and bytes (and the folder
// with it), every copy not kept is counted, the kept ones are the start of what it sent (they
// apply in order once the gap is filled), and an honest batch of a does no more work in the
// database than it did with one copy waiting.
TEST_F(KnownDeviceBound, TwentyThousandWaitingCopiesStayWithinTheBoundAndCostAnHonestBatchNothing) {
  const Uuid bank = sim_uuid(0xba, 1);
  const Uuid own = sim_uuid(0xaa, 1);
  apply_ok(
      {b.create(bank, {{"title", "bank"}}, kNow - 5000), a.create(own, {{"title", "a's"}}, kNow - 5000)});
  b.set_last_seq(2);  // seq 2 is never sent: everything above it waits
  const std::string payload(4'000, 'x');
  EXPECT_EQ(apply_ok({b.update(bank, "notes", payload, kNow - 3000)}).applied, 0u);
  const std::uint64_t one_waiting_work = database_work({a.update(own, "notes", "first", kNow - 4000)});

  constexpr std::uint64_t kSent = 20'000;
  constexpr std::size_t kPerBatch = 2'000;
  std::uint64_t dropped = 0;
  std::uint64_t sent = 1;
  while (sent < kSent) {
    std::vector<Operation> batch;
    for (std::size_t k = 0; k < kPerBatch && sent + k < kSent; ++k)
      batch.push_back(b.update(bank, "notes", payload, kNow - 3000));
    const ApplyOutcome out = apply_ok(batch);
    EXPECT_EQ(out.applied, 0u);
    sent += batch.size();
    dropped += out.waiting_dropped;
    ASSERT_LE(waiting_rows(), static_cast<std::int64_t>(kMaxWaitingOps));
    ASSERT_LE(waiting_bytes(), static_cast<std::int64_t>(kMaxWaitingBytes));
  }
  const std::int64_t kept = waiting_rows();
  EXPECT_GT(kept, 1000);
  EXPECT_EQ(static_cast<std::int64_t>(sent - dropped), kept);
  EXPECT_EQ(query_int(db, "SELECT MIN(seq) FROM isolated_ops"), 3);
  EXPECT_EQ(query_int(db, "SELECT MAX(seq) FROM isolated_ops"), 2 + kept);
  // The folder holds at most the bound and one batch beyond it (freed pages are used again).
  const auto folder_bytes = std::filesystem::file_size(dir.path() / "vault.db");
  EXPECT_LT(folder_bytes, kMaxWaitingBytes + kPerBatch * (payload.size() + 1024) + (std::size_t{4} << 20));

  const std::uint64_t flooded_work = database_work({a.update(own, "notes", "second", kNow - 2000)});
  RecordProperty("instructions_one_waiting", std::to_string(one_waiting_work));
  RecordProperty("instructions_flooded", std::to_string(flooded_work));
  EXPECT_LE(flooded_work, one_waiting_work + one_waiting_work / 4)
      << "one waiting " << one_waiting_work << ", flooded " << flooded_work;

  // The gap filled, what was kept applies in order.
  b.set_last_seq(1);
  const ApplyOutcome filled = apply_ok({b.update(bank, "title", "bank, renamed", kNow - 1000)});
  EXPECT_EQ(filled.applied, static_cast<std::uint64_t>(1 + kept));
  EXPECT_EQ(crdt::version_vector_counter(vv, b.id()), static_cast<std::uint64_t>(2 + kept));
  EXPECT_EQ(waiting_rows(), 0);
}

}  // namespace
}  // namespace kitewharf::sync

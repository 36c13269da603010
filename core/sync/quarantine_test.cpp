// The quarantine's bound on operations of unknown devices: whatever number of made-up
// identities sends operations, what is kept of all of them together stays within the bound,
// while an honest device's operations that come before its DeviceAuth are still applied once
// the DeviceAuth arrives.
#include "core/sync/quarantine.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kitewharf::sync

// Convergence of the apply engine: the same set of entry operations from three devices,
// applied to fresh databases in random orders and random batch splits (with resent copies),
// must leave every database with the same state hash and the same decrypted contents, and
// those contents must be exactly what the last-writer-wins rule gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/crypto/seal.h"
#include "core/sync/engine.h"
#include "core/sync/state_hash.h"
#include "core/sync/testing/apply_fixture.h"
#include "core/sync/testing/fixed_nonce_random.h"

namespace kitewharf::sync {
namespace {

using records::Operation;
using testing::kNow;
using testing::sim_uuid;
using testing::SimDevice;

// Sealing draws a nonce per call, so two databases never hold equal blobs and their state
// hashes always differ; FixedNonceRandom makes a sealed blob a function of its plaintext.
using testing::FixedNonceRandom;

struct Stamped {
  std::string value;
  crdt::Hlc stamp;
};

// The expected state of one entry, built from the operations alone.
struct ModelEntry {
  std::map<std::string, Stamped> base;     // greatest stamp per field among Create payloads
  std::map<std::string, Stamped> content;  // last writer wins over payloads and edits
  crdt::Hlc newest_create{};
  std::map<std::string, crdt::Hlc> newest_edit;  // per field
  std::optional<crdt::Hlc> newest_delete;

  void merge(const std::string& field, const std::string& value, const crdt::Hlc& stamp) {
    auto found = content.find(field);
    if (found == content.end() || stamp > found->second.stamp) content[field] = Stamped{value, stamp};
  }
  // Deleted when the newest Delete is at least as new as the newest Create and every edit
  // that beats its field's payload stamp.
  [[nodiscard]] bool deleted() const {
    if (!newest_delete) return false;
    crdt::Hlc row = newest_create;
    for (const auto& [field, stamp] : newest_edit) {
      const auto in_base = base.find(field);
      if (in_base == base.end() || stamp > in_base->second.stamp) row = std::max(row, stamp);
    }
    return *newest_delete >= row;
  }
};

struct Scenario {
  std::vector<Operation> ops;
  std::map<Uuid, ModelEntry> model;
  std::map<Uuid, std::uint64_t> last_seq;
};

// A few dozen operations from three devices: creates, field edits, deletes and restores
// (a second Create of a known entry), with device clocks a few milliseconds apart so that
// edits and deletes of different devices are often concurrent.
Scenario make_scenario(std::mt19937_64& rng, std::vector<SimDevice>& devices, int op_count) {
  static const std::vector<std::string> kFields = {"title", "username", "password", "url", "notes"};
  Scenario s;
  std::vector<Uuid> entries;
  std::map<Uuid, std::map<std::string, std::string>> created_with;
  std::uint64_t time = kNow - 1'000'000;
  std::vector<std::int64_t> skew;
  for (std::size_t i = 0; i < devices.size(); ++i)
    skew.push_back(std::uniform_int_distribution<int>(-6, 6)(rng));
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto word = [&] { return "v" + std::to_string(pick(1000)); };

  for (int i = 0; i < op_count; ++i) {
    time += pick(4);
    const std::size_t d = pick(devices.size());
    SimDevice& device = devices[d];
    const std::uint64_t wall = static_cast<std::uint64_t>(static_cast<std::int64_t>(time) + skew[d]);
    const std::size_t roll = pick(100);
    if (entries.empty() || roll < 20) {
      const Uuid id = sim_uuid(0xe0, static_cast<std::uint8_t>(entries.size()));
      std::map<std::string, std::string> fields;
      for (const std::string& field : kFields) {
        if (pick(2) == 0) fields[field] = word();
      }
      s.ops.push_back(device.create(id, fields, wall));
      entries.push_back(id);
      created_with[id] = fields;
      ModelEntry& m = s.model[id];
      const crdt::Hlc field_stamp{s.ops.back().hlc.wall_time, s.ops.back().hlc.logical - 1, device.id()};
      for (const auto& [field, value] : fields) {
        m.base[field] = Stamped{value, field_stamp};
        m.merge(field, value, field_stamp);
      }
      m.newest_create = std::max(m.newest_create, s.ops.back().hlc);
    } else if (roll < 70) {
      const Uuid id = entries[pick(entries.size())];
      const std::string& field = kFields[pick(kFields.size())];
      const std::string value = word();
      s.ops.push_back(device.update(id, field, value, wall));
      ModelEntry& m = s.model[id];
      m.merge(field, value, s.ops.back().hlc);
      crdt::Hlc& newest = m.newest_edit[field];
      newest = std::max(newest, s.ops.back().hlc);
    } else if (roll < 92) {
      const Uuid id = entries[pick(entries.size())];
      s.ops.push_back(device.remove(id, wall));
      ModelEntry& m = s.model[id];
      m.newest_delete = std::max(m.newest_delete.value_or(crdt::Hlc{}), s.ops.back().hlc);
    } else {
      // A restore: the entry's first content again, under a new Create.
      const Uuid id = entries[pick(entries.size())];
      s.ops.push_back(device.create(id, created_with[id], wall));
      ModelEntry& m = s.model[id];
      const crdt::Hlc field_stamp{s.ops.back().hlc.wall_time, s.ops.back().hlc.logical - 1, device.id()};
      for (const auto& [field, value] : created_with[id]) {
        Stamped& in_base = m.base[field];
        if (field_stamp > in_base.stamp) in_base = Stamped{value, field_stamp};
        m.merge(field, value, field_stamp);
      }
      m.newest_create = std::max(m.newest_create, s.ops.back().hlc);
    }
  }
  for (const SimDevice& device : devices) s.last_seq[device.id()] = device.last_seq();
  return s;
}

int env_count(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<int>(std::strtol(text, nullptr, 10));
}

struct Replica {
  store::Database db;
  std::map<Uuid, bool> favourites;  // what this test marked locally
};

// KW_APPLY_RUNS=n (default 60) and KW_APPLY_FIRST_RUN=r run other seeds (scripts/mesh_seeds.sh).
TEST(ApplyConvergence, SameOperationsInAnyOrderGiveTheSameState) {
  const int first_run = env_count("KW_APPLY_FIRST_RUN", 0);
  const int runs = env_count("KW_APPLY_RUNS", 60);
  constexpr int kOrders = 3;
  const Uuid local = sim_uuid(0x10, 9);
  ManualClock clock{static_cast<std::int64_t>(kNow)};
  // Every replica starts as a copy of one fresh database that knows the three devices.
  kitewharf::testing::TempDir template_dir;
  const std::filesystem::path template_db = template_dir.path() / "template.db";
  {
    std::vector<SimDevice> devices;
    devices.emplace_back(sim_uuid(0xa0, 1), 0xa1);
    devices.emplace_back(sim_uuid(0xb0, 2), 0xb2);
    devices.emplace_back(sim_uuid(0xc0, 3), 0xc3);
    (void)testing::fresh_vault_db(template_db, {&devices[0], &devices[1], &devices[2]});
  }

  for (int run = first_run; run < first_run + runs; ++run) {
    const std::uint64_t seed = 0x5eed'0000ULL + static_cast<std::uint64_t>(run);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::vector<SimDevice> devices;
    devices.emplace_back(sim_uuid(0xa0, 1), 0xa1);
    devices.emplace_back(sim_uuid(0xb0, 2), 0xb2);
    devices.emplace_back(sim_uuid(0xc0, 3), 0xc3);
    const Scenario scenario = make_scenario(rng, devices, 24 + static_cast<int>(rng() % 17));
    const SignerMap signers = testing::signers_of({&devices[0], &devices[1], &devices[2]});

    kitewharf::testing::TempDir dir;
    std::vector<Replica> replicas;
    for (int order = 0; order < kOrders; ++order) {
      const std::filesystem::path path = dir.path() / ("r" + std::to_string(order) + ".db");
      std::filesystem::copy_file(template_db, path);
      auto opened = store::open_vault_db(path, testing::kSimVaultKey);
      ASSERT_TRUE(opened);
      Replica replica{std::move(*opened), {}};
      // Durability is not what this test is about; without syncing, hundreds of databases
      // stay cheap.
      ASSERT_TRUE(replica.db.exec("PRAGMA synchronous = OFF;"));
      std::vector<Operation> delivery = scenario.ops;
      for (const Operation& op : scenario.ops) {
        if (rng() % 8 == 0) delivery.push_back(op);  // resent copies
      }
      std::shuffle(delivery.begin(), delivery.end(), rng);

      FixedNonceRandom random(seed * 31 + static_cast<std::uint64_t>(order));
      crdt::VersionVector vv;
      crdt::Hlc device_clock{};
      std::uint64_t accepted = 0;
      for (std::size_t at = 0; at < delivery.size();) {
        const std::size_t size = std::min<std::size_t>(delivery.size() - at, 1 + rng() % 9);
        const std::span<const Operation> batch(delivery.data() + at, size);
        at += size;
        auto out = apply_remote_ops(replica.db, testing::kSimVaultKey, local, batch, signers, vv,
                                    device_clock, {&clock, &random});
        ASSERT_TRUE(out) << format_vault_error(out.error());
        accepted += out->applied + out->superseded;
        // A local favourite mark on some entry that exists here: never touched by sync.
        if (rng() % 3 == 0) {
          const Uuid id = sim_uuid(0xe0, static_cast<std::uint8_t>(rng() % scenario.model.size()));
          auto mark =
              replica.db.prepare("UPDATE entries SET favorite = 1 - COALESCE(favorite, 0) WHERE id = ?1");
          ASSERT_TRUE(mark && mark->bind_text(1, id.to_string()) && mark->run());
          if (replica.db.changes() > 0) replica.favourites[id] = !replica.favourites[id];
        }
      }
      EXPECT_EQ(accepted, scenario.ops.size()) << "order " << order;
      for (const auto& [device, seq] : scenario.last_seq)
        EXPECT_EQ(crdt::version_vector_counter(vv, device), seq);
      EXPECT_EQ(testing::query_int(replica.db, "SELECT COUNT(*) FROM isolated_ops"), 0);
      replicas.push_back(std::move(replica));
    }

    auto first_hash = compute_state_hash(replicas[0].db);
    ASSERT_TRUE(first_hash);
    for (Replica& replica : replicas) {
      auto hash = compute_state_hash(replica.db);
      ASSERT_TRUE(hash);
      EXPECT_EQ(*hash, *first_hash);
      for (const auto& [id, expected] : scenario.model) {
        const auto fields = testing::entry_fields(replica.db, id);
        ASSERT_TRUE(fields) << id.to_string();
        std::map<std::string, std::string> want;
        for (const auto& [field, stamped] : expected.content) want[field] = stamped.value;
        EXPECT_EQ(*fields, want) << id.to_string();
        auto deleted = replica.db.prepare("SELECT deleted FROM entries WHERE id = ?1");
        ASSERT_TRUE(deleted && deleted->bind_text(1, id.to_string()) && *deleted->step());
        EXPECT_EQ(deleted->column_int64(0) != 0, expected.deleted()) << id.to_string();
      }
      for (const auto& [id, marked] : replica.favourites) {
        auto favourite = replica.db.prepare("SELECT COALESCE(favorite, 0) FROM entries WHERE id = ?1");
        ASSERT_TRUE(favourite && favourite->bind_text(1, id.to_string()) && *favourite->step());
        EXPECT_EQ(favourite->column_int64(0) != 0, marked) << id.to_string();
      }
    }
    if (HasFailure()) return;  // one seed's report is enough
  }
}

}  // namespace
}  // namespace kitewharf::sync

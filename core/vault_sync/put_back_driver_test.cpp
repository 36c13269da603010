// Randomized put-backs of device folders, beside the mesh: each run has one to three devices of
// one vault that sync through the relay, peer to peer, or both; the person edits two fields of
// two entries on any device; folders are copied at any point (before or after a heal, with the
// relay in between or not) and put back from those copies one to three times. In the clock mode
// "stamped ahead", a device's clock runs 4 minutes ahead for a while (inside the drift bound) and
// is put right again, so that a folder put back from a copy made before that stamps its new
// writes below its lost ones.
//
// After every step the own-operation invariants hold on every device and no device takes its
// own folder's lineage for a second copy in use (there is only ever one live copy of each). After
// the heal no device holds its writes, every device holds the same log (device and seq) and
// state, every edit that was not lost with a put-back (one no folder held any more) is logged,
// and each field holds the edit the rules make newest: the highest stamp, where an edit the
// person made later on a device, in the run of the device's program that heals it, counts above
// that device's own older edits of the field (their stamps may run ahead of it); in the honest
// mode that is the edit made last. (The test devices' programs start again whenever their
// folders are copied or put back.)
//
// KW_PUT_BACK_RUNS=n (default 2 per mode) and KW_PUT_BACK_FIRST_RUN=s run more;
// scripts/put_back_runs.sh runs many in parallel. Each run is a function of its number and mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/vault/entries.h"
#include "core/vault_sync/own_ops.h"
#include "core/vault_sync/testing/clocked_devices.h"
#include "core/vault_sync/testing/sync_roads.h"

namespace kitewharf::vault_sync {
namespace {

using testing::ClockedDevices;
using testing::SyncCircle;
using testing::SyncRoad;
using vault::FieldInput;
using vault::Vault;

enum class ClockMode { Honest, StampedAhead };
enum class Roads { Relay, PeerToPeer, Both };

constexpr std::int64_t kAheadMs = 4 * 60 * 1000;
constexpr std::array<const char*, 2> kFields = {"title", "username"};

std::uint64_t put_back_env(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

// One value a field took on a device: a Create's or an edit the device accepted.
struct Edit {
  Uuid entry;
  std::string field;
  std::string value;
  std::size_t device = 0;
  crdt::Hlc stamp;           // as signed when it was made, with its device
  std::string payload;       // its sealed bytes, which its copies issued again carry too
  int opening = 0;           // of the device's folder, counted from the run's start
  bool may_be_lost = false;  // at a put-back no folder held it any more
};

std::string bytes_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::set<std::string> logged_payloads(Vault& v) {
  std::set<std::string> out;
  auto stmt = v.db.prepare("SELECT encrypted_delta FROM op_log");
  EXPECT_TRUE(stmt);
  while (stmt && *stmt->step()) out.insert(bytes_text(stmt->column_blob(0)));
  return out;
}

// The stamp and payload of the device's newest own operation.
std::pair<crdt::Hlc, std::string> newest_own(Vault& v) {
  auto stmt = v.db.prepare(
      "SELECT hlc_wall, hlc_logical, encrypted_delta FROM op_log WHERE device_id = ?1 ORDER BY seq DESC "
      "LIMIT 1");
  EXPECT_TRUE(stmt && stmt->bind_text(1, v.device_id.to_string()) && *stmt->step());
  if (!stmt) return {};
  return {crdt::Hlc{static_cast<std::uint64_t>(stmt->column_int64(0)),
                    static_cast<std::uint32_t>(stmt->column_int64(1)), v.device_id},
          bytes_text(stmt->column_blob(2))};
}

std::string field_value(Vault& v, const Uuid& entry, const std::string& field) {
  auto content = vault::get_entry_content(v, entry);
  if (!content || !*content) return "(no row)";
  const auto found = (*content)->fields.find(field);
  if (found == (*content)->fields.end()) return "(no field)";
  const auto bytes = found->second.value.span();
  return {bytes.begin(), bytes.end()};
}

class PutBackRun {
 public:
  PutBackRun(std::uint64_t seed, ClockMode mode)
      : rng_(seed),
        mode_(mode),
        count_(1 + rng_() % 3),
        t_(count_),
        relay_(SyncRoad::Relay, t_.relay().base_url()),
        peers_(SyncRoad::PeerToPeer, t_.relay().base_url()),
        openings_(count_, 0) {
    roads_ = count_ == 1 ? Roads::Relay : static_cast<Roads>(rng_() % 3);
  }

  [[nodiscard]] std::string describe() const {
    const char* roads[] = {"relay", "peer to peer", "both roads"};
    return std::to_string(count_) + " device(s), " + roads[static_cast<int>(roads_)];
  }

  void run() {
    ASSERT_TRUE(t_.relay().running());
    for (const char* title : {"bank", "mail"}) {
      const Uuid id = Uuid::random_v4(t_.random());
      ASSERT_TRUE(vault::add_entry(t_[0], id, std::vector<FieldInput>{{"title", title}, {"username", "me"}}));
      entries_.push_back(id);
      const auto [stamp, payload] = newest_own(t_[0]);
      edits_.push_back(Edit{id, "title", title, 0, stamp, payload});
      edits_.push_back(Edit{id, "username", "me", 0, stamp, payload});
    }
    for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(sync_round("first entries"));

    const int steps = 16 + static_cast<int>(rng_() % 16);
    std::set<int> put_back_at;
    const unsigned put_backs = 1 + rng_() % 3;
    while (put_back_at.size() < put_backs) put_back_at.insert(1 + static_cast<int>(rng_() % steps));
    std::optional<int> ahead_at, right_at;
    if (mode_ == ClockMode::StampedAhead) {
      ahead_at = static_cast<int>(rng_() % steps);
      right_at = *ahead_at + 1 + static_cast<int>(rng_() % 8);
      ahead_ = rng_() % count_;
    }
    for (int step = 0; step < steps && !::testing::Test::HasFatalFailure(); ++step) {
      step_ = "step " + std::to_string(step);
      t_.advance_all(1 + static_cast<std::int64_t>(rng_() % 3000));
      if (step == ahead_at) t_.clock(*ahead_).advance_ms(kAheadMs);
      if (step == right_at) t_.clock(*ahead_).advance_ms(-kAheadMs);
      if (put_back_at.contains(step)) {
        put_back();
      } else {
        const unsigned roll = rng_() % 100;
        if (roll < 40) {
          edit(rng_() % count_);
        } else if (roll < 75) {
          sync_some();
        } else {
          copy(rng_() % 2 == 0 ? 0 : rng_() % count_);
        }
      }
      ASSERT_NO_FATAL_FAILURE(check_step());
    }
    if (ahead_at && (!right_at || *right_at >= steps)) t_.clock(*ahead_).advance_ms(-kAheadMs);
    ASSERT_NO_FATAL_FAILURE(heal_and_check());
  }

 private:
  void sync_round(const std::string& what) {
    if (roads_ != Roads::PeerToPeer) {
      ASSERT_EQ(relay_.round(t_.all()), "") << what;
    }
    if (roads_ != Roads::Relay) {
      ASSERT_EQ(peers_.round(t_.all()), "") << what;
    }
  }

  // One relay sync of one device, one exchange between two, or a round.
  void sync_some() {
    const unsigned kind = rng_() % 4;
    if (kind == 0) return sync_round(step_ + ", round");
    const bool relay = roads_ == Roads::Relay || (roads_ == Roads::Both && rng_() % 2 == 0);
    const std::size_t from = rng_() % count_;
    if (relay) {
      const auto synced = testing::relay_sync_once(t_[from], t_.relay().base_url());
      ASSERT_TRUE(synced) << step_ << ": " << format_vault_error(synced.error());
      return;
    }
    const std::size_t to = (from + 1 + rng_() % (count_ - 1)) % count_;
    ASSERT_EQ(peers_.exchange(t_[from], t_[to]), "") << step_;
  }

  void edit(std::size_t d) {
    const Uuid& entry = entries_[rng_() % entries_.size()];
    const std::string field = kFields[rng_() % kFields.size()];
    const std::string value = "edit " + std::to_string(edits_.size());
    const Status edited = vault::edit_entry(t_[d], entry, std::vector<FieldInput>{{field, value}});
    if (!edited) {
      // Held while the device takes back what it lost, until it has issued its own again.
      ASSERT_EQ(edited.error().kind(), VaultError::Kind::RollbackDetected)
          << step_ << ": " << format_vault_error(edited.error());
      return;
    }
    const auto [stamp, payload] = newest_own(t_[d]);
    edits_.push_back(Edit{entry, field, value, d, stamp, payload, openings_[d]});
  }

  void copy(std::size_t d) {
    const std::string name = "copy " + std::to_string(copies_made_++);
    t_.copy_folder(d, name);  // closed for the copy and opened again
    ++openings_[d];
    copies_[d].push_back(name);
  }

  void put_back() {
    std::vector<std::size_t> copied;
    for (const auto& [d, names] : copies_) copied.push_back(d);
    if (copied.empty()) copy(0), copied.push_back(0);
    // Mostly the first device, so that its folder is put back from copies of several lineages.
    const std::size_t d = copies_.contains(0) && rng_() % 10 < 7 ? 0 : copied[rng_() % copied.size()];
    const std::vector<std::string>& names = copies_[d];
    t_.put_back(d, names[rng_() % names.size()]);
    ++openings_[d];
    peers_.forget(t_[d]);  // the program starts again on the folder put back
    // What no folder holds any more is lost with the put-back (the relay may hold it still).
    std::set<std::string> held;
    for (Vault* v : t_.all()) held.merge(logged_payloads(*v));
    for (Edit& e : edits_) e.may_be_lost = e.may_be_lost || !held.contains(e.payload);
  }

  void check_step() {
    testing::expect_own_ops_invariants(t_.all(), step_);
    ASSERT_NO_FATAL_FAILURE(testing::expect_lineage_own(t_.all(), step_));
  }

  [[nodiscard]] bool converged() {
    for (Vault* v : t_.all()) {
      if (v->own_write_hold || testing::log_and_state(*v, false) != testing::log_and_state(t_[0], false))
        return false;
    }
    return true;
  }

  void heal_and_check() {
    for (int round = 0; round < 6 && (round < 2 || !converged()); ++round) {
      step_ = "heal, round " + std::to_string(round);
      t_.advance_all(1000);
      ASSERT_NO_FATAL_FAILURE(sync_round(step_));
      ASSERT_NO_FATAL_FAILURE(check_step());
    }
    for (Vault* v : t_.all()) {
      SCOPED_TRACE(v->device_id.to_string().substr(0, 4));
      EXPECT_FALSE(v->own_write_hold.has_value()) << format_vault_error(*v->own_write_hold);
      EXPECT_EQ(testing::log_and_state(*v, false), testing::log_and_state(t_[0], false));
    }
    const std::set<std::string> logged = logged_payloads(t_[0]);
    for (const Edit& e : edits_) {
      if (!e.may_be_lost) {
        EXPECT_TRUE(logged.contains(e.payload)) << "lost: " << e.value << " of " << e.field;
      }
    }
    for (const Uuid& entry : entries_) {
      for (const char* field : kFields) {
        // The newest by the rules: the highest stamp, where an edit the program wrote since it
        // opened the folder counts above the same device's earlier ones of the field (it heals
        // in that run); in the honest mode the last one made. An edit from an earlier run of a
        // device's program below an earlier edit of that device may have healed either way: the
        // field is not weighed then.
        const Edit* newest = nullptr;
        const Edit* last = nullptr;
        bool either_way = false;
        std::map<const Edit*, crdt::Hlc> rank;
        for (const Edit& e : edits_) {
          if (e.entry != entry || e.field != field || !logged.contains(e.payload)) continue;
          crdt::Hlc r = e.stamp;
          for (const auto& [earlier, earlier_rank] : rank) {
            if (earlier->device != e.device || earlier_rank < r) continue;
            if (e.opening != openings_[e.device]) either_way = true;
            r = crdt::Hlc{earlier_rank.wall_time, earlier_rank.logical + 1, earlier_rank.device_id};
          }
          rank[&e] = r;
          if (!newest || r > rank[newest]) newest = &e;
          last = &e;
        }
        ASSERT_NE(newest, nullptr);
        if (mode_ == ClockMode::Honest) {
          EXPECT_EQ(newest, last) << "the rules' newest is not the last edit";
        }
        if (either_way) {
          EXPECT_EQ(mode_, ClockMode::StampedAhead)
              << field << ": an older own edit stamped above a later one";
          continue;
        }
        for (Vault* v : t_.all()) {
          EXPECT_EQ(field_value(*v, entry, field), newest->value)
              << field << " on " << v->device_id.to_string().substr(0, 4) << ", edits (made, as logged):\n"
              << history(entry, field);
        }
      }
    }
  }

  // The field's edits, each with the stamp it was made at and those its payload is logged at
  // on the first device.
  std::string history(const Uuid& entry, const std::string& field) {
    const auto stamp_text = [](std::uint64_t wall, std::uint64_t logical) {
      return std::to_string(wall - testing::kClockedStart) + "." + std::to_string(logical);
    };
    std::string out;
    for (const Edit& e : edits_) {
      if (e.entry != entry || e.field != field) continue;
      out += "  " + e.value + " by " + std::to_string(e.device) + ": " +
             stamp_text(e.stamp.wall_time, e.stamp.logical) + " ->";
      auto stmt =
          t_[0].db.prepare("SELECT seq, hlc_wall, hlc_logical FROM op_log WHERE encrypted_delta = ?1");
      const std::vector<std::uint8_t> payload(e.payload.begin(), e.payload.end());
      if (stmt && stmt->bind_blob(1, payload)) {
        while (*stmt->step()) {
          out += " seq " + std::to_string(stmt->column_int64(0)) + " at " +
                 stamp_text(static_cast<std::uint64_t>(stmt->column_int64(1)),
                            static_cast<std::uint64_t>(stmt->column_int64(2)));
        }
      }
      out += e.may_be_lost ? " (may be lost)\n" : "\n";
    }
    return out;
  }

  std::mt19937_64 rng_;
  ClockMode mode_;
  std::size_t count_;
  ClockedDevices t_;
  SyncCircle relay_;
  SyncCircle peers_;
  Roads roads_ = Roads::Relay;
  std::optional<std::size_t> ahead_;
  std::vector<Uuid> entries_;
  std::vector<Edit> edits_;
  std::vector<int> openings_;  // how often each device's folder was opened again
  std::map<std::size_t, std::vector<std::string>> copies_;
  std::size_t copies_made_ = 0;
  std::string step_;
};

void run_one(std::uint64_t n, ClockMode mode) {
  PutBackRun run(n * 10 + (mode == ClockMode::Honest ? 1 : 2), mode);
  SCOPED_TRACE("run " + std::to_string(n) + ", " + run.describe());
  run.run();
}

void run_many(ClockMode mode) {
  const std::uint64_t count = put_back_env("KW_PUT_BACK_RUNS", 2);
  const std::uint64_t first = put_back_env("KW_PUT_BACK_FIRST_RUN", 1);
  for (std::uint64_t n = first; n < first + count; ++n) {
    run_one(n, mode);
    if (::testing::Test::HasFailure()) return;  // one run's report is enough to read
  }
}

TEST(PutBackDriver, HonestClocks) { run_many(ClockMode::Honest); }
TEST(PutBackDriver, StampedAheadThenPutRight) { run_many(ClockMode::StampedAhead); }

// Runs that once lost an edit, each a shape no fixed case had met (two devices peer to peer
// unless said):
// - honest 495: the peer's request claims a seq of the put-back device above its log, which the
//   device then writes anew; the peer's answer, needing a snapshot it does not carry, holds the
//   only copy of what the device lost at that seq;
// - stamped ahead 98 and 626: the peer's request, claiming seqs the device now holds in new
//   versions, comes before the device's first request since it was put back;
// - honest 3101, both roads: the relay echoes the device's new operation back to it, while the
//   peer, which holds the lost version of that seq, sends only its copies above it;
// - stamped ahead 8209 and 8806: a lost edit stamped ahead is taken back at a forked seq below
//   later edits of the same field that the log keeps as they were;
// - stamped ahead 8956: a change of an earlier run issued again finds its stamp taken by the
//   other lineage and passes the later edits of its field;
// - stamped ahead 6257, three devices, both roads: a change issued again finds its stamp taken
//   by an own operation on another field, and the next free stamp would pass another device's
//   edit of its own field;
// - stamped ahead 10688 and 10959: both devices' folders are put back, and each refuses the
//   other's batches as a rollback, the only ones that hold what the other lost.
TEST(PutBackDriver, RunsThatOnceLostAnEdit) {
  const std::pair<std::uint64_t, ClockMode> runs[] = {
      {495, ClockMode::Honest},        {98, ClockMode::StampedAhead},   {626, ClockMode::StampedAhead},
      {3101, ClockMode::Honest},       {8209, ClockMode::StampedAhead}, {8806, ClockMode::StampedAhead},
      {8956, ClockMode::StampedAhead}, {6257, ClockMode::StampedAhead}, {10688, ClockMode::StampedAhead},
      {10959, ClockMode::StampedAhead}};
  for (const auto& [n, mode] : runs) run_one(n, mode);
}

}  // namespace
}  // namespace kitewharf::vault_sync

// Randomized convergence of several devices of one vault, through the real exchange code:
// peer-to-peer exchanges (build_sync_request / serve_sync_request / apply_sync_answer),
// relay syncs through the loopback relay double (push batch, exchange, apply), or both mixed.
//
// Each seed: six devices (a, b, c active; x lost and revoked midway, with no convergence
// first; j, which joins by pairing from a random active device at a random step, its rows from
// the host's snapshot and its log from the host's log; r, which syncs through the relay only and never
// meets another device peer to peer, in the modes that have a relay); random creates, edits of one or two
// fields, deletes, restores; random partitions; skewed clocks; a 61-day clock jump after which every device
// purges its trash; b's clock running up to a day ahead for a while, then put right (b reopened);
// in some seeds b's clock runs far beyond the drift bound instead (a day or a hundred years ahead), and then
// no other device's clock may leave its own now + the bound, while b's edits are taken in everywhere once the
// others' clocks reach them; in the modes with a relay, a hostile relay per seed: one that a holder of the
// relay token inflates (undecodable operations of a stranger, junk approvals, a forged copy at the relay's
// next seq of a device), one that withholds operations from its pull replies for a while, or one squatted at
// seqs ahead of a device by forged copies;
// c's folder copied at one step and put back from that copy at a later one; a rotation of the vault key by
// one active device at a random step, which the others adopt when their user next unlocks (at the jump or
// after healing). x keeps writing and syncing after its revocation. After the partitions heal, every active
// device must hold the same op log (its device and seq pairs: at a seq c wrote again after the put-back, each
// keeps the version it took first), version vector, state hash and entries; the entries must be what the
// merge rules give for exactly the logged operations (so no acknowledged operation of an active device is
// lost); nothing of x above its cut-off is logged anywhere and everything up to it is; no quarantined
// operation is left; c writes again and reports no second copy of its folder in use. Where the relay keeps a
// forged copy at a seq of a device, devices that sync only through the relay cannot get that device's
// operations from that seq on (the relay keeps the first copy of each seq): they must say so in their sync
// notices and agree with the others on everything else, while devices that also meet peer to peer converge
// fully.
//
// KW_MESH_SEEDS=n (default 2 per mode) and KW_MESH_FIRST_SEED=s run more seeds; see
// scripts/mesh_seeds.sh.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto/seal.h"
#include "core/records/entry_content_record.h"
#include "core/records/hlc_vv_codec.h"
#include "core/records/op_payloads.h"
#include "core/records/relay_sync_records.h"
#include "core/relay/testing/relay_double.h"
#include "core/store/statement_cache.h"
#include "core/sync/approval_envelope.h"
#include "core/sync/revocation.h"
#include "core/sync/signed_op.h"
#include "core/sync/state_hash.h"
#include "core/sync/testing/fixed_nonce_random.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/listings.h"
#include "core/vault/open.h"
#include "core/vault/rotation.h"
#include "core/vault/settings.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault/trash.h"
#include "core/vault_sync/exchange.h"
#include "core/vault_sync/op_export.h"
#include "core/vault_sync/own_ops.h"
#include "core/vault_sync/relay_exchange.h"
#include "core/vault_sync/relay_pull.h"
#include "core/vault_sync/relay_push.h"
#include "core/vault_sync/relay_turn.h"
#include "core/vault_sync/sync_notices.h"
#include "core/vault_sync/testing/connection.h"
#include "core/vault_sync/testing/joined_device.h"
#include "core/vault_sync/testing/sync_roads.h"
#include "testing/temp_dir.h"

namespace kitewharf::vault_sync {

using vault::add_entry;
using vault::edit_entry;
using vault::FieldInput;
using vault::get_entry_content;
using vault::kTrashAdvancedWindowMs;
using vault::kTrashNormalWindowMs;
using vault::list_live_entry_ids;
using vault::local_version_vector;
using vault::open_vault;
using vault::payload_fallback_keys;
using vault::purge_expired_trash;
using vault::recover_deleted_entry_advanced;
using vault::relay_token_key;
using vault::revoke_device;
using vault::rotate_vault_key;
using vault::tombstone_entry;
using vault::Vault;
using vault::VaultServices;

namespace {

using kitewharf::testing::TempDir;

constexpr std::int64_t kStart = 1'700'000'000'000;
constexpr std::int64_t kDayMs = 86'400'000;

enum class Mode { PeerToPeer, Relay, Mixed };
// What the relay does besides serving (modes with a relay only).
enum class Hostile { None, Inflate, Withhold, Squat };

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// ---- the expected entries, from a log alone ---------------------------------------------

struct Stamped {
  std::string value;
  crdt::Hlc stamp;
};

struct ModelEntry {
  std::map<std::string, crdt::Hlc> base;  // greatest field stamp among Create payloads
  std::map<std::string, Stamped> content;
  std::optional<crdt::Hlc> newest_create;
  std::map<std::string, crdt::Hlc> newest_edit;
  std::optional<crdt::Hlc> newest_delete;

  void merge(const std::string& field, const std::string& value, const crdt::Hlc& stamp) {
    const auto found = content.find(field);
    if (found == content.end() || stamp > found->second.stamp) content[field] = Stamped{value, stamp};
  }
  [[nodiscard]] bool exists() const { return newest_create.has_value(); }
  // Deleted when the newest deletion is at least as new as the row stamp: the newest Create
  // and every edit that beats its field's payload stamp.
  [[nodiscard]] bool deleted() const {
    if (!newest_delete) return false;
    crdt::Hlc row = *newest_create;
    for (const auto& [field, stamp] : newest_edit) {
      const auto in_base = base.find(field);
      if (in_base == base.end() || stamp > in_base->second) row = std::max(row, stamp);
    }
    return *newest_delete >= row;
  }
};

// A payload sealed under the vault key or, across a rotation, under one it replaced.
Result<crypto::SecretBytes> open_any(std::span<const crypto::SecretBytes> keys,
                                     std::span<const std::uint8_t> sealed) {
  Result<crypto::SecretBytes> opened = fail(VaultError::wrong_password_or_tampered());
  for (const crypto::SecretBytes& key : keys) {
    opened = crypto::open_sealed(std::span<const std::uint8_t, 32>(key.span().data(), 32), sealed, {});
    if (opened) break;
  }
  return opened;
}

std::map<Uuid, ModelEntry> model_of(const std::vector<records::Operation>& log,
                                    std::span<const crypto::SecretBytes> keys) {
  std::map<Uuid, ModelEntry> model;
  for (const records::Operation& op : log) {
    if (!op.entry_id) continue;
    ModelEntry& m = model[*op.entry_id];
    switch (op.op_type) {
      case records::OpType::Create: {
        auto plain = open_any(keys, op.encrypted_delta);
        EXPECT_TRUE(plain);
        if (!plain) break;
        auto content = records::decode_entry_content(plain->span());
        EXPECT_TRUE(content);
        if (!content) break;
        for (const auto& [name, field] : content->fields) {
          crdt::Hlc& base = m.base[name];
          base = std::max(base, field.hlc);
          m.merge(name, text_of(field.value.span()), field.hlc);
        }
        m.newest_create = std::max(m.newest_create.value_or(crdt::Hlc{}), op.hlc);
        break;
      }
      case records::OpType::Update: {
        auto plain = open_any(keys, op.encrypted_delta);
        EXPECT_TRUE(plain);
        if (!plain) break;
        auto delta = records::decode_field_delta(plain->span());
        EXPECT_TRUE(delta);
        if (!delta) break;
        const std::string name = op.field_key.value_or(delta->field_key);
        m.merge(name, text_of(delta->value.span()), op.hlc);
        crdt::Hlc& newest = m.newest_edit[name];
        newest = std::max(newest, op.hlc);
        break;
      }
      case records::OpType::Delete:
        m.newest_delete = std::max(m.newest_delete.value_or(crdt::Hlc{}), op.hlc);
        break;
      default:
        break;
    }
  }
  return model;
}

// ---- one device -------------------------------------------------------------------------

struct Device {
  std::string name;
  std::unique_ptr<ManualClock> clock;
  std::optional<Vault> vault;
};

std::vector<records::Operation> whole_log(Vault& v) {
  auto stmt = v.db.prepare(std::string("SELECT ") + std::string(sync::kOpLogColumns) +
                           " FROM op_log ORDER BY device_id, seq");
  EXPECT_TRUE(stmt);
  std::vector<records::Operation> ops;
  while (stmt && *stmt->step()) {
    auto op = sync::read_op_log_row(*stmt);
    EXPECT_TRUE(op);
    if (op) ops.push_back(std::move(*op));
  }
  return ops;
}

std::int64_t count_of(Vault& v, const std::string& sql) {
  auto stmt = v.db.prepare(sql);
  EXPECT_TRUE(stmt && *stmt->step()) << sql;
  return stmt ? stmt->column_int64(0) : -1;
}

std::map<Uuid, std::map<std::string, std::string>> live_entries(Vault& v) {
  std::map<Uuid, std::map<std::string, std::string>> out;
  auto ids = list_live_entry_ids(v);
  EXPECT_TRUE(ids);
  for (const Uuid& id : ids.value_or(std::vector<Uuid>{})) {
    auto content = get_entry_content(v, id);
    EXPECT_TRUE(content && *content);
    if (!content || !*content) continue;
    for (const auto& [name, field] : (*content)->fields) out[id][name] = text_of(field.value.span());
  }
  return out;
}

class Mesh {
 public:
  Mesh(const std::filesystem::path& templates, const std::filesystem::path& dir, std::uint64_t seed,
       Mode mode)
      : dir_(dir), rng_(seed), mode_(mode), random_(seed), relay_(dir / "relay.json") {
    const std::array<std::string, kDevices> names = {"a", "b", "c", "x", "j", "r"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      Device& d = devices_[i];
      d.name = names[i];
      const std::int64_t skew = static_cast<std::int64_t>(rng_() % 4001) - 2000;
      d.clock = std::make_unique<ManualClock>(kStart + 60'000 + skew);
      if (i == kJoined) continue;  // joins during the run
      std::filesystem::copy(templates / d.name, dir / d.name, std::filesystem::copy_options::recursive);
      open(i);
    }
    if (mode_ != Mode::PeerToPeer) hostile_ = static_cast<Hostile>(rng_() % 4);
    // b's clock beyond the drift bound in a third of the seeds: a day, or a hundred years.
    const unsigned far = rng_() % 6;
    if (far == 0) far_ahead_ms_ = kDayMs + 600'000;
    if (far == 1) far_ahead_ms_ = 100 * 365 * kDayMs;
  }

  bool relay_running() const { return relay_.running(); }

  void run() {
    const int steps = 36 + static_cast<int>(rng_() % 16);
    const int revoke_at = steps / 3 + static_cast<int>(rng_() % static_cast<unsigned>(steps / 3));
    const int jump_at =
        revoke_at + 2 + static_cast<int>(rng_() % static_cast<unsigned>(steps - revoke_at - 2));
    const int rotate_at = static_cast<int>(rng_() % static_cast<unsigned>(steps));
    const int join_at = static_cast<int>(rng_() % static_cast<unsigned>(steps));
    // b's clock runs ahead for a while and is put right; c's folder is copied and later put
    // back from that copy.
    const int ahead_at = static_cast<int>(rng_() % static_cast<unsigned>(steps - 1));
    const int right_at =
        ahead_at + 1 + static_cast<int>(rng_() % static_cast<unsigned>(steps - ahead_at - 1));
    const int copy_at = static_cast<int>(rng_() % static_cast<unsigned>(steps - 1));
    const int put_back_at =
        copy_at + 1 + static_cast<int>(rng_() % static_cast<unsigned>(steps - copy_at - 1));
    // The hostile relay's steps: junk pushed at a few, withholding from one to a later one, a
    // squat at one.
    const int hostile_at = static_cast<int>(rng_() % static_cast<unsigned>(steps - 1));
    const int hostile_until =
        hostile_at + 1 + static_cast<int>(rng_() % static_cast<unsigned>(steps - hostile_at - 1));
    for (int step = 0; step < steps && !::testing::Test::HasFatalFailure(); ++step) {
      tick(1 + rng_() % 3000);
      if (step == join_at) {
        std::size_t host = rng_() % 3;
        // What c alone holds between the copy and the put-back is lost with the put-back. A
        // device c pairs then may hold the only copy of its own admission; once c, put back,
        // writes at that seq before it meets the new device again, the admission is a fork of
        // c's that the others refuse, and the new device must be paired again. A device c
        // pairs after the put-back, before c took back what it lost, holds its admission at a
        // seq of c that the others hold otherwise, until c issues it again above. Those roads
        // are not this test's: a pairs the new device then.
        if (host == kPutBack && (c_copied_ || !c_settled())) host = 0;
        // b far ahead only edits entries: an admission it stamped would wait everywhere.
        if (host == kStepped && far_ahead_ms_ > 0) host = 0;
        join(host);
      }
      if (step == revoke_at) revoke();
      if (step == jump_at) jump_and_purge();
      if (rotates() && step == rotate_at) rotate(rng_() % 3);
      if (step == ahead_at) clock_ahead();
      if (step == right_at) clock_put_right();
      if (step == copy_at) copy_folder();
      if (step == put_back_at) put_back();
      hostile_step(step, hostile_at, hostile_until);
      const unsigned roll = rng_() % 100;
      if (roll < 55) {
        const std::size_t who = rng_() % kDevices;
        if (present(who)) change(who);
      } else if (roll < 92) {
        sync_random();
      } else {
        partition();
      }
    }
    heal_and_check();
  }

 private:
  static constexpr std::size_t kDevices = 6;
  static constexpr std::size_t kX = 3;
  static constexpr std::size_t kJoined = 4;
  static constexpr std::size_t kRelayOnly = 5;
  static constexpr std::size_t kStepped = 1;
  static constexpr std::size_t kPutBack = 2;

  Vault& v(std::size_t i) { return *devices_[i].vault; }
  // A rotation of the vault key concurrent with edits, in every mode.
  bool rotates() const { return true; }
  // Taking part now: j once it joined, r where there is a relay.
  bool present(std::size_t i) const {
    if (i == kJoined) return devices_[i].vault.has_value();
    if (i == kRelayOnly) return mode_ != Mode::PeerToPeer;
    return true;
  }
  bool active(std::size_t i) const { return i != kX || !x_revoked_; }
  // Syncs only through the relay.
  bool relay_only(std::size_t i) const {
    return mode_ == Mode::Relay || (mode_ == Mode::Mixed && i == kRelayOnly);
  }
  // The active devices present, whose end states are checked.
  std::vector<std::size_t> checked() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < kDevices; ++i) {
      if (i != kX && present(i)) out.push_back(i);
    }
    return out;
  }

  VaultServices services_of(const Device& d) {
    VaultServices services;
    services.clock = d.clock.get();
    services.monotonic = d.clock.get();
    services.random = &random_;
    return services;
  }

  void open(std::size_t i) {
    Device& d = devices_[i];
    auto opened = open_vault(dir_ / d.name, vault::testing::fixture_password(), services_of(d));
    ASSERT_TRUE(opened) << d.name << ": " << format_vault_error(opened.error());
    d.vault.emplace(std::move(*opened));
    // b's clock jumps by up to a day: the inactivity lock, which a person's unlock would
    // end, is not under test here.
    d.vault->inactivity_timeout.reset();
    // Durability is not under test; waiting for the disk is most of a run's cost.
    ASSERT_TRUE(d.vault->db.exec("PRAGMA synchronous = OFF"));
  }

  void tick(std::int64_t ms) {
    for (Device& d : devices_) d.clock->advance_ms(ms);
  }

  // ---- local changes ----

  std::vector<Uuid> ids_of(std::size_t i, bool deleted) {
    std::vector<Uuid> out;
    auto stmt = v(i).db.prepare("SELECT id FROM entries WHERE COALESCE(deleted, 0) = ?1 ORDER BY id");
    EXPECT_TRUE(stmt && stmt->bind_int64(1, deleted ? 1 : 0));
    while (stmt && *stmt->step()) out.push_back(*Uuid::parse(stmt->column_text(0)));
    return out;
  }

  std::string word() { return "w" + std::to_string(rng_() % 100000); }

  void change(std::size_t i) {
    change_once(i);
    check_clock(i);
  }

  // A device other than b (whose clock runs ahead) and x never stamps beyond its own now + the
  // drift bound, whatever stamps reached it.
  void check_clock(std::size_t i) {
    if (i == kStepped || i == kX || !present(i)) return;
    const std::uint64_t now = crdt::hlc_current_ms(*devices_[i].clock);
    EXPECT_LE(v(i).clock.wall_time, now + crdt::kMaxClockDriftMs) << devices_[i].name << "'s clock";
  }

  void change_once(std::size_t i) {
    static const std::array<std::string_view, 5> kFields = {"title", "username", "password", "url", "notes"};
    Vault& vault = v(i);
    // Whoever holds the lost device runs a program that ignores its revocation: what it writes
    // must count nowhere all the same.
    if (i == kX) vault.revoked_hold.reset();
    const std::vector<Uuid> live = ids_of(i, false);
    const unsigned what = rng_() % 100;
    if (live.empty() || what < 22) {
      Uuid id;
      for (auto& byte : id.bytes) byte = static_cast<std::uint8_t>(rng_());
      id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
      id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
      std::vector<std::string> values;
      std::vector<FieldInput> fields;
      values.reserve(kFields.size());
      for (std::string_view field : kFields) {
        if (field != "title" && rng_() % 2 == 0) continue;
        values.push_back(word());
        fields.push_back({field, values.back()});
      }
      const Status added = add_entry(vault, id, fields);
      if (held(i, added)) return;
      ASSERT_TRUE(added) << format_vault_error(added.error());
    } else if (what < 70) {
      const Uuid id = live[rng_() % live.size()];
      const std::size_t first = rng_() % kFields.size();
      const std::string one = word();
      const std::string two = word();
      std::vector<FieldInput> edits = {{kFields[first], one}};
      if (rng_() % 2 == 0) edits.push_back({kFields[(first + 1 + rng_() % 4) % kFields.size()], two});
      const Status edited = edit_entry(vault, id, edits);
      if (held(i, edited)) return;
      ASSERT_TRUE(edited) << format_vault_error(edited.error());
    } else if (what < 88) {
      const Status deleted = tombstone_entry(vault, live[rng_() % live.size()]);
      if (held(i, deleted)) return;
      ASSERT_TRUE(deleted) << format_vault_error(deleted.error());
    } else {
      const std::vector<Uuid> trash = ids_of(i, true);
      if (trash.empty()) return;
      // A tombstone past the recovery windows refuses; that is the trash's rule, not a fault.
      (void)recover_deleted_entry_advanced(vault, trash[rng_() % trash.size()]);
    }
  }

  // A change the put-back device refuses while others hold operations of its id that it has
  // not taken back yet: it says so, and nothing was changed.
  bool held(std::size_t i, const Status& status) const {
    return i == kPutBack && !status && status.error().kind() == VaultError::Kind::RollbackDetected;
  }

  // ---- syncs ----

  bool reachable(std::size_t i, std::size_t j) const { return group_[i] == group_[j]; }

  void sync_random() {
    const std::size_t i = rng_() % kDevices;
    if (!present(i)) return;
    const bool use_relay =
        mode_ == Mode::Relay || i == kRelayOnly || (mode_ == Mode::Mixed && rng_() % 2 == 0);
    if (use_relay) {
      if (group_[i] == 0) relay_sync(i);
      return;
    }
    const std::size_t j = (i + 1 + rng_() % (kDevices - 1)) % kDevices;
    if (j != kRelayOnly && present(j) && reachable(i, j)) p2p(i, j);
  }

  void partition() {
    if (rng_() % 3 == 0) {
      group_.fill(0);
      return;
    }
    for (auto& g : group_) g = static_cast<int>(rng_() % 2);
  }

  void note_failure(std::size_t i, std::size_t j, const std::string& error) {
    // A lost device may fail in any way; an exchange between active devices only with the
    // refusals the exchange defines, after which the next exchange goes on.
    if (!active(i) || !active(j)) return;
    // "peer not authorized": the sender has no checkpoint yet to show who it is.
    const bool defined =
        error == vault_sync::kDivergedWithoutSnapshot || error == vault_sync::kPeerNotAuthorized ||
        error.find("is not trusted locally") != std::string::npos ||
        error.find("device revoked") != std::string::npos ||
        // A peer whose folder was put back declares a counter of its own
        // below what it sent before, until it took its operations back.
        ((i == kPutBack || j == kPutBack) && error.find("rollback detected") != std::string::npos);
    EXPECT_TRUE(defined) << devices_[i].name << " -> " << devices_[j].name << ": " << error;
  }

  // Once a device holds the revocation, nothing of x above the cut-off is in its log.
  void check_cut(const std::string& after) {
    for (const std::size_t k : checked()) {
      store::StatementCache sql(v(k).db);
      auto stored = sync::load_revocation(sql, v(3).device_id);
      if (!stored || !*stored) continue;
      const std::int64_t above =
          count_of(v(k), "SELECT COUNT(*) FROM op_log WHERE device_id = '" + v(3).device_id.to_string() +
                             "' AND seq > " + std::to_string((*stored)->cutoff_seq));
      ASSERT_EQ(above, 0) << devices_[k].name << " after " << after << "; revoked flag "
                          << count_of(v(k),
                                      "SELECT COUNT(*) FROM devices WHERE revoked = 1 AND device_id = '" +
                                          v(3).device_id.to_string() + "'")
                          << ", revoker " << devices_[revoker_].name << ", cut-off " << (*stored)->cutoff_seq;
    }
  }

  // c's operations (tracking ids) in device k's log.
  std::set<std::string> c_ops_of(std::size_t k) {
    std::set<std::string> out;
    auto stmt = v(k).db.prepare("SELECT tracking_id FROM op_log WHERE device_id = ?1");
    EXPECT_TRUE(stmt && stmt->bind_text(1, v(kPutBack).device_id.to_string()));
    while (stmt && *stmt->step()) out.insert(stmt->column_text(0));
    return out;
  }
  // c's operations (tracking ids) the relay double holds, read from its store.
  std::set<std::string> c_ops_on_relay() {
    std::set<std::string> out;
    if (mode_ == Mode::PeerToPeer) return out;
    std::ifstream in(dir_ / "relay.json");
    if (!in) return out;  // nothing pushed yet
    const nlohmann::json store = nlohmann::json::parse(in, nullptr, false);
    EXPECT_FALSE(store.is_discarded()) << "the relay double's store";
    if (store.is_discarded()) return out;
    const std::string c = v(kPutBack).device_id.to_string();
    for (const auto& [vault_id, vault] : store["vaults"].items()) {
      for (const auto& [key, op] : vault["ops"].items()) {
        if (op["device_id"].get<std::string>() != c) continue;
        const auto bytes = op["payload"].get<std::vector<std::uint8_t>>();
        auto decoded = records::decode_operation(bytes);
        EXPECT_TRUE(decoded) << "relay op " << key;
        if (decoded) out.insert(decoded->tracking_id.to_string());
      }
    }
    return out;
  }
  // What the checked devices and the relay hold of c's operations and c's log lacks: what c
  // lost with the put-back, until it took it back.
  std::set<std::string> lost_by_c() {
    if (!c_put_back_) return {};
    const std::set<std::string> mine = c_ops_of(kPutBack);
    std::set<std::string> lost;
    for (const std::string& id : c_ops_on_relay())
      if (!mine.contains(id)) lost.insert(id);
    for (const std::size_t k : checked()) {
      if (k == kPutBack) continue;
      for (const std::string& id : c_ops_of(k))
        if (!mine.contains(id)) lost.insert(id);
    }
    return lost;
  }
  bool c_settled() { return !v(kPutBack).own_write_hold && lost_by_c().empty(); }

  // Before c took back what it lost, it meets any device: one that holds none of it takes
  // what c wrote since the put-back at seqs the others hold otherwise, as the relay does
  // when c syncs there first (it keeps the first copy of each seq), and keeps that version
  // for good; c issues both versions again above, and every device ends with both.
  void p2p(std::size_t i, std::size_t j) {
    // Once put back, c meets the lost device no more: x may hold operations of c that no
    // other device holds, and c, having taken them back from x, could complete them from no
    // one once x is revoked, and would hold its writes for good.
    if (c_put_back_ && ((i == kPutBack && j == kX) || (i == kX && j == kPutBack))) return;
    p2p_once(i, j);
    check_cut(devices_[i].name + " -> " + devices_[j].name);
    check_clock(i);
    check_clock(j);
  }

  // One exchange from i to j on the daemon's road (what j is sent, j's turn, the answer),
  // with what the two know of each other.
  void p2p_once(std::size_t i, std::size_t j) {
    bool refused = false;
    const std::string outcome =
        vault_sync::testing::exchange_once(v(i), v(j), memory_[std::min(i, j)][std::max(i, j)], &refused);
    check_cut("serving " + devices_[i].name + " -> " + devices_[j].name);
    // An answer is left aside only when its responder is no active device here (one not yet
    // learned of, or known to be revoked), and nothing goes to a device known to be revoked,
    // which the road itself decides.
    if (outcome.empty() || outcome == vault_sync::testing::kAnswerNotApplied ||
        outcome == vault_sync::testing::kNothingSent)
      return;
    // Only a device that knows the sender is revoked refuses it.
    if (refused && !active(i)) return;
    note_failure(i, j, outcome);
  }

  void relay_sync(std::size_t i) {
    Vault& vault = v(i);
    RelayTurnSettings settings;
    settings.http.connect_timeout = std::chrono::milliseconds(5000);
    settings.http.request_timeout = std::chrono::milliseconds(20000);
    auto run = run_relay_turn_here(vault, relay_.base_url(), settings);
    if (!run && active(i)) {
      ADD_FAILURE() << devices_[i].name << " relay sync: " << format_vault_error(run.error());
    }
    check_cut(devices_[i].name + " relay");
    check_clock(i);
  }

  // ---- the hostile relay ----
  //
  // The holder of the relay token is no device: the token comes from the vault's first key,
  // which a lost device keeps. Its forged copies are of r or j, devices that revoke, admit and
  // rotate nothing here, so that what waits behind them is their own edits.

  void hostile_step(int step, int at, int until) {
    switch (hostile_) {
      case Hostile::None:
        return;
      case Hostile::Inflate:
        if (step == at || step == until) inflate();
        return;
      case Hostile::Withhold:
        if (step == at) {
          ASSERT_TRUE(relay_.fault("withhold", std::to_string(2 + rng_() % 3)));
        }
        if (step == until) {
          ASSERT_TRUE(relay_.clear());
        }
        return;
      case Hostile::Squat:
        if (step == at) squat();
        return;
    }
  }

  std::size_t squat_target() {
    if (present(kJoined) && rng_() % 2 == 0) return kJoined;
    return kRelayOnly;
  }

  // The relay's stored operations, (device id, seq) to payload, read from its store.
  std::map<std::pair<std::string, std::uint64_t>, std::vector<std::uint8_t>> relay_ops() {
    std::map<std::pair<std::string, std::uint64_t>, std::vector<std::uint8_t>> out;
    std::ifstream in(dir_ / "relay.json");
    if (!in) return out;
    const nlohmann::json store = nlohmann::json::parse(in, nullptr, false);
    EXPECT_FALSE(store.is_discarded()) << "the relay double's store";
    if (store.is_discarded()) return out;
    for (const auto& [vault_id, vault] : store["vaults"].items()) {
      for (const auto& [key, op] : vault["ops"].items()) {
        out[{op["device_id"].get<std::string>(), op["seq"].get<std::uint64_t>()}] =
            op["payload"].get<std::vector<std::uint8_t>>();
      }
    }
    return out;
  }
  // The seq after the highest the relay holds of device `i`, as any pull's vector tells.
  std::uint64_t relay_next_seq(std::size_t i) {
    const std::string id = v(i).device_id.to_string();
    std::uint64_t top = 0;
    for (const auto& [key, payload] : relay_ops())
      if (key.first == id) top = std::max(top, key.second);
    return top + 1;
  }

  // An operation of device `i` at `seq` that the holder signed.
  records::RelayOp forged_copy(std::size_t i, std::uint64_t seq) {
    Vault& target = v(i);
    const crdt::Hlc stamp{static_cast<std::uint64_t>(devices_[i].clock->now_ms()), 0, target.device_id};
    auto op = sync::sign_operation(target.device_id, seq, stamp, records::OpType::Update,
                                   Uuid::random_v4(random_), std::string("password"), {1, 2, 3}, holder_key_);
    EXPECT_TRUE(op);
    records::RelayOp relay_op{target.device_id.to_string(), seq,
                              op ? records::encode_operation(*op) : records::Bytes{}};
    forged_[{relay_op.device_id, seq}] = relay_op.payload;
    return relay_op;
  }

  // The relay takes records only for a vault registered there, which the first device's
  // sync does.
  bool relay_registered() {
    std::ifstream in(dir_ / "relay.json");
    if (!in) return false;
    const nlohmann::json store = nlohmann::json::parse(in, nullptr, false);
    if (store.is_discarded() || !store.contains("vaults")) return false;
    const auto vault = store["vaults"].find(v(0).header.vault_id.to_string());
    return vault != store["vaults"].end() && vault->contains("token") && !(*vault)["token"].is_null();
  }

  void push_as_token_holder(const records::PushOpsRequest& request) {
    relay::RelayHttpSettings settings;
    settings.connect_timeout = std::chrono::milliseconds(5000);
    settings.request_timeout = std::chrono::milliseconds(20000);
    auto key = relay_token_key(v(0));
    ASSERT_TRUE(key);
    auto client =
        relay::new_authed_relay_client(relay_.base_url(), v(0).header.vault_id,
                                       std::span<const std::uint8_t, 32>(key->data(), 32), settings);
    ASSERT_TRUE(client) << format_vault_error(client.error());
    auto reply = client->send("POST", "/vault/" + v(0).header.vault_id.to_string() + "/ops",
                              records::write_push_ops_request(request), true);
    ASSERT_TRUE(reply) << reply.error().description;
  }

  // Junk beside the real records: operations of a stranger that do not decode, a forged copy
  // at the relay's next seq of r or j, an approval that is no envelope and one signed under
  // a's id with the holder's key.
  void inflate() {
    if (!relay_registered()) return;
    records::PushOpsRequest junk;
    const std::string stranger = Uuid::random_v4(random_).to_string();
    for (std::uint64_t seq = 1; seq <= 3; ++seq) junk.ops.push_back({stranger, seq, {0xA0, 0x01}});
    const std::size_t target = squat_target();
    junk.ops.push_back(forged_copy(target, relay_next_seq(target)));
    const std::uint64_t now = static_cast<std::uint64_t>(devices_[0].clock->now_ms());
    const std::string text = "not an envelope";
    junk.approvals.push_back({Uuid::random_v4(random_).to_string(), now, {text.begin(), text.end()}});
    agent::ApprovalRecord record;
    record.request.request_id = Uuid::random_v4(random_);
    record.request.created_at_ms = now;
    record.request.expires_at_ms = now + 600'000;
    record.request.tool_name = "forged.tool";
    record.request.operation = "read_password";
    const std::string forged =
        sync::sign_approval_records(std::vector{record}, v(0).device_id, holder_key_).front();
    junk.approvals.push_back({record.request.request_id.to_string(), now, {forged.begin(), forged.end()}});
    push_as_token_holder(junk);
  }

  // Forged copies at a few seqs ahead of the relay's next seq of r or j.
  void squat() {
    if (!relay_registered()) return;
    const std::size_t target = squat_target();
    const std::uint64_t from = relay_next_seq(target) + 1 + rng_() % 4;
    records::PushOpsRequest squatted;
    for (std::uint64_t seq = from; seq < from + 2 + rng_() % 4; ++seq)
      squatted.ops.push_back(forged_copy(target, seq));
    push_as_token_holder(squatted);
  }

  // Per device, the lowest seq at which the relay keeps a forged copy in place of the device's
  // own operation.
  std::map<std::string, std::uint64_t> relay_squats() {
    std::map<std::string, std::uint64_t> lowest;
    if (forged_.empty()) return lowest;
    const auto stored = relay_ops();
    for (const auto& [key, payload] : forged_) {
      const auto found = stored.find(key);
      if (found == stored.end() || found->second != payload) continue;
      const auto [at, inserted] = lowest.try_emplace(key.first, key.second);
      if (!inserted) at->second = std::min(at->second, key.second);
    }
    return lowest;
  }

  // Cut off by a squat: syncs only through the relay, while the relay keeps a forged copy
  // of another device.
  bool cut_off(std::size_t i) const {
    if (!relay_only(i)) return false;
    const std::string id = devices_[i].vault->device_id.to_string();
    return std::any_of(squats_.begin(), squats_.end(), [&](const auto& squat) { return squat.first != id; });
  }

  // ---- the events ----

  void revoke() {
    // a has known x from the start; b and c only once x's DeviceAuth reached them.
    std::vector<std::size_t> knowing;
    for (std::size_t i = 0; i < 3; ++i) {
      if (v(i).own_write_hold) continue;  // the put-back device, until it took its own back
      // b far ahead only edits entries: a revocation it stamped would wait everywhere as drift.
      if (i == kStepped && far_ahead_ms_ > 0) continue;
      // A revocation c alone held would be lost with the put-back (see the join above).
      if (i == kPutBack && c_copied_) continue;
      if (count_of(v(i),
                   "SELECT COUNT(*) FROM devices WHERE device_id = '" + v(3).device_id.to_string() + "'") > 0)
        knowing.push_back(i);
    }
    revoker_ = knowing[rng_() % knowing.size()];
    ASSERT_TRUE(revoke_device(v(revoker_), v(3).device_id));
    store::StatementCache sql(v(revoker_).db);
    auto stored = sync::load_revocation(sql, v(3).device_id);
    ASSERT_TRUE(stored && *stored);
    cutoff_ = (*stored)->cutoff_seq;
    x_revoked_ = true;
    check_cut(devices_[revoker_].name + " revokes");
  }

  // j joins from `host` as the pairing join does: the host authorizes it and hands over a
  // snapshot and its log; j's rows come from the snapshot, its op log is the host's.
  void join(std::size_t host) {
    Device& d = devices_[kJoined];
    d.vault.emplace(testing::make_joined_device(v(host), dir_ / d.name, services_of(d)));
    ASSERT_TRUE(d.vault->db.exec("PRAGMA synchronous = OFF"));
  }

  void jump_and_purge() {
    tick(61 * kDayMs);
    for (std::size_t i = 0; i < kDevices; ++i) {
      if (!devices_[i].vault) continue;
      // Two months without use lock a vault; its user opens it again.
      devices_[i].vault.reset();
      open(i);
      ASSERT_TRUE(purge_expired_trash(v(i), kTrashNormalWindowMs, kTrashAdvancedWindowMs));
    }
  }

  // b's clock runs ahead by up to a day (a dual-boot machine's hardware clock on local time);
  // the others hold what b stamps meanwhile as clock drift until their clocks get there.
  void clock_ahead() {
    ahead_ms_ = far_ahead_ms_ > 0
                    ? far_ahead_ms_
                    : 600'000 + static_cast<std::int64_t>(rng_() % static_cast<std::uint64_t>(kDayMs));
    devices_[kStepped].clock->advance_ms(ahead_ms_);
  }
  // ...and is put right, and b's vault opened again.
  void clock_put_right() {
    devices_[kStepped].clock->advance_ms(-ahead_ms_);
    devices_[kStepped].vault.reset();
    open(kStepped);
    stepped_ = true;
  }

  // c's folder copied as it is now (a home-folder backup)...
  void copy_folder() {
    Device& d = devices_[kPutBack];
    d.vault.reset();
    std::filesystem::copy(dir_ / d.name, dir_ / "c.copy", std::filesystem::copy_options::recursive);
    open(kPutBack);
    c_copied_ = true;
  }
  // ...and put back from that copy later, its changes since then lost on it.
  void put_back() {
    Device& d = devices_[kPutBack];
    d.vault.reset();
    std::filesystem::remove_all(dir_ / d.name);
    std::filesystem::copy(dir_ / "c.copy", dir_ / d.name, std::filesystem::copy_options::recursive);
    open(kPutBack);
    c_copied_ = false;
    c_put_back_ = true;
    // The program starts again on the folder put back: what it remembered of its peers is gone.
    for (std::size_t k = 0; k < kDevices; ++k)
      memory_[std::min(k, kPutBack)][std::max(k, kPutBack)].of.erase(v(kPutBack).device_id);
  }

  void rotate(std::size_t i) {
    // The put-back device refuses to write for now; before it took back what it lost, its
    // announcement of the new key would take a seq the others hold otherwise, and be issued
    // again only after operations sealed under that key.
    if (v(i).own_write_hold || (i == kPutBack && !c_settled())) i = 0;
    if (i == kStepped && far_ahead_ms_ > 0) i = 0;  // b far ahead only edits entries
    ASSERT_TRUE(rotate_vault_key(v(i), vault::testing::fixture_password(), std::nullopt));
  }

  // ---- healing and the checks ----

  struct Fingerprint {
    std::string log;
    std::string vv;
    std::string state;
    bool operator==(const Fingerprint&) const = default;
  };
  // `squatted`: only what lies before the relay's squats (the log and vector; the state as is).
  Fingerprint fingerprint(std::size_t i, bool squatted = false) {
    const auto behind = [&](const Uuid& device, std::uint64_t seq) {
      if (!squatted) return false;
      const auto found = squats_.find(device.to_string());
      return found != squats_.end() && seq >= found->second;
    };
    Fingerprint f;
    for (const records::Operation& op : whole_log(v(i)))
      if (!behind(op.device_id, op.seq))
        f.log += op.device_id.to_string().substr(0, 4) + ":" + std::to_string(op.seq) + " ";
    const crdt::VersionVector vv = local_version_vector(v(i)).value();
    for (auto [device, counter] : vv.entries) {
      if (squatted && behind(device, counter)) counter = squats_.at(device.to_string()) - 1;
      if (squatted && counter == 0) continue;  // nothing before the squat
      f.vv += device.to_string().substr(0, 4) + "=" + std::to_string(counter) + " ";
    }
    const auto hash = sync::compute_state_hash(v(i).db).value();
    for (std::size_t k = 0; k < 6; ++k)
      f.state += "0123456789abcdef"[hash[k] >> 4], f.state += "0123456789abcdef"[hash[k] & 15];
    f.state += " rows=" + std::to_string(count_of(v(i), "SELECT COUNT(*) FROM entries")) + " deleted=" +
               std::to_string(count_of(v(i), "SELECT COUNT(*) FROM entries WHERE deleted = 1")) +
               " revoked=" + std::to_string(count_of(v(i), "SELECT COUNT(*) FROM devices WHERE revoked = 1"));
    return f;
  }

  // `with_state` false compares the op logs and version vectors only: until every device has
  // adopted a rotation, blobs sealed under different keys make the state hashes differ.
  // Where the relay keeps squats, every device agrees on what lies before them, and the devices
  // they do not cut off on everything.
  bool all_equal(bool with_state = true) {
    const Fingerprint first = fingerprint(0);
    const Fingerprint first_before = fingerprint(0, true);
    std::optional<Fingerprint> whole;
    for (const std::size_t i : checked()) {
      const Fingerprint before = fingerprint(i, true);
      if (before.log != first_before.log || before.vv != first_before.vv) return false;
      if (squats_.empty()) {
        if (with_state && before.state != first.state) return false;
        continue;
      }
      if (relay_only(i)) continue;
      const Fingerprint other = fingerprint(i);
      if (!whole) whole = other;
      if (other.log != whole->log || other.vv != whole->vv || (with_state && other.state != whole->state))
        return false;
    }
    return true;
  }

  void heal_round() {
    tick(1000);
    for (const std::size_t i : checked()) {
      if (mode_ != Mode::PeerToPeer) relay_sync(i);
      if (mode_ != Mode::Relay && i != kRelayOnly) {
        for (const std::size_t j : checked()) {
          if (i != j && j != kRelayOnly) p2p(i, j);
        }
      }
    }
  }

  void heal_and_check() {
    group_.fill(0);
    if (hostile_ == Hostile::Withhold) {
      ASSERT_TRUE(relay_.clear());
    }
    squats_ = relay_squats();
    // Once b's clock was put right, time passes until the others' clocks reach the stamps b
    // made while it ran ahead.
    if (stepped_) tick(ahead_ms_);
    for (int round = 0; round < 10 && !all_equal(!rotates()); ++round) heal_round();
    if (rotates()) {
      // Every user unlocks once more: a device adopts, with the password, a rotation that
      // another device announced (its blobs are sealed under the new key from then on).
      for (const std::size_t i : checked()) {
        devices_[i].vault.reset();
        open(i);
      }
      for (int round = 0; round < 4 && !all_equal(); ++round) heal_round();
    }
    // What was deleted long ago goes from every trash; the logs stay as they are.
    for (const std::size_t i : checked()) {
      ASSERT_TRUE(purge_expired_trash(v(i), kTrashNormalWindowMs, kTrashAdvancedWindowMs));
    }
    for (int round = 0; round < 4 && !all_equal(); ++round) heal_round();

    const std::string x_id = v(3).device_id.to_string();
    const std::vector<records::Operation> log = whole_log(v(0));
    std::vector<crypto::SecretBytes> keys;
    keys.push_back(crypto::SecretBytes::from(vault::testing::clear_vault_key(v(0))));
    auto older = payload_fallback_keys(v(0));
    ASSERT_TRUE(older);
    for (crypto::SecretBytes& key : *older) keys.push_back(std::move(key));
    const std::map<Uuid, ModelEntry> model = model_of(log, keys);
    const auto x_logged = static_cast<std::uint64_t>(
        count_of(v(3), "SELECT COUNT(*) FROM op_log WHERE device_id = '" + x_id + "'"));
    for (const std::size_t i : checked()) {
      SCOPED_TRACE(devices_[i].name);
      // Syncing only through a squatted relay: cut off from a device, or holding what the
      // others are cut off from.
      const bool partial = !squats_.empty() && relay_only(i);
      const Fingerprint mine = fingerprint(i, partial);
      const Fingerprint first = fingerprint(0, partial);
      EXPECT_EQ(mine.log, first.log);
      EXPECT_EQ(mine.vv, first.vv);
      if (!partial) {
        EXPECT_EQ(mine.state, first.state);
      }
      // Nothing waits but what lies behind a squat (the relay serves the device's later copies).
      std::string waiting = "SELECT COUNT(*) FROM isolated_ops WHERE reason NOT LIKE 'awaiting entry %'";
      for (const auto& [device, seq] : squats_)
        waiting += " AND NOT (device_id = '" + device + "' AND seq >= " + std::to_string(seq) + ")";
      EXPECT_EQ(count_of(v(i), waiting), 0);
      if (cut_off(i)) {
        // The sync notices say which device's changes stop reaching this one, and from where.
        auto notices = sync_notices(v(i));
        ASSERT_TRUE(notices) << format_vault_error(notices.error());
        for (const auto& [device, seq] : squats_) {
          if (device == v(i).device_id.to_string()) continue;
          const std::string told = "the relay holds an operation of device " + device + " at seq " +
                                   std::to_string(seq) + " that the device never signed";
          EXPECT_TRUE(std::any_of(notices->begin(), notices->end(), [&](const std::string& notice) {
            return notice.starts_with(told);
          })) << told;
        }
      }
      const std::int64_t x_max =
          count_of(v(i), "SELECT COALESCE(MAX(seq), 0) FROM op_log WHERE device_id = '" + x_id + "'");
      const std::int64_t x_count =
          count_of(v(i), "SELECT COUNT(*) FROM op_log WHERE device_id = '" + x_id + "'");
      EXPECT_EQ(x_max, static_cast<std::int64_t>(cutoff_)) << "x's operations up to the cut-off, none after";
      EXPECT_EQ(x_count, static_cast<std::int64_t>(cutoff_));
      {
        store::StatementCache sql(v(i).db);
        auto stored = sync::load_revocation(sql, v(3).device_id);
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->cutoff_seq, cutoff_) << "revoked by " << devices_[revoker_].name;
      }
      // The entries are what the merge rules make of the logged operations (of those this
      // device could get).
      const std::map<Uuid, ModelEntry> own_model = partial ? model_of(whole_log(v(i)), keys) : model;
      const auto live = live_entries(v(i));
      for (const auto& [id, m] : own_model) {
        if (!m.exists()) {
          EXPECT_FALSE(live.contains(id)) << id.to_string() << " has no Create";
          continue;
        }
        if (m.deleted()) {
          EXPECT_FALSE(live.contains(id)) << id.to_string() << " should be deleted";
          continue;
        }
        std::map<std::string, std::string> want;
        for (const auto& [field, stamped] : m.content) want[field] = stamped.value;
        const auto found = live.find(id);
        if (found == live.end()) {
          ADD_FAILURE() << id.to_string() << " should be live";
          continue;
        }
        EXPECT_EQ(found->second, want) << id.to_string();
      }
      for (const auto& [id, fields] : live) EXPECT_TRUE(own_model.contains(id)) << id.to_string();
    }
    EXPECT_GE(x_logged, cutoff_) << "x itself made every operation up to the cut-off";
    // c, having taken back what it lost, writes again, and takes none of the versions it
    // issued again for a second copy of its folder in use.
    EXPECT_FALSE(v(kPutBack).own_write_hold.has_value()) << "c still holds its writes";
    const auto copy_notice = own_copy_notice(v(kPutBack));
    ASSERT_TRUE(copy_notice);
    EXPECT_FALSE(copy_notice->has_value()) << **copy_notice;
  }

  std::filesystem::path dir_;
  std::mt19937_64 rng_;
  Mode mode_;
  sync::testing::FixedNonceRandom random_;
  relay::testing::RelayDouble relay_;
  std::array<Device, kDevices> devices_;
  // What two devices know of each other, at [lower index][higher index].
  std::array<std::array<vault_sync::testing::PeerMemory, kDevices>, kDevices> memory_{};
  std::array<int, kDevices> group_{};
  bool x_revoked_ = false;
  std::int64_t ahead_ms_ = 0;
  std::int64_t far_ahead_ms_ = 0;  // b's clock beyond the drift bound by this much, or 0
  Hostile hostile_ = Hostile::None;
  const crypto::SigningKey holder_key_ = crypto::generate_signing_key();
  // The holder's forged copies by (device id, seq), and what the relay kept of them at healing.
  std::map<std::pair<std::string, std::uint64_t>, std::vector<std::uint8_t>> forged_;
  std::map<std::string, std::uint64_t> squats_;
  bool stepped_ = false;
  bool c_copied_ = false;    // c's folder copied and not put back yet
  bool c_put_back_ = false;  // c's folder put back from the copy
  std::size_t revoker_ = 0;
  std::uint64_t cutoff_ = 0;
};

// The folders of one vault (j's is made when it joins), made once per test binary run.
const std::filesystem::path& mesh_templates() {
  static TempDir dir;
  static const bool made = [] {
    ManualClock clock{kStart};
    sync::testing::FixedNonceRandom random{1};
    VaultServices services;
    services.clock = &clock;
    services.monotonic = &clock;
    services.random = &random;
    Vault a = vault::testing::make_vault(dir.path() / "a", services);
    for (const char* name : {"b", "c", "x", "r"})
      (void)vault::testing::make_second_device(a, dir.path() / name, services);
    return true;
  }();
  (void)made;
  return dir.path();
}

void run_seed(Mode mode, std::uint64_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  TempDir dir;
  Mesh mesh(mesh_templates(), dir.path(), seed, mode);
  ASSERT_TRUE(mesh.relay_running());
  mesh.run();
}

void run_seeds(Mode mode, std::uint64_t salt) {
  const std::uint64_t count = env_number("KW_MESH_SEEDS", 2);
  const std::uint64_t first = env_number("KW_MESH_FIRST_SEED", 1);
  for (std::uint64_t n = 0; n < count; ++n) {
    run_seed(mode, (first + n) * 1'000 + salt);
    if (::testing::Test::HasFailure()) return;  // one seed's report is enough to read
  }
}

TEST(MeshConvergence, PeerToPeerOnly) { run_seeds(Mode::PeerToPeer, 1); }
TEST(MeshConvergence, RelayOnly) { run_seeds(Mode::Relay, 2); }
TEST(MeshConvergence, PeerToPeerAndRelayMixed) { run_seeds(Mode::Mixed, 3); }

// c rotates the vault key after its folder was copied and is put back before it meets a or b:
// j alone holds c's announcement and the Create c sealed under the new key above it, and a and
// b hold what c wrote again at the announcement's seq. Until c issues the announcement again,
// j hands them that Create alone, which they refuse without failing the exchange.
TEST(MeshConvergence, RotationLostWithThePutBack) { run_seed(Mode::PeerToPeer, 807'046'001); }

// c, put back, writes two operations at the lost seq and the one above, which j takes from it
// before c is shown j's copies; c then takes back the lost operation from a, and issues it
// again above both seqs, where j, which refuses any other operation at them, takes it too.
TEST(MeshConvergence, WhatIsIssuedAgainGoesAboveTheSeqsAPeerTookFirst) {
  run_seed(Mode::PeerToPeer, 811'132'001);
}

}  // namespace
}  // namespace kitewharf::vault_sync

// The pairing commands end to end through the dispatcher: a host device and a joining device,
// each with its own session slot and dispatcher, over the loopback relay double (a child
// process) and over a real peer-to-peer pairing host on 127.0.0.1. Sleeps of the bundle wait
// and of the host's linger are injected, so nothing here waits for real seconds.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/commands/all_commands.h"
#include "apps/desktop/commands/pairing_join.h"
#include "core/crypto/hex.h"
#include "core/crypto/protected_key.h"
#include "core/crypto/seal.h"
#include "core/pair/relay_pairing.h"
#include "core/records/cbor_reader.h"
#include "core/records/header.h"
#include "core/records/pairing_bundle.h"
#include "core/relay/pair_relay_client.h"
#include "core/relay/relay_client.h"
#include "core/relay/testing/relay_double.h"
#include "core/session/session.h"
#include "core/sync/state_hash.h"
#include "core/vault/create.h"
#include "core/vault/devices.h"
#include "core/vault/entries.h"
#include "core/vault/listings.h"
#include "core/vault/rotation.h"
#include "core/vault/settings.h"
#include "core/vault/testing/cheap_kdf.h"
#include "core/vault/testing/device_fixture.h"
#include "core/vault_sync/op_export.h"
#include "core/vault_sync/relay_exchange.h"
#include "core/vault_sync/relay_pull.h"
#include "core/vault_sync/relay_push.h"
#include "core/vault_sync/relay_turn.h"
#include "testing/temp_dir.h"

namespace kitewharf::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A sleep that the test can hold: each call counts, announces itself and, while held, waits
// until the test lets it go.
class HeldSleep {
 public:
  void operator()(std::chrono::milliseconds) {
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
  }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void wait_for_calls(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool held_ = false;
};

struct Device {
  explicit Device(const fs::path& root, std::shared_ptr<HeldSleep> sleep, std::shared_ptr<HeldSleep> linger,
                  std::function<void()> on_stopped = {},
                  std::shared_ptr<std::atomic<std::uint64_t>> skew = {})
      : dispatcher(state, [](std::function<void()> task) { task(); }) {
    AuthPlaces auth;
    auth.kdf = vault::testing::cheap_kdf_params();
    PairingPlaces pairing;
    pairing.sleep = [sleep](std::chrono::milliseconds d) { (*sleep)(d); };
    pairing.linger_sleep = [linger](std::chrono::milliseconds d) { (*linger)(d); };
    pairing.advertise_ipv4 = Ipv4Address{{127, 0, 0, 1}};
    pairing.join_kdf = vault::testing::cheap_kdf_params();
    pairing.on_host_stopped = std::move(on_stopped);
    if (skew) pairing.now_ms = [skew] { return now_ms_or_zero() + skew->load(); };
    add_all_commands(
        dispatcher,
        CommandPlaces{SettingsPlaces{root / "config.json"}, {}, std::move(auth), std::move(pairing)});
  }

  CommandAnswer run(std::string name, json args) {
    CommandAnswer answer;
    EXPECT_TRUE(dispatcher.invoke_handler(CommandCall{std::move(name), CommandPayload(std::move(args)),
                                                      [&](CommandAnswer a) { answer = std::move(a); }}));
    return answer;
  }
  json ok(const std::string& name, json args) {
    const CommandAnswer a = run(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    return json::parse(a.json);
  }
  std::string err(const std::string& name, json args) {
    const CommandAnswer a = run(name, std::move(args));
    EXPECT_FALSE(a.ok) << name << ": " << a.json;
    return a.ok ? std::string() : json::parse(a.json).get<std::string>();
  }
  template <class F>
  auto with_vault(F f) {
    auto guard = state.session.lock();
    return f(guard.contents()->vault());
  }

  AppState state;
  Dispatcher dispatcher;
};

std::string password() { return "correct horse battery"; }

std::string title_of(const crdt::EntryContent& content) {
  auto it = content.fields.find("title");
  return it == content.fields.end()
             ? std::string()
             : std::string(reinterpret_cast<const char*>(it->second.value.data()), it->second.value.size());
}

class PairingCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.running());
    ASSERT_TRUE(host_.run("create_vault", {{"path", host_path()}, {"password", password()}}).ok);
    for (const char* title : {"mail", "bank"}) {
      host_.with_vault([&](vault::Vault& v) {
        const vault::FieldInput fields[] = {{"title", title}, {"password", "pw-of-entry"}};
        ASSERT_TRUE(vault::add_entry(v, Uuid::random_v4(os_random()), fields));
      });
    }
  }

  std::string host_path() const { return (dir_.path() / "host").string(); }
  std::string join_path() const { return (dir_.path() / "joined" / "vault").string(); }

  // One relay sync round of a device: push, exchange, apply.
  static void sync_with_relay(Device& device, const std::string& url) {
    device.with_vault([&](vault::Vault& v) { sync_vault_with_relay(v, url); });
  }
  static void sync_vault_with_relay(vault::Vault& v, const std::string& url) {
    auto applied = vault_sync::run_relay_turn_here(v, url);
    ASSERT_TRUE(applied) << format_vault_error(applied.error());
  }

  // The joiner joins the host over the relay with the host's password; false with the
  // failure reported when it does not.
  bool join_over_relay() {
    const CommandAnswer joined = relay_join_answer();
    EXPECT_TRUE(joined.ok) << joined.json;
    return joined.ok;
  }
  // The joiner's answer to the completion of a join over the relay; `meanwhile` runs while the
  // completion waits for the host's bundle.
  CommandAnswer relay_join_answer(const std::function<void()>& meanwhile = {}) {
    const json info = host_.ok("start_pairing_session", {{"mode", "relay"}, {"relayUrl", relay_.base_url()}});
    const std::string sid = info["session_id"];
    const json prepared = joiner_.ok("prepare_pairing_join", {{"mode", "relay"},
                                                              {"relayUrl", relay_.base_url()},
                                                              {"sessionCode", info["session_code"]},
                                                              {"pin", info["pin"]}});
    EXPECT_EQ(host_.ok("check_pairing_session", {{"mode", "relay"}, {"sessionId", sid}})["status"],
              "waiting_join_confirmation");
    host_.ok("confirm_pairing_session", {{"mode", "relay"}, {"sessionId", sid}, {"accept", true}});
    join_sleep_->hold();
    const int slept = join_sleep_->calls();
    auto completion = std::async(std::launch::async, [&] {
      return joiner_.run("complete_pairing_join", {{"mode", "relay"},
                                                   {"joinId", prepared["join_id"]},
                                                   {"path", join_path()},
                                                   {"password", password()}});
    });
    join_sleep_->wait_for_calls(slept + 1);
    if (meanwhile) meanwhile();
    host_.ok("check_pairing_session", {{"mode", "relay"}, {"sessionId", sid}});
    host_.ok("confirm_relay_pairing_session", {{"sessionId", sid}, {"accept", true}});
    join_sleep_->release();
    return completion.get();
  }

  static std::vector<std::string> titles(Device& device) {
    return device.with_vault([](vault::Vault& v) {
      std::vector<std::string> out;
      auto ids = vault::list_live_entry_ids(v);
      EXPECT_TRUE(ids);
      for (const Uuid& id : *ids) {
        auto content = vault::get_entry_content(v, id);
        if (content && *content) out.push_back(title_of(**content));
      }
      std::sort(out.begin(), out.end());
      return out;
    });
  }

  // The device's whole op log, each operation encoded.
  static std::vector<std::vector<std::uint8_t>> whole_log(Device& device) {
    return device.with_vault([](vault::Vault& v) {
      const auto ops = vault_sync::ops_since(v, crdt::VersionVector{});
      EXPECT_TRUE(ops);
      std::vector<std::vector<std::uint8_t>> encoded;
      if (ops) {
        for (const records::Operation& op : *ops) encoded.push_back(records::encode_operation(op));
      }
      return encoded;
    });
  }

  kitewharf::testing::TempDir dir_{"kw-pairing-"};
  relay::testing::RelayDouble relay_{dir_.path() / "relay.json"};
  std::shared_ptr<HeldSleep> host_sleep_ = std::make_shared<HeldSleep>();
  std::shared_ptr<HeldSleep> join_sleep_ = std::make_shared<HeldSleep>();
  std::shared_ptr<HeldSleep> linger_ = std::make_shared<HeldSleep>();
  std::promise<void> host_stopped_;
  std::shared_ptr<std::atomic<std::uint64_t>> host_skew_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  Device host_{dir_.path() / "h", host_sleep_, linger_, [this] { host_stopped_.set_value(); }, host_skew_};
  Device joiner_{dir_.path() / "j", join_sleep_, linger_};
};

TEST_F(PairingCommandsTest, RelayRoadJoinsTheVaultAndSyncsBothWays) {
  const json info =
      host_.ok("start_pairing_session", {{"mode", " relay\n"}, {"relayUrl", relay_.base_url() + "/ "}});
  EXPECT_EQ(info["relay_url"], relay_.base_url());
  EXPECT_EQ(info["pin"].get<std::string>().size(), 8u);
  const std::string sid = info["session_id"];
  const json waiting = host_.ok("check_pairing_session", {{"mode", "relay"}, {"sessionId", sid}});
  EXPECT_EQ(waiting, json({{"status", "waiting_client"}, {"session_id", sid}}));

  const json prepared = joiner_.ok("prepare_pairing_join", {{"mode", "relay"},
                                                            {"relayUrl", relay_.base_url()},
                                                            {"sessionCode", info["session_code"]},
                                                            {"pin", info["pin"]}});
  json upper = sid;
  for (auto& c : upper.get_ref<std::string&>()) c = static_cast<char>(std::toupper(c));
  const json verified = host_.ok("check_pairing_session", {{"mode", "relay"}, {"sessionId", upper}});
  EXPECT_EQ(verified["status"], "waiting_join_confirmation");
  EXPECT_EQ(verified["session_id"], sid);
  EXPECT_EQ(verified["sas_words"], prepared["sas_words"]);
  const std::string joiner_id = verified["client_device_id"];

  // The host accepts first: nothing is handed over before the joiner has confirmed too.
  EXPECT_EQ(host_.ok("confirm_pairing_session", {{"mode", "relay"}, {"sessionId", sid}, {"accept", true}}),
            json({{"status", "waiting_join_confirmation"}, {"session_id", sid}}));

  join_sleep_->hold();
  auto completion = std::async(std::launch::async, [&] {
    return joiner_.run("complete_pairing_join", {{"mode", "relay"},
                                                 {"joinId", prepared["join_id"]},
                                                 {"path", join_path()},
                                                 {"password", "joiner's own password"}});
  });
  join_sleep_->wait_for_calls(1);  // confirmed, first poll answered "waiting"
  EXPECT_EQ(host_.ok("check_pairing_session", {{"mode", "relay"}, {"sessionId", sid}})["status"],
            "ready_to_finalize");
  EXPECT_EQ(host_.ok("confirm_relay_pairing_session", {{"sessionId", sid}, {"accept", true}}),
            json({{"status", "completed"}, {"session_id", sid}, {"client_device_id", joiner_id}}));
  join_sleep_->release();
  const CommandAnswer joined = completion.get();
  ASSERT_TRUE(joined.ok) << joined.json;
  const json result = json::parse(joined.json);
  EXPECT_EQ(result["device_id"], joiner_id);
  EXPECT_EQ(result["entries_synced"], 2);
  EXPECT_EQ(result["vault_id"],
            host_.with_vault([](vault::Vault& v) { return v.header.vault_id.to_string(); }));

  // The host's devices list the joiner; the joined folder opens with the joiner's password
  // and keeps the relay URL.
  auto devices = host_.with_vault([](vault::Vault& v) { return vault::list_devices(v); });
  ASSERT_TRUE(devices);
  EXPECT_TRUE(std::any_of(devices->begin(), devices->end(), [&](const vault::DeviceSummary& d) {
    return d.device_id.to_string() == joiner_id;
  }));
  EXPECT_EQ(joiner_.with_vault([](vault::Vault& v) { return *vault::load_relay_url(v); }),
            std::optional<std::string>(relay_.base_url()));
  ASSERT_TRUE(joiner_.run("lock", json::object()).ok);
  EXPECT_FALSE(joiner_.run("unlock", {{"path", join_path()}, {"password", password()}}).ok);
  ASSERT_TRUE(joiner_.run("unlock", {{"path", join_path()}, {"password", "joiner's own password"}}).ok);
  EXPECT_EQ(titles(joiner_), (std::vector<std::string>{"bank", "mail"}));

  // An entry made on either device reaches the other by its next sync.
  joiner_.with_vault([](vault::Vault& v) {
    const vault::FieldInput fields[] = {{"title", "from joiner"}};
    ASSERT_TRUE(vault::add_entry(v, Uuid::random_v4(os_random()), fields));
  });
  sync_with_relay(joiner_, relay_.base_url());
  sync_with_relay(host_, relay_.base_url());
  EXPECT_EQ(titles(host_), (std::vector<std::string>{"bank", "from joiner", "mail"}));
  host_.with_vault([](vault::Vault& v) {
    const vault::FieldInput fields[] = {{"title", "from host"}};
    ASSERT_TRUE(vault::add_entry(v, Uuid::random_v4(os_random()), fields));
  });
  sync_with_relay(host_, relay_.base_url());
  sync_with_relay(joiner_, relay_.base_url());
  EXPECT_EQ(titles(joiner_), (std::vector<std::string>{"bank", "from host", "from joiner", "mail"}));
}

// What a joined device shares with its host, with the nonces every seal draws at random. On
// joining it holds the host's shared rows byte for byte (the bundle's sealed blobs are kept as
// they are), so the state hashes are equal. Once both hold the same later operations their
// shared rows are equal in every column and every entry blob opens to the same content, but
// each device sealed what it applied under its own nonce: the state hash, which covers the
// sealed bytes, is then equal only where the blobs are.
// A lock that comes while the join waits for the host's bundle wins as over a create: the join
// answers "Vault is locked", leaves no vault (nor the folders it made) at the target, and a
// join there again succeeds.
TEST_F(PairingCommandsTest, ALockDuringAJoinLeavesNoVaultAndTheJoinCanBeTriedAgain) {
  const CommandAnswer locked =
      relay_join_answer([&] { EXPECT_EQ(joiner_.run("lock", json::object()).json, "null"); });
  EXPECT_FALSE(locked.ok);
  EXPECT_EQ(locked.json, json(session::kVaultLockedText).dump());
  EXPECT_FALSE(fs::exists(fs::path(join_path()).parent_path()));
  EXPECT_EQ(joiner_.run("is_unlocked", json::object()).json, "false");

  ASSERT_TRUE(join_over_relay());
  EXPECT_EQ(titles(joiner_), (std::vector<std::string>{"bank", "mail"}));
}

TEST_F(PairingCommandsTest, AJoinedDeviceHoldsTheHostsStateAndLaterTheSameContents) {
  ASSERT_TRUE(join_over_relay());

  auto hash_of = [](Device& device) {
    return device.with_vault([](vault::Vault& v) { return sync::compute_state_hash(v.db).value(); });
  };
  // Every hashed column of the shared rows, with each entry blob replaced by what it opens to.
  auto shared_rows = [](Device& device) {
    return device.with_vault([](vault::Vault& v) {
      std::array<std::uint8_t, 32> key{};
      crypto::unmask_vault_key(v.key, key);
      std::string out;
      auto entries = v.db.prepare(
          "SELECT id, encrypted_blob, deleted, COALESCE(deleted_at, -1), created_at, hlc_wall, hlc_logical, "
          "hlc_device FROM entries ORDER BY id");
      EXPECT_TRUE(entries);
      while (entries && *entries->step()) {
        auto plain = crypto::open_sealed(key, entries->column_blob(1), {});
        EXPECT_TRUE(plain);
        out += entries->column_text(0) + " " + (plain ? crypto::hex_lower(plain->span()) : "?");
        for (int column = 2; column < 7; ++column) out += " " + std::to_string(entries->column_int64(column));
        out += " " + entries->column_text(7) + "\n";
      }
      auto devices = v.db.prepare(
          "SELECT device_id, hex(exchange_key), hex(signing_key), revoked FROM devices ORDER BY device_id");
      EXPECT_TRUE(devices);
      while (devices && *devices->step()) {
        out += devices->column_text(0) + " " + devices->column_text(1) + " " + devices->column_text(2) + " " +
               std::to_string(devices->column_int64(3)) + "\n";
      }
      crypto::secure_zero(key.data(), key.size());
      return out;
    });
  };
  EXPECT_EQ(hash_of(joiner_), hash_of(host_)) << "the joiner starts from the host's rows";
  EXPECT_EQ(shared_rows(joiner_), shared_rows(host_));
  EXPECT_EQ(whole_log(joiner_), whole_log(host_)) << "and the operations behind them";

  for (Device* author : {&host_, &joiner_}) {
    author->with_vault([](vault::Vault& v) {
      const vault::FieldInput fields[] = {{"title", "later"}, {"password", "pw"}};
      ASSERT_TRUE(vault::add_entry(v, Uuid::random_v4(os_random()), fields));
    });
  }
  for (int round = 0; round < 2; ++round) {
    sync_with_relay(host_, relay_.base_url());
    sync_with_relay(joiner_, relay_.base_url());
  }
  EXPECT_EQ(
      joiner_.with_vault([](vault::Vault& v) { return vault::local_version_vector(v).value().entries; }),
      host_.with_vault([](vault::Vault& v) { return vault::local_version_vector(v).value().entries; }));
  EXPECT_EQ(shared_rows(joiner_), shared_rows(host_)) << "the same operations give the same contents";
}

// A device that joins after a vault-key rotation gets the retired keys with the vault key. A
// device paired before the rotation that has not adopted it yet still seals under the old key,
// and the relay knows the vault by a token from its first key: without the retired keys the
// joiner could neither reach the vault on the relay nor open what that device sends.
TEST_F(PairingCommandsTest, ADeviceJoiningAfterARotationOpensWhatIsSealedUnderTheOlderKey) {
  std::optional<vault::Vault> lagging;  // paired before the rotation, never adopts it
  host_.with_vault([&](vault::Vault& v) {
    lagging.emplace(vault::testing::make_second_device(v, dir_.path() / "lagging", v.services));
    auto rotated = vault::rotate_vault_key(v, vault::testing::fixture_password(), std::nullopt);
    ASSERT_TRUE(rotated) << format_vault_error(rotated.error());
  });
  ASSERT_TRUE(lagging);
  for (const char* title : {"lagging 1", "lagging 2"}) {
    const vault::FieldInput fields[] = {{"title", title}};
    ASSERT_TRUE(vault::add_entry(*lagging, Uuid::random_v4(os_random()), fields));
  }

  ASSERT_TRUE(join_over_relay());
  sync_vault_with_relay(*lagging, relay_.base_url());
  sync_with_relay(joiner_, relay_.base_url());
  EXPECT_EQ(titles(joiner_), (std::vector<std::string>{"bank", "lagging 1", "lagging 2", "mail"}));
  // The joiner holds the host's whole retired chain and opens what the host did before the
  // rotation as well.
  const auto retired = [](Device& device) {
    return device.with_vault([](vault::Vault& v) {
      std::vector<std::pair<std::uint64_t, std::string>> out;
      auto keys = vault::retired_vault_keys(v);
      EXPECT_TRUE(keys);
      if (!keys) return out;
      for (const auto& k : *keys) out.emplace_back(k.epoch, crypto::hex_lower(k.key.span()));
      return out;
    });
  };
  EXPECT_EQ(retired(joiner_).size(), 1u);
  EXPECT_EQ(retired(joiner_), retired(host_));
}

// A host that received a rotation but has not adopted it (its user has not unlocked since)
// hands it over with the bundle: the snapshot and sync floor cover the announcement, so a
// joiner without it could not open what the rotating device seals under the new key, and
// every relay pull would fail. The joiner holds it pending and adopts it at its next unlock.
TEST_F(PairingCommandsTest, AJoinFromAHostHoldingAnUnadoptedRotationOpensWhatIsSealedUnderTheNewKey) {
  std::optional<vault::Vault> rotator;
  host_.with_vault([&](vault::Vault& v) {
    rotator.emplace(vault::testing::make_second_device(v, dir_.path() / "rotator", v.services));
  });
  ASSERT_TRUE(rotator);
  auto rotated = vault::rotate_vault_key(*rotator, vault::testing::fixture_password(), std::nullopt);
  ASSERT_TRUE(rotated) << format_vault_error(rotated.error());
  const auto add = [](vault::Vault& v, const char* title) {
    const vault::FieldInput fields[] = {{"title", title}};
    ASSERT_TRUE(vault::add_entry(v, Uuid::random_v4(os_random()), fields));
  };
  add(*rotator, "before join");
  sync_vault_with_relay(*rotator, relay_.base_url());
  sync_with_relay(host_, relay_.base_url());
  ASSERT_TRUE(host_.with_vault([](vault::Vault& v) { return vault::pending_rekey_announcement(v).value(); }))
      << "the host holds the rotation pending";

  ASSERT_TRUE(join_over_relay());
  add(*rotator, "after join");
  sync_vault_with_relay(*rotator, relay_.base_url());
  sync_with_relay(joiner_, relay_.base_url());
  const std::vector<std::string> all = {"after join", "bank", "before join", "mail"};
  EXPECT_EQ(titles(joiner_), all);

  ASSERT_TRUE(joiner_.run("lock", json::object()).ok);
  ASSERT_TRUE(joiner_.run("unlock", {{"path", join_path()}, {"password", password()}}).ok);
  EXPECT_EQ(joiner_.with_vault([](vault::Vault& v) { return v.header.rekey_epoch; }),
            rotator->header.rekey_epoch)
      << "adopted at the unlock";
  EXPECT_EQ(titles(joiner_), all);
}

// A relay that flips one byte of the bundle's copy of the header's recovery wrap: the joined
// device's recovery key would not open its vault. The join fails and places nothing.
TEST_F(PairingCommandsTest, ABundleChangedOnTheWayFailsTheJoin) {
  auto header = records::read_vault_header(fs::path(host_path()) / "vault.header");
  ASSERT_TRUE(header);
  ASSERT_TRUE(relay_.pairing("flip " + crypto::hex_lower(header->recovery_wrapped_vk)));
  const CommandAnswer joined = relay_join_answer();
  ASSERT_FALSE(joined.ok);
  EXPECT_EQ(json::parse(joined.json).get<std::string>(),
            "pairing bundle from relay failed authentication: changed on the way");
  EXPECT_FALSE(fs::exists(fs::path(join_path()) / "vault.header"));
}

TEST_F(PairingCommandsTest, HostHandsOverTheFiveKeysItsLogAndATagWithTheHeaderFile) {
  const json info = host_.ok("start_relay_pairing_session", {{"relayUrl", relay_.base_url()}});
  const std::string sid = info["session_id"];
  ASSERT_TRUE(
      joiner_
          .run("prepare_join_vault_via_relay",
               {{"relayUrl", relay_.base_url()}, {"sessionCode", info["session_code"]}, {"pin", info["pin"]}})
          .ok);
  // The test plays the joiner's confirmation and collection itself to see the raw bundle.
  auto code = pair::parse_relay_session_code(info["session_code"].get<std::string>());
  ASSERT_TRUE(code);
  auto client = relay::new_pair_relay_client(relay_.base_url());
  ASSERT_TRUE(client);
  // Joiner confirmed, but no check has verified it yet: the relay acceptance refuses and keeps
  // the record.
  ASSERT_TRUE(relay::submit_relay_pair_confirmation(*client, code->session_id, code->join_token, true));
  EXPECT_EQ(host_.err("confirm_pairing_session", {{"mode", "relay"}, {"sessionId", sid}, {"accept", true}}),
            "pairing session not verified; refresh status first");
  EXPECT_EQ(host_.ok("check_relay_pairing_session", {{"sessionId", sid}})["status"], "ready_to_finalize");
  EXPECT_EQ(host_.ok("confirm_pairing_session",
                     {{"mode", "relay"}, {"sessionId", sid}, {"accept", true}})["status"],
            "completed");
  auto outcome = relay::consume_relay_pair_bundle(*client, code->session_id, code->join_token);
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->status, pair::PairBundleStatus::Ready);
  records::CborReader reader(outcome->bundle);
  auto head = reader.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->major, records::CborMajor::Map);
  EXPECT_EQ(head->argument, 7u);  // the five entries, the host's log and the tag
  auto bundle = records::decode_pairing_bundle(outcome->bundle);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->host_log, whole_log(host_))
      << "the host's whole log, its authorization of the joiner included";
  EXPECT_EQ(bundle->encrypted_vault_key.size(), 72u);
  ASSERT_TRUE(bundle->bundle_tag);
  EXPECT_EQ(bundle->bundle_tag->size(), 32u);
  std::ifstream header_file(fs::path(host_path()) / "vault.header", std::ios::binary);
  const std::vector<std::uint8_t> header_bytes((std::istreambuf_iterator<char>(header_file)), {});
  EXPECT_EQ(bundle->header_data, header_bytes);
}

TEST_F(PairingCommandsTest, RejectionAndTimeOut) {
  // The joiner rejects: the host's check answers "rejected", the next "not found".
  json info = host_.ok("start_pairing_session", {{"mode", "relay"}, {"relayUrl", relay_.base_url()}});
  std::string sid = info["session_id"];
  json prepared = joiner_.ok("prepare_pairing_join", {{"mode", "relay"},
                                                      {"relayUrl", relay_.base_url()},
                                                      {"sessionCode", info["session_code"]},
                                                      {"pin", info["pin"]}});
  EXPECT_EQ(joiner_.run("reject_pairing_join", {{"mode", "relay"}, {"joinId", prepared["join_id"]}}).json,
            "null");
  EXPECT_EQ(host_.ok("check_pairing_session", {{"mode", "relay"}, {"sessionId", sid}}),
            json({{"status", "rejected"}, {"session_id", sid}}));
  EXPECT_EQ(host_.err("check_pairing_session", {{"mode", "relay"}, {"sessionId", sid}}),
            "pairing session " + sid + " not found");
  // A second rejection of the same join finds nothing and sends nothing.
  EXPECT_EQ(joiner_.run("reject_join_vault_via_relay", {{"joinId", prepared["join_id"]}}).json, "null");

  // The host never uploads: sixty "waiting" polls end in the time-out text, the join is gone.
  info = host_.ok("start_pairing_session", {{"mode", "relay"}, {"relayUrl", relay_.base_url()}});
  prepared = joiner_.ok("prepare_pairing_join", {{"mode", "relay"},
                                                 {"relayUrl", relay_.base_url()},
                                                 {"sessionCode", info["session_code"]},
                                                 {"pin", info["pin"]}});
  const int before = join_sleep_->calls();
  EXPECT_EQ(joiner_.err("complete_pairing_join", {{"mode", "relay"},
                                                  {"joinId", prepared["join_id"]},
                                                  {"path", join_path()},
                                                  {"password", "joiner's own password"}}),
            "Timed out waiting for host approval; ask host to complete pairing session");
  EXPECT_EQ(join_sleep_->calls() - before, 60);
  EXPECT_FALSE(fs::exists(join_path()));
  const std::string join_id = prepared["join_id"];
  EXPECT_EQ(joiner_.err("complete_join_vault_via_relay",
                        {{"joinId", join_id}, {"path", join_path()}, {"password", "joiner's own password"}}),
            "join session " + join_id + " not found");
}

TEST_F(PairingCommandsTest, PeerToPeerRoadOnLoopback) {
  const json info = host_.ok("start_pairing_session", {{"mode", "p2p"}, {"relayUrl", "ignored"}});
  EXPECT_EQ(info["relay_url"], "");
  const std::string sid = info["session_id"];
  const json prepared = joiner_.ok(
      "prepare_pairing_join",
      {{"mode", "p2p"}, {"relayUrl", ""}, {"sessionCode", info["session_code"]}, {"pin", info["pin"]}});
  EXPECT_EQ(prepared["relay_url"], "");
  const json verified = host_.ok("check_pairing_session", {{"mode", "p2p"}, {"sessionId", sid}});
  EXPECT_EQ(verified["status"], "waiting_join_confirmation");
  EXPECT_EQ(verified["sas_words"], prepared["sas_words"]);

  const int paused = join_sleep_->calls();  // the preparation's connect pause
  join_sleep_->hold();
  linger_->hold();
  auto completion = std::async(std::launch::async, [&] {
    return joiner_.run("complete_pairing_join", {{"mode", "p2p"},
                                                 {"joinId", prepared["join_id"]},
                                                 {"path", join_path()},
                                                 {"password", "joiner's own password"}});
  });
  join_sleep_->wait_for_calls(paused + 1);
  EXPECT_EQ(host_.ok("check_pairing_session", {{"mode", "p2p"}, {"sessionId", sid}})["status"],
            "awaiting_host_confirmation");
  const json done =
      host_.ok("confirm_pairing_session", {{"mode", "p2p"}, {"sessionId", sid}, {"accept", true}});
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["client_device_id"], verified["client_device_id"]);
  // The pairing host still serves during its linger: the joiner collects the bundle.
  join_sleep_->release();
  const CommandAnswer joined = completion.get();
  ASSERT_TRUE(joined.ok) << joined.json;
  EXPECT_EQ(json::parse(joined.json)["entries_synced"], 2);
  EXPECT_EQ(joiner_.with_vault([](vault::Vault& v) { return *vault::load_relay_url(v); }), std::nullopt);
  // The linger's (injected) 30 s are over: the host thread stops.
  auto stopped = host_stopped_.get_future();
  linger_->wait_for_calls(1);
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  linger_->release();
  stopped.get();
  EXPECT_EQ(host_.err("check_pairing_session", {{"mode", "p2p"}, {"sessionId", sid}}),
            "pairing session " + sid + " not found");

  // After pairing, an entry made on the host reaches the joiner by the next (relay) sync.
  host_.with_vault([](vault::Vault& v) {
    const vault::FieldInput fields[] = {{"title", "after p2p"}};
    ASSERT_TRUE(vault::add_entry(v, Uuid::random_v4(os_random()), fields));
  });
  sync_with_relay(host_, relay_.base_url());
  sync_with_relay(joiner_, relay_.base_url());
  EXPECT_EQ(titles(joiner_), (std::vector<std::string>{"after p2p", "bank", "mail"}));
}

TEST_F(PairingCommandsTest, PeerToPeerAcceptanceBeforeAnyCheckStopsTheHost) {
  const json info = host_.ok("start_pairing_session", {{"mode", "p2p"}});
  const std::string sid = info["session_id"];
  const json prepared = joiner_.ok(
      "prepare_pairing_join",
      {{"mode", "p2p"}, {"relayUrl", ""}, {"sessionCode", info["session_code"]}, {"pin", info["pin"]}});
  const int paused = join_sleep_->calls();
  join_sleep_->hold();
  auto completion = std::async(std::launch::async, [&] {
    return joiner_.run("complete_pairing_join", {{"mode", "p2p"},
                                                 {"joinId", prepared["join_id"]},
                                                 {"path", join_path()},
                                                 {"password", "joiner's own password"}});
  });
  join_sleep_->wait_for_calls(paused + 1);
  EXPECT_EQ(host_.err("confirm_pairing_session", {{"mode", "p2p"}, {"sessionId", sid}, {"accept", true}}),
            "pairing session not verified");
  EXPECT_EQ(host_.err("check_pairing_session", {{"mode", "p2p"}, {"sessionId", sid}}),
            "pairing session " + sid + " not found");
  join_sleep_->release();
  const CommandAnswer joined = completion.get();
  EXPECT_FALSE(joined.ok);  // the host is gone: the joiner's next poll fails
  EXPECT_FALSE(fs::exists(fs::path(join_path()) / "vault.header"));
}

TEST_F(PairingCommandsTest, ExpiredSessionAnswersExpiredOnce) {
  const json info = host_.ok("start_pairing_session", {{"mode", "relay"}, {"relayUrl", relay_.base_url()}});
  const std::string sid = info["session_id"];
  const std::uint64_t expires = info["expires_at_ms"];
  host_skew_->store(expires + 1 - now_ms_or_zero());
  EXPECT_EQ(host_.ok("check_pairing_session", {{"mode", "relay"}, {"sessionId", sid}}),
            json({{"status", "expired"}, {"session_id", sid}}));
  EXPECT_EQ(host_.err("check_pairing_session", {{"mode", "relay"}, {"sessionId", sid}}),
            "pairing session " + sid + " not found");
}

TEST_F(PairingCommandsTest, HeaderOfAnotherVaultIsRefusedBeforeAnyFileIsWritten) {
  records::VaultHeader other;
  other.vault_id = Uuid::random_v4(os_random());
  records::PairingBundle bundle;
  bundle.vault_id = Uuid::random_v4(os_random());
  bundle.header_data = records::encode_vault_header(other);
  const std::array<std::uint8_t, 32> key{}, exchange_public{}, exchange_secret{};
  PairingPlaces places;
  places.join_kdf = vault::testing::cheap_kdf_params();
  auto joined =
      join_vault_from_bundle(join_path(), "", password(), bundle, key, Uuid::random_v4(os_random()),
                             crypto::generate_signing_key(), exchange_public, exchange_secret, places);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "invalid header in bundle: vault_id does not match the pairing bundle");
  // The joined vault is built aside and moved in last: the target is absent or still empty.
  EXPECT_TRUE(!fs::exists(join_path()) || fs::is_empty(join_path()));
}

struct ModeCase {
  const char* mode;
  const char* error;  // empty: accepted
};

TEST_F(PairingCommandsTest, ModeTextIsTrimmedAndCaseSensitive) {
  const ModeCase cases[] = {
      {"P2P", "unknown pairing transport mode 'P2P' (expected 'relay' or 'p2p')"},
      {"", "unknown pairing transport mode '' (expected 'relay' or 'p2p')"},
      {" Relay ", "unknown pairing transport mode 'Relay' (expected 'relay' or 'p2p')"},
  };
  for (const ModeCase& c : cases) {
    EXPECT_EQ(host_.err("start_pairing_session", {{"mode", c.mode}}), c.error);
    EXPECT_EQ(joiner_.err("reject_pairing_join", {{"mode", c.mode}, {"joinId", "x"}}), c.error);
  }
  EXPECT_EQ(host_.err("start_pairing_session", {{"mode", "relay"}}), "relay_url is required for mode=relay");
  EXPECT_EQ(host_.err("start_relay_pairing_session", {{"relayUrl", "  "}}), "Relay URL cannot be empty");
  EXPECT_EQ(
      joiner_.err("prepare_pairing_join",
                  {{"mode", "relay"}, {"relayUrl", relay_.base_url()}, {"sessionCode", "x"}, {"pin", " \t"}}),
      "Pairing PIN cannot be empty");
  EXPECT_EQ(joiner_
                .run("join_vault_via_relay", {{"path", join_path()},
                                              {"relayUrl", relay_.base_url()},
                                              {"sessionCode", "x"},
                                              {"pin", "1"},
                                              {"password", password()}})
                .json,
            "\"join_vault_via_relay is deprecated; use prepare_join_vault_via_relay + "
            "complete_join_vault_via_relay with SAS confirmation\"");
}

// Named, so that its helpers never meet a neighbour's of the same name in a unity batch.
namespace host_move {

// Another local user (nobody) renames `folder` to "<folder>-aside" and puts a link to `other`
// under its name. Only system calls in the child: the test process has other threads.
bool move_aside_as_another_user(const fs::path& folder, const fs::path& other) {
  const std::string from = folder.string();
  const std::string aside = from + "-aside";
  const std::string to = other.string();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    ::_exit(::rename(from.c_str(), aside.c_str()) == 0 && ::symlink(to.c_str(), from.c_str()) == 0 ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The regular files below `folder`, by their path inside it.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (!item.is_regular_file()) continue;
    std::ifstream in(item.path(), std::ios::binary);
    files[fs::relative(item.path(), folder).string()] = {std::istreambuf_iterator<char>(in), {}};
  }
  return files;
}

}  // namespace host_move

// The host's vault lies in a folder whose parent another user can write. Once it is open (by
// the create, by a join, or by an unlock), that user renames the folder aside and puts a link
// to another of the host's vaults under its name. The hand-over answers one clear error: it authorizes
// nobody and hands over no header, and neither vault changes a byte.
TEST_F(PairingCommandsTest, AnotherUserMovingTheHostsFolderHandsNothingOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  const fs::path other = dir_.path() / "other";
  const auto cheap = vault::testing::cheap_kdf_params();
  const auto bytes = [](const std::string& text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  ASSERT_TRUE(vault::init_vault(other, bytes("other password"), cheap).has_value());
  const auto other_before = host_move::files_below(other);
  const std::string moved =
      "Failed to read vault header: " + format_vault_error(VaultError::io(vault::vault_folder_moved()));

  // `pairing_host`, whose vault lies in `folder`, hosts `newcomer`; the folder is moved aside
  // just before the hand-over.
  const auto hands_nothing_over = [&](Device& pairing_host, Device& newcomer, const fs::path& folder) {
    const json info = pairing_host.ok("start_relay_pairing_session", {{"relayUrl", relay_.base_url()}});
    const std::string sid = info["session_id"];
    ASSERT_TRUE(newcomer
                    .run("prepare_join_vault_via_relay", {{"relayUrl", relay_.base_url()},
                                                          {"sessionCode", info["session_code"]},
                                                          {"pin", info["pin"]}})
                    .ok);
    auto code = pair::parse_relay_session_code(info["session_code"].get<std::string>());
    ASSERT_TRUE(code);
    auto client = relay::new_pair_relay_client(relay_.base_url());
    ASSERT_TRUE(client);
    ASSERT_TRUE(relay::submit_relay_pair_confirmation(*client, code->session_id, code->join_token, true));
    EXPECT_EQ(pairing_host.err("confirm_pairing_session",
                               {{"mode", "relay"}, {"sessionId", sid}, {"accept", true}}),
              "pairing session not verified; refresh status first");
    EXPECT_EQ(pairing_host.ok("check_relay_pairing_session", {{"sessionId", sid}})["status"],
              "ready_to_finalize");

    const auto host_before = host_move::files_below(folder);
    ASSERT_TRUE(host_move::move_aside_as_another_user(folder, other));
    EXPECT_EQ(pairing_host.err("confirm_pairing_session",
                               {{"mode", "relay"}, {"sessionId", sid}, {"accept", true}}),
              moved);
    EXPECT_EQ(host_move::files_below(other), other_before);
    EXPECT_EQ(host_move::files_below(folder.string() + "-aside"), host_before);
  };

  {
    SCOPED_TRACE("after a join");
    ASSERT_TRUE(join_over_relay());
    const fs::path joined = join_path();
    ASSERT_EQ(::chmod(joined.parent_path().c_str(), 0777), 0);
    Device newcomer{dir_.path() / "n", join_sleep_, linger_};
    hands_nothing_over(joiner_, newcomer, joined);
  }
  const fs::path unlocked = dir_.path() / "unlocked";
  ASSERT_TRUE(vault::init_vault(unlocked, bytes(password()), cheap).has_value());
  for (const fs::path& folder : {fs::path(host_path()), unlocked}) {
    SCOPED_TRACE(folder == unlocked ? "after an unlock" : "after a create");
    if (folder == unlocked) host_.ok("unlock", {{"path", unlocked.string()}, {"password", password()}});
    hands_nothing_over(host_, joiner_, folder);
  }
}

}  // namespace
}  // namespace kitewharf::app

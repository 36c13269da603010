// After a lock, no copy of the master password, of an entry's password or of a recovery key
// (its hex text, or any three of its words in a row) stays anywhere in this process's memory.
// The calls take the page's road: the posted text is read as the shell reads it, routed to the
// real dispatcher and answered in the reply envelope. Asynchronous commands run each on a
// thread of their own that then idles until the test ends, as a runtime thread that serves no
// further call: what a command leaves on its stack stays there for the scan to find. The test
// keeps its secrets only masked and wipes every text it built or received, so what the scan
// finds was left behind by the program.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "apps/desktop/commands/all_commands.h"
#include "apps/desktop/testing/memory_scan.h"
#include "core/common/random.h"
#include "core/common/unicode_case.h"
#include "core/vault/testing/cheap_kdf.h"
#include "platform/shell/page_call.h"
#include "testing/temp_dir.h"

namespace kitewharf::app {
namespace {

using testing::MaskedNeedle;

// A new random secret of `length` characters (letters and digits), held only masked.
MaskedNeedle random_secret(std::size_t length) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string plain;
  plain.reserve(length);
  std::vector<std::uint8_t> bytes(length);
  os_random().fill(bytes);
  for (std::uint8_t b : bytes) plain.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
  return MaskedNeedle::take(plain);
}

// Runs each task on a new thread, which idles once the task is done until the pool ends.
class IdlingThreads {
 public:
  IdlingThreads() = default;
  IdlingThreads(const IdlingThreads&) = delete;
  IdlingThreads& operator=(const IdlingThreads&) = delete;
  ~IdlingThreads() {
    {
      const std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  void spawn(std::function<void()> task) {
    const std::lock_guard lock(mutex_);
    ++started_;
    threads_.emplace_back([this, task = std::move(task)] {
      task();
      std::unique_lock held(mutex_);
      ++finished_;
      changed_.notify_all();
      changed_.wait(held, [this] { return ending_; });
    });
  }

  // Waits until every task spawned so far has run to its end (its work after the answer too).
  void wait_until_done() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return finished_ == started_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
  std::size_t started_ = 0;
  std::size_t finished_ = 0;
  bool ending_ = false;
};

// The JSON string value of `key` in `text` (no escapes inside), masked; the copy made here is
// wiped.
MaskedNeedle masked_value(const std::string& text, std::string_view key) {
  const std::string head = "\"" + std::string(key) + "\":\"";
  const std::size_t at = text.find(head);
  EXPECT_NE(at, std::string::npos) << key;
  std::string value;
  if (at != std::string::npos) {
    const std::size_t from = at + head.size();
    value.reserve(text.find('"', from) - from);
    value.append(text, from, text.find('"', from) - from);
  }
  return MaskedNeedle::take(value);
}

// Every run of three words in a row of the masked `mnemonic`, masked.
std::vector<MaskedNeedle> word_runs(const MaskedNeedle& mnemonic) {
  std::string plain = mnemonic.unmask();
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (plain[i] == ' ') starts.push_back(i + 1);
  }
  std::vector<MaskedNeedle> runs;
  for (std::size_t w = 0; w + 3 <= starts.size(); ++w) {
    const std::size_t end = w + 3 < starts.size() ? starts[w + 3] - 1 : plain.size();
    std::string run;
    run.reserve(end - starts[w]);
    run.append(plain, starts[w], end - starts[w]);
    runs.push_back(MaskedNeedle::take(run));
  }
  wipe_string(plain);
  return runs;
}

class MemoryAfterLock : public ::testing::Test {
 protected:
  MemoryAfterLock() {
    AuthPlaces auth;
    auth.kdf = vault::testing::cheap_kdf_params();
    auth.backup_kdf = vault::testing::cheap_kdf_params();
    add_all_commands(dispatcher_, CommandPlaces{SettingsPlaces{std::nullopt}, {}, std::move(auth)});
  }

  // The page text `head` + the secret + `tail`, in one buffer (the secret is unmasked only
  // into it).
  static std::string page_text(std::string_view head, const MaskedNeedle& secret, std::string_view tail) {
    std::string plain = secret.unmask();
    std::string text;
    text.reserve(head.size() + plain.size() + tail.size());
    text.append(head).append(plain).append(tail);
    wipe_string(plain);
    return text;
  }

  // Posts `text` as the shell does and answers the reply envelope; `text` is wiped.
  std::string post(std::string& text) {
    std::string envelope;
    auto message = platform::parse_page_message(text);
    wipe_string(text);
    EXPECT_TRUE(message.has_value());
    if (!message) return envelope;
    const platform::PageReply reply = [&envelope](bool ok, std::string json) {
      envelope = platform::reply_envelope(ok, json);
      wipe_string(json);
    };
    platform::route_page_call(
        std::move(*message), platform::HostOperationPolicy{},
        [](const std::string&, const nlohmann::json&, const platform::PageReply&) {},
        [this](const std::string& name, nlohmann::json args, const platform::PageReply& r) {
          return dispatcher_.invoke_handler(CommandCall{
              name, CommandPayload(std::move(args)), [r](CommandAnswer a) { r(a.ok, std::move(a.json)); }});
        },
        reply);
    // An asynchronous command answers on its own thread; its work after the answer ends too.
    threads_.wait_until_done();
    return envelope;
  }
  // Posts a text without secrets; checks and wipes the answer.
  void post_ok(std::string text) {
    std::string envelope = post(text);
    EXPECT_TRUE(envelope.starts_with(R"({"ok":true)")) << text;
    wipe_string(envelope);
  }
  void post_ok(std::string_view head, const MaskedNeedle& secret, std::string_view tail) {
    std::string text = page_text(head, secret, tail);
    std::string envelope = post(text);
    EXPECT_TRUE(envelope.starts_with(R"({"ok":true)")) << head;
    wipe_string(envelope);
  }

  kitewharf::testing::TempDir dir_{"kw-memory-after-lock-"};
  AppState state_;
  IdlingThreads threads_;
  Dispatcher dispatcher_{state_, [this](std::function<void()> task) { threads_.spawn(std::move(task)); }};
};

TEST_F(MemoryAfterLock, NoSecretTextIsLeftInMemory) {
  const MaskedNeedle master = random_secret(28);
  const MaskedNeedle entry_password = random_secret(30);
  const std::string path = (dir_.path() / "vault").string();
  const std::string path_args = R"({"path":")" + path + R"(","password":")";

  // Create: the answer carries the recovery key; only its masked hex is kept.
  std::string create = page_text(R"({"cmd":"create_vault","args":)" + path_args, master, R"("}})");
  std::string created = post(create);
  ASSERT_TRUE(created.starts_with(R"({"ok":true)"));
  const std::size_t at = created.find(R"("hex":")");
  ASSERT_NE(at, std::string::npos);
  std::string hex;
  hex.reserve(64);
  hex.append(created, at + 7, 64);
  wipe_string(created);
  const MaskedNeedle recovery_hex = MaskedNeedle::take(hex);

  std::string add = page_text(R"({"cmd":"create_entry","args":{"entry":{"title":"Mail","password":")",
                              entry_password, R"("}}})");
  std::string added = post(add);
  ASSERT_TRUE(added.starts_with(R"({"ok":true,"value":")"));
  const std::string entry_id = added.substr(20, 36);
  wipe_string(added);
  const std::string get = R"({"cmd":"get_entry","args":{"entryId":")" + entry_id + R"("}})";
  post_ok(get);
  post_ok(R"({"cmd":"export_backup","args":{"outputFilePath":")" + (dir_.path() / "b.kwbak").string() +
              R"(","backupPassphrase":"backup passphrase","recoveryKeyInput":")",
          recovery_hex, R"("}})");
  post_ok(R"({"cmd":"lock"})");

  // A second round: unlock with the password, read the entry again, lock.
  post_ok(R"({"cmd":"unlock","args":)" + path_args, master, R"("}})");
  post_ok(get);
  post_ok(R"({"cmd":"lock"})");

  // The scan finds a copy that is still there, and none of the secrets.
  const MaskedNeedle control = random_secret(32);
  std::string kept = control.unmask();
  const auto counts = testing::count_in_own_memory({&control, &master, &entry_password, &recovery_hex});
  wipe_string(kept);
  EXPECT_GE(counts[0], 1U) << "the scan misses a live copy";
  EXPECT_EQ(counts[1], 0U) << "copies of the master password";
  EXPECT_EQ(counts[2], 0U) << "copies of the entry password";
  EXPECT_EQ(counts[3], 0U) << "copies of the recovery key's hex text";
}

constexpr std::string_view kBackupPassphrase = "backup passphrase";

// Each answer that shows a recovery key: a create's, an unlock's that draws a new key for a
// vault whose key was never confirmed as saved, and a restore's. Then a lock: neither a key's
// hex nor any three of its words in a row are left.
TEST_F(MemoryAfterLock, NoRecoveryKeyIsLeftInMemory) {
  const MaskedNeedle master = random_secret(28);
  const std::string path = (dir_.path() / "vault").string();
  const std::string backup = (dir_.path() / "b.kwbak").string();
  std::vector<MaskedNeedle> hexes;
  std::vector<MaskedNeedle> mnemonics;
  const auto keep_key = [&](std::string& answer) {
    hexes.push_back(masked_value(answer, "hex"));
    mnemonics.push_back(masked_value(answer, "mnemonic"));
    wipe_string(answer);
  };

  // Created and never confirmed as saved: the next unlock draws a new key.
  std::string create =
      page_text(R"({"cmd":"create_vault","args":{"path":")" + path + R"(","password":")", master, R"("}})");
  std::string created = post(create);
  ASSERT_TRUE(created.starts_with(R"({"ok":true)"));
  keep_key(created);
  post_ok(R"({"cmd":"lock"})");
  std::string unlock =
      page_text(R"({"cmd":"unlock","args":{"path":")" + path + R"(","password":")", master, R"("}})");
  std::string unlocked = post(unlock);
  ASSERT_TRUE(unlocked.starts_with(R"({"ok":true,"value":{"mnemonic")")) << "the unlock draws no new key";
  keep_key(unlocked);
  post_ok(R"({"cmd":"confirm_recovery_key_saved"})");
  post_ok(R"({"cmd":"export_backup","args":{"outputFilePath":")" + backup + R"(","backupPassphrase":")" +
              std::string(kBackupPassphrase) + R"(","recoveryKeyInput":")",
          mnemonics.back(), R"("}})");
  post_ok(R"({"cmd":"lock"})");

  // A restore by the backup's passphrase draws a key of its own.
  std::string restore =
      page_text(R"({"cmd":"restore_vault","args":{"path":")" + (dir_.path() / "restored").string() +
                    R"(","backupFilePath":")" + backup + R"(","backupPassphrase":")" +
                    std::string(kBackupPassphrase) + R"(","securityMode":true,"password":")",
                master, R"("}})");
  std::string restored = post(restore);
  ASSERT_NE(restored.find(R"("new_recovery_key":{)"), std::string::npos) << "the restore drew no new key";
  keep_key(restored);
  post_ok(R"({"cmd":"confirm_recovery_key_saved"})");
  post_ok(R"({"cmd":"lock"})");

  // Each needle with the name a failure gives it.
  std::vector<std::pair<std::string, MaskedNeedle>> sought;
  for (std::size_t k = 0; k < hexes.size(); ++k) {
    const std::string key = "key " + std::to_string(k + 1);
    sought.emplace_back(key + "'s hex", std::move(hexes[k]));
    std::vector<MaskedNeedle> runs = word_runs(mnemonics[k]);
    ASSERT_EQ(runs.size(), 22U);
    for (std::size_t w = 0; w < runs.size(); ++w) {
      sought.emplace_back(key + "'s words " + std::to_string(w + 1) + " to " + std::to_string(w + 3),
                          std::move(runs[w]));
    }
  }
  const MaskedNeedle control = random_secret(12);
  std::string kept = control.unmask();
  std::vector<const MaskedNeedle*> needles{&control};
  for (const auto& [name, needle] : sought) needles.push_back(&needle);
  const auto counts = testing::count_in_own_memory(needles);
  wipe_string(kept);
  EXPECT_GE(counts[0], 1U) << "the scan misses a live copy";
  for (std::size_t i = 0; i < sought.size(); ++i)
    EXPECT_EQ(counts[1 + i], 0U) << "copies of " << sought[i].first;
}

}  // namespace
}  // namespace kitewharf::app

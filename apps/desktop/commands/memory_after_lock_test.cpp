// After a lock, no copy of the master password, of an entry's password or of the recovery key
// (as its hex text) stays anywhere in this process's memory. The calls take the page's road:
// the posted text is read as the shell reads it, routed to the real dispatcher and answered
// in the reply envelope. The test keeps its secrets only masked and wipes every text it built
// or received, so what the scan finds was left behind by the program.
#include <gtest/gtest.h>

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
  Dispatcher dispatcher_{state_, [](std::function<void()> task) { task(); }};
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

}  // namespace
}  // namespace kitewharf::app

#pragma once
// Every command of the program over one session slot and one dispatcher that runs each task at
// once on the caller's thread, with the cheap key-derivation costs and an in-memory credential
// store: one program as a test's own process sees it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "apps/desktop/commands/all_commands.h"
#include "core/vault/testing/cheap_kdf.h"
#include "platform/credentials/testing/memory_credential_store.h"

namespace kitewharf::app::testing {

class CheapCommands {
 public:
  // `config` is the program's configuration file; `on_answer`, when given, runs as each answer
  // arrives (before `run` returns it).
  explicit CheapCommands(const std::filesystem::path& config, std::function<void()> on_answer = {})
      : on_answer_(std::move(on_answer)) {
    dispatcher_ = std::make_unique<Dispatcher>(state_, [](std::function<void()> task) { task(); });
    AuthPlaces auth;
    auth.kdf = vault::testing::cheap_kdf_params();
    auth.backup_kdf = vault::testing::cheap_kdf_params();
    auth.credentials = std::make_shared<platform::testing::MemoryCredentialStore>();
    add_all_commands(*dispatcher_, CommandPlaces{SettingsPlaces{config}, {}, std::move(auth)});
  }

  // The command's answer (not ok with an empty text when no answer came).
  CommandAnswer run(std::string name, nlohmann::json args = nlohmann::json::object()) {
    CommandAnswer answer;
    answer.ok = false;
    (void)dispatcher_->invoke_handler(
        CommandCall{std::move(name), CommandPayload(std::move(args)), [&](CommandAnswer given) {
                      answer = std::move(given);
                      if (on_answer_) on_answer_();
                    }});
    return answer;
  }

  AppState& state() { return state_; }

 private:
  AppState state_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::function<void()> on_answer_;
};

}  // namespace kitewharf::app::testing

// A peer-to-peer sync peer for tests and benchmarks: one vault, the real dispatcher with the
// peer-to-peer commands, and a line protocol on standard input and output, optionally inside
// a network namespace.
//
//   p2p_peer <namespace or -> <vault folder> <password> <stderr log file>
//
// Commands (one line each; one answer line each):
//   cmd <name> <json args>   the command's answer: "ok <json>" or "err <json>"
//   add <title>              adds an entry; answers its id
//   has <id>                 "yes" when the entry is live, else "no"
//   count                    the number of live entries
//   daemons                  the number of daemon loops running in this process
//   stats                    "<records in the daemon's peer table> <dials started so far>"
//   log <text>               how many lines of the log file contain <text>
// Standard error (the daemon's log lines) goes to the log file.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "apps/desktop/commands/p2p_sync.h"
#include "apps/desktop/p2p/p2p_daemon.h"
#include "core/common/random.h"
#include "core/search/entry_source.h"
#include "core/vault/entries.h"
#include "core/vault/listings.h"
#include "core/vault/open.h"
#include "net/testing/netns.h"

using namespace kitewharf;

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string live_count(app::AppState& state) {
  auto guard = state.session.lock();
  auto ids = vault::list_live_entry_ids(guard.contents()->vault());
  return ids ? std::to_string(ids->size()) : "error";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: p2p_peer <namespace|-> <vault folder> <password> <log file>\n";
    return 2;
  }
  const std::string ns = argv[1], folder = argv[2], password = argv[3], log_file = argv[4];
  if (ns != "-" && !net::testing::enter_namespace(ns)) {
    std::cerr << "cannot enter namespace " << ns << '\n';
    return 3;
  }
  const int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0 || ::dup2(log_fd, 2) < 0) return 4;

  app::AppState state;
  {
    auto opened = vault::open_vault(folder, bytes_of(password));
    if (!opened) {
      std::cout << "open failed: " << format_vault_error(opened.error()) << std::endl;
      return 5;
    }
    auto index = search::build_search_index(*opened);
    if (!index) return 6;
    auto guard = state.session.lock();
    guard.contents().emplace(std::move(*opened), std::move(*index), folder);
  }
  app::Dispatcher dispatcher(state,
                             [](std::function<void()> task) { std::thread(std::move(task)).detach(); });
  app::add_p2p_sync_commands(dispatcher);

  std::string line;
  std::cout << "ready" << std::endl;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "cmd") {
      std::string name, args;
      in >> name;
      std::getline(in, args);
      std::promise<app::CommandAnswer> answer;
      auto future = answer.get_future();
      if (!dispatcher.invoke_handler({name, nlohmann::json::parse(args),
                                      [&](app::CommandAnswer a) { answer.set_value(std::move(a)); }})) {
        std::cout << "err unknown" << std::endl;
        continue;
      }
      const auto a = future.get();
      std::cout << (a.ok ? "ok " : "err ") << a.json << std::endl;
    } else if (word == "add") {
      std::string title;
      in >> title;
      const Uuid id = Uuid::random_v4(os_random());
      const std::array<vault::FieldInput, 1> fields = {{{"title", title}}};
      auto guard = state.session.lock();
      const bool added = vault::add_entry(guard.contents()->vault(), id, fields).has_value();
      std::cout << (added ? id.to_string() : "error") << std::endl;
    } else if (word == "has") {
      std::string text;
      in >> text;
      auto id = Uuid::parse(text);
      bool found = false;
      if (id) {
        auto guard = state.session.lock();
        auto content = vault::get_entry_content(guard.contents()->vault(), *id);
        found = content && *content;
      }
      std::cout << (found ? "yes" : "no") << std::endl;
    } else if (word == "count") {
      std::cout << live_count(state) << std::endl;
    } else if (word == "daemons") {
      std::cout << p2p::running_daemon_count() << std::endl;
    } else if (word == "stats") {
      const auto c = p2p::daemon_counters();
      std::cout << c.peers << ' ' << c.dials << std::endl;
    } else if (word == "log") {
      std::string text;
      std::getline(in, text);
      if (!text.empty() && text.front() == ' ') text.erase(0, 1);
      std::ifstream log(log_file);
      std::size_t hits = 0;
      for (std::string l; std::getline(log, l);) hits += l.find(text) != std::string::npos;
      std::cout << hits << std::endl;
    } else {
      std::cout << "unknown" << std::endl;
    }
  }
  state.p2p.reset();  // halts and joins the daemon
  return 0;
}

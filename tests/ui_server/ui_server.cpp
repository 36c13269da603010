// The browser tests' back end: a loopback HTTP server that serves the embedded web interface
// and hands every command the page posts to the real dispatcher, over the real session slot.
//
//   ui_server CONFIG_FILE [--pairing-ipv4 A.B.C.D] [--cheap-kdf]
//                             prints "port N" on standard output once it listens on 127.0.0.1
//
// GET <path> answers the embedded file; POST /invoke takes the text the page would post to
// the shell ({"cmd", "args"}) and answers the shell's reply envelope. Host operations
// ("plugin:...") are routed as the shell routes them with an empty allow-list, so every one is
// refused and the page takes its fallbacks. Each connection has a thread of its own; runs until killed.
// POST /test/clock-shift with a number of days as its body sets the wall clock of every vault
// the server opens that many days ahead of the system's, so that a test can make a deletion
// old without waiting. --pairing-ipv4 puts that address into peer-to-peer session codes instead
// of the chosen LAN address, so that two servers on one machine can pair over loopback.
// --cheap-kdf gives new, restored and joined vaults and exported backups the tests' minimal
// key-derivation cost, for tests of the interface rather than of the derivation's cost.
// POST /test/approval-request with a bus record (the approval file's JSON) writes it to the open
// vault's approval bus, as an agent's request would arrive. POST /test/agent-audit with
// {"agent_id", "action", "result", "count"} appends that many rows to the open vault's agent
// audit log, now, through the log's own append. Both answer 409 when no vault is open and 400
// for a body they cannot read.
// The breach range service is KW_BREACH_URL (trusting the PEM roots in KW_BREACH_CA); without
// it a loopback port nothing serves, so a test never asks the public service.
#include <atomic>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "apps/desktop/assets/embedded_assets.h"
#include "apps/desktop/commands/all_commands.h"
#include "apps/desktop/state/app_state.h"
#include "core/agent/approval_bus.h"
#include "core/agent/approval_record.h"
#include "core/agent/audit_log.h"
#include "core/common/clock.h"
#include "core/common/random.h"
#include "core/vault/testing/cheap_kdf.h"
#include "platform/shell/page_call.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The system wall clock plus a shift the test sets.
class ShiftedClock final : public kitewharf::Clock {
 public:
  [[nodiscard]] std::int64_t now_ms() const override {
    return kitewharf::system_clock().now_ms() + shift_ms_.load();
  }
  void shift_days(std::int64_t days) { shift_ms_.store(days * 86'400'000); }

 private:
  std::atomic<std::int64_t> shift_ms_{0};
};

ShiftedClock& shifted_clock() {
  static ShiftedClock clock;
  return clock;
}

std::string invoke(kitewharf::app::Dispatcher& dispatcher, const std::string& body) {
  auto message = kitewharf::platform::parse_page_message(body);
  if (!message)
    return kitewharf::platform::reply_envelope(false, kitewharf::platform::json_text(message.error()));
  std::promise<std::string> answered;
  const kitewharf::platform::PageReply reply = [&answered](bool ok, std::string json) {
    answered.set_value(kitewharf::platform::reply_envelope(ok, json));
  };
  const kitewharf::platform::HostOperationPolicy no_host_operations{};
  kitewharf::platform::route_page_call(
      std::move(*message), no_host_operations,
      [](const std::string&, const nlohmann::json&, const kitewharf::platform::PageReply&) {},
      [&dispatcher](const std::string& name, nlohmann::json args, const kitewharf::platform::PageReply& r) {
        return dispatcher.invoke_handler(kitewharf::app::CommandCall{
            name, kitewharf::app::CommandPayload(std::move(args)),
            [r](kitewharf::app::CommandAnswer answer) { r(answer.ok, std::move(answer.json)); }});
      },
      reply);
  return answered.get_future().get();
}

// A test hook's work on the open vault: `work(session)` gives an error text, empty on success.
template <class Work>
void on_open_vault(kitewharf::app::AppState& state, http::response<http::string_body>& response, Work work) {
  auto guard = state.session.lock();
  if (guard.poisoned() || !guard.contents()) {
    response.result(http::status::conflict);
    return;
  }
  if (std::string failed = work(*guard.contents()); !failed.empty()) {
    response.result(http::status::bad_request);
    response.body() = std::move(failed);
  }
}

std::string write_approval_request(kitewharf::session::VaultSession& session, const std::string& body) {
  auto record = kitewharf::agent::read_approval_record_json(std::string_view(body));
  if (!record) return record.error().description();
  const kitewharf::agent::ApprovalBus bus(session.vault_path());
  if (auto written = bus.write_approval_record(*record); !written)
    return kitewharf::format_vault_error(written.error());
  return {};
}

std::string append_agent_audit(kitewharf::session::VaultSession& session, const std::string& body) {
  const auto request = nlohmann::json::parse(body, nullptr, false);
  if (!request.is_object()) return "not a JSON object";
  kitewharf::agent::AuditAppend row;
  auto agent = kitewharf::Uuid::parse(request.value("agent_id", ""));
  if (!agent) return "agent_id is not a UUID";
  row.agent_id = *agent;
  row.session_id = kitewharf::Uuid::random_v4(kitewharf::os_random());
  row.action = request.value("action", "read");
  row.result = request.value("result", "ok");
  const int count = request.value("count", 1);
  for (int i = 0; i < count; ++i) {
    auto appended = kitewharf::agent::append_audit_entry(session.vault().db, row, kitewharf::system_clock(),
                                                         kitewharf::os_random());
    if (!appended) return kitewharf::format_vault_error(appended.error());
  }
  return {};
}

http::response<http::string_body> respond(kitewharf::app::AppState& state,
                                          kitewharf::app::Dispatcher& dispatcher,
                                          const http::request<http::string_body>& request) {
  http::response<http::string_body> response{http::status::ok, request.version()};
  response.keep_alive(request.keep_alive());
  const bool post = request.method() == http::verb::post;
  if (post && request.target() == "/test/clock-shift") {
    shifted_clock().shift_days(std::stoll(request.body()));
  } else if (post && request.target() == "/test/approval-request") {
    on_open_vault(state, response,
                  [&](auto& session) { return write_approval_request(session, request.body()); });
  } else if (post && request.target() == "/test/agent-audit") {
    on_open_vault(state, response,
                  [&](auto& session) { return append_agent_audit(session, request.body()); });
  } else if (request.method() == http::verb::post && request.target() == "/invoke") {
    response.set(http::field::content_type, "application/json");
    response.body() = invoke(dispatcher, request.body());
  } else {
    std::string path(request.target());
    if (auto query = path.find('?'); query != std::string::npos) path.resize(query);
    if (path == "/") path = "/index.html";
    const auto& assets = kitewharf::app::embedded_ui_assets();
    if (auto bytes = assets.get(path)) {
      response.set(http::field::content_type, std::string(kitewharf::app::asset_content_type(path)));
      response.body() = std::move(*bytes);
    } else {
      response.result(http::status::not_found);
    }
  }
  response.prepare_payload();
  return response;
}

}  // namespace

int main(int argc, char** argv) {
  const char* address_text = nullptr;
  bool cheap_kdf = false;
  bool usage_ok = argc >= 2;
  for (int i = 2; usage_ok && i < argc; ++i) {
    const std::string_view flag(argv[i]);
    if (flag == "--pairing-ipv4" && i + 1 < argc) {
      address_text = argv[++i];
    } else if (flag == "--cheap-kdf") {
      cheap_kdf = true;
    } else {
      usage_ok = false;
    }
  }
  if (!usage_ok) {
    std::cerr << "usage: ui_server CONFIG_FILE [--pairing-ipv4 A.B.C.D] [--cheap-kdf]\n";
    return 2;
  }
  kitewharf::app::AppState state;
  asio::thread_pool runtime(4);
  kitewharf::app::Dispatcher dispatcher(
      state, [&runtime](std::function<void()> task) { asio::post(runtime, std::move(task)); });
  kitewharf::app::CommandPlaces places{kitewharf::app::SettingsPlaces{std::filesystem::path(argv[1])}};
  places.auth.services.clock = &shifted_clock();
  if (address_text != nullptr) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(address_text, ec);
    if (ec) {
      std::cerr << "ui_server: not an IPv4 address: " << address_text << "\n";
      return 2;
    }
    places.pairing.advertise_ipv4 = kitewharf::Ipv4Address{address.to_bytes()};
  }
  if (cheap_kdf) {
    places.auth.kdf = kitewharf::vault::testing::cheap_kdf_params();
    places.auth.backup_kdf = kitewharf::vault::testing::cheap_kdf_params();
    places.pairing.join_kdf = kitewharf::vault::testing::cheap_kdf_params();
  }
  const char* breach_url = std::getenv("KW_BREACH_URL");
  const char* breach_ca = std::getenv("KW_BREACH_CA");
  places.security.breach.base_url = breach_url ? breach_url : "https://127.0.0.1:9";
  places.security.breach.ca_path = breach_ca ? breach_ca : "";
  kitewharf::app::add_all_commands(dispatcher, places);

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
  for (;;) {
    tcp::socket accepted(io);
    acceptor.accept(accepted);
    std::thread([&state, &dispatcher, socket = std::move(accepted)]() mutable {
      boost::beast::flat_buffer buffer;
      boost::system::error_code ec;
      for (;;) {
        http::request<http::string_body> request;
        http::read(socket, buffer, request, ec);
        if (ec) break;
        auto response = respond(state, dispatcher, request);
        http::write(socket, response, ec);
        if (ec || !response.keep_alive()) break;
      }
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }).detach();
  }
}

// The dispatcher: exact name matching (with the shell's refusal), argument reading by JSON
// type, and synchronous versus asynchronous answering.
#include "apps/desktop/commands/dispatcher.h"

#include <deque>
#include <optional>

#include <gtest/gtest.h>

#include "apps/desktop/commands/all_commands.h"
#include "platform/shell/page_call.h"

namespace kitewharf::app {
namespace {

// The count tells a call that was never answered (0) from one answered twice, which the stored
// answer alone could not show.
struct Answered {
  std::optional<CommandAnswer> answer;
  int count = 0;
};

// The responder keeps a reference to `out`, so `out` must outlive the call; for an asynchronous
// command that means until its task has run.
CommandCall call(std::string name, CommandPayload payload, Answered& out) {
  return CommandCall{std::move(name), std::move(payload), [&out](CommandAnswer a) {
                       out.answer = std::move(a);
                       ++out.count;
                     }};
}

// `dispatcher_` is declared last because its constructor takes a reference to `state_` and its
// spawner pushes into `tasks_`; both are thus built before it and destroyed after it.
class DispatcherTest : public ::testing::Test {
 protected:
  // Spawned tasks are only queued, and nothing in the fixture runs them, so an asynchronous
  // command sent through it stays unanswered.
  DispatcherTest()
      : dispatcher_(state_, [this](std::function<void()> task) { tasks_.push_back(std::move(task)); }) {
    add_all_commands(dispatcher_, CommandPlaces{SettingsPlaces{std::nullopt}});
  }
  // Routes a page call the way the shell does and gives the page's answer.
  std::pair<bool, std::string> page_call(std::string name, nlohmann::json args = nlohmann::json::object()) {
    // Filled by reference while the call is being routed. If no reply comes before the return, as
    // with a queued task, the caller gets the initial {false, ""}.
    std::pair<bool, std::string> answer;
    platform::AppCommandHandler commands = [this](const std::string& n, nlohmann::json a,
                                                  const platform::PageReply& reply) {
      // For an unknown name this returns false without using `reply`; the refusal the test sees
      // then comes from `route_page_call`.
      return dispatcher_.invoke_handler(
          CommandCall{n, CommandPayload(std::move(a)), [reply](CommandAnswer r) { reply(r.ok, r.json); }});
    };
    platform::route_page_call(platform::PageMessage{std::move(name), std::move(args)}, {}, {}, commands,
                              [&](bool ok, std::string json) {
                                answer = {ok, std::move(json)};
                              });
    return answer;
  }

  AppState state_;
  std::deque<std::function<void()>> tasks_;
  Dispatcher dispatcher_;
};

TEST_F(DispatcherTest, NamesMatchExactlyAndUnknownOnesAreRefusedByTheShell) {
  EXPECT_EQ(page_call("get_settings"),
            std::make_pair(true, std::string(R"({"relay_url":"","lock_timeout_secs":300})")));
  // Near misses of a real name: other case, a space at either end, one letter short, one letter
  // more, and the empty name. Trimming, case folding or prefix matching in the lookup would let
  // one of them through.
  for (const char* name : {"Get_settings", "get_settings ", " get_settings", "GET_SETTINGS", "get_setting",
                           "get_settingsx", "", "Lock", "lock "}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(page_call(name),
              std::make_pair(false, platform::json_text("Command " + std::string(name) + " not found")));
  }
}

TEST_F(DispatcherTest, ArgumentErrorsStopTheCallBeforeItsBody) {
  const std::string cmd = "set_auto_relay_sync_interval_secs";
  const std::string prefix = "invalid args `secs` for command `" + cmd + "`: ";
  struct Case {
    const char* name;
    nlohmann::json args;
    std::string reason;
  };
  // 4294967296 is 2^32, one above the largest u32. A key in the wrong case gives the same reason
  // as an absent one, since keys too are matched exactly.
  const Case cases[] = {
      {"absent", nlohmann::json::object(), "command " + cmd + " missing required key secs"},
      {"null", {{"secs", nullptr}}, "invalid type: null, expected u32"},
      {"string", {{"secs", "45"}}, "invalid type: string, expected u32"},
      {"negative", {{"secs", -1}}, "invalid value: integer `-1`, expected u32"},
      {"fraction", {{"secs", 8080.5}}, "invalid type: floating point `8080.5`, expected u32"},
      {"too large", {{"secs", 4294967296ull}}, "invalid value: integer `4294967296`, expected u32"},
      {"key in other case", {{"Secs", 45}}, "command " + cmd + " missing required key secs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answered out;
    ASSERT_TRUE(dispatcher_.invoke_handler(call(cmd, c.args, out)));
    // Checked with no task run in between: the command is expected to answer on this thread before
    // `invoke_handler` returns.
    ASSERT_EQ(out.count, 1);
    EXPECT_EQ(*out.answer, (CommandAnswer{false, platform::json_text(prefix + c.reason)}));
  }
  // Well-typed, with extra keys: the body runs (and finds no vault).
  Answered out;
  // The keys `state` and `x` are ignored. Getting the locked-vault answer instead of an argument
  // error shows that `secs` was accepted.
  ASSERT_TRUE(
      dispatcher_.invoke_handler(call(cmd, nlohmann::json{{"secs", 45}, {"state", 1}, {"x", "y"}}, out)));
  EXPECT_EQ(*out.answer, (CommandAnswer{false, R"("Vault is locked")"}));
}

TEST_F(DispatcherTest, BytesPayloadNamesTheFirstArgumentAndCommandsWithoutArgumentsRunNormally) {
  Answered setter;
  // A bytes payload has no keys, so reading `enabled` fails and the error names it. `get_settings`
  // below succeeds with the same payload.
  ASSERT_TRUE(dispatcher_.invoke_handler(call("set_p2p_enabled", std::vector<std::uint8_t>{1, 2}, setter)));
  EXPECT_EQ(setter.answer->json,
            platform::json_text(
                "invalid args `enabled` for command `set_p2p_enabled`: command set_p2p_enabled expected "
                "a value for key enabled but the IPC call used a bytes payload"));
  Answered getter;
  ASSERT_TRUE(dispatcher_.invoke_handler(call("get_settings", std::vector<std::uint8_t>{1, 2}, getter)));
  EXPECT_TRUE(getter.answer->ok);
}

// Every argument type of the catalogue, read by a command made for this test.
TEST(CommandArgsTest, TypesAbsentAndNull) {
  struct Case {
    const char* name;
    nlohmann::json value;  // under key "k"; a discarded value means the key is absent
    std::function<std::string(const CommandArgs&)> read;
    std::string want;
  };
  // Turns any reader's result into one comparable string. Only optional readers yield a value with
  // `has_value()`, so the `requires` test picks them out. Present values are dumped as JSON, so
  // the text "absent" would show in quotes and cannot be mistaken for a missing value.
  auto show = [](const auto& r) -> std::string {
    if (!r) return "error: " + r.error();
    if constexpr (requires { r->has_value(); }) {
      if (!r->has_value()) return "absent";
      return nlohmann::json(**r).dump();
    } else {
      return nlohmann::json(*r).dump();
    }
  };
  const std::string err = "error: invalid args `k` for command `probe`: ";
  const nlohmann::json absent = nlohmann::json::value_t::discarded;
  // A braced list such as {"a", "b"} becomes a JSON array here, as its elements are not key and
  // value pairs. 70000 is over the u16 limit of 65535, while 18446744073709551615 is 2^64 - 1, the
  // largest u64, and must come back without loss.
  const Case cases[] = {
      {"text", "a", [&](const CommandArgs& a) { return show(a.text("k")); }, R"("a")"},
      {"text as number", 5, [&](const CommandArgs& a) { return show(a.text("k")); },
       err + "invalid type: integer `5`, expected a string"},
      {"optional text absent", absent, [&](const CommandArgs& a) { return show(a.optional_text("k")); },
       "absent"},
      {"optional text null", nullptr, [&](const CommandArgs& a) { return show(a.optional_text("k")); },
       "absent"},
      {"list of texts",
       {"a", "b"},
       [&](const CommandArgs& a) { return show(a.text_list("k")); },
       R"(["a","b"])"},
      {"list holding a number",
       {"a", 1},
       [&](const CommandArgs& a) { return show(a.text_list("k")); },
       err + "invalid type: integer `1`, expected a string"},
      {"boolean as text", "true", [&](const CommandArgs& a) { return show(a.boolean("k")); },
       err + "invalid type: string, expected a boolean"},
      {"optional boolean null", nullptr, [&](const CommandArgs& a) { return show(a.optional_boolean("k")); },
       "absent"},
      {"u16 70000", 70000, [&](const CommandArgs& a) { return show(a.u16("k")); },
       err + "invalid value: integer `70000`, expected u16"},
      {"optional u64 max", 18446744073709551615ull,
       [&](const CommandArgs& a) { return show(a.optional_u64("k")); }, "18446744073709551615"},
      {"optional u64 as text", "5", [&](const CommandArgs& a) { return show(a.optional_u64("k")); },
       err + "invalid type: string, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json payload = nlohmann::json::object();
    // Null is stored under the key and only a discarded value leaves the key out, so the null and
    // absent cases give the reader different payloads.
    if (!c.value.is_discarded()) payload["k"] = c.value;
    const CommandPayload held(payload);
    EXPECT_EQ(c.read(CommandArgs("probe", held)), c.want);
  }
}

TEST(DispatcherAsync, AsynchronousCommandIsTakenAtOnceAndAnsweredByItsTask) {
  AppState state;
  std::deque<std::function<void()>> tasks;
  // The spawner only stores each task, letting the test look at the state between the call's
  // arrival and its answer, and choose the order of the answers.
  Dispatcher dispatcher(state, [&](std::function<void()> task) { tasks.push_back(std::move(task)); });
  dispatcher.add({"slow", CommandKind::Async, [](const CommandInput& in) -> CommandOutcome {
                    auto n = in.args.u32("n");
                    if (!n) return string_error(n.error());
                    return Json(*n + 1);
                  }});
  Answered first, second;
  ASSERT_TRUE(dispatcher.invoke_handler(call("slow", nlohmann::json{{"n", 1}}, first)));
  // Still true although `n` is missing: arguments are read by the body, so the error appears only
  // once the task runs.
  ASSERT_TRUE(dispatcher.invoke_handler(call("slow", nlohmann::json::object(), second)));
  EXPECT_EQ(first.count + second.count, 0);  // nothing answered before the tasks run
  ASSERT_EQ(tasks.size(), 2u);
  // Run in reverse order of arrival, to show that each task carries its own call: n = 1 must still
  // answer 2 to `first`.
  tasks[1]();
  tasks[0]();
  EXPECT_EQ(*first.answer, (CommandAnswer{true, "2"}));
  EXPECT_EQ(second.answer->json,
            platform::json_text("invalid args `n` for command `slow`: command slow missing required key n"));
  // Both answers were read above, so a sum of 2 means each call was answered exactly once.
  EXPECT_EQ(first.count + second.count, 2);
}

}  // namespace
}  // namespace kitewharf::app

/*
 * Drives a Python child process by a line protocol: a command goes out as one line and its answer
 * comes back as one line. The constructor takes the first line as the port, and later calls share
 * the same child, so two calls must not overlap or their answers would be mixed up.
 */
#include "core/relay/testing/relay_double.h"

#include <chrono>

#include <nlohmann/json.hpp>

namespace kitewharf::relay::testing {
namespace {

const std::filesystem::path kDoubleScript =
    std::filesystem::path(KW_SOURCE_DIR) / "tests/relay/relay_double.py";
// Every wait returns as soon as the double answers; the bound only ends a wait on a double that
// died, and a busy machine can take many seconds to start Python.
constexpr std::chrono::seconds kAnswerLimit{60};
constexpr std::chrono::seconds kHoldLimit{60};  // the script's own bound for wait_held

// A value that is not a string, null included, becomes nullopt, which keeps an absent header
// distinct from an empty one.
std::optional<std::string> optional_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

}  // namespace

RelayDouble::RelayDouble(const std::filesystem::path& store, int checkpoint_page)
    : child_({"/usr/bin/python3", kDoubleScript.string(), "--store", store.string(), "--checkpoint-page",
              std::to_string(checkpoint_page)}) {
  // On either failure port_ stays 0, and running() reports false.
  if (!child_.running()) return;
  if (const auto line = child_.read_line(kAnswerLimit)) port_ = std::stoi(*line);
}

std::string RelayDouble::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<SeenRequest> RelayDouble::requests() {
  std::vector<SeenRequest> seen;
  if (!child_.write_line("requests")) return seen;
  const auto line = child_.read_line(kAnswerLimit);
  if (!line) return seen;
  for (const auto& item : nlohmann::json::parse(*line)) {
    seen.push_back({item.at("method").get<std::string>(), item.at("path").get<std::string>(),
                    optional_text(item.at("authorization")), optional_text(item.at("protocol"))});
  }
  return seen;
}

bool RelayDouble::command(const std::string& line, std::chrono::seconds limit) {
  if (!child_.write_line(line)) return false;
  const auto answer = child_.read_line(limit);
  return answer && *answer == "true";
}

bool RelayDouble::fault(const std::string& kind, const std::string& arg, const std::string& match) {
  // The "-" default keeps match in third place: fault("hold") sends "fault hold - *".
  return command("fault " + kind + " " + arg + " " + match);
}

bool RelayDouble::clear() { return command("clear"); }

bool RelayDouble::wait_held(int count) {
  // 60 + 60 = 120 seconds, because the script may spend its whole bound before it answers; a
  // shorter wait could leave that answer for the next command to read.
  return command("wait_held " + std::to_string(count), kHoldLimit + kAnswerLimit);
}

bool RelayDouble::release() { return command("release"); }

std::optional<double> RelayDouble::cpu_seconds() {
  if (!child_.write_line("cpu")) return std::nullopt;
  const auto line = child_.read_line(kAnswerLimit);
  if (!line) return std::nullopt;
  // Parsing without exceptions turns malformed text into a discarded value, which the number check
  // below rejects.
  const auto value = nlohmann::json::parse(*line, nullptr, false);
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

bool RelayDouble::pairing(const std::string& words) { return command("pair " + words); }

}  // namespace kitewharf::relay::testing

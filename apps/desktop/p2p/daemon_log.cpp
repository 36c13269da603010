/*
 * Passes each line through the limiter by its kind, then to the sink if one is set, else to
 * standard error. The left-out count goes straight to emit, so it uses up no allowance.
 */
#include "apps/desktop/p2p/daemon_log.h"

#include <chrono>
#include <iostream>

#include "core/common/log_line.h"

namespace kitewharf::p2p {

void DaemonLog::log(std::string_view kind, const std::string& line) {
  std::size_t left_out = 0;
  if (!limiter_.admit(std::string(kind), std::chrono::steady_clock::now(), left_out)) return;
  emit(line);
  if (left_out > 0)
    emit("P2P: " + std::to_string(left_out) + " more lines like \"" + std::string(kind) + "\" were left out");
}

void DaemonLog::emit(const std::string& line) {
  if (sink_) {
    sink_(escape_log_text(line));
  } else {
    write_log_line(std::cerr, line);
  }
}

}  // namespace kitewharf::p2p

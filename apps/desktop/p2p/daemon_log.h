#pragma once
// The daemon's log: single escaped lines (core/common/log_line.h) to the inputs' sink or
// standard error, lines of one kind rate-limited together (LogLimiter), so that peers that
// fail without end (a flood of forged peers) cannot fill the log.
//
// Thread-safety: the daemon's thread only. Secrets: none; lines quote peer ids and error texts.

#include <functional>
#include <string>
#include <string_view>

#include "apps/desktop/p2p/dial_policy.h"

namespace kitewharf::p2p {

class DaemonLog {
 public:
  // `sink` empty: standard error.
  explicit DaemonLog(std::function<void(const std::string&)> sink) : sink_(std::move(sink)) {}

  // `kind` is the line's fixed text, `line` the line itself; when lines of that kind were held
  // back before it, a line saying how many follows.
  void log(std::string_view kind, const std::string& line);
  // One line, not rate-limited.
  void emit(const std::string& line);

 private:
  std::function<void(const std::string&)> sink_;
  LogLimiter limiter_;
};

}  // namespace kitewharf::p2p

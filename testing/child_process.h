#pragma once
// Test support: a child process with pipes to its standard input and output (standard error
// is inherited, so its diagnostics land in the test log). Lines are read with a time limit;
// the destructor kills the child if it is still running and reaps it, so a test never hangs
// on it or leaves it behind.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kitewharf::net::testing {

class ChildProcess {
 public:
  // Starts `argv[0]` (looked up in PATH) with `argv`. Check running() for success.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] bool running() const { return pid_ > 0; }
  // The next line of standard output without its newline; empty optional at the time limit
  // or at the end of output.
  [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds limit);
  bool write_line(const std::string& line);
  void close_input();

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};

}  // namespace kitewharf::net::testing

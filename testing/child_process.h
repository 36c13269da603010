#pragma once
// Test support: programs run as real child processes. Two ways to run one:
//
// - ChildProcess: a child kept running while the test talks to it, with pipes to its standard
//   input and output (standard error is inherited, so its diagnostics land in the test log).
//   Lines are read with a time limit; the destructor kills the child if it is still running and
//   reaps it, so a test never hangs on it or leaves it behind.
// - run_child: a child run to its end with a given environment and standard input, its standard
//   output, standard error and exit code captured.
//
// Both ignore SIGPIPE from then on: a child that stops reading early must not end the test.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kitewharf::testing {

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

struct ChildRun {
  int exit_code = -1;  // -1: killed by a signal or not started
  std::string out;
  std::string err;
};

struct ChildOptions {
  std::vector<std::string> args;           // after the program's own path
  std::map<std::string, std::string> env;  // set (an empty value sets it empty)
  std::vector<std::string> unset_env;      // removed from the inherited environment
  std::string input;                       // written to standard input, which then closes
  std::chrono::seconds timeout{60};
};

// Runs `program` (a path, not looked up in PATH) to its end, or kills it once `timeout` has
// passed with its output still open.
ChildRun run_child(const std::filesystem::path& program, const ChildOptions& options);

// This process's environment without the `unset` names and with `set` added or replacing, as
// "NAME=value" texts for a child's environment.
[[nodiscard]] std::vector<std::string> child_environment(const std::map<std::string, std::string>& set,
                                                         const std::vector<std::string>& unset = {});

}  // namespace kitewharf::testing

/*
 * Builds the child's environment and arguments, spawns it with three pipes on its standard
 * streams, then feeds input from a second thread while the calling thread collects both outputs.
 * Doing these at once matters: a pipe holds a limited amount, so a child blocked on a full output
 * pipe would stop reading its input. When both outputs have ended or the time is up, the child is
 * reaped and the writer joined.
 */
#pragma once
// Test support only: runs a program as a real child process with a given environment and
// standard input, and captures its standard output, standard error and exit code.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kitewharf::app::testing {

inline const std::filesystem::path& kitewharf_executable() {
  static const std::filesystem::path path = std::filesystem::path(KW_BINARY_DIR) / "apps/desktop/kitewharf";
  return path;
}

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

inline ChildRun run_child(const std::filesystem::path& program, const ChildOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that stops reading early must not end the test
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Splits at the first '=', so A=b=c gives name A and value b=c; an entry without one is
    // dropped.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Removal comes first, so a name in both unset_env and env ends up set.
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken once env_text is complete, because a growing vector moves its strings and
  // would leave them dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child, while the dup2 copies stay open.
  // A child holding the write end of its own input would never see it end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ChildRun run;
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }
  std::thread writer([fd = in[1], &options] {
    std::size_t done = 0;
    while (done < options.input.size()) {
      const ssize_t n = ::write(fd, options.input.data() + done, options.input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buffer[65536];
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    // The 200 ms limit lets the loop look at the deadline again while the child is silent.
    if (::poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // After a hang-up, read still returns what is buffered and gives 0 only once the pipe is
      // drained.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores a negative descriptor, so the other stream can go on alone.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // An output still open here means the deadline passed; the kill lets waitpid return.
  if (open_fds > 0) ::kill(pid, SIGKILL);
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  writer.join();
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

}  // namespace kitewharf::app::testing

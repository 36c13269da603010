/*
 * Starts child programs with their standard streams on pipes, in two styles. ChildProcess keeps a
 * child running and exchanges lines with it through write_line and read_line, with surplus output
 * kept in pending_; its destructor closes the pipes and reaps the child. run_child does a whole
 * run in one call: it feeds the input from a thread, collects both output streams until they end
 * or the deadline passes, then reaps the child. Both ignore SIGPIPE for the whole process, so
 * writing to a child that has gone fails with an error instead of killing the caller.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

extern char** environ;

namespace kitewharf::testing {
namespace {

// The null-terminated pointer array posix_spawn takes, over texts that outlive the call.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  // These point into the strings, so texts must not be changed or resized while the array is in
  // use.
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void close_pipe(int fds[2]) {
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

std::vector<std::string> child_environment(const std::map<std::string, std::string>& set,
                                           const std::vector<std::string>& unset) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Splits at the first equals sign, so A=b=c gives name A and value b=c.
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos)
      env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  // Removal comes first, so a name in both unset and set ends up set.
  for (const auto& name : unset) env.erase(name);
  for (const auto& [name, value] : set) env[name] = value;
  std::vector<std::string> texts;
  for (const auto& [name, value] : env) texts.push_back(name + "=" + value);
  return texts;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close_pipe(in_pipe);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0 and 1 lose the close-on-exec flag, while the original pipe ends close at
  // exec. A leaked write end would keep a reader from seeing end of file.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<std::string> argv_text = argv;
  std::vector<char*> args = c_strings(argv_text);
  pid_t pid = -1;
  // Looks args[0] up on PATH, so argv needs at least the program name. The child inherits this
  // process's environment and stderr.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  close_input();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (pid_ > 0) {
    // Give the child a moment to leave on its own after its input closed, then kill it.
    for (int i = 0; i < 20; ++i) {
      // Polls for up to about one second, 20 times 50 ms. The waitpid after the kill reaps the
      // child so that no zombie stays.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(50'000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto nl = pending_.find('\n');
    // Checked before the deadline, so a buffered line is returned even with a limit of zero. If
    // one read brings a, newline, bc, this call returns a and bc waits in pending_ for the next.
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    // Recomputed each round, so partial reads and interrupted polls don't extend the limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool ChildProcess::write_line(const std::string& line) {
  if (in_fd_ < 0) return false;
  const std::string data = line + "\n";
  std::size_t done = 0;
  // A pipe may take only part of the data, so the rest is retried; on false, some of the line may
  // already have been sent.
  while (done < data.size()) {
    const ssize_t n = ::write(in_fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

ChildRun run_child(const std::filesystem::path& program, const ChildOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> env_text = child_environment(options.env, options.unset_env);
  std::vector<char*> envp = c_strings(env_text);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = c_strings(argv_text);

  int in[2], out[2], err[2];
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
  // Writing from a second thread avoids a deadlock: a child blocked on a full output pipe would
  // stop reading its input while this side was still writing. Closing fd gives the child end of
  // file.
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
    // The 200 ms cap lets the loop recheck the deadline even when the child is silent.
    if (::poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hangup can come without POLLIN, and the read is still needed: it drains what is left and
      // then returns 0, which closes the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // Streams still open here mean the deadline passed.
  if (open_fds > 0) ::kill(pid, SIGKILL);
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  writer.join();
  // A child ended by a signal leaves exit_code at its initial value.
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

}  // namespace kitewharf::testing

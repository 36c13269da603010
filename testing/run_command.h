#pragma once
// Test support only (never linked into vault-core): runs a shell command and captures what it
// prints, so that tests can check our bytes against independent tools (b3sum, the sqlcipher
// shell, Debian's Python modules).
//
// `run_python3` uses Debian's own interpreter, /usr/bin/python3 (which has python3-cbor2,
// python3-argon2, python3-nacl and python3-mnemonic), not whatever python3 comes first on PATH.
//
// Commands go through /bin/sh: callers pass only fixed text and shell-safe words (hex digits,
// numbers, quoted paths of folders the test made).

#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kitewharf::testing {

struct CommandRun {
  int exit_status = -1;  // as pclose gives it (0 on success); -1 when the command could not start
  std::string output;
};

// Runs `command` under /bin/sh and returns its standard output; standard error is captured too
// only when the command itself ends in "2>&1".
inline CommandRun run_command(const std::string& command) {
  CommandRun run;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    run.exit_status = ::pclose(pipe);
  }
  return run;
}

// Writes `script` to a temporary file and runs it under /usr/bin/python3 with `args` (shell-safe
// words); standard error is merged into the output.
inline CommandRun run_python3(std::string_view script, const std::vector<std::string>& args = {}) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("kw-py-" + std::to_string(::getpid()) + "-" +
                     std::to_string(std::hash<std::string_view>{}(script)) + ".py");
  {
    std::ofstream file(path);
    file << script;
  }
  std::string command = "/usr/bin/python3 " + path.string();
  for (const auto& arg : args) command += " " + arg;
  command += " 2>&1";
  CommandRun run = run_command(command);
  std::filesystem::remove(path);
  return run;
}

}  // namespace kitewharf::testing

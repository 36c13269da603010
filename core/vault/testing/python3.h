#pragma once
// Test support: runs a short script under Debian's own Python (/usr/bin/python3, which has
// python3-cbor2 and python3-argon2), so that tests can check our bytes against an independent
// implementation. Arguments must be shell-safe words (hex digits, numbers).

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace kitewharf::vault::testing {

struct PythonRun {
  int exit_status = -1;
  std::string output;  // standard output followed by standard error
};

inline PythonRun run_python3(std::string_view script, const std::vector<std::string>& args = {}) {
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
  PythonRun run;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    run.exit_status = ::pclose(pipe);
  }
  std::filesystem::remove(path);
  return run;
}

}  // namespace kitewharf::vault::testing

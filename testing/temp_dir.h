#pragma once
// Test support only (never linked into vault-core): a fresh, private folder under the system's
// temporary directory for one test, removed with everything in it when the object goes away.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kitewharf::testing {

class TempDir {
 public:
  TempDir() : TempDir("kw-test-") {}

  // Creates "<temp dir>/<prefix>XXXXXX" with mkdtemp (mode 0700, a name no one else holds).
  // Aborts when the folder cannot be made: no test can run without it.
  explicit TempDir(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }

  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kitewharf::testing

/*
 * Reads a file in 65536-byte chunks through C stdio and reports a failure as the system's error
 * text.
 */
#include "apps/desktop/commands/file_read.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kitewharf::app {

std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::vector<std::uint8_t>& out) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::string(std::strerror(errno));
  std::uint8_t chunk[65536];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    out.insert(out.end(), chunk, chunk + got);
    // A short count means end of file or an error, told apart by ferror below; bytes already
    // appended stay in `out`.
    if (got < sizeof chunk) break;
  }
  if (std::ferror(file.get()) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

}  // namespace kitewharf::app

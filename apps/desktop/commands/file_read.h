#pragma once
// Reading a whole file for the commands that hand a file's bytes on (backup restore, the
// pairing hand-over's header copy).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kitewharf::app {

// Appends the whole file at `path` to `out`. Answers nullopt on success, else the system's
// error text (a folder, a missing file or a read error). Not for secrets: `out` is a plain
// vector.
[[nodiscard]] std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                                         std::vector<std::uint8_t>& out);

}  // namespace kitewharf::app

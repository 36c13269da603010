#pragma once
// The file this program runs from, found the same way however the program was started: by
// its path, through a link, or through the dynamic loader (`ld-linux-x86-64.so.2 PROGRAM`,
// as some bundles start their programs). `/proc/self/exe` names the loader in the last case,
// so the program's own file is taken from the mapping that holds its code.

#include <optional>
#include <string>
#include <vector>

namespace kitewharf::platform {

struct ProgramImage {
  std::string file;     // the program's own executable file, as the kernel mapped it
  std::string started;  // what /proc/self/exe names: `file`, or the loader that started it
  [[nodiscard]] bool through_loader() const { return started != file; }
};

// The image of this process, or nothing when /proc cannot tell (no /proc mounted).
// Thread-safe; takes no secrets.
[[nodiscard]] std::optional<ProgramImage> current_program_image();

// The argument vector that starts this program again when executed as `/proc/self/exe`
// (which is the loader when the loader started it: it is then given the program's file first,
// as it was at the first start). Points into `argv` and `image`, which must outlive it; ends
// with a null pointer.
[[nodiscard]] std::vector<char*> restart_arguments(const ProgramImage& image, char** argv);

// Names the calling thread, and so a process whose only thread this is, after the program's
// file ("kitewharf"), which `ps`, `top` and `pgrep -x` show: a process started again through
// `/proc/self/exe` would be named "exe", and one started through the loader after the loader.
void name_process_after(const ProgramImage& image);

}  // namespace kitewharf::platform

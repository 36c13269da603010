#include "platform/process/program_image.h"

#include <sys/prctl.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kitewharf::platform {
namespace {

// The path of the file mapped at `address`, from /proc/self/maps ("start-end perms offset dev
// inode path"); empty when no file-backed mapping holds it.
std::string file_mapped_at(std::uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    if (!(fields >> range >> perms >> offset >> device >> inode)) continue;
    const auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (address < start || address >= end) continue;
    std::getline(fields >> std::ws, path);
    return inode == "0" ? std::string() : path;
  }
  return {};
}

}  // namespace

std::optional<ProgramImage> current_program_image() {
  // This function is linked into the program's own executable (the platform library is
  // static), so the mapping that holds its code is the program's file.
  const auto here = reinterpret_cast<std::uintptr_t>(&current_program_image);
  std::string file = file_mapped_at(here);
  std::error_code error;
  std::string started = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error || file.empty()) return std::nullopt;
  return ProgramImage{std::move(file), std::move(started)};
}

std::vector<char*> restart_arguments(const ProgramImage& image, char** argv) {
  std::vector<char*> arguments;
  if (image.through_loader()) {
    // The loader takes the program to run as its first argument and gives it `argv[0]`.
    arguments.push_back(const_cast<char*>(image.started.c_str()));
    arguments.push_back(const_cast<char*>(image.file.c_str()));
    if (argv[0] != nullptr) ++argv;
  }
  for (; *argv != nullptr; ++argv) arguments.push_back(*argv);
  arguments.push_back(nullptr);
  return arguments;
}

void name_process_after(const ProgramImage& image) {
  // The kernel keeps 15 bytes of the name.
  const std::string name = std::filesystem::path(image.file).filename().string().substr(0, 15);
  if (!name.empty()) ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

}  // namespace kitewharf::platform

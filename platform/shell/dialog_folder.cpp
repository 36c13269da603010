/*
 * Chooses a dialog's starting folder by checking candidates on disk at each request, so a
 * remembered folder that has since been deleted is passed over without being forgotten.
 */
#include "platform/shell/dialog_folder.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace kitewharf::platform {
namespace {

bool is_folder(const std::string& path) {
  // The error_code overload reports an unreadable or missing path as false instead of throwing.
  std::error_code error;
  return !path.empty() && std::filesystem::is_directory(path, error);
}

}  // namespace

DialogFolders::DialogFolders(std::string documents, std::string home)
    : documents_(std::move(documents)), home_(std::move(home)) {}

std::optional<std::string> DialogFolders::start_folder(const std::string& default_path, bool save) const {
  const std::filesystem::path given(default_path);
  if (given.is_absolute()) {
    const std::string folder = save ? given.parent_path().string() : given.string();
    if (is_folder(folder)) return folder;
  }
  for (const std::string* candidate : {&last_, &documents_, &home_}) {
    if (is_folder(*candidate)) return *candidate;
  }
  return std::nullopt;
}

void DialogFolders::remember_choice(const std::string& chosen_path) {
  const std::filesystem::path chosen(chosen_path);
  if (!chosen.is_absolute()) return;
  std::filesystem::path normal = chosen.lexically_normal();
  // "/a/b/" normalises with its trailing slash and an empty filename; the first parent_path gives
  // "/a/b", so the next yields "/a", the folder holding the choice.
  if (!normal.has_filename()) normal = normal.parent_path();  // a folder given with a trailing "/"
  const std::filesystem::path folder = normal.parent_path();
  if (!folder.empty()) last_ = folder.string();
}

}  // namespace kitewharf::platform

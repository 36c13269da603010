#include "core/store/descriptor_paths.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string_view>

namespace kitewharf::store {
namespace {

constexpr std::string_view kDescriptorFolders = "/proc/self/fd/";

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_layer{};

// The base layer's own calls, for every name not under a held folder.
using OpenCall = int (*)(const char*, int, int);
using StatCall = int (*)(const char*, struct stat*);
using UnlinkCall = int (*)(const char*);
OpenCall g_open = nullptr;
StatCall g_stat = nullptr;
UnlinkCall g_unlink = nullptr;

// "/proc/self/fd/<n>/<rest>" (or the folder itself, "/proc/self/fd/<n>") as the descriptor
// <n> and the name relative to it ("." for the folder).
bool held_folder_name(const char* name, int& folder, const char*& rest) {
  const std::string_view given = name == nullptr ? std::string_view() : std::string_view(name);
  if (!given.starts_with(kDescriptorFolders)) return false;
  std::size_t at = kDescriptorFolders.size();
  int fd = 0;
  const std::size_t digits = at;
  for (; at < given.size() && given[at] >= '0' && given[at] <= '9' && at - digits < 9; ++at) {
    fd = fd * 10 + (given[at] - '0');
  }
  if (at == digits) return false;
  if (at == given.size()) {
    rest = ".";
  } else if (given[at] == '/' && at + 1 < given.size()) {
    rest = name + at + 1;
  } else {
    return false;
  }
  folder = fd;
  return true;
}

// The library's file calls on a name under a held folder go relative to that descriptor: the
// same file the name reaches, without walking /proc for every journal, lock and sync of a
// write.
int open_call(const char* name, int flags, int mode) {
  int folder = -1;
  const char* rest = nullptr;
  if (held_folder_name(name, folder, rest)) return ::openat(folder, rest, flags, static_cast<mode_t>(mode));
  return g_open(name, flags, mode);
}

int stat_call(const char* name, struct stat* st) {
  int folder = -1;
  const char* rest = nullptr;
  if (held_folder_name(name, folder, rest)) return ::fstatat(folder, rest, st, 0);
  return g_stat(name, st);
}

int unlink_call(const char* name) {
  int folder = -1;
  const char* rest = nullptr;
  if (held_folder_name(name, folder, rest)) return ::unlinkat(folder, rest, 0);
  return g_unlink(name);
}

int full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  const std::string_view given = name == nullptr ? std::string_view() : std::string_view(name);
  if (!given.starts_with(kDescriptorFolders)) return g_base->xFullPathname(g_base, name, size, out);
  if (size <= 0 || given.size() >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, given.data(), given.size());
  out[given.size()] = '\0';
  return SQLITE_OK;
}

}  // namespace

void keep_descriptor_paths() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_base = sqlite3_vfs_find(nullptr);
    if (g_base == nullptr) return;
    // The same layer but for its full paths: its other methods receive this copy, which
    // carries the base's own data.
    g_layer = *g_base;
    g_layer.pNext = nullptr;
    g_layer.zName = "kitewharf-descriptor-paths";
    g_layer.xFullPathname = full_pathname;
    // The base's file calls are shared by its layers; each is replaced only when it is there
    // to call on.
    if (g_base->iVersion >= 3 && g_base->xGetSystemCall != nullptr && g_base->xSetSystemCall != nullptr) {
      g_open = reinterpret_cast<OpenCall>(g_base->xGetSystemCall(g_base, "open"));
      g_stat = reinterpret_cast<StatCall>(g_base->xGetSystemCall(g_base, "stat"));
      g_unlink = reinterpret_cast<UnlinkCall>(g_base->xGetSystemCall(g_base, "unlink"));
      if (g_open != nullptr)
        g_base->xSetSystemCall(g_base, "open", reinterpret_cast<sqlite3_syscall_ptr>(&open_call));
      if (g_stat != nullptr)
        g_base->xSetSystemCall(g_base, "stat", reinterpret_cast<sqlite3_syscall_ptr>(&stat_call));
      if (g_unlink != nullptr)
        g_base->xSetSystemCall(g_base, "unlink", reinterpret_cast<sqlite3_syscall_ptr>(&unlink_call));
    }
    sqlite3_vfs_register(&g_layer, 1);
  });
}

}  // namespace kitewharf::store

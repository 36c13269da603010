#include "core/store/descriptor_paths.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <string_view>

namespace kitewharf::store {
namespace {

constexpr std::string_view kDescriptorFolders = "/proc/self/fd/";

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_layer{};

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
    sqlite3_vfs_register(&g_layer, 1);
  });
}

}  // namespace kitewharf::store

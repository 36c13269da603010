/*
 * Wraps SQLite's default file layer in a second one that calls crash_point before changes to
 * files. Installing it saves the real layer in g_real, fills g_vfs and registers that as the
 * default, so later opens that name no layer go through x_open. x_open places the real layer's
 * file object behind a small header and gives SQLite kMethods, whose functions find the real
 * object again with real_of. Reads and queries are passed straight on.
 */
#include "apps/desktop/testing/crash_vfs.h"

#include <sqlite3.h>

#include <cstdlib>
#include <mutex>

#include "core/common/crash_point.h"

namespace kitewharf::app::testing {
namespace {

sqlite3_vfs* g_real = nullptr;

// A file of this layer: its own header, then the real layer's file.
struct CrashFile {
  // Must stay the first member: SQLite hands back a sqlite3_file pointer to this address, and the
  // cast in real_of relies on it.
  sqlite3_file base;
  // Points into the same allocation, just past this header, so it is not freed separately.
  sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<CrashFile*>(file)->real; }

int x_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int x_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  return real_of(f)->pMethods->xRead(real_of(f), buf, amount, offset);
}
int x_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  // Comes before the real write, so a process ended here leaves these bytes unwritten.
  crash_point();
  return real_of(f)->pMethods->xWrite(real_of(f), buf, amount, offset);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  crash_point();
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  // Ending here leaves earlier writes handed over but not yet synced.
  crash_point();
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device_characteristics(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}

// Version 1 methods only: no shared-memory (WAL) or memory-mapped access through this layer,
// so the library falls back to plain reads and writes, every one of which is seen here.
const sqlite3_io_methods kMethods = {1,
                                     x_close,
                                     x_read,
                                     x_write,
                                     x_truncate,
                                     x_sync,
                                     x_file_size,
                                     x_lock,
                                     x_unlock,
                                     x_check_reserved,
                                     x_file_control,
                                     x_sector_size,
                                     x_device_characteristics,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* mine = reinterpret_cast<CrashFile*>(file);
  // SQLite allocates szOsFile bytes for the file, which covers both parts; with 8-byte pointers
  // the header is 16 bytes and the real object begins at byte 16.
  mine->real = reinterpret_cast<sqlite3_file*>(mine + 1);
  // SQLite calls xClose whenever pMethods is set, even after a failed open, so it stays null until
  // the real layer has set its own.
  mine->base.pMethods = nullptr;
  // Only an open that makes the file changes one: an existing file is opened as it is.
  int exists = 0;
  // A null name means a temporary file, which is new each time, and a failed existence check
  // counts as new too; without the create flag xAccess is not asked.
  if ((flags & SQLITE_OPEN_CREATE) != 0 &&
      (name == nullptr || g_real->xAccess(g_real, name, SQLITE_ACCESS_EXISTS, &exists) != SQLITE_OK ||
       !exists)) {
    crash_point();
  }
  const int rc = g_real->xOpen(g_real, name, mine->real, flags, out_flags);
  if (mine->real->pMethods != nullptr) mine->base.pMethods = &kMethods;
  return rc;
}
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  crash_point();
  return g_real->xDelete(g_real, name, sync_dir);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return g_real->xFullPathname(g_real, name, size, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void x_dl_error(sqlite3_vfs*, int size, char* out) { g_real->xDlError(g_real, size, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_real->xDlSym(g_real, handle, symbol);
}
void x_dl_close(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }
int x_randomness(sqlite3_vfs*, int size, char* out) { return g_real->xRandomness(g_real, size, out); }
int x_sleep(sqlite3_vfs*, int micros) { return g_real->xSleep(g_real, micros); }
int x_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int x_get_last_error(sqlite3_vfs*, int size, char* out) {
  return g_real->xGetLastError != nullptr ? g_real->xGetLastError(g_real, size, out) : 0;
}
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

// SQLite keeps a pointer to this after registration, so it must live as long as the process.
sqlite3_vfs g_vfs{};

}  // namespace

void install_crash_point_vfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sqlite3_initialize() != SQLITE_OK) std::abort();
    // Must run before the registration below, and once: a second pass would find g_vfs as the
    // default and make it forward to itself without end.
    g_real = sqlite3_vfs_find(nullptr);
    if (g_real == nullptr) std::abort();
    // Version 2 is the first with xCurrentTimeInt64; the system-call methods of version 3 are not
    // offered.
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(sizeof(CrashFile)) + g_real->szOsFile;
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = "kw-crash-points";
    g_vfs.xOpen = x_open;
    g_vfs.xDelete = x_delete;
    g_vfs.xAccess = x_access;
    g_vfs.xFullPathname = x_full_pathname;
    g_vfs.xDlOpen = x_dl_open;
    g_vfs.xDlError = x_dl_error;
    g_vfs.xDlSym = x_dl_sym;
    g_vfs.xDlClose = x_dl_close;
    g_vfs.xRandomness = x_randomness;
    g_vfs.xSleep = x_sleep;
    g_vfs.xCurrentTime = x_current_time;
    g_vfs.xGetLastError = x_get_last_error;
    g_vfs.xCurrentTimeInt64 = x_current_time_int64;
    // The 1 makes this the default layer.
    if (sqlite3_vfs_register(&g_vfs, 1) != SQLITE_OK) std::abort();
  });
}

}  // namespace kitewharf::app::testing

#pragma once
// Test support only: makes the database library's file writes kill points too
// (core/common/crash_point.h). `install_crash_point_vfs()` registers, as the default, a thin
// layer over the library's own default file layer that passes a crash point before every
// write, truncate, sync, delete and creating open, and otherwise hands each call on
// unchanged. Call once, before any database is opened.

namespace kitewharf::app::testing {

void install_crash_point_vfs();

}  // namespace kitewharf::app::testing

#pragma once
// The program's zero-filling heap (wiping_heap.cpp) and the web engine's use of it.

namespace kitewharf::app {

// The environment variable that tells the web engine to allocate from the C heap.
inline constexpr const char* kEngineOnCHeap = "Malloc";

// Makes the web engine in this process allocate from the C heap, whose freed blocks the
// program wipes: unless the environment the process started with already says so, starts the
// program again (the same executable, arguments and environment, and `Malloc=1`) in place of
// this one, through the dynamic loader again when the loader started it. Returns when nothing
// needs doing and when the start failed (the engine then keeps its own heap). Either way the
// process keeps the program's name ("kitewharf"), not that of `/proc/self/exe` ("exe") or of
// the loader. Call it first in the desktop role, before any thread starts.
void restart_with_engine_on_c_heap(char** argv);

}  // namespace kitewharf::app

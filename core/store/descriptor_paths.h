#pragma once
// Database files reached through a held folder descriptor: the library's default file layer
// turns every file name into a full path and, in doing so, replaces each symbolic link on the
// way by the link's text. A name under "/proc/self/fd/<n>/" is such a link, whose text is the
// folder's current name - which is exactly what a writer that holds the folder open must not
// depend on. `keep_descriptor_paths()` puts a layer in front of the default one that takes
// such names as they are given (every other name goes on as before), so that the database
// file and its journal are made through the descriptor, in the folder it holds, whatever that
// folder is named meanwhile.
//
// Idempotent and thread-safe (once per process); the layer becomes the default one.

namespace kitewharf::store {

void keep_descriptor_paths();

}  // namespace kitewharf::store

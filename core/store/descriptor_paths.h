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
// The library's own file calls (open, stat, unlink) on such a name go relative to the held
// descriptor (openat, fstatat, unlinkat on "<rest>", "." for the folder itself): the same file,
// reached without walking /proc for every journal, check and folder sync of a write. Every
// other name goes to the library's calls as before.
//
// Idempotent and thread-safe (once per process); the layer becomes the default one. Every
// connection's open (db.h) calls it first, so that the file calls are in place before the
// process's first connection.

namespace kitewharf::store {

void keep_descriptor_paths();

}  // namespace kitewharf::store

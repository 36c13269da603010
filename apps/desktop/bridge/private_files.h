#pragma once
// The user's private runtime folder and the files the bridge keeps in it (the marker, the
// browser fill ticket).
//
// Folder: $XDG_RUNTIME_DIR/kitewharf when XDG_RUNTIME_DIR is set to an absolute path, else
// $XDG_CACHE_HOME/kitewharf (absolute only), else $HOME/.cache/kitewharf (HOME from the password
// database when unset). It must be a real directory (not a link) owned by this user without
// group or other permission bits; the writer creates it 0700.
//
// Reading a private file (`read_private_file`): open with O_NOFOLLOW|O_NONBLOCK (a link at the
// last component is refused with ELOOP, a FIFO or device never blocks the reader), then fstat on
// that descriptor: a regular file, owned by this user, meeting the access rule, at most
// `max_bytes`; only then is it read (and a file that grew meanwhile is still refused). Access
// rules: `Private` (the marker, which holds the bridge token): no group or other permission
// bits. `OwnerWritable` (files other programs of this user write for us, not secret): no one
// but this user may change it: no other-write bit, and group write only when the file's group
// is this user's private group (the group of the user's name with no other member).
// Writing (`write_private_file`): into a unique temporary name beside the target, created
// O_CREAT|O_EXCL|O_NOFOLLOW with mode 0600, synced, then renamed over the target.
//
// Thread-safety: stateless; safe from any thread. Secrets: contents are passed through, never
// logged.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/common/vault_error.h"

namespace kitewharf::bridge {

// `name` with every code point that is not an ASCII letter, digit, ".", "_" or "-" replaced by
// one "_" (ill-formed UTF-8 bytes count one "_" each); "unknown" when the result is empty.
[[nodiscard]] std::string sanitized_user_name(std::string_view name);

// The private runtime folder's path (not created, not checked).
[[nodiscard]] std::filesystem::path private_runtime_dir();

// Creates the folder (and missing parents; the last one 0700) when absent, then checks it is
// private (as described above). Errors: `Io`; a folder that is a link, not a directory, owned
// by someone else or open to group or others: InvalidHeader "runtime folder is not private: {}".
[[nodiscard]] Status ensure_private_dir(const std::filesystem::path& dir);

// Why a private file could not be read.
struct PrivateFileError {
  enum class Kind : std::uint8_t {
    Missing,     // ENOENT (also a missing folder)
    Link,        // the last component is a symbolic link
    NotRegular,  // a directory, FIFO, socket or device
    NotPrivate,  // owned by another user, or the access rule not met
    TooLarge,    // larger than the limit; `size` holds the size seen
    Io,          // any other failure; `code` holds it
  };
  Kind kind = Kind::Io;
  std::uint64_t size = 0;
  std::error_code code;
  [[nodiscard]] std::string describe() const;
};

enum class FileAccess : std::uint8_t { Private, OwnerWritable };

// The file's bytes under the rules above; `NotPrivate` when the owner or the access rule fails.
[[nodiscard]] tl::expected<std::string, PrivateFileError> read_private_file(
    const std::filesystem::path& path, std::uint64_t max_bytes, FileAccess access = FileAccess::Private);

// Replaces `path` with `bytes` (0600) through a unique temporary file and a rename.
[[nodiscard]] Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kitewharf::bridge

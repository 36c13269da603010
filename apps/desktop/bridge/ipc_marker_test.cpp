/*
 * Checks the bridge marker at two levels: a table feeds text straight to `parse_ipc_marker`, and
 * further tests write, read and remove real files below the folder of a `RuntimeDirScope`. The
 * last two tests cover the user name and the folder from which the marker path is built. That path
 * depends on environment variables, which the whole process shares, so each test that builds it
 * sets USER first. Time is fixed at `kNow`, which lets the age limits be tested to the
 * millisecond.
 */
#include "apps/desktop/bridge/ipc_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "apps/desktop/bridge/private_files.h"
#include "apps/desktop/bridge/testing/bridge_fixture.h"

namespace kitewharf::bridge {
namespace {

namespace fs = std::filesystem;
using testing::RuntimeDirScope;

constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// Puts the values in as raw text, with quotes only around the token, in the key order that
// `write_ipc_marker` uses. The caller can thus vary one field and leave the rest valid.
std::string marker_json(std::string_view version, std::string_view token, std::string_view created,
                        std::string_view port = "4242", std::string_view pid = "77") {
  return R"({"version":)" + std::string(version) + R"(,"port":)" + std::string(port) + R"(,"auth_token":")" +
         std::string(token) + R"(","pid":)" + std::string(pid) + R"(,"created_at_ms":)" +
         std::string(created) + "}";
}

// Folds success and failure into one string, so that a table row needs a single comparison.
std::string text_of(const Result<IpcMarkerEndpoint>& r) { return r ? "ok" : format_vault_error(r.error()); }

TEST(IpcMarker, ReaderTable) {
  const std::string now = std::to_string(kNow);
  struct Case {
    std::string name;
    std::string content;
    std::string want;  // "ok" or the error's text
  };
  const std::string p = "/m";
  // The parser stops at its first failed check, so a bad row spoils one thing and keeps the rest
  // valid. The array form gives its values in the field order of `kMarkerRecord`. " +4242\n" is no
  // record, but trimmed and without its plus it is a port, hence "legacy"; "port" fails that
  // second parse too, and its reason ends the text. Both time limits are inclusive: an age of
  // exactly 31,536,000,000 ms passes, one more is stale. The size rows pad with blanks, which JSON
  // allows after the object, so only the length decides.
  const std::vector<Case> cases = {
      {"valid", marker_json("1", kToken, now), "ok"},
      {"keys in another order and an extra key",
       R"({"pid":1,"extra":[1,{"a":2}],"created_at_ms":)" + now + R"(,"auth_token":")" + std::string(kToken) +
           R"(","port":9,"version":1})",
       "ok"},
      {"array form", R"([1,9,")" + std::string(kToken) + R"(",1,)" + now + "]", "ok"},
      {"upper-case token", marker_json("1", "0123456789ABCDEF0123456789ABCDEF", now), "ok"},
      {"version 0", marker_json("0", kToken, now), "invalid header: legacy IPC marker unsupported: /m"},
      {"version 2", marker_json("2", kToken, now), "invalid header: unsupported IPC marker version 2 at /m"},
      {"bare port", " +4242\n", "invalid header: legacy IPC marker unsupported: /m"},
      {"letters", "port", "invalid header: invalid IPC marker /m: invalid digit found in string"},
      {"port 0", marker_json("1", kToken, now, "0"), "invalid header: invalid IPC marker port at /m"},
      {"pid 0", marker_json("1", kToken, now, "1", "0"), "invalid header: invalid IPC marker pid at /m"},
      {"31 digits", marker_json("1", kToken.substr(1), now),
       "invalid header: invalid IPC marker auth token at /m"},
      {"letter beyond f", marker_json("1", "g" + std::string(kToken.substr(1)), now),
       "invalid header: invalid IPC marker auth token at /m"},
      {"created 0", marker_json("1", kToken, "0"), "invalid header: invalid IPC marker timestamp at /m"},
      {"300,000 ms ahead", marker_json("1", kToken, std::to_string(kNow + 300'000)), "ok"},
      {"300,001 ms ahead", marker_json("1", kToken, std::to_string(kNow + 300'001)),
       "invalid header: invalid IPC marker timestamp at /m"},
      {"365 days old", marker_json("1", kToken, std::to_string(kNow - 31'536'000'000)), "ok"},
      {"365 days and 1 ms old", marker_json("1", kToken, std::to_string(kNow - 31'536'000'001)),
       "invalid header: stale IPC marker at /m"},
      {"4,096 bytes",
       marker_json("1", kToken, now) + std::string(4096 - marker_json("1", kToken, now).size(), ' '), "ok"},
      {"4,097 bytes",
       marker_json("1", kToken, now) + std::string(4097 - marker_json("1", kToken, now).size(), ' '),
       "invalid header: IPC marker too large: /m"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the comparison alone would not show which one failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(parse_ipc_marker(c.content, p, kNow)), c.want);
  }
  // The stored token is 34 characters long; it passes because the 32-digit check looks at the
  // trimmed text.
  const auto read = parse_ipc_marker(marker_json("1", " " + std::string(kToken) + " ", now), p, kNow);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->auth_token, " " + std::string(kToken) + " ");  // returned untrimmed
}

TEST(IpcMarker, WrittenPrivatelyAndReadBack) {
  // Has to stand before the first use of the marker path, which is worked out anew from the
  // environment on each call.
  RuntimeDirScope runtime;
  ::setenv("USER", "amy", 1);
  // The clock shows the same time the marker is written with, so its age is 0 when read back.
  ManualClock clock(static_cast<std::int64_t>(kNow));
  ASSERT_TRUE(write_ipc_marker(4242, ipc_auth_token(), 77, kNow).has_value());
  EXPECT_EQ(ipc_marker_path(), runtime.path() / "kitewharf" / "kitewharf-amy-ipc-port");

  struct stat folder {};
  struct stat file {};
  ASSERT_EQ(::stat(ipc_marker_path().parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::stat(ipc_marker_path().c_str(), &file), 0);
  // `st_mode` also carries the file type; the mask leaves just the permission bits.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  std::ifstream in(ipc_marker_path());
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  // Pins the exact bytes: key order, no white space, no line end.
  EXPECT_EQ(content, R"({"version":1,"port":4242,"auth_token":")" + ipc_auth_token() +
                         R"(","pid":77,"created_at_ms":1700000000000})");
  // A UUID's text has 36 characters, and dropping its 4 hyphens leaves 32.
  EXPECT_EQ(ipc_auth_token().size(), 32u);
  EXPECT_EQ(ipc_auth_token().find_first_not_of("0123456789abcdef"), std::string::npos);

  const auto endpoint = read_ipc_marker(clock);
  ASSERT_TRUE(endpoint.has_value()) << format_vault_error(endpoint.error());
  EXPECT_EQ(endpoint->port, 4242);
  EXPECT_EQ(endpoint->auth_token, ipc_auth_token());
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(ipc_marker_path().parent_path()), fs::directory_iterator()),
            1);

  // Unlike `remove_own_ipc_marker`, this deletes whatever marker is there without looking at its
  // pid.
  remove_ipc_marker();
  EXPECT_FALSE(fs::exists(ipc_marker_path()));
  EXPECT_FALSE(read_ipc_marker(clock).has_value());

  // A runtime folder open to others is not written into.
  ASSERT_EQ(::chmod(ipc_marker_path().parent_path().c_str(), 0755), 0);
  // The folder still exists from the first write, so this meets the check of an existing folder,
  // not the creation of a new one.
  const auto refused = write_ipc_marker(4242, ipc_auth_token(), 77, kNow);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(format_vault_error(refused.error()),
            "invalid header: runtime folder is not private: " + ipc_marker_path().parent_path().string());
  EXPECT_FALSE(fs::exists(ipc_marker_path()));
}

// Two desktops of one user: the second to start owns the marker, and the first one ending
// leaves it; a desktop ending removes only its own marker, and nothing beside it is left.
TEST(IpcMarker, EndingRemovesOnlyTheMarkerThisProcessWrote) {
  RuntimeDirScope runtime;
  ::setenv("USER", "amy", 1);
  ManualClock clock(static_cast<std::int64_t>(kNow));
  // Counts every entry in the folder, so a file left under the private aside name would show up as
  // one too many.
  const auto files = [] {
    return std::distance(fs::directory_iterator(ipc_marker_path().parent_path()), fs::directory_iterator());
  };
  remove_own_ipc_marker();  // before this process wrote one: nothing to remove, nothing happens
  // Ownership goes by the pid passed here, not by the test's real process id: the text remembered
  // is `"pid":77,`.
  ASSERT_TRUE(write_ipc_marker(4242, ipc_auth_token(), 77, kNow).has_value());
  // A second desktop (process 78) starts and writes its marker over this one.
  std::ofstream(ipc_marker_path(), std::ios::binary | std::ios::trunc)
      << marker_json("1", kToken, std::to_string(kNow), "4243", "78");
  // The file now holds `"pid":78,`, so the first look finds no match and the marker is not even
  // renamed. Overwriting in place kept the 0600 mode, which the read below depends on.
  remove_own_ipc_marker();
  ASSERT_TRUE(fs::exists(ipc_marker_path())) << "the running second desktop must stay reachable";
  const auto endpoint = read_ipc_marker(clock);
  ASSERT_TRUE(endpoint.has_value()) << format_vault_error(endpoint.error());
  EXPECT_EQ(endpoint->pid, 78u);
  EXPECT_EQ(files(), 1);

  // Replaces the second desktop's marker and makes 77 the owner again, so this removal goes the
  // whole way: look, rename aside, look again, unlink.
  ASSERT_TRUE(write_ipc_marker(4242, ipc_auth_token(), 77, kNow).has_value());
  remove_own_ipc_marker();
  EXPECT_FALSE(fs::exists(ipc_marker_path()));
  EXPECT_EQ(files(), 0);
}

// A marker that is not this user's private regular file is refused before it is read.
TEST(IpcMarker, RefusesFilesThatAreNotPrivate) {
  RuntimeDirScope runtime;
  ::setenv("USER", "amy", 1);
  ManualClock clock(static_cast<std::int64_t>(kNow));
  const fs::path path = ipc_marker_path();
  const std::string valid = marker_json("1", kToken, std::to_string(kNow));
  // Removing the old file first gives each case a new one, free of an earlier owner or type. The
  // mode is set by `chmod` because the umask affects the one a stream creates.
  const auto write_plain = [&](mode_t mode) {
    fs::remove(path);
    std::ofstream(path) << valid;
    ::chmod(path.c_str(), mode);
  };
  // An output stream does not create missing folders, so the folder must exist before the first
  // `write_plain`.
  ASSERT_TRUE(ensure_private_dir(path.parent_path()).has_value());

  // Shows that the content is acceptable, so the refusals below can only come from the file's
  // mode, owner or type.
  write_plain(0600);
  EXPECT_TRUE(read_ipc_marker(clock).has_value());

  write_plain(0644);
  EXPECT_EQ(text_of(read_ipc_marker(clock)),
            "invalid header: IPC marker is not a private file: " + path.string());

  write_plain(0600);
  // Giving a file to another user normally takes root, so other runs skip this case. The mode is
  // 0600 again, which leaves the owner as the only difference.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(text_of(read_ipc_marker(clock)),
              "invalid header: IPC marker is not a private file: " + path.string());
  }

  // A link to a valid marker elsewhere, and a FIFO that no one writes (must not block).
  fs::remove(path);
  const fs::path elsewhere = runtime.path() / "real-marker";
  std::ofstream(elsewhere) << valid;
  ::chmod(elsewhere.c_str(), 0600);
  // The target is valid and private in itself, so it is the link that gets refused.
  fs::create_symlink(elsewhere, path);
  EXPECT_EQ(text_of(read_ipc_marker(clock)),
            "invalid header: IPC marker is not a private file: " + path.string());
  fs::remove(path);
  // Opening a FIFO for reading normally waits for a writer, so a reader without O_NONBLOCK would
  // hang here instead of failing.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(text_of(read_ipc_marker(clock)),
            "invalid header: IPC marker is not a private file: " + path.string());
}

TEST(IpcMarker, UserNameOfFileNames) {
  struct Case {
    const char* user;      // nullptr: unset
    const char* username;  // nullptr: unset
    std::string_view current;
    std::string_view sanitized;
  };
  // An empty USER still counts as set and wins over "bob", but an empty name cannot serve in a
  // file name and becomes "unknown". In "../etc/x" the slashes turn into underscores while the
  // dots stay. The last name ends in one letter of two UTF-8 bytes, which gives one underscore,
  // not two.
  const Case cases[] = {
      {"amy", "bob", "amy", "amy"},
      {nullptr, "bob", "bob", "bob"},
      {nullptr, nullptr, "unknown", "unknown"},
      {"", "bob", "", "unknown"},
      {"../etc/x", nullptr, "../etc/x", ".._etc_x"},
      {"amy smith", nullptr, "amy smith", "amy_smith"},
      {"jos\xC3\xA9", nullptr, "jos\xC3\xA9", "jos_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    // Both variables are set or unset in each row, so nothing carries over from the row before.
    c.user ? ::setenv("USER", c.user, 1) : ::unsetenv("USER");
    c.username ? ::setenv("USERNAME", c.username, 1) : ::unsetenv("USERNAME");
    EXPECT_EQ(current_user_name(), c.current);
    EXPECT_EQ(sanitized_user_name(current_user_name()), c.sanitized);
    EXPECT_EQ(ipc_marker_path().filename(), "kitewharf-" + std::string(c.sanitized) + "-ipc-port");
  }
}

TEST(PrivateRuntimeDir, FallsBackToTheCacheFolder) {
  // Sets the variable (nullptr: unsets it) for the scope, restoring it afterwards.
  struct EnvScope {
    std::string name;
    std::optional<std::string> saved;
    EnvScope(const char* n, const char* value) : name(n) {
      // Copied before the change, since `setenv` may invalidate the pointer from `getenv`. An
      // empty `saved` means the variable was unset, which differs from set but empty.
      if (const char* old = std::getenv(n)) saved = old;
      value ? ::setenv(n, value, 1) : ::unsetenv(n);
    }
    ~EnvScope() { saved ? ::setenv(name.c_str(), saved->c_str(), 1) : ::unsetenv(name.c_str()); }
  };
  {
    EnvScope runtime("XDG_RUNTIME_DIR", nullptr);
    // A cache folder named outright is used as it stands, with only "kitewharf" added.
    EnvScope cache("XDG_CACHE_HOME", "/home/amy/.cache-x");
    EXPECT_EQ(private_runtime_dir(), fs::path("/home/amy/.cache-x/kitewharf"));
  }
  {
    EnvScope runtime("XDG_RUNTIME_DIR", "relative/dir");  // not absolute: ignored
    EnvScope cache("XDG_CACHE_HOME", nullptr);
    // With neither XDG variable usable, the folder comes from HOME, and ".cache" is added on the
    // way.
    EnvScope home("HOME", "/home/amy");
    EXPECT_EQ(private_runtime_dir(), fs::path("/home/amy/.cache/kitewharf"));
  }
  {
    // An absolute runtime folder wins, so the cache variables can keep whatever the environment
    // gives them.
    EnvScope runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(private_runtime_dir(), fs::path("/run/user/1000/kitewharf"));
  }
}

}  // namespace
}  // namespace kitewharf::bridge

// The first database connection of a process: SQLCipher's memory security is on before the
// connection's lookaside pool (160 slots of 1200 bytes) is allocated, so the library locks the
// pool in memory (and wipes it when freed) like every later allocation of its own. Seen in the
// library's trace log, which names every block it locks (AddressSanitizer turns mlock itself
// into a no-op, so the process's locked memory cannot show it). A binary of its own, so that
// this open is the process's first.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "core/store/db.h"
#include "testing/temp_dir.h"

namespace kitewharf::store {
namespace {

// Runs `sql` on a bare connection of the library (none of ours: no memory security set).
void bare_exec(const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
}

TEST(FirstConnection, ItsLookasidePoolIsLocked) {
  kitewharf::testing::TempDir dir;
  const std::string log = (dir.path() / "cipher.log").string();
  bare_exec("PRAGMA cipher_log = '" + log + "'; PRAGMA cipher_log_level = TRACE;");

  const std::array<std::uint8_t, 32> key{7};
  auto db = open_keyed_db(":memory:", key);
  ASSERT_TRUE(db.has_value()) << format_vault_error(db.error());
  bare_exec("PRAGMA cipher_log_level = NONE; PRAGMA cipher_log = off;");

  std::ifstream in(log);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_NE(text.find("sqlcipher_set_mem_security: on"), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find(",192000)"), std::string::npos)
      << "no lock of the 192,000-byte lookaside pool in the library's log:\n"
      << text.substr(0, 4000);
}

}  // namespace
}  // namespace kitewharf::store

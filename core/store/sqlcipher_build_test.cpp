// Checks that the build links the project's SQLCipher (not a system SQLite) and that a raw
// 32-byte key really encrypts the file.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace kitewharf::store {
namespace {

struct Db {
  sqlite3* handle = nullptr;
  ~Db() {
    if (handle != nullptr) sqlite3_close(handle);
  }
};

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

std::string single_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return "<prepare failed>";
  std::string out = "<no row>";
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    out = text == nullptr ? "<null>" : reinterpret_cast<const char*>(text);
  }
  sqlite3_finalize(stmt);
  return out;
}

// A test-only literal; never a real key.
std::string key_pragma(char digit) { return "PRAGMA key = \"x'" + std::string(64, digit) + "'\";"; }

class SqlCipherBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "kw_sqlcipher_build_" + std::to_string(::getpid()) + ".db";
    std::remove(path_.c_str());
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
};

TEST_F(SqlCipherBuildTest, VersionsAndRawKeyEncryption) {
  {
    Db db;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db.handle), SQLITE_OK);
    ASSERT_EQ(exec(db.handle, key_pragma('a').c_str()), SQLITE_OK);
    EXPECT_EQ(single_text(db.handle, "PRAGMA cipher_version;"), "4.6.1 community");
    EXPECT_EQ(single_text(db.handle, "select sqlite_version();"), "3.46.1");
    ASSERT_EQ(exec(db.handle, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES('kept');"), SQLITE_OK);
  }
  {
    // The same key opens it again.
    Db db;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db.handle), SQLITE_OK);
    ASSERT_EQ(exec(db.handle, key_pragma('a').c_str()), SQLITE_OK);
    EXPECT_EQ(single_text(db.handle, "SELECT v FROM t;"), "kept");
  }
  {
    // Another raw key does not: reading the schema fails.
    Db db;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db.handle), SQLITE_OK);
    ASSERT_EQ(exec(db.handle, key_pragma('b').c_str()), SQLITE_OK);
    EXPECT_EQ(exec(db.handle, "SELECT count(*) FROM sqlite_master;"), SQLITE_NOTADB);
  }
  {
    // Nor does no key at all.
    Db db;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db.handle), SQLITE_OK);
    EXPECT_NE(exec(db.handle, "SELECT count(*) FROM sqlite_master;"), SQLITE_OK);
  }
}

}  // namespace
}  // namespace kitewharf::store

#pragma once
// The encrypted vault database: one SQLCipher connection per opened vault, plus a thin RAII
// layer over the sqlite3 C API (connection, prepared statement, transaction).
//
// Keying: the 32-byte vault key is handed to SQLCipher in its raw-key form, the text
// x'<64 lower-case hex digits>' - the bytes are the database key as they are, without
// passphrase derivation; every other SQLCipher setting is the library default (SQLCipher 4).
// The key text is built in a wiped buffer and passed through sqlite3_key_v2 /
// sqlite3_rekey_v2 (the calls behind the `key` and `rekey` pragmas), so it never sits in a
// SQL string that the library copies and frees without wiping.
//
// Connection settings: read-write, create if missing, URI file names allowed, no library
// mutex (one thread uses a connection at a time), busy timeout 5,000 ms.
//
// SQL: prepared statements with positional parameters ?1..?n only; never text pasted into SQL.
//
// Errors: every SQLite failure becomes `VaultError::Database` carrying the result code and the
// library's own text; a key that does not decrypt the file (or a file that is not a database)
// becomes `WrongPasswordOrTampered`, with the library's text dropped.
//
// Thread-safety: a `Database` and its statements are thread-compatible: one thread at a time.
// Secrets: the key arguments are read, never stored; nothing here logs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "core/common/vault_error.h"

namespace kitewharf::store {

// The `Database` error of the connection's most recent failure (code `rc`).
[[nodiscard]] VaultError database_error(sqlite3* db, int rc);

class Statement;

// One open connection. Move-only; closing happens on drop.
class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens `target` (a file path, or ":memory:") with the connection settings above, turning
  // SQLCipher's memory security on for the process (see open_keyed_db) before the
  // connection's lookaside pool is made, so that the pool is locked and wiped too. No key is
  // set. Failure: `Database` with the library's open error.
  [[nodiscard]] static Result<Database> open(const std::string& target);

  [[nodiscard]] bool is_open() const { return db_ != nullptr; }
  [[nodiscard]] sqlite3* handle() const { return db_; }

  // Runs a batch of statements without parameters (schema steps, BEGIN/COMMIT). Failure:
  // `Database` with the first failing statement's error.
  [[nodiscard]] Status exec(const std::string& sql);
  // Prepares one statement. Failure: `Database`.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);

  // Reads `PRAGMA user_version`.
  [[nodiscard]] Result<std::int64_t> user_version();
  // Rows changed by the most recent INSERT/UPDATE/DELETE.
  [[nodiscard]] std::int64_t changes() const;

  // Closes now (idempotent).
  void close();

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A prepared statement. Parameters are 1-based (?1..?n); columns are 0-based.
// Text and blobs are copied into the statement when bound. An empty text or blob binds an
// empty value, never NULL; bind NULL explicitly with `bind_null` or an empty optional.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  [[nodiscard]] Status bind_int64(int index, std::int64_t value);
  [[nodiscard]] Status bind_text(int index, std::string_view value);
  [[nodiscard]] Status bind_blob(int index, std::span<const std::uint8_t> value);
  [[nodiscard]] Status bind_null(int index);
  [[nodiscard]] Status bind_optional_text(int index, const std::optional<std::string>& value);

  // Advances: true when a row is ready, false when the statement is done. Failure: `Database`.
  [[nodiscard]] Result<bool> step();
  // Steps until done, ignoring any rows (for INSERT/UPDATE/DELETE).
  [[nodiscard]] Status run();
  // Resets for another run with new bindings (bindings are cleared).
  [[nodiscard]] Status reset();

  [[nodiscard]] int column_count() const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  [[nodiscard]] int column_type(int column) const;
  [[nodiscard]] bool column_is_null(int column) const { return column_type(column) == SQLITE_NULL; }
  [[nodiscard]] std::int64_t column_int64(int column) const;
  [[nodiscard]] std::string column_text(int column) const;
  [[nodiscard]] std::vector<std::uint8_t> column_blob(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  [[nodiscard]] Status check_bind(int rc);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A transaction that rolls back on drop unless committed.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };

  // "BEGIN" (deferred) or "BEGIN IMMEDIATE" (takes the write lock at once, waiting up to the
  // busy timeout). Failure: `Database`.
  [[nodiscard]] static Result<Transaction> begin(Database& db, Mode mode = Mode::Deferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // "COMMIT". On failure the transaction is rolled back (by the drop) and `Database` returned.
  [[nodiscard]] Status commit();
  // "ROLLBACK" now; errors are dropped (the library rolls back on its own when it cannot).
  void rollback() noexcept;

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_ = nullptr;
};

// Opens `path` (created empty and owner-only, 0600, when missing), keys
// it with the 32-byte key, checks the key with "SELECT count(*) FROM sqlite_master;" and
// migrates the schema to version 11.
// Failures: open or key-setting failure -> `Database`; the check query failing as a wrong
// key, a damaged file or a file that is not a database do ("file is not a database", or
// corruption) -> `WrongPasswordOrTampered`; the check query failing otherwise (a full disk,
// an I/O error, a lock held elsewhere) -> that `Database` error; a migration failure -> its
// `Database` error (the database is left at its old version, see schema.h). A relative path
// is made absolute first, so that a folder name beginning with "file:" is never read as a URI.
[[nodiscard]] Result<Database> open_vault_db(const std::filesystem::path& path,
                                             std::span<const std::uint8_t, 32> key);

// Opens `target` and sets the key, nothing more: no check query, no migration. For tools and
// test fixtures that must see a database exactly as it is. Failure: `Database`.
// Every open (Database::open, under this one, open_vault_db and open_memory_db) first turns
// SQLCipher's memory security on for the process ("PRAGMA cipher_memory_security = ON": the library
// zero-fills what it frees, its copies of the raw key included); it cannot be turned off again.
[[nodiscard]] Result<Database> open_keyed_db(const std::string& target,
                                             std::span<const std::uint8_t, 32> key);

// A new in-memory database (":memory:") keyed the same way, with the full schema; no check
// query. Used as a scratch store. Failures: `Database`.
[[nodiscard]] Result<Database> open_memory_db(std::span<const std::uint8_t, 32> key);

// Brings the schema of an open, keyed connection to version 10 in one transaction (the
// ladder and its rules are in schema.h, which also defines it). Failure: `Database`; the
// database then stays at its old version.
[[nodiscard]] Status migrate_schema(Database& db);

// Re-encrypts the whole database under `new_key` (the `rekey` operation, raw-key form);
// `old_key` is the key the connection and the file are under now. The file is then read
// afresh under the new key: a re-key that could not write every page (the library itself
// answers success then) fails here. Failure: `Database` (a write failure: "database or disk is
// full" when the folder lacks the room, else "disk I/O error"); the old key then stays in use
// for the file and the connection alike.
[[nodiscard]] Status rekey_vault_db(Database& db, std::span<const std::uint8_t, 32> old_key,
                                    std::span<const std::uint8_t, 32> new_key);

}  // namespace kitewharf::store

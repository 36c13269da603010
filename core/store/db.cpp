#include "core/store/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <string>
#include <utility>

#include "core/common/crash_point.h"
#include "core/crypto/secret.h"
#include "core/store/descriptor_paths.h"
#include "core/store/schema.h"

namespace kitewharf::store {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Each connection's lookaside: the pool of small blocks the library carves its cursors, values
// and statement parts from. The library's default pool (40 slots of 1200 bytes) is used up by
// the statements that applying a batch keeps prepared, and every block beyond the pool is a heap
// allocation that the memory security below locks, unlocks and wipes - two system calls for
// most steps of most statements. 160 slots (about 190 KB per connection) hold what the sync
// apply and the local writes use at once.
constexpr int kLookasideSlotSize = 1200;
constexpr int kLookasideSlots = 160;

// A non-null address for binding empty texts and blobs: the library binds NULL for a null
// pointer, which would turn an empty value into a missing one.
constexpr std::uint8_t kEmpty[1] = {0};

// The raw-key text x'<64 hex digits>' of a 32-byte key, in a local buffer that is wiped on
// every exit path.
class RawKeyText {
 public:
  explicit RawKeyText(std::span<const std::uint8_t, 32> key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    text_[0] = 'x';
    text_[1] = '\'';
    for (std::size_t i = 0; i < key.size(); ++i) {
      text_[2 + 2 * i] = kDigits[key[i] >> 4];
      text_[3 + 2 * i] = kDigits[key[i] & 0x0f];
    }
    text_[kLength - 1] = '\'';
  }
  RawKeyText(const RawKeyText&) = delete;
  RawKeyText& operator=(const RawKeyText&) = delete;
  ~RawKeyText() { crypto::secure_zero(text_.data(), text_.size()); }

  [[nodiscard]] const char* data() const { return text_.data(); }
  [[nodiscard]] static constexpr int length() { return static_cast<int>(kLength); }

 private:
  static constexpr std::size_t kLength = 2 + 64 + 1;
  std::array<char, kLength> text_{};
};

Status set_key(Database& db, std::span<const std::uint8_t, 32> key) {
  RawKeyText text(key);
  const int rc = sqlite3_key_v2(db.handle(), "main", text.data(), RawKeyText::length());
  if (rc != SQLITE_OK) return fail(database_error(db.handle(), rc));
  return {};
}

// The error of a failed key check (`open_vault_db`): WrongPasswordOrTampered for what a wrong
// key or a damaged file gives (SQLITE_NOTADB, SQLITE_CORRUPT), else the database error itself.
VaultError key_check_failure(const VaultError& error) {
  if (error.kind() != VaultError::Kind::Database) return error;
  const int primary = error.database_failure().code & 0xff;
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) return VaultError::wrong_password_or_tampered();
  return error;
}

}  // namespace

// SQLCipher keeps its own copies of the raw key (and holds decrypted pages) in memory it
// allocates, which no registry of ours can reach. With its memory security on it zero-fills
// every block it frees and locks its allocations in memory. The setting is process-wide and
// stays on once set; it costs a local write a few percent (entry_write_bench).
static Status enable_library_memory_security(Database& db) {
  static std::atomic<bool> enabled{false};
  if (enabled.load(std::memory_order_acquire)) return {};
  KW_TRY(db.exec("PRAGMA cipher_memory_security = ON"));
  enabled.store(true, std::memory_order_release);
  return {};
}

Result<Database> open_keyed_db(const std::string& target, std::span<const std::uint8_t, 32> key) {
  KW_TRY_ASSIGN(Database db, Database::open(target));
  KW_TRY(set_key(db, key));
  return db;
}

VaultError database_error(sqlite3* db, int rc) {
  // The connection's message describes its latest failure; without a connection (or when the
  // library has already moved on) fall back to the generic text for the code.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return VaultError::database(rc, message != nullptr ? message : sqlite3_errstr(rc));
}

// ---- Database ---------------------------------------------------------------------------

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<Database> Database::open(const std::string& target) {
  // Before the process's first connection, so that no connection is open while the layer's
  // file calls are put in place.
  keep_descriptor_paths();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(target.c_str(), &raw, kOpenFlags, nullptr);
  Database db(raw);  // closes `raw` on every failure path below
  if (rc != SQLITE_OK) return fail(database_error(raw, rc));
  const int busy = sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (busy != SQLITE_OK) return fail(database_error(raw, busy));
  // Memory security first: the lookaside below is allocated through the library's allocator,
  // which locks and wipes only what it allocates once the setting is on. On the process's
  // first connection the setting would otherwise come after the pool, leaving it unlocked.
  KW_TRY(enable_library_memory_security(db));
  const int lookaside =
      sqlite3_db_config(raw, SQLITE_DBCONFIG_LOOKASIDE, nullptr, kLookasideSlotSize, kLookasideSlots);
  if (lookaside != SQLITE_OK) return fail(database_error(raw, lookaside));
  return db;
}

Status Database::exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(VaultError::database(rc, std::move(text)));
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(database_error(db_, rc));
  }
  return Statement(db_, stmt);
}

Result<std::int64_t> Database::user_version() {
  KW_TRY_ASSIGN(Statement stmt, prepare("PRAGMA user_version"));
  KW_TRY_ASSIGN(bool row, stmt.step());
  if (!row) return 0;
  return stmt.column_int64(0);
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

// ---- Statement --------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return fail(database_error(db_, rc));
  return {};
}

Status Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_text(int index, std::string_view value) {
  const char* data = value.empty() ? reinterpret_cast<const char*>(kEmpty) : value.data();
  return check_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  const void* data = value.empty() ? static_cast<const void*>(kEmpty) : value.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Status Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(database_error(db_, rc));
}

Status Statement::run() {
  for (;;) {
    KW_TRY_ASSIGN(bool row, step());
    if (!row) return {};
  }
}

Status Statement::reset() {
  sqlite3_clear_bindings(stmt_);
  const int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return fail(database_error(db_, rc));
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

// ---- Transaction ------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Database& db, Mode mode) {
  KW_TRY(db.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (db_ == nullptr) return {};
  auto result = db_->exec("COMMIT");
  if (!result) return result;  // the drop rolls back what is left
  db_ = nullptr;
  return {};
}

void Transaction::rollback() noexcept {
  if (db_ == nullptr) return;
  // Nothing to do when the library already ended the transaction after an error.
  if (sqlite3_get_autocommit(db_->handle()) == 0) {
    sqlite3_exec(db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  db_ = nullptr;
}

// ---- Vault database ---------------------------------------------------------------------

Result<Database> open_vault_db(const std::filesystem::path& path, std::span<const std::uint8_t, 32> key) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::absolute(path, ec);
  if (ec) target = path;
  // A missing database file is made here as owner-only (0600) rather than by the library with
  // the umask's mode; SQLite gives its journal files the database file's mode. When this
  // cannot create it, the library's own open below reports why.
  struct stat present {};
  if (::lstat(target.c_str(), &present) != 0) {
    crash_point();
    const int created = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (created >= 0) ::close(created);
  }
  KW_TRY_ASSIGN(Database db, open_keyed_db(target.string(), key));

  {
    // The first read of a page: fails with "file is not a database" when the key does not
    // decrypt the file (or the file is no database), which is a wrong key or a tampered file;
    // the library's text is then dropped on purpose. Any other failure (a full disk, an I/O
    // error, a database another connection holds locked) says nothing about the key and is
    // reported as the database's own error.
    auto check = db.prepare("SELECT count(*) FROM sqlite_master;");
    if (!check) return fail(key_check_failure(check.error()));
    auto row = check->step();
    if (!row) return fail(key_check_failure(row.error()));
  }

  KW_TRY(migrate_schema(db));
  return db;
}

Result<Database> open_memory_db(std::span<const std::uint8_t, 32> key) {
  KW_TRY_ASSIGN(Database db, open_keyed_db(":memory:", key));
  KW_TRY(migrate_schema(db));
  return db;
}

Status rekey_vault_db(Database& db, std::span<const std::uint8_t, 32> old_key,
                      std::span<const std::uint8_t, 32> new_key) {
  {
    RawKeyText text(new_key);
    const int rc = sqlite3_rekey_v2(db.handle(), "main", text.data(), RawKeyText::length());
    if (rc != SQLITE_OK) return fail(database_error(db.handle(), rc));
  }
  // The library answers success even when a page of the re-key could not be written (a full
  // disk): it then rolls the file back under the old key but keeps the new key for the pages
  // it writes next, which would leave the file under two keys. So the file is read afresh on a
  // connection of its own under the new key; when it does not open, the connection is set
  // back to the old key for reading and writing alike and the write failure is reported.
  const char* file = sqlite3_db_filename(db.handle(), "main");
  if (file == nullptr || *file == '\0') return {};  // in memory: no file to check
  const std::string path(file);
  Status taken = [&]() -> Status {
    KW_TRY_ASSIGN(Database check, open_keyed_db(path, new_key));
    KW_TRY_ASSIGN(Statement read, check.prepare("SELECT count(*) FROM sqlite_master;"));
    return read.step().map([](bool) {});
  }();
  if (taken) return {};
  {
    RawKeyText text(old_key);
    (void)sqlite3_rekey_v2(db.handle(), "main", text.data(), RawKeyText::length());
  }
  // Which write failed is not reported by the library: a folder short of room for a second
  // copy of the file (the rollback journal) is a full disk, anything else an I/O failure.
  struct stat info {};
  struct statvfs room {};
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  const bool full = ::stat(path.c_str(), &info) == 0 && ::statvfs(folder.c_str(), &room) == 0 &&
                    static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize <
                        static_cast<std::uint64_t>(info.st_size) + 65536;
  const int code = full ? SQLITE_FULL : SQLITE_IOERR;
  return fail(VaultError::database(code, sqlite3_errstr(code)));
}

}  // namespace kitewharf::store

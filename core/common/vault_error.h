#pragma once
// The one error type of the vault core. Every fallible core operation returns
// `Result<T>`: its value or exactly one `VaultError`. Callers branch on `kind()`;
// `format_vault_error` gives the fixed text shown to users. Texts never carry secrets.
//
// The sixteen kinds keep their numbers (the enum value is the kind's index). Payloads:
//   EncryptionFailed, InvalidHeader, Serialization  - a text
//   InvalidKeyLength                                - expected, got (sizes)
//   Database                                        - the SQLite result code and its own text
//   EntryNotFound, DeviceRevoked                    - a UUID
//   RekeyInProgress                                 - phase (u8)
//   ClockDrift                                      - remote_ms, local_ms
//   RollbackDetected                                - expected, got
//   PasswordTooShort                                - minimum
//   Io                                              - the operating system's error code
// Values are plain and copyable; thread-compatible.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "core/common/uuid.h"

namespace kitewharf {

// The lower-layer value behind a `Database` error: SQLite's result code and the text the
// database library gave for it (sqlite3_errmsg or sqlite3_errstr).
struct DatabaseFailure {
  int code = 0;
  std::string message;
  friend bool operator==(const DatabaseFailure&, const DatabaseFailure&) = default;
};

class VaultError {
 public:
  enum class Kind : std::uint8_t {
    WrongPasswordOrTampered = 0,
    EncryptionFailed = 1,
    InvalidKeyLength = 2,
    InvalidHeader = 3,
    AutoLocked = 4,
    Database = 5,
    Serialization = 6,
    EntryNotFound = 7,
    SignatureInvalid = 8,
    RekeyInProgress = 9,
    DeviceRevoked = 10,
    ClockDrift = 11,
    RollbackDetected = 12,
    RecoveryKeyMismatch = 13,
    PasswordTooShort = 14,
    Io = 15,
  };

  static VaultError wrong_password_or_tampered() { return VaultError(Kind::WrongPasswordOrTampered); }
  static VaultError encryption_failed(std::string text) { return with_text(Kind::EncryptionFailed, std::move(text)); }
  static VaultError invalid_key_length(std::uint64_t expected, std::uint64_t got) {
    return with_numbers(Kind::InvalidKeyLength, expected, got);
  }
  static VaultError invalid_header(std::string text) { return with_text(Kind::InvalidHeader, std::move(text)); }
  static VaultError auto_locked() { return VaultError(Kind::AutoLocked); }
  static VaultError database(int code, std::string message) {
    VaultError e(Kind::Database);
    e.database_ = DatabaseFailure{code, std::move(message)};
    return e;
  }
  static VaultError serialization(std::string text) { return with_text(Kind::Serialization, std::move(text)); }
  static VaultError entry_not_found(const Uuid& id) { return with_uuid(Kind::EntryNotFound, id); }
  static VaultError signature_invalid() { return VaultError(Kind::SignatureInvalid); }
  static VaultError rekey_in_progress(std::uint8_t phase) { return with_numbers(Kind::RekeyInProgress, phase, 0); }
  static VaultError device_revoked(const Uuid& id) { return with_uuid(Kind::DeviceRevoked, id); }
  static VaultError clock_drift(std::uint64_t remote_ms, std::uint64_t local_ms) {
    return with_numbers(Kind::ClockDrift, remote_ms, local_ms);
  }
  static VaultError rollback_detected(std::uint64_t expected, std::uint64_t got) {
    return with_numbers(Kind::RollbackDetected, expected, got);
  }
  static VaultError recovery_key_mismatch() { return VaultError(Kind::RecoveryKeyMismatch); }
  static VaultError password_too_short(std::uint64_t minimum) { return with_numbers(Kind::PasswordTooShort, minimum, 0); }
  static VaultError io(std::error_code code) {
    VaultError e(Kind::Io);
    e.io_ = code;
    return e;
  }
  // The current errno as an `Io` error.
  static VaultError io_from_errno();

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::uint8_t index() const { return static_cast<std::uint8_t>(kind_); }
  // Payload accessors; each is meaningful only for the kinds listed at the top.
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::uint64_t first() const { return first_; }
  [[nodiscard]] std::uint64_t second() const { return second_; }
  [[nodiscard]] const Uuid& id() const { return id_; }
  [[nodiscard]] const DatabaseFailure& database_failure() const { return database_; }
  [[nodiscard]] std::error_code io_code() const { return io_; }

  friend bool operator==(const VaultError&, const VaultError&) = default;

 private:
  explicit VaultError(Kind kind) : kind_(kind) {}
  static VaultError with_text(Kind kind, std::string text) {
    VaultError e(kind);
    e.text_ = std::move(text);
    return e;
  }
  static VaultError with_numbers(Kind kind, std::uint64_t a, std::uint64_t b) {
    VaultError e(kind);
    e.first_ = a;
    e.second_ = b;
    return e;
  }
  static VaultError with_uuid(Kind kind, const Uuid& id) {
    VaultError e(kind);
    e.id_ = id;
    return e;
  }

  Kind kind_;
  std::string text_;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  Uuid id_{};
  DatabaseFailure database_;
  std::error_code io_;
};

// The fixed text of an error, e.g. "invalid key length: expected 32, got 31".
[[nodiscard]] std::string format_vault_error(const VaultError& error);

template <class T>
using Result = tl::expected<T, VaultError>;
using Status = Result<void>;

inline tl::unexpected<VaultError> fail(VaultError error) { return tl::unexpected<VaultError>(std::move(error)); }

}  // namespace kitewharf

// KW_TRY(expr): evaluates a Result-returning expression and returns its error from the
// enclosing function, which must itself return a Result. KW_TRY_ASSIGN(lhs, expr) also
// moves the value into `lhs` (a declaration or an lvalue).
#define KW_CONCAT_INNER(a, b) a##b
#define KW_CONCAT(a, b) KW_CONCAT_INNER(a, b)
#define KW_TRY(expr)                                                   \
  do {                                                                 \
    auto&& kw_try_result = (expr);                                     \
    if (!kw_try_result) return ::tl::unexpected(kw_try_result.error()); \
  } while (false)
#define KW_TRY_ASSIGN_IMPL(tmp, lhs, expr)              \
  auto tmp = (expr);                                    \
  if (!tmp) return ::tl::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define KW_TRY_ASSIGN(lhs, expr) KW_TRY_ASSIGN_IMPL(KW_CONCAT(kw_try_tmp_, __LINE__), lhs, expr)

/*
 * Captures errno as an error value and turns an error of any kind into its message. The formatter
 * switches on the kind and reads just the payload members that the matching factory filled in.
 */
#include "core/common/vault_error.h"

#include <cerrno>
#include <string>

namespace kitewharf {

// Call this straight after the failing system call, since another library call in between may
// overwrite errno.
VaultError VaultError::io_from_errno() { return io(std::error_code(errno, std::system_category())); }

std::string format_vault_error(const VaultError& e) {
  using K = VaultError::Kind;
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a kind added without a text.
  switch (e.kind()) {
    case K::WrongPasswordOrTampered:
      return "incorrect master password or header tampered";
    case K::EncryptionFailed:
      return "encryption failed: " + e.text();
    case K::InvalidKeyLength:
      return "invalid key length: expected " + std::to_string(e.first()) + ", got " + std::to_string(e.second());
    case K::InvalidHeader:
      return "invalid header: " + e.text();
    case K::AutoLocked:
      return "vault auto-locked due to inactivity";
    case K::Database:
      // Only the message is shown; the numeric code stays available through database_failure().
      return "database error: " + e.database_failure().message;
    case K::Serialization:
      return "serialization error: " + e.text();
    case K::EntryNotFound:
      return "entry not found: " + e.id().to_string();
    case K::SignatureInvalid:
      return "signature verification failed";
    case K::RekeyInProgress:
      return "rekey in progress (phase " + std::to_string(e.first()) + ")";
    case K::DeviceRevoked:
      return "device revoked: " + e.id().to_string();
    case K::ClockDrift:
      return "clock drift exceeded: remote " + std::to_string(e.first()) + "ms vs local " +
             std::to_string(e.second()) + "ms";
    case K::RollbackDetected:
      return "rollback detected: expected seq >= " + std::to_string(e.first()) + ", got " +
             std::to_string(e.second());
    case K::RecoveryKeyMismatch:
      return "recovery key does not match this vault";
    case K::PasswordTooShort:
      return "master password must be at least " + std::to_string(e.first()) + " characters";
    case K::Io:
      return "io error: " + e.io_code().message();
  }
  // Reached only when the kind holds a value outside the enumerators.
  return {};
}

}  // namespace kitewharf

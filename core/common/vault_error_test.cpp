/*
 * Pins the message and index of each error kind, the access to lower-layer error values, and the
 * early return of the KW_TRY_ASSIGN macro. Formatting is driven by a table, while the macro is
 * exercised through two small functions, one calling the other twice, so that an error can arise
 * at either step.
 */
#include "core/common/vault_error.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kitewharf {
namespace {

// Dereferenced unchecked, which is fine only while the literal stays a well-formed UUID.
Uuid sample_id() { return *Uuid::parse("0123abcd-4567-89ef-0123-456789abcdef"); }

TEST(VaultErrorTest, EveryKindFormatsItsFixedText) {
  struct Case {
    std::string_view name;
    VaultError error;
    std::uint8_t index;
    std::string_view want;
  };
  // Entry-not-found and rekey appear twice, to cover the nil id and the largest phase a byte can
  // hold. The index column fixes the enum numbers, so reordering the kinds fails here even if the
  // texts still match. The io text comes from the standard library's error category, so that row
  // depends on the platform's wording.
  const Case cases[] = {
      {"wrong password", VaultError::wrong_password_or_tampered(), 0, "incorrect master password or header tampered"},
      {"encryption", VaultError::encryption_failed("xchacha20: bad"), 1, "encryption failed: xchacha20: bad"},
      {"key length", VaultError::invalid_key_length(32, 31), 2, "invalid key length: expected 32, got 31"},
      {"header", VaultError::invalid_header("header read: eof"), 3, "invalid header: header read: eof"},
      {"auto locked", VaultError::auto_locked(), 4, "vault auto-locked due to inactivity"},
      {"database", VaultError::database(1, "no such table: x"), 5, "database error: no such table: x"},
      {"serialization", VaultError::serialization("header: x"), 6, "serialization error: header: x"},
      {"entry not found", VaultError::entry_not_found(sample_id()), 7,
       "entry not found: 0123abcd-4567-89ef-0123-456789abcdef"},
      {"nil entry", VaultError::entry_not_found(Uuid{}), 7, "entry not found: 00000000-0000-0000-0000-000000000000"},
      {"signature", VaultError::signature_invalid(), 8, "signature verification failed"},
      {"rekey 2", VaultError::rekey_in_progress(2), 9, "rekey in progress (phase 2)"},
      {"rekey 255", VaultError::rekey_in_progress(255), 9, "rekey in progress (phase 255)"},
      {"revoked", VaultError::device_revoked(sample_id()), 10, "device revoked: 0123abcd-4567-89ef-0123-456789abcdef"},
      {"drift", VaultError::clock_drift(1300001, 1000000), 11, "clock drift exceeded: remote 1300001ms vs local 1000000ms"},
      {"rollback", VaultError::rollback_detected(100, 80), 12, "rollback detected: expected seq >= 100, got 80"},
      {"recovery", VaultError::recovery_key_mismatch(), 13, "recovery key does not match this vault"},
      {"short password", VaultError::password_too_short(8), 14, "master password must be at least 8 characters"},
      {"io", VaultError::io(std::make_error_code(std::errc::no_such_file_or_directory)), 15,
       "io error: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_vault_error(c.error), c.want);
    EXPECT_EQ(c.error.index(), c.index);
  }
}

TEST(VaultErrorTest, LowerLayerValuesStayInspectable) {
  const auto db = VaultError::database(19, "constraint failed");
  EXPECT_EQ(db.database_failure().code, 19);
  const auto io = VaultError::io(std::make_error_code(std::errc::permission_denied));
  // Compares an error code with a portable condition, so the match is by meaning and not by raw
  // number.
  EXPECT_EQ(io.io_code(), std::errc::permission_denied);
}

// Fails on odd input, negative odd numbers included, because their remainder is -1 and still
// counts as true.
Result<int> half(int v) {
  if (v % 2) return fail(VaultError::serialization("odd"));
  return v / 2;
}

Result<int> quarter(int v) {
  KW_TRY_ASSIGN(int h, half(v));
  // Assigns to the h declared above. The macro names its temporary after the source line, so two
  // uses in one scope must stay on separate lines.
  KW_TRY_ASSIGN(h, half(h));
  return h;
}

TEST(VaultErrorTest, TryHelpersPropagateTheFirstError) {
  // 8 halves to 4 and then to 2, passing both steps.
  EXPECT_EQ(*quarter(8), 2);
  ASSERT_FALSE(quarter(6));
  // 6 halves to 3, so the first step succeeds and the error comes from the second.
  EXPECT_EQ(format_vault_error(quarter(6).error()), "serialization error: odd");
}

}  // namespace
}  // namespace kitewharf

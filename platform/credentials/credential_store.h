#pragma once
// The credential store: where secure unlock files a vault key, one secret text per (service,
// account) pair, in the user's login keyring.
//
// Operations (each names its entry by service and account; there is no handle to keep):
//   check_entry  whether the store accepts the names (too long: TooLong, unusable: Invalid)
//   read         the stored text; a missing entry is NoEntry
//   write        stores the text, replacing an earlier secret of the same entry
//   remove       deletes the entry; a missing one is NoEntry
// Failure texts, one per kind (what the commands put after their own prefix):
//   NoEntry          "No matching entry found in secure storage"
//   NoStorageAccess  "Couldn't access platform secure storage: {}"
//   PlatformFailure  "Platform secure storage failure: {}"
//   BadEncoding      "Password cannot be UTF-8 encoded"
//   TooLong          "Attribute '{}' is longer than platform limit of {} chars"
//   Invalid          "Attribute {} is invalid: {}"
// Name rules shared by every backend: the account at most 512 characters, the secret at most
// 2560, the service and account not empty.
//
// Thread-safety: implementations may be called from any thread.
// Secrets: the secret text is never put into an error text.

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kitewharf::platform {

enum class CredentialErrorKind : std::uint8_t {
  NoEntry,
  NoStorageAccess,
  PlatformFailure,
  BadEncoding,
  TooLong,
  Invalid
};

struct CredentialError {
  CredentialErrorKind kind;
  std::string text;  // the kind's text, filled
};

template <class T>
using CredentialResult = tl::expected<T, CredentialError>;

inline constexpr std::size_t kMaxAccountChars = 512;
inline constexpr std::size_t kMaxSecretChars = 2560;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  [[nodiscard]] virtual CredentialResult<void> check_entry(std::string_view service,
                                                           std::string_view account) const;
  [[nodiscard]] virtual CredentialResult<std::string> read(std::string_view service,
                                                           std::string_view account) = 0;
  [[nodiscard]] virtual CredentialResult<void> write(std::string_view service, std::string_view account,
                                                     std::string_view secret) = 0;
  [[nodiscard]] virtual CredentialResult<void> remove(std::string_view service, std::string_view account) = 0;
};

[[nodiscard]] CredentialError no_entry_error();
[[nodiscard]] CredentialError too_long_error(std::string_view attribute, std::size_t limit);

}  // namespace kitewharf::platform

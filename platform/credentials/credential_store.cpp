/*
 * Holds the name checks and error texts that store implementations share, so that a bad name is
 * refused with the same words by each caller of check_entry. Nothing here touches a keyring or
 * keeps state.
 */
#include "platform/credentials/credential_store.h"

namespace kitewharf::platform {
namespace {

// Characters as code points of the UTF-8 text (continuation bytes not counted).
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // The top two bits of a continuation byte are 10, so "ä" (0xc3 0xa4) adds 1 for 0xc3 and 0 for
  // 0xa4.
  for (unsigned char c : text) n += (c & 0xc0) != 0x80;
  return n;
}

}  // namespace

CredentialError no_entry_error() {
  return {CredentialErrorKind::NoEntry, "No matching entry found in secure storage"};
}

CredentialError too_long_error(std::string_view attribute, std::size_t limit) {
  return {CredentialErrorKind::TooLong, "Attribute '" + std::string(attribute) +
                                            "' is longer than platform limit of " + std::to_string(limit) +
                                            " chars"};
}

CredentialResult<void> CredentialStore::check_entry(std::string_view service,
                                                    std::string_view account) const {
  if (service.empty())
    return tl::unexpected(
        CredentialError{CredentialErrorKind::Invalid, "Attribute service is invalid: empty"});
  if (account.empty())
    return tl::unexpected(
        CredentialError{CredentialErrorKind::Invalid, "Attribute username is invalid: empty"});
  // Exactly 512 code points pass and 513 fail, even when the UTF-8 text takes more bytes.
  if (char_count(account) > kMaxAccountChars)
    return tl::unexpected(too_long_error("username", kMaxAccountChars));
  return {};
}

}  // namespace kitewharf::platform

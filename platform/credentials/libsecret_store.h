#pragma once
// The credential store on the Secret Service (libsecret): one item per entry in the default
// collection, found by its "service" and "account" attributes, labelled "{account}.{service}".
// A session bus without a Secret Service, or a locked keyring the service will not open, is
// NoStorageAccess; other service errors are PlatformFailure; a stored secret that is not
// UTF-8 text is BadEncoding.
// Thread-safety: the synchronous libsecret calls may be made from any thread.

#include "platform/credentials/credential_store.h"

namespace kitewharf::platform {

class LibsecretCredentialStore final : public CredentialStore {
 public:
  CredentialResult<std::string> read(std::string_view service, std::string_view account) override;
  CredentialResult<void> write(std::string_view service, std::string_view account,
                               std::string_view secret) override;
  CredentialResult<void> remove(std::string_view service, std::string_view account) override;
};

}  // namespace kitewharf::platform

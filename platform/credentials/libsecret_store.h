#pragma once
// The credential store on the Secret Service (libsecret): one item per entry in the default
// collection, found by its "service" and "account" attributes, labelled "{account}.{service}".
// Locked items count: an entry whose item sits in a locked keyring exists. Reading or removing
// it asks the service to unlock that keyring (its own prompt, where one can be shown); when it
// stays locked the answer is NoStorageAccess ("Couldn't access platform secure storage: the
// keyring holding the entry is locked") and nothing is read or deleted. NoEntry means that no
// item matches at all, locked or not. A session bus without a Secret Service is
// NoStorageAccess too; other service errors are PlatformFailure; a stored secret that is not
// UTF-8 text is BadEncoding. `remove` deletes every matching item or, when one stays locked,
// none.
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

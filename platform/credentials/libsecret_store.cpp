#include "platform/credentials/libsecret_store.h"

#include <libsecret/secret.h>

#include <memory>

namespace kitewharf::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {"org.kitewharf.Credential",
                                       SECRET_SCHEMA_NONE,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, {}}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

CredentialError from_gerror(GError* error) {
  std::string message = error->message != nullptr ? error->message : "unknown error";
  const bool no_access = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                         (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED);
  g_error_free(error);
  if (no_access)
    return {CredentialErrorKind::NoStorageAccess, "Couldn't access platform secure storage: " + message};
  return {CredentialErrorKind::PlatformFailure, "Platform secure storage failure: " + message};
}

}  // namespace

CredentialResult<std::string> LibsecretCredentialStore::read(std::string_view service,
                                                             std::string_view account) {
  if (auto checked = check_entry(service, account); !checked) return tl::unexpected(checked.error());
  const std::string s(service), a(account);
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                                             a.c_str(), nullptr);
  if (error != nullptr) return tl::unexpected(from_gerror(error));
  if (found == nullptr) return tl::unexpected(no_entry_error());
  std::unique_ptr<gchar, void (*)(gchar*)> owned(found, &secret_password_free);
  if (g_utf8_validate(found, -1, nullptr) == 0) {
    return tl::unexpected(
        CredentialError{CredentialErrorKind::BadEncoding, "Password cannot be UTF-8 encoded"});
  }
  return std::string(found);
}

CredentialResult<void> LibsecretCredentialStore::write(std::string_view service, std::string_view account,
                                                       std::string_view secret) {
  if (auto checked = check_entry(service, account); !checked) return checked;
  if (secret.size() > kMaxSecretChars) return tl::unexpected(too_long_error("password", kMaxSecretChars));
  const std::string s(service), a(account), text(secret), label = a + "." + s;
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr,
                                 &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error != nullptr) return tl::unexpected(from_gerror(error));
  if (stored == 0)
    return tl::unexpected(
        CredentialError{CredentialErrorKind::PlatformFailure, "Platform secure storage failure: not stored"});
  return {};
}

CredentialResult<void> LibsecretCredentialStore::remove(std::string_view service, std::string_view account) {
  if (auto checked = check_entry(service, account); !checked) return checked;
  const std::string s(service), a(account);
  GError* error = nullptr;
  const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(),
                                                      "account", a.c_str(), nullptr);
  if (error != nullptr) return tl::unexpected(from_gerror(error));
  if (removed == 0) return tl::unexpected(no_entry_error());
  return {};
}

}  // namespace kitewharf::platform

/*
 * Files secrets as Secret Service items that are found again by two string attributes. Each public
 * operation checks the names first, so a refused name causes no call to the service. read and
 * remove then go through find_items, which connects, searches with an unlock request and returns
 * items it owns, while write hands the whole job to libsecret's password call. Library failures
 * arrive as a GError and leave as a CredentialError, and the only thing kept between calls is the
 * constant schema.
 */
#include "platform/credentials/libsecret_store.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/crypto/secret.h"

namespace kitewharf::platform {
namespace {

// The schema name and both attribute names are part of how an item is matched, so changing one
// would leave entries stored earlier unfound. The null attribute name ends the list, and static
// storage keeps the returned pointer valid for every call.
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

// Takes ownership of the error, which must not be null: the message is copied and the kind decided
// before g_error_free, and the caller must not use the pointer afterwards. D-Bus errors, I/O
// errors and a locked keyring become NoStorageAccess; the rest become PlatformFailure.
CredentialError from_gerror(GError* error) {
  std::string message = error->message != nullptr ? error->message : "unknown error";
  const bool inaccessible = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                            (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED);
  g_error_free(error);
  if (inaccessible)
    return {CredentialErrorKind::NoStorageAccess, "Couldn't access platform secure storage: " + message};
  return {CredentialErrorKind::PlatformFailure, "Platform secure storage failure: " + message};
}

CredentialError no_access(std::string_view why) {
  return {CredentialErrorKind::NoStorageAccess,
          "Couldn't access platform secure storage: " + std::string(why)};
}

// The entry exists but its keyring is locked and was not unlocked.
CredentialError locked_error() { return no_access("the keyring holding the entry is locked"); }

// Lets unique_ptr drop one GObject reference at scope end, so that the early returns below need no
// cleanup of their own.
template <class T>
struct GObjectUnref {
  void operator()(T* object) const { g_object_unref(object); }
};
using ServiceRef = std::unique_ptr<SecretService, GObjectUnref<SecretService>>;
using ItemRef = std::unique_ptr<SecretItem, GObjectUnref<SecretItem>>;

// The items filed under (service, account), locked ones included. The search asks the
// service to unlock what it finds (the keyring's own unlock prompt where one can be shown);
// what stays locked is reported by the callers, so that a locked keyring is never mistaken
// for a missing entry.
CredentialResult<std::vector<ItemRef>> find_items(const std::string& service, const std::string& account,
                                                  bool load_secrets) {
  GError* error = nullptr;
  ServiceRef secret_service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
  if (error != nullptr) return tl::unexpected(from_gerror(error));
  // A null service without a GError still has to end here, because the search below needs a
  // service object.
  if (!secret_service) return tl::unexpected(no_access("no Secret Service"));
  GHashTable* attributes =
      secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
  // Without the ALL flag the search would stop at one match, and remove has to see each of them.
  // Secrets are loaded only for read; remove passes false, so no secret text is fetched just to
  // delete an item.
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                    (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  GList* found =
      secret_service_search_sync(secret_service.get(), schema(), attributes, flags, nullptr, &error);
  g_hash_table_unref(attributes);
  std::vector<ItemRef> items;
  // Each list element carries its own reference, which the ItemRef takes over. g_list_free then
  // releases only the list links, and the error is tested after that, so items returned beside an
  // error are released too.
  for (GList* l = found; l != nullptr; l = l->next) items.emplace_back(static_cast<SecretItem*>(l->data));
  g_list_free(found);
  if (error != nullptr) return tl::unexpected(from_gerror(error));
  return items;
}

// An empty list gives false, so remove must test for emptiness before it asks this.
bool any_locked(const std::vector<ItemRef>& items) {
  return std::any_of(items.begin(), items.end(),
                     [](const ItemRef& item) { return secret_item_get_locked(item.get()) != 0; });
}

}  // namespace

CredentialResult<std::string> LibsecretCredentialStore::read(std::string_view service,
                                                             std::string_view account) {
  if (auto checked = check_entry(service, account); !checked) return tl::unexpected(checked.error());
  auto items = find_items(std::string(service), std::string(account), true);
  if (!items) return tl::unexpected(items.error());
  if (items->empty()) return tl::unexpected(no_entry_error());
  // Several items can match the same pair, for example in different keyrings. The first unlocked
  // one with a loaded secret decides the answer, so a locked item ahead of it does not hide it.
  for (const ItemRef& item : *items) {
    if (secret_item_get_locked(item.get()) != 0) continue;
    SecretValue* value = secret_item_get_secret(item.get());
    if (value == nullptr) continue;
    gsize length = 0;
    const gchar* text = secret_value_get(value, &length);
    // The text points into the SecretValue, so it is checked and copied before the unref below.
    // The length is passed explicitly, and with a length g_utf8_validate also rejects a NUL byte
    // inside the text, which therefore comes back as BadEncoding.
    CredentialResult<std::string> result =
        g_utf8_validate(text, static_cast<gssize>(length), nullptr) == 0
            ? CredentialResult<std::string>(tl::unexpected(
                  CredentialError{CredentialErrorKind::BadEncoding, "Password cannot be UTF-8 encoded"}))
            : CredentialResult<std::string>(std::string(text, length));
    secret_value_unref(value);
    return result;
  }
  return tl::unexpected(locked_error());
}

CredentialResult<void> LibsecretCredentialStore::write(std::string_view service, std::string_view account,
                                                       std::string_view secret) {
  if (auto checked = check_entry(service, account); !checked) return checked;
  if (secret.size() > kMaxSecretChars) return tl::unexpected(too_long_error("password", kMaxSecretChars));
  // libsecret takes NUL-terminated strings, which a string_view does not promise, hence the
  // copies. Account "vault:/a" with service "Kitewharf" is labelled "vault:/a.Kitewharf"; the
  // label is for display, and lookups use the attributes.
  const std::string s(service), a(account), label = a + "." + s;
  std::string text(secret);
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr,
                                 &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  // Wipes the local copy of the secret before either error return, so it happens whether or not
  // the store succeeded. The caller's own buffer is left as it is.
  crypto::secure_zero(text.data(), text.size());
  if (error != nullptr) return tl::unexpected(from_gerror(error));
  // The call can report failure by its return value alone, and this keeps such a result from
  // passing as success.
  if (stored == 0)
    return tl::unexpected(
        CredentialError{CredentialErrorKind::PlatformFailure, "Platform secure storage failure: not stored"});
  return {};
}

// Deletes every item of the entry, or none: when one of them is in a keyring that stays
// locked, nothing is deleted and the locked keyring is the answer (a missing entry is only
// reported when the store holds no item at all, locked or not).
CredentialResult<void> LibsecretCredentialStore::remove(std::string_view service, std::string_view account) {
  if (auto checked = check_entry(service, account); !checked) return checked;
  auto items = find_items(std::string(service), std::string(account), false);
  if (!items) return tl::unexpected(items.error());
  if (items->empty()) return tl::unexpected(no_entry_error());
  // Tested over the whole list before the first delete, so that a locked item found late cannot
  // leave the entry half removed.
  if (any_locked(*items)) return tl::unexpected(locked_error());
  for (const ItemRef& item : *items) {
    GError* error = nullptr;
    if (secret_item_delete_sync(item.get(), nullptr, &error) == 0) {
      if (error != nullptr) return tl::unexpected(from_gerror(error));
      return tl::unexpected(CredentialError{CredentialErrorKind::PlatformFailure,
                                            "Platform secure storage failure: not deleted"});
    }
  }
  return {};
}

}  // namespace kitewharf::platform

/*
 * Switches the default collection between locked and unlocked for tests, over libsecret's
 * connection to the session bus. Both helpers get the service, resolve the default collection and
 * then act on it, returning an empty text on success or a description of the step that failed. The
 * service and collection objects are released on every return path.
 */
#include "platform/credentials/testing/test_keyring.h"

// The D-Bus level helpers (secret_service_encode_dbus_secret) sit behind this macro.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>

namespace kitewharf::platform::testing {
namespace {

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// Frees the error it is given, so it is called once, on the way out. Null is accepted because a
// missing collection or a lock count of 0 can come without a GError.
std::string message_of(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

bool test_keyring_available() { return std::getenv("KW_KEYRING_TEST") != nullptr; }

std::string lock_default_keyring() {
  GError* error = nullptr;
  std::unique_ptr<SecretService, Unref> service(
      secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
  if (!service) return message_of(error);
  std::unique_ptr<SecretCollection, Unref> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (!collection) return "no default collection: " + message_of(error);
  // The list only borrows the collection: g_list_free drops the links, and the unique_ptr keeps
  // the reference.
  GList* list = g_list_append(nullptr, collection.get());
  const gint locked = secret_service_lock_sync(service.get(), list, nullptr, nullptr, &error);
  g_list_free(list);
  // The call returns how many objects it locked, and one was passed, so anything but 1 is a
  // failure.
  if (locked != 1) return "not locked: " + message_of(error);
  return {};
}

// gnome-keyring's UnlockWithMasterPassword takes the password as a secret of the service
// session, which is why the call goes over libsecret's own connection.
std::string unlock_default_keyring(std::string_view password) {
  GError* error = nullptr;
  std::unique_ptr<SecretService, Unref> service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!service) return message_of(error);
  std::unique_ptr<SecretCollection, Unref> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (!collection) return "no default collection: " + message_of(error);
  SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
  GVariant* secret = secret_service_encode_dbus_secret(service.get(), value);
  secret_value_unref(value);
  // The "@" in the format inserts the encoded secret as it is, and the timeout of -1 means the
  // D-Bus default.
  GVariant* reply = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get())), "org.freedesktop.secrets",
      "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
      "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get())), secret),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return "not unlocked: " + message_of(error);
  g_variant_unref(reply);
  return {};
}

}  // namespace kitewharf::platform::testing

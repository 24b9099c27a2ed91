#include "secret_service.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace orvalin::store::detail {
namespace {

// Entries are matched on both attributes only: the schema name is not compared, so an
// entry written by another tool with the same service and account is found too.
const SecretSchema kSchema = {"com.orvalin.messaging.DeviceKey",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ItemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Service = std::unique_ptr<SecretService, GObjectUnref>;
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;
using Value = std::unique_ptr<SecretValue, ValueUnref>;

// Takes the GError and answers it as ours. Writing into a locked collection, or into the
// default one that does not exist because the prompt to make it was dismissed, means the
// keyring was not unlocked: the user can mend that at once, unlike a missing service.
// gnome-keyring answers a collection that does not exist with UnknownMethod.
KeychainError take_error(GError* error) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "unknown error";
  const bool no_collection = error != nullptr &&
                             (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT)) &&
                             text.find("/org/freedesktop/secrets/collection/") != std::string::npos;
  const bool not_unlocked =
      no_collection || g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
  g_clear_error(&error);
  return not_unlocked ? KeychainError::not_unlocked(std::move(text))
                      : KeychainError::keyring(std::move(text));
}

Attributes attributes(const std::string& service, const std::string& account) {
  return Attributes(secret_attributes_build(&kSchema, "service", service.c_str(), "account",
                                            account.c_str(), nullptr));
}

// A private connection with an open session, so that secrets travel encrypted and no
// cached proxy outlives a restarted daemon.
Result<Service, KeychainError> open_service() {
  GError* error = nullptr;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                    SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) return Err{take_error(error)};
  return Service(service);
}

// Every matching entry, unlocked. The service is asked to unlock locked ones (it may
// prompt the user); one that stays locked is an error, since a locked entry is not a
// missing one.
Result<ItemList, KeychainError> find_items(SecretService* service, GHashTable* attrs,
                                           bool load_secrets) {
  GError* error = nullptr;
  const auto flags = static_cast<SecretSearchFlags>(
      SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  GList* found = secret_service_search_sync(service, &kSchema, attrs, flags, nullptr, &error);
  if (error != nullptr) {
    g_list_free_full(found, g_object_unref);
    return Err{take_error(error)};
  }
  ItemList items(found);
  for (GList* it = items.get(); it != nullptr; it = it->next) {
    if (secret_item_get_locked(SECRET_ITEM(it->data)))
      return Err{KeychainError::not_unlocked("the collection holding the device key is locked")};
  }
  return items;
}

}  // namespace

Result<std::optional<platform::crypto::SecretBytes>, KeychainError> lookup_secret(
    const std::string& service, const std::string& account) {
  auto connection = open_service();
  if (!connection) return Err{std::move(connection).error()};
  const Attributes attrs = attributes(service, account);
  auto items = find_items(connection->get(), attrs.get(), true);
  if (!items) return Err{std::move(items).error()};
  if (items->get() == nullptr) return std::optional<platform::crypto::SecretBytes>();
  // Entries are never written twice (provisioning refuses), so the first is the entry.
  Value value(secret_item_get_secret(SECRET_ITEM(items->get()->data)));
  if (!value)
    return Err{KeychainError::keyring("the secret service did not hand out the device key")};
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  return std::optional<platform::crypto::SecretBytes>(
      platform::crypto::SecretBytes(bytes, bytes + length));
}

Result<void, KeychainError> store_secret(const std::string& service, const std::string& account,
                                         std::span<const std::uint8_t> secret) {
  auto connection = open_service();
  if (!connection) return Err{std::move(connection).error()};
  const Attributes attrs = attributes(service, account);
  // libsecret copies the bytes into its own wiped memory.
  Value value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                               static_cast<gssize>(secret.size()), "application/octet-stream"));
  GError* error = nullptr;
  if (!secret_service_store_sync(connection->get(), &kSchema, attrs.get(),
                                 SECRET_COLLECTION_DEFAULT, "Orvalin device key", value.get(),
                                 nullptr, &error))
    return Err{take_error(error)};
  return {};
}

Result<void, KeychainError> clear_secret(const std::string& service, const std::string& account) {
  auto connection = open_service();
  if (!connection) return Err{std::move(connection).error()};
  const Attributes attrs = attributes(service, account);
  auto items = find_items(connection->get(), attrs.get(), false);
  if (!items) return Err{std::move(items).error()};
  for (GList* it = items->get(); it != nullptr; it = it->next) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(SECRET_ITEM(it->data), nullptr, &error))
      return Err{take_error(error)};
  }
  return {};
}

}  // namespace orvalin::store::detail

// The adapter against a real gnome-keyring daemon on a private session bus (the test
// command starts both). Every test uses its own account name, so the tests share nothing.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "orvalin/store/keychain.hpp"
#include "secret_service.hpp"

namespace orvalin::store {
namespace {

std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key{};
  key.fill(fill);
  key[0] = 0x00;  // the secret is raw bytes: a NUL must survive
  return key;
}

std::string account_for_test() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("test-") + info->test_suite_name() + "-" + info->name();
}

TEST(KeychainErrorTest, TextsAndDebugForms) {
  struct Case {
    KeychainError error;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {{KeychainErrorKind::NotFound, {}}, "no device key provisioned", "NotFound"},
      {{KeychainErrorKind::AlreadyProvisioned, {}},
       "a device key is already provisioned",
       "AlreadyProvisioned"},
      {KeychainError::keyring("locked"), "keychain backend error: locked", "Keyring(locked)"},
      {{KeychainErrorKind::MalformedSecret, {}},
       "stored device key is not 32 bytes",
       "MalformedSecret"},
      {KeychainError::not_unlocked("locked"), "the keyring was not unlocked: locked",
       "NotUnlocked(locked)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(InMemoryKeychainTest, AnswersItsKeyAndIgnoresChanges) {
  const auto key = key_of(7);
  const auto adapter = OrvalinKeychainAdapter::in_memory(key);
  EXPECT_TRUE(adapter.provision_root_key(key_of(9)).ok());
  EXPECT_TRUE(adapter.delete_root_key().ok());
  auto read = adapter.root_key();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(std::vector<std::uint8_t>(read->span().begin(), read->span().end()),
            std::vector<std::uint8_t>(key.begin(), key.end()));
}

TEST(SecretServiceKeychainTest, ProvisionReadDeleteCycle) {
  const auto adapter = OrvalinKeychainAdapter::os(kService, account_for_test());
  auto missing = adapter.root_key();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, KeychainErrorKind::NotFound) << missing.error().debug();
  EXPECT_TRUE(adapter.delete_root_key().ok()) << "a missing entry counts as deleted";

  const auto key = key_of(0xa5);
  ASSERT_TRUE(adapter.provision_root_key(key).ok());
  auto read = adapter.root_key();
  ASSERT_TRUE(read.ok()) << read.error().debug();
  EXPECT_TRUE(std::equal(key.begin(), key.end(), read->span().begin()));

  auto again = adapter.provision_root_key(key_of(0x11));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, KeychainErrorKind::AlreadyProvisioned);
  auto unchanged = adapter.root_key();
  ASSERT_TRUE(unchanged.ok());
  EXPECT_TRUE(std::equal(key.begin(), key.end(), unchanged->span().begin()));

  ASSERT_TRUE(adapter.delete_root_key().ok());
  auto gone = adapter.root_key();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind, KeychainErrorKind::NotFound);
}

TEST(SecretServiceKeychainTest, EntriesAreAddressedByServiceAndAccount) {
  const std::string account = account_for_test();
  const auto ours = OrvalinKeychainAdapter::os(kService, account);
  const auto other_service = OrvalinKeychainAdapter::os("org.example.other", account);
  ASSERT_TRUE(ours.provision_root_key(key_of(1)).ok());
  auto other = other_service.root_key();
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().kind, KeychainErrorKind::NotFound);
  ASSERT_TRUE(other_service.delete_root_key().ok());
  EXPECT_TRUE(ours.root_key().ok()) << "deleting another entry leaves ours";
  ASSERT_TRUE(ours.delete_root_key().ok());
}

TEST(SecretServiceKeychainTest, SecretOfAnotherLengthIsMalformedAndNeverReplaced) {
  for (const std::size_t length : {std::size_t{31}, std::size_t{33}}) {
    SCOPED_TRACE(length);
    const std::string account = account_for_test() + "-" + std::to_string(length);
    const std::vector<std::uint8_t> odd(length, 0x42);
    ASSERT_TRUE(detail::store_secret(kService, account, odd).ok());
    const auto adapter = OrvalinKeychainAdapter::os(kService, account);

    auto read = adapter.root_key();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, KeychainErrorKind::MalformedSecret);
    auto provision = adapter.provision_root_key(key_of(3));
    ASSERT_FALSE(provision.ok());
    EXPECT_EQ(provision.error().kind, KeychainErrorKind::AlreadyProvisioned);
    auto stored = detail::lookup_secret(kService, account);
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ(std::vector<std::uint8_t>((*stored)->begin(), (*stored)->end()), odd);
    ASSERT_TRUE(adapter.delete_root_key().ok());
  }
}

// A locked collection is an error for every operation, never "not found", and nothing
// is written or deleted while it stays locked; it says the keyring was not unlocked, which
// the user can mend, unlike a missing service. The test bus has no prompter, so the
// unlock that libsecret asks for cannot succeed. It locks the store for good, so the
// test command runs this suite in a session of its own.
TEST(LockedKeychainTest, LockedCollectionIsAnErrorNotAMissingKey) {
  const std::string account = account_for_test();
  const auto adapter = OrvalinKeychainAdapter::os(kService, account);
  ASSERT_TRUE(adapter.provision_root_key(key_of(5)).ok());

  GError* error = nullptr;
  // The bus would start a prompter on the test's display and wait for a person; without
  // a display the prompt fails at once, as when nobody is there to unlock.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr);
  GVariantBuilder env;
  g_variant_builder_init(&env, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&env, "{ss}", "DISPLAY", "");
  GVariant* updated = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "UpdateActivationEnvironment", g_variant_new("(a{ss})", &env), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(updated, nullptr) << error->message;
  g_variant_unref(updated);
  g_object_unref(bus);
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  ASSERT_GE(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);

  auto read = adapter.root_key();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, KeychainErrorKind::NotUnlocked) << read.error().debug();
  auto provision =
      OrvalinKeychainAdapter::os(kService, account + "-new").provision_root_key(key_of(6));
  ASSERT_FALSE(provision.ok());
  EXPECT_EQ(provision.error().kind, KeychainErrorKind::NotUnlocked) << provision.error().debug();
  auto erase = adapter.delete_root_key();
  ASSERT_FALSE(erase.ok());
  EXPECT_EQ(erase.error().kind, KeychainErrorKind::NotUnlocked) << erase.error().debug();
}

// No session bus, or no Secret Service on it: an error, never "not found". Run with a
// bus address that nothing listens on.
TEST(NoSecretServiceTest, UnreachableStoreIsAnError) {
  const auto adapter = OrvalinKeychainAdapter::os(kService, account_for_test());
  auto read = adapter.root_key();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, KeychainErrorKind::Keyring) << read.error().debug();
  EXPECT_TRUE(read.error().text().starts_with("keychain backend error: "));
  auto provision = adapter.provision_root_key(key_of(1));
  ASSERT_FALSE(provision.ok());
  EXPECT_EQ(provision.error().kind, KeychainErrorKind::Keyring);
  auto erase = adapter.delete_root_key();
  ASSERT_FALSE(erase.ok());
  EXPECT_EQ(erase.error().kind, KeychainErrorKind::Keyring);
}

}  // namespace
}  // namespace orvalin::store

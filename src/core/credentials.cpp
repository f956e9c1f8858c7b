/*
 * Keeps secrets in the desktop Secret Service through libsecret, with each entry addressed by a
 * schema of two string attributes, service and username. The keyring_* functions get a store from
 * current_store, which returns the test override when one is set and the shared SecretServiceStore
 * otherwise. They then read, write or remove the entry under KEYRING_SERVICE and a
 * "token:"-prefixed user. Each store operation checks the address first, calls libsecret's
 * blocking functions, and turns a GError into AppError(Keyring) through keyring_error. Reads turn
 * those errors into none; writes and deletions pass them to the caller.
 */
#include "core/credentials.hpp"

#include <libsecret/secret.h>

#include <mutex>

#include "core/error.hpp"
#include "core/text.hpp"

namespace orvu::core {

namespace {

constexpr const char* ACCESS_FAILED = "Couldn't access platform secure storage: ";
constexpr const char* STORE_FAILED = "Platform secure storage failure: ";

// The schema is built once, in a function-local static, so every call returns the same pointer.
// Its attribute list ends with the entry whose name is null, which libsecret takes as the end of
// the list.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.orvu.app.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// The store's failure in the user's words. Not reaching the service (no session bus, no daemon,
// a locked collection) reads differently from the service refusing the operation.
AppError keyring_error(const GError* error) {
  // Bus and transport errors, and a locked collection, are counted as not reaching the store; any
  // other domain or code gets the plain failure prefix.
  const bool not_reached = error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR ||
                           (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED);
  return AppError::keyring(std::string(not_reached ? ACCESS_FAILED : STORE_FAILED) +
                           error->message);
}

// Attribute values travel as D-Bus strings: valid UTF-8 and no NUL byte, which would also cut the
// address short and reach another entry.
void check_address(const std::string& service, const std::string& user) {
  for (const std::string* part : {&service, &user})
    if (!is_valid_utf8(*part) || part->find('\0') != std::string::npos)
      throw AppError::keyring(std::string(STORE_FAILED) +
                              "the entry's name is not valid UTF-8 text");
}

// The GError is freed on every path out of a store call, including the throw. keyring_error copies
// the message into the AppError before this destructor runs during unwinding.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() { g_clear_error(&error); }
};

class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<std::string> read(const std::string& service, const std::string& user) override {
    check_address(service, user);
    ErrorHolder holder;
    SecretValue* value =
        secret_password_lookup_binary_sync(credential_schema(), nullptr, &holder.error, "service",
                                           service.c_str(), "username", user.c_str(), nullptr);
    // The error is checked before the value, so a failed lookup is never mistaken for a missing
    // entry.
    if (holder.error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      throw keyring_error(holder.error);
    }
    if (value == nullptr) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The copy is built from the reported length rather than a terminator, so every byte of the
    // stored value is kept.
    std::string secret(bytes, length);
    secret_value_unref(value);
    return secret;
  }

  void write(const std::string& service, const std::string& user,
             const std::string& secret) override {
    check_address(service, user);
    // The secret is stored with the "text/plain" content type, so text that is not UTF-8 is
    // refused before anything reaches the store.
    if (!is_valid_utf8(secret))
      throw AppError::keyring(std::string(STORE_FAILED) + "the secret is not valid UTF-8 text");
    // The label names the entry as the store's own tools show it; it never holds the secret.
    const std::string label = user + "." + service;
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    ErrorHolder holder;
    const gboolean stored = secret_password_store_binary_sync(
        credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
        &holder.error, "service", service.c_str(), "username", user.c_str(), nullptr);
    // The value is released before either check, so it is freed whether the store call succeeded
    // or threw.
    secret_value_unref(value);
    if (holder.error != nullptr) throw keyring_error(holder.error);
    if (!stored) throw AppError::keyring(std::string(STORE_FAILED) + "the secret was not stored");
  }

  bool remove(const std::string& service, const std::string& user) override {
    check_address(service, user);
    ErrorHolder holder;
    const gboolean removed =
        secret_password_clear_sync(credential_schema(), nullptr, &holder.error, "service",
                                   service.c_str(), "username", user.c_str(), nullptr);
    // FALSE without an error is libsecret's "no such entry".
    if (holder.error != nullptr) throw keyring_error(holder.error);
    return removed != FALSE;
  }
};

// The mutex guards only store_override; the store's own calls run outside it.
std::mutex store_mutex;
std::shared_ptr<CredentialStore> store_override;

std::shared_ptr<CredentialStore> current_store() {
  {
    std::lock_guard lock(store_mutex);
    // A copy of the shared_ptr is returned, so the store stays alive for the whole operation even
    // if a test swaps or clears the override meanwhile.
    if (store_override) return store_override;
  }
  return secret_service_store();
}

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store() {
  // The store is created once on first use, and every caller shares that instance.
  static const auto store = std::make_shared<SecretServiceStore>();
  return store;
}

void set_credential_store_for_testing(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(store_mutex);
  // Passing nullptr leaves the override empty, so current_store falls back to the Secret Service.
  store_override = std::move(store);
}

std::string keyring_user(std::string_view key) {
  // For example, the key "own-model" gives the user "token:own-model".
  return std::string(KEYRING_USER_PREFIX) + std::string(key);
}

std::optional<std::string> keyring_get_entry(std::string_view key) {
  try {
    auto secret = current_store()->read(KEYRING_SERVICE, keyring_user(key));
    // A stored value that is not valid UTF-8 reads as none. So does an address refused by
    // check_address, because that throws the AppError caught below.
    if (secret && !is_valid_utf8(*secret)) return std::nullopt;
    return secret;
  } catch (const AppError&) {
    // The contract: a failing store reads like an empty one.
    return std::nullopt;
  }
}

void keyring_set_entry(std::string_view key, std::string_view secret) {
  current_store()->write(KEYRING_SERVICE, keyring_user(key), std::string(secret));
}

void keyring_delete_entry(std::string_view key) {
  // The bool from remove is discarded, so a missing entry counts as success; a thrown AppError
  // still reaches the caller.
  current_store()->remove(KEYRING_SERVICE, keyring_user(key));
}

bool repo_token_exists(std::string_view key) {
  return keyring_get_entry(key).has_value();
}

}  // namespace orvu::core

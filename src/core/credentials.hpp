// The credential store: repository tokens, stored sign-ins and the own-model key live only in the
// operating system's store (the Secret Service), never in a file, a log line or an error text.
//
// An entry is addressed by the service "com.orvu.app.sync" and the user "token:<key>". Reads
// never fail (a failing store reads as empty); writes and deletions report the store's failure as
// AppError(Keyring), so a caller never tells the user a secret was stored or removed when it was
// not. Deleting an entry that does not exist succeeds.
//
// Thread safety: any thread; the operations keep no state and block while the store works, so
// commands call them on the blocking pool. The store serialises its own access; the last of two
// writers of one key wins.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvu::core {

inline constexpr const char* KEYRING_SERVICE = "com.orvu.app.sync";
inline constexpr const char* KEYRING_USER_PREFIX = "token:";
inline constexpr const char* OWN_MODEL_KEYRING_KEY = "own-model";

// Where secrets are kept. Production uses the Secret Service; tests may put another store in.
// Failures are thrown as AppError(Keyring) whose text never holds a secret.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // None when there is no such entry.
  virtual std::optional<std::string> read(const std::string& service, const std::string& user) = 0;
  virtual void write(const std::string& service, const std::string& user,
                     const std::string& secret) = 0;
  // True when an entry was removed, false when there was none.
  virtual bool remove(const std::string& service, const std::string& user) = 0;
};

// The Secret Service through libsecret, in the default collection.
std::shared_ptr<CredentialStore> secret_service_store();
// Replaces the store behind the keyring_* operations; nullptr restores the Secret Service.
void set_credential_store_for_testing(std::shared_ptr<CredentialStore> store);

// "token:" followed by the key.
std::string keyring_user(std::string_view key);

// The secret, or none: no entry, an address the store refuses, an unreachable store and a secret
// that is not valid UTF-8 all read as none.
std::optional<std::string> keyring_get_entry(std::string_view key);

// Creates the entry or replaces its secret; AppError(Keyring) on failure.
void keyring_set_entry(std::string_view key, std::string_view secret);

// Removes the entry. A missing entry is success; every other failure is AppError(Keyring).
void keyring_delete_entry(std::string_view key);

// True when a secret can be read for the key.
bool repo_token_exists(std::string_view key);

}  // namespace orvu::core

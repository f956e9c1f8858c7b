/*
 * Exercises the keyring functions against a real Secret Service on a session bus. Entries are
 * written, read, replaced and deleted under keys that are unique to each run, used from parallel
 * worker threads, looked up with the store's own command-line tool, and refused when the key
 * cannot be carried. A last test probes the store with no bus at all, in a child process. The
 * SecretService fixture skips every test when no session bus address is set, hands out keys
 * through fresh_key, and deletes each recorded key in TearDown.
 */
#include "core/credentials.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace orvu::core {
namespace {

// The real Secret Service on the private session bus that the test command starts.
class SecretService : public ::testing::Test {
 protected:
  // Skipping here stops the test body from running, so no keyring call is ever made without a bus
  // to reach.
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "no session bus: run under scripts/internal/test-session";
  }
  // Each recorded key is deleted, including those of a test that stopped early. AppError is
  // swallowed so that one failing delete neither fails the test nor stops the remaining deletes.
  void TearDown() override {
    for (const auto& key : keys_) {
      try {
        keyring_delete_entry(key);
      } catch (const AppError&) {
      }
    }
  }
  // A key of this run only, removed at the end.
  std::string fresh_key(const std::string& name) {
    // The random UUID keeps each key apart from entries left by other runs or other tests, so the
    // "absent before writing" checks hold. The key is recorded before it is returned, so TearDown
    // removes it even if the test fails right after.
    keys_.push_back("https://git.example/" + name + "/" + new_uuid_v4());
    return keys_.back();
  }
  // Every key TearDown must delete; a test may push a key here directly, as the own-model test
  // does.
  std::vector<std::string> keys_;
};

// Two fresh keys show that writing one is invisible under the other, that a second write replaces
// the first value, and that deleting one key leaves the other intact.
TEST_F(SecretService, WrittenSecretIsReadBackAndReplaced) {
  const std::string key = fresh_key("repo");
  const std::string other = fresh_key("other");
  EXPECT_EQ(keyring_get_entry(key), std::nullopt);
  EXPECT_FALSE(repo_token_exists(key));

  keyring_set_entry(key, "ghp_first");
  EXPECT_EQ(keyring_get_entry(key), "ghp_first");
  EXPECT_TRUE(repo_token_exists(key));
  EXPECT_EQ(keyring_get_entry(other), std::nullopt);
  EXPECT_FALSE(repo_token_exists(other));

  keyring_set_entry(key, "ghp_second");
  EXPECT_EQ(keyring_get_entry(key), "ghp_second");

  // Non-ASCII letters, a four-byte character, quotes and a trailing newline must all come back
  // byte for byte.
  const std::string unusual = "päss wörd ✓ 🔑 {\"refresh\":\"x\"}\n";
  keyring_set_entry(other, unusual);
  EXPECT_EQ(keyring_get_entry(other), unusual);
  EXPECT_EQ(keyring_get_entry(key), "ghp_second");

  keyring_delete_entry(key);
  EXPECT_EQ(keyring_get_entry(key), std::nullopt);
  EXPECT_FALSE(repo_token_exists(key));
  EXPECT_EQ(keyring_get_entry(other), unusual);
}

// Deleting is idempotent: it succeeds both before any write and after the entry is already gone.
TEST_F(SecretService, DeletingAnAbsentEntrySucceeds) {
  const std::string key = fresh_key("never-written");
  EXPECT_NO_THROW(keyring_delete_entry(key));
  EXPECT_EQ(keyring_get_entry(key), std::nullopt);
  keyring_set_entry(key, "t");
  keyring_delete_entry(key);
  EXPECT_NO_THROW(keyring_delete_entry(key));  // again, now that it is gone
}

// Eight threads each write and read back their own key five times. Each round's secret is the key
// plus "#" and the round number, so reading back another round's or another thread's value turns
// ok false.
TEST_F(SecretService, WorkerThreadsUseTheStoreAtTheSameTime) {
  std::vector<std::string> keys;
  for (int i = 0; i < 8; ++i) keys.push_back(fresh_key("parallel-" + std::to_string(i)));
  std::vector<std::future<bool>> workers;
  for (const auto& key : keys)
    workers.push_back(std::async(std::launch::async, [key] {
      bool ok = true;
      for (int round = 0; round < 5; ++round) {
        const std::string secret = key + "#" + std::to_string(round);
        keyring_set_entry(key, secret);
        ok = ok && keyring_get_entry(key) == secret;
      }
      return ok;
    }));
  for (auto& worker : workers) {
    // The wait is bounded, with the limit passed through orvu::test::scaled, so a hung keyring
    // call fails the test instead of blocking it; ASSERT stops at the first worker that is not
    // ready.
    ASSERT_EQ(worker.wait_for(orvu::test::scaled(std::chrono::seconds(60))),
              std::future_status::ready);
    EXPECT_TRUE(worker.get());
  }
}

TEST_F(SecretService, EntryIsAddressedByServiceAndTokenUser) {
  // Recorded first so that TearDown removes the entry whatever happens below.
  keys_.push_back(OWN_MODEL_KEYRING_KEY);
  keyring_set_entry(OWN_MODEL_KEYRING_KEY, "{\"key\":\"sk-own\"}");
  // The store's own tool finds it under the two attributes, nothing of ours in between.
  const auto found = test::run_process({"/usr/bin/secret-tool", "lookup", "service",
                                        "com.orvu.app.sync", "username", "token:own-model"},
                                       "", {}, std::chrono::seconds(20));
  // The expected output has no trailing newline, so the lookup must print exactly the stored
  // bytes.
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.out, "{\"key\":\"sk-own\"}");
}

// One key has an embedded NUL byte and one has a byte that is not valid UTF-8. Each must be
// refused with a Keyring error whose text does not contain the secret, and a read under it must
// find nothing.
TEST_F(SecretService, AddressesTheStoreCannotCarryAreRefused) {
  const std::string bad_keys[] = {std::string("a\0b", 3), "caf\xe9"};
  for (const auto& key : bad_keys) {
    try {
      keyring_set_entry(key, "secret-value");
      ADD_FAILURE() << "stored under a key the store cannot address";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Keyring);
      EXPECT_EQ(e.display().find("secret-value"), std::string::npos);
    }
    EXPECT_EQ(keyring_get_entry(key), std::nullopt);
  }
  // A NUL byte must not cut the key short and reach the entry of its first part.
  const std::string key = fresh_key("prefix");
  keyring_set_entry(key, "kept");
  // Appending a NUL and a tail to a stored key must not address the stored entry: the read finds
  // nothing, the delete throws, and the original value stays.
  EXPECT_EQ(keyring_get_entry(key + std::string("\0tail", 5)), std::nullopt);
  EXPECT_THROW(keyring_delete_entry(key + std::string("\0tail", 5)), AppError);
  EXPECT_EQ(keyring_get_entry(key), "kept");
}

// libsecret keeps its bus connection for the life of the process, so the unreachable store is
// tried in a fresh child process (a death test re-runs this binary).
TEST(UnreachableStore, ReadsAsEmptyAndWritesAndDeletesFail) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  // The session bus address points at a socket name inside an empty temporary folder, so nothing
  // answers there.
  const test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS",
                            "unix:path=" + (dir.path() / "no-bus").string());
  // The child prints its findings to stderr and exits with code 0. The regex requires both the set
  // and the delete to fail with the platform-storage Keyring text plus a non-empty reason, the
  // reads to report empty, and the secret to be absent from the set error.
  EXPECT_EXIT(
      {
        const std::string secret = "ghp_never_shown";
        std::string set_text = "stored";
        try {
          keyring_set_entry("https://git.example/a/b", secret);
        } catch (const AppError& e) {
          // An error of any other kind is replaced by "kind?", which the regex then rejects.
          set_text = kind_name(e.kind()) == std::string_view("Keyring") ? e.display() : "kind?";
        }
        std::string delete_text = "deleted";
        try {
          keyring_delete_entry("https://git.example/a/b");
        } catch (const AppError& e) {
          delete_text = e.display();
        }
        const bool read_empty = !keyring_get_entry("https://git.example/a/b").has_value() &&
                                !repo_token_exists("https://git.example/a/b");
        const bool secret_hidden = set_text.find(secret) == std::string::npos;
        std::cerr << "set=[" << set_text << "] delete=[" << delete_text
                  << "] read_empty=" << read_empty << " secret_hidden=" << secret_hidden
                  << std::endl;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "set=\\[Keyring error: Couldn't access platform secure storage: [^]]+\\] "
      "delete=\\[Keyring error: Couldn't access platform secure storage: [^]]+\\] "
      "read_empty=1 secret_hidden=1");
}

}  // namespace
}  // namespace orvu::core

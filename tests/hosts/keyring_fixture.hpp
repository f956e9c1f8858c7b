// Tests on the real Secret Service (the private session bus that the test command starts). Each
// test gets a GitHub web host of its own, so that its account key cannot meet another test's,
// and every key a test names is removed at its end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/credentials.hpp"
#include "core/error.hpp"
#include "core/uuid.hpp"
#include "hosts/settings.hpp"

namespace orvu::hosts::test_support {

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "no session bus: run under scripts/internal/test-session";
    settings_.github_web_base = "https://gh-" + core::new_uuid_v4().substr(0, 8) + ".test";
    set_host_settings_for_testing(settings_);
  }
  void TearDown() override {
    for (const auto& key : keys_) {
      try {
        core::keyring_delete_entry(key);
      } catch (const AppError&) {
      }
    }
    set_host_settings_for_testing(std::nullopt);
  }
  // The key, remembered for removal.
  std::string key(std::string k) {
    keys_.push_back(k);
    return k;
  }
  void put(const std::string& k, const std::string& secret) {
    core::keyring_set_entry(key(k), secret);
  }
  std::string web() const { return github_web_host(); }
  std::string repo(const std::string& path) const { return "https://" + web() + "/" + path; }

  HostSettings settings_;
  std::vector<std::string> keys_;
};

}  // namespace orvu::hosts::test_support

// Shared set-up of the sync engine's tests: a prepared app data folder, a credential store in
// memory, a shell that records what the engine sends, a stand-in cycle, and helpers that connect
// spaces to a repository address.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/credentials.hpp"
#include "core/sync_lock.hpp"
#include "core/time_text.hpp"
#include "gitsync/address_check.hpp"
#include "gitsync/clock.hpp"
#include "hosts/git_config.hpp"
#include "hosts/token_store.hpp"
#include "shell/shell.hpp"
#include "support/app_fixture.hpp"

namespace orvu::gitsync::test {

// A Shell that keeps every emitted event in order under a mutex, so engine threads can emit while
// a test reads. The other calls only answer: window_labels gives "main", close_window records its
// label, and the rest report false.
class RecordingShell : public shell::Shell {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    // The ordered payload becomes a plain nlohmann::json, which sorts object keys, so dumps in
    // tests show keys alphabetically.
    events_.push_back({std::string(event), nlohmann::json(payload)});
  }
  // Targeted sends are not recorded.
  bool emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override {
    return false;
  }
  std::vector<std::string> window_labels() override { return {"main"}; }
  bool destroy_window(std::string_view) override { return false; }
  bool focus_window(std::string_view) override { return false; }
  bool close_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    closed_.push_back(std::string(label));
    return true;
  }
  // An empty name matches every event. The result is a copy, so a test can walk it while the
  // engine keeps emitting.
  std::vector<std::pair<std::string, nlohmann::json>> events(std::string_view name = {}) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& e : events_)
      if (name.empty() || e.first == name) out.push_back(e);
    return out;
  }
  std::vector<std::string> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Only events are cleared; closed labels stay.
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::string> closed_;
};

// A credential store in a map keyed by service and user joined with a newline. read gives nullopt
// for an absent key, and remove reports whether an entry existed.
class MemoryStore : public core::CredentialStore {
 public:
  std::optional<std::string> read(const std::string& service, const std::string& user) override {
    std::lock_guard lock(mutex_);
    auto it = secrets_.find(service + "\n" + user);
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
  }
  void write(const std::string& service, const std::string& user,
             const std::string& secret) override {
    std::lock_guard lock(mutex_);
    secrets_[service + "\n" + user] = secret;
  }
  bool remove(const std::string& service, const std::string& user) override {
    std::lock_guard lock(mutex_);
    return secrets_.erase(service + "\n" + user) > 0;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
};

inline constexpr const char* PERSON = "person-1";
inline constexpr const char* REMOTE = "https://git.example.test/me/space.git";
inline constexpr const char* TEAM_ID = "0b6f7a3e-5c1d-4e2f-9a8b-7c6d5e4f3a21";
inline constexpr const char* TEAM_ID_2 = "1c7a8b4f-6d2e-4f3a-8b9c-8d7e6f5a4b32";

// A complete https config on branch main, with all three include flags on and a fixed connection
// time. Tests change single fields such as auto_sync or reset_by before calling connect.
inline hosts::GitConfig config_for(std::string remote = REMOTE) {
  hosts::GitConfig c;
  c.remote = std::move(remote);
  c.transport = "https";
  c.branch = "main";
  c.username = "git";
  c.author_name = "Me";
  c.author_email = "me@example.test";
  c.include = hosts::SyncInclude{true, true, true};
  c.connected_at = "2026-01-01T00:00:00.000Z";
  c.host_kind = "other";
  return c;
}

// A steady clock the test moves by hand.
struct ManualClock {
  core::MonotonicTime now = std::chrono::steady_clock::now();
  void advance(std::chrono::seconds s) { now += s; }
};

// SetUp resets the registry, installs store_, signs PERSON in and routes every sync cycle to
// cycle(). TearDown removes each hook and resets the registry again so no state carries into the
// next test.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::reset_registry_for_testing();
    core::set_credential_store_for_testing(store_);
    core::set_registry_context(std::string(PERSON));
    set_cycle_for_testing([this](const SyncJob& job) { return cycle(job); });
  }
  void TearDown() override {
    set_cycle_for_testing(nullptr);
    set_mono_clock_for_testing(nullptr);
    core::set_clock_for_testing(nullptr);
    core::set_credential_store_for_testing(nullptr);
    core::reset_registry_for_testing();
  }

  // Connects the personal space (or a team space) with a stored token.
  core::SpaceFolder connect(const std::string& space_id, const hosts::GitConfig& config,
                            bool token = true) {
    // Any id but PERSON is a team space. An organization row and an active membership for PERSON
    // make it a space the person belongs to.
    const bool team = space_id != PERSON;
    if (team) {
      orvu::test::sql_run(
          "INSERT INTO organizations (id, name, slug, kind) VALUES (?1, 'Team', ?1, 'team')",
          {space_id});
      orvu::test::sql_run(
          "INSERT INTO space_members (space_id, user_id, role, status, joined_at, updated_at) "
          "VALUES (?1, ?2, 'member', 'active', '2026-01-01', '2026-01-01')",
          {space_id, PERSON});
    }
    const core::SpaceFolder folder = core::space_sync_dir(app_.app_dir(), space_id, team);
    hosts::git_sync_write_config(folder.dir, config);
    // The token is stored by remote address. With token false the space is connected but has no
    // sign-in.
    if (token) hosts::store_repo_signin(config.remote, "secret-token");
    return folder;
  }

  void use_manual_clock() {
    // After this the engine's monotonic clock reads clock_.now, which tests set or advance by
    // hand.
    set_mono_clock_for_testing([this] { return clock_.now; });
  }

  // The stand-in cycle: the next scripted outcome, or a plain good report.
  SyncCycleResult cycle(const SyncJob& job) {
    std::function<SyncCycleResult(const SyncJob&)> next;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(job);
      if (!script_.empty()) {
        next = std::move(script_.front());
        script_.erase(script_.begin());
      }
    }
    if (next) return next(job);
    // With no step queued, the result is a report in the job's mode with nothing merged and pushed
    // true.
    SyncCycleResult r;
    r.report.mode = std::string(sync_mode_name(job.mode));
    r.report.merged = "none";
    r.report.pushed = true;
    return r;
  }
  void then(std::function<SyncCycleResult(const SyncJob&)> step) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(step));
  }
  void then_fail(std::string text) {
    // Queues a step that throws AppError::other with the text, as a failing cycle would.
    then([text](const SyncJob&) -> SyncCycleResult { throw AppError::other(text); });
  }
  std::size_t runs() {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }
  std::vector<SyncJob> jobs() {
    std::lock_guard lock(mutex_);
    return jobs_;
  }

  // Only rows of kind 'sync', in insertion order.
  nlohmann::json sync_log_rows() {
    return orvu::test::sql_rows(
        "SELECT space_id, path, report_json FROM sync_log WHERE kind = 'sync' ORDER BY rowid");
  }

  orvu::test::TempAppData app_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  RecordingShell shell_;
  ManualClock clock_;
  std::mutex mutex_;
  std::vector<std::function<SyncCycleResult(const SyncJob&)>> script_;
  std::vector<SyncJob> jobs_;
};

}  // namespace orvu::gitsync::test

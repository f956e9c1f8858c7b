// Computers of one person for the sync engine's tests: each its own application data folder
// (database, machine identity, workspace), made current in turn, syncing the personal space
// "org-1" with a repository of the test git server. Also the process set-up every test of this
// folder needs: libgit2 and the test authority trusted by the engine.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/machine_identity.hpp"
#include "core/spaces.hpp"
#include "core/sync_lock.hpp"
#include "db/setup.hpp"
#include "gitsync/cycle.hpp"
#include "gitsync/git_library.hpp"
#include "hosts/settings.hpp"
#include "support/app_fixture.hpp"
#include "support/git_server.hpp"
#include "support/temp_dir.hpp"

namespace orvu::gitsync::engine_test {

namespace fs = std::filesystem;

inline void prepare_process() {
  init_git_library();
  hosts::HostSettings settings;
  settings.ca_bundle = orvu::test::GitServer::ca_file();
  hosts::set_host_settings_for_testing(settings);
}

inline hosts::GitConfig config_for(const std::string& url) {
  hosts::GitConfig config;
  config.remote = url;
  config.transport = "https";
  config.branch = "main";
  config.username = "";
  config.author_name = "Dana";
  config.author_email = "dana@example.com";
  config.include = {true, true, true};
  config.connected_at = "2026-01-01T00:00:00.000Z";
  config.host_kind = "other";
  return config;
}

class Computer {
 public:
  Computer(std::string name, std::string url, std::string token)
      : name_(std::move(name)), url_(std::move(url)), token_(std::move(token)) {
    prepare_process();
    activate();
    core::write_machine_file(app_dir(), {"machine-" + name_, name_, "2026-01-01T00:00:00.000Z"});
  }
  const std::string& name() const { return name_; }
  // All four paths hang off the temporary folder that activate exports as XDG_DATA_HOME, so each
  // Computer has its own database, repository and workspace; for example, the repository sits at
  // <temp>/com.orvu.app/sync/repo.
  fs::path app_dir() const { return dir_.path() / "com.orvu.app"; }
  fs::path space_dir() const { return app_dir() / "sync"; }
  fs::path repo_dir() const { return space_dir() / "repo"; }
  fs::path workspace() const { return app_dir() / "workspace" / "org-1"; }

  // The registry context is set to "org-1" on every call, but the environment and database setup
  // are redone only when another Computer, or none, was current, so calling it repeatedly on one
  // Computer does not repeat the setup.
  void activate() {
    core::set_registry_context(std::string("org-1"));
    if (current() == this) return;
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    db::setup_database();
    current() = this;
  }
  // Clearing the pointer means a later Computer built at the same address cannot hit the early
  // return in activate and skip its own database setup.
  ~Computer() {
    if (current() == this) current() = nullptr;
  }

  // The progress callback captures this, so the job must not outlive the Computer; it keeps only
  // the phase name and ignores both counters, and it appends under mutex_ so phases() can read at
  // the same time.
  SyncJob job(SyncMode mode = SyncMode::Sync) {
    SyncJob job;
    job.token = token_;
    job.data_dir = app_dir();
    job.space_id = "org-1";
    job.app_version = "0.3.2";
    job.run_db = database_runner();
    job.progress = [this](std::string_view phase, std::uint64_t, std::uint64_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      phases_.emplace_back(phase);
    };
    job.folder = core::SpaceFolder{"org-1", space_dir(), false};
    job.config = config_for(url_);
    job.machine = core::machine_identity(app_dir());
    job.mode = mode;
    return job;
  }

  // Phases are cleared before each run, so after a call phases() lists only the steps of this
  // cycle, which runs to completion before returning.
  SyncCycleResult sync(SyncMode mode = SyncMode::Sync) {
    activate();
    phases_.clear();
    return run_sync_cycle(job(mode));
  }

  std::vector<std::string> phases() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return phases_;
  }
  void set_token(std::string token) { token_ = std::move(token); }

 private:
  // One pointer shared by every Computer in the process, naming the one whose folder the
  // environment and database currently point at.
  static Computer*& current() {
    static Computer* active = nullptr;
    return active;
  }
  orvu::test::TempDir dir_;
  std::string name_;
  std::string url_;
  std::string token_;
  mutable std::mutex mutex_;
  std::vector<std::string> phases_;
};

// A plain git clone with the token in its address: another computer that edits files by hand.
class PlainClone {
 public:
  PlainClone(const std::string& url, const std::string& token)
      : address_("https://someone:" + token + "@" + url.substr(8)) {
    std::string out;
    if (orvu::test::run_git(dir_.path(), {"clone", "-q", address_, "c"}, &out) != 0)
      ADD_FAILURE() << "clone: " << out;
  }
  fs::path path() const { return dir_.path() / "c"; }
  int git(const std::vector<std::string>& args, std::string* out = nullptr) const {
    return orvu::test::run_git(path(), args, out);
  }
  // Commits everything and pushes; the push's exit status.
  int commit_and_push(const std::string& message, std::vector<std::string> push_extra = {}) const {
    std::string out;
    // A failed add or commit, including git's refusal when there is nothing to commit, is recorded
    // but the push is still attempted.
    if (git({"add", "-A"}, &out) != 0 || git({"commit", "-q", "-m", message}, &out) != 0)
      ADD_FAILURE() << "commit: " << out;
    std::vector<std::string> args{"push", "-q"};
    args.insert(args.end(), push_extra.begin(), push_extra.end());
    // Extra options go before the remote, so {"--force"} gives "push -q --force origin HEAD:main".
    args.insert(args.end(), {"origin", "HEAD:main"});
    const int rc = git(args, &out);
    // Only a failed push replaces last_output_, so it keeps the output of the most recent failure;
    // it is mutable because this method is const.
    if (rc != 0) last_output_ = out;
    return rc;
  }
  // The pull merges rather than rebases, and its output is dropped; only the exit status comes
  // back.
  int pull() const {
    std::string out;
    return git({"pull", "-q", "--no-rebase", "origin", "main"}, &out);
  }
  const std::string& last_output() const { return last_output_; }

 private:
  orvu::test::TempDir dir_;
  std::string address_;
  mutable std::string last_output_;
};

}  // namespace orvu::gitsync::engine_test

// Several computers of one person in one test process: each its own application data folder
// (database, machine identity, files), made current in turn. The personal space is "org-1",
// signed in on every computer.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/machine_identity.hpp"
#include "core/sync_lock.hpp"
#include "db/setup.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"

namespace orvu::syncimport::test {

class Computer {
 public:
  explicit Computer(std::string machine_name) : name_(std::move(machine_name)) {
    activate();
    core::write_machine_file(app_dir(), {"machine-" + name_, name_, "2026-01-01T00:00:00.000Z"});
  }
  const std::string& name() const { return name_; }
  std::filesystem::path app_dir() const { return dir_.path() / "com.orvu.app"; }
  std::filesystem::path workspace() const { return app_dir() / "workspace" / "org-1"; }

  // Points the process (app data folder, database connection, signed-in person) at this one.
  void activate() {
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    db::setup_database();
    core::set_registry_context(std::string("org-1"));
  }

  // sync_export_bundle of the personal space into dest; the call's answer.
  nlohmann::json export_bundle(const std::filesystem::path& dest) {
    activate();
    return orvu::test::call_ok("sync_export_bundle",
                               {{"args", {{"org_id", "org-1"}, {"dest_path", dest.string()}}}});
  }

 private:
  orvu::test::TempDir dir_;
  std::string name_;
};

}  // namespace orvu::syncimport::test

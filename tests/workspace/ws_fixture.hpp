// A temporary app data folder with its workspace, a folder outside it, and helpers to call the
// workspace commands and to see that nothing outside the workspace changed.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"

namespace orvu::test {

namespace fs = std::filesystem;
using nlohmann::json;

// What a tree holds: every entry's relative path with its kind and content (or link text).
inline std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    auto rel = it->path().lexically_relative(dir).string();
    auto st = it->symlink_status(ec);
    if (fs::is_symlink(st))
      out[rel] = "link:" + fs::read_symlink(it->path(), ec).string();
    else if (fs::is_directory(st))
      out[rel] = "dir";
    else if (fs::is_regular_file(st))
      out[rel] = "file:" + read_file(it->path());
    else
      out[rel] = "other";
  }
  return out;
}

class WorkspaceTest : public ::testing::Test {
 protected:
  fs::path app() const { return app_.app_dir(); }
  fs::path ws() const { return app_.app_dir() / "workspace"; }
  // A folder beside the app data folder, with a file and a sub-folder.
  fs::path outside() const { return app_.root() / "outside"; }
  // A sibling of the workspace whose name begins like it.
  fs::path sibling() const { return app_.app_dir() / "workspace2"; }

  void SetUp() override {
    write_file(outside() / "secret.md", "secret alpha");
    write_file(outside() / "sub" / "x.md", "outside alpha");
    write_file(sibling() / "note.md", "sibling alpha");
    fs::create_directories(ws());
  }

  // Everything that is not the workspace and not the database.
  std::map<std::string, std::string> outside_state() const {
    auto all = tree_of(app_.root());
    std::map<std::string, std::string> out;
    for (auto& [k, v] : all) {
      if (k == "com.orvu.app/workspace" || k.starts_with("com.orvu.app/workspace/") ||
          k.starts_with("com.orvu.app/orvu.db"))
        continue;
      out.emplace(k, v);
    }
    return out;
  }

  void put(const std::string& rel, std::string_view content) { write_file(ws() / rel, content); }
  void link(const std::string& rel, const fs::path& to) {
    fs::create_directories((ws() / rel).parent_path());
    fs::create_symlink(to, ws() / rel);
  }

  TempAppData app_;
};

inline json args_of(json record) {
  return {{"args", std::move(record)}};
}

inline std::string io_text(int err) {
  return "IO error: " + std::string(strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace orvu::test

// A small git repository made with the git program, with commit times and authors chosen by the
// test, standing in for a space's sync repository.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvu::test {

class SyncRepo {
 public:
  explicit SyncRepo(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    git({"init", "-q", "-b", "main"});
  }
  const std::filesystem::path& dir() const { return dir_; }

  void put(const std::string& path, const std::string& content) {
    std::filesystem::create_directories((dir_ / path).parent_path());
    write_file(dir_ / path, content);
    git({"add", "--", path});
  }
  void remove(const std::string& path) { git({"rm", "-q", "--", path}); }

  // Commits what is staged (or nothing, with --allow-empty) at `date` ("2025-01-02T03:04:05Z").
  // The commit id.
  std::string commit(const std::string& date, const std::string& author = "Orvu on bench-7") {
    git({"-c", "user.name=" + author, "-c", "user.email=orvu@example.invalid", "commit", "-q",
         "--allow-empty", "-m", "sync"},
        date);
    return head();
  }
  std::string head() {
    auto id = git({"rev-parse", "HEAD"});
    return id.substr(0, 40);
  }

 private:
  std::string git(std::vector<std::string> args, const std::string& date = "") {
    std::vector<std::string> argv{"/usr/bin/git", "-C", dir_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::optional<std::string>> env{
        {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"HOME", dir_.string()}};
    if (!date.empty()) {
      env["GIT_AUTHOR_DATE"] = date;
      env["GIT_COMMITTER_DATE"] = date;
    }
    ProcessResult r = run_process(argv, "", env, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  std::filesystem::path dir_;
};

}  // namespace orvu::test

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "db/attachment_cleanup.hpp"
#include "support/app_fixture.hpp"

namespace orvu::db {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class AttachmentCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_capture([this](log::Level, std::string_view, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(message);
    });
    root_ = app_.app_dir() / ATTACHMENTS_DIR_NAME;
  }
  void TearDown() override { log::set_capture(nullptr); }

  // A session row and an attachment row bound to it.
  void add_row(const std::string& session, const std::string& id) {
    test::sql_run(
        "INSERT OR IGNORE INTO chat_sessions (id, org_id, user_id) VALUES (?1, 'org-1', "
        "'user-1')",
        {session});
    test::sql_run(
        "INSERT INTO chat_attachments (id, session_id, filename, mime_type, size_bytes, "
        "storage_path) VALUES (?1, ?2, 'f.png', 'image/png', 1, 'p')",
        {id, session});
  }
  fs::path folder(const std::string& session, const std::string& id = "") {
    fs::path p = root_ / session;
    if (!id.empty()) p /= id;
    fs::create_directories(p);
    test::write_file(p / "file.bin", "x");
    return p;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  test::TempAppData app_;
  fs::path root_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(AttachmentCleanup, NoFolderDoesNothing) {
  EXPECT_EQ(cleanup_attachment_files(app_.app_dir()), 0u);
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(AttachmentCleanup, RemovesOrphansKeepsKnownPairsAndPlainFiles) {
  add_row("s1", "a-kept");
  folder("s1", "a-kept");
  folder("s1", "a-orphan");
  folder("s1", "A-KEPT");  // differs only in case: not the row's folder
  folder("s2", "a-kept");  // known id, but under another session
  test::write_file(root_ / "s1" / "note.txt", "plain files stay");
  test::write_file(root_ / "top.txt", "plain files stay");
  folder("s3", "x1");  // a session whose attachments all lack rows
  folder("s3", "x2");
  fs::create_directories(root_ / "s-empty");

  EXPECT_EQ(cleanup_attachment_files(app_.app_dir()), 5u);
  EXPECT_TRUE(fs::exists(root_ / "s1" / "a-kept" / "file.bin"));
  EXPECT_FALSE(fs::exists(root_ / "s1" / "a-orphan"));
  EXPECT_FALSE(fs::exists(root_ / "s1" / "A-KEPT"));
  EXPECT_TRUE(fs::exists(root_ / "s1" / "note.txt"));
  EXPECT_TRUE(fs::exists(root_ / "top.txt"));
  // Session folders left empty go, silently and uncounted.
  EXPECT_FALSE(fs::exists(root_ / "s2"));
  EXPECT_FALSE(fs::exists(root_ / "s3"));
  EXPECT_FALSE(fs::exists(root_ / "s-empty"));
  EXPECT_EQ(lines(),
            std::vector<std::string>{"[janitor] reaped 5 orphaned attachment directories"});

  // Nothing left to do at the next start.
  EXPECT_EQ(cleanup_attachment_files(app_.app_dir()), 0u);
}

TEST_F(AttachmentCleanup, SessionRowGoneMeansItsFoldersGoAtTheNextStart) {
  add_row("s1", "a1");
  folder("s1", "a1");
  test::sql_run("DELETE FROM chat_sessions WHERE id = 's1'");  // cascades to the attachment row
  app_.prepare();
  EXPECT_FALSE(fs::exists(root_ / "s1"));
}

// A link is removed as a link: what lies behind it is never touched, whether the link stands for
// an attachment folder or for a whole session folder.
TEST_F(AttachmentCleanup, LinksAreNeverFollowedIntoWhatTheyPointAt) {
  test::TempDir outside;
  const fs::path precious = outside.path() / "precious";
  fs::create_directories(precious / "sub");
  test::write_file(precious / "sub" / "keep.txt", "mine");

  fs::create_directories(root_ / "s1");
  fs::create_directory_symlink(precious, root_ / "s1" / "a-link");
  add_row("s1", "a-known-link");
  fs::create_directory_symlink(precious, root_ / "s1" / "a-known-link");
  fs::create_directory_symlink(precious, root_ / "s-link");  // a session folder that is a link
  folder("s1", "a-real");  // an orphaned real folder with a link inside
  fs::create_directory_symlink(precious, root_ / "s1" / "a-real" / "inner-link");

  EXPECT_EQ(cleanup_attachment_files(app_.app_dir()), 2u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "s1" / "a-link")));
  EXPECT_FALSE(fs::exists(root_ / "s1" / "a-real"));
  EXPECT_TRUE(fs::is_symlink(root_ / "s1" / "a-known-link"));
  EXPECT_TRUE(fs::is_symlink(root_ / "s-link"));
  EXPECT_EQ(test::read_file(precious / "sub" / "keep.txt"), "mine");
}

TEST_F(AttachmentCleanup, AFolderThatCannotBeRemovedIsNamedAndNotCounted) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root: permission bits do not stop removal";
  }
  const fs::path stuck = folder("s1", "a-stuck");
  fs::permissions(root_ / "s1", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(cleanup_attachment_files(app_.app_dir()), 0u);
  fs::permissions(root_ / "s1", fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(stuck));
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("[janitor] failed to remove " + stuck.string() + ": ", 0), 0u)
      << logged[0];
}

TEST_F(AttachmentCleanup, UnreadableRowsRemoveNothing) {
  folder("s1", "a1");
  test::sql_run("DROP TABLE chat_attachments");
  EXPECT_THROW(cleanup_attachment_files(app_.app_dir()), AppError);
  EXPECT_TRUE(fs::exists(root_ / "s1" / "a1"));
}

}  // namespace
}  // namespace orvu::db

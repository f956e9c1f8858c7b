/*
 * Tests machine_identity, which returns the identity stored in sync/machine.json under the app
 * data folder. When that file is missing or unreadable, it makes a new UUID v4 with a trimmed host
 * name and a created_at text, and stores them. The tests also cover read_machine_identity, which
 * parses the file text, choose_machine_name, which picks the name from the environment variables
 * or the host, and write_machine_file, which replaces the stored file. Each fixture test works in
 * its own temporary folder, with both name variables removed.
 */
#include "core/machine_identity.hpp"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "support/temp_dir.hpp"

namespace orvu::core {
namespace {

namespace fs = std::filesystem;

// A lowercase UUID whose version digit is 4 and whose variant digit is 8, 9, a or b.
const std::regex UUID_V4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The name steps read these; each test starts without them.
class MachineIdentityTest : public ::testing::Test {
 protected:
  // The data folder is not created in advance, so a test can check that machine_identity creates
  // it.
  fs::path data() const { return dir_.path() / "com.orvu.app"; }
  fs::path file() const { return data() / "sync" / "machine.json"; }
  // A null clock restores the system clock, so a fixed clock set in one test does not reach the
  // next.
  void TearDown() override { set_clock_for_testing(nullptr); }

  test::TempDir dir_;
  test::ScopedEnv no_computername_{"COMPUTERNAME", nullptr};
  test::ScopedEnv no_hostname_{"HOSTNAME", nullptr};
};

TEST_F(MachineIdentityTest, MadeOnceThenKept) {
  // A fixed clock makes created_at exact, so the test can compare it with a known text.
  set_clock_for_testing([] { return std::int64_t{1767225600123}; });
  const test::ScopedEnv name("COMPUTERNAME", std::string("  Lab PC 7 \t"));
  ASSERT_FALSE(fs::exists(data()));  // the app data folder is made too

  const MachineIdentity made = machine_identity(data());
  EXPECT_TRUE(std::regex_match(made.id, UUID_V4)) << made.id;
  EXPECT_EQ(made.name, "Lab PC 7");
  EXPECT_EQ(made.created_at, "2026-01-01T00:00:00.123Z");
  // The stored layout is exact: keys in the order id, name, created_at, two-space indent, and no
  // trailing newline.
  EXPECT_EQ(test::read_file(file()), "{\n  \"id\": \"" + made.id +
                                         "\",\n  \"name\": \"Lab PC 7\",\n  \"created_at\": "
                                         "\"2026-01-01T00:00:00.123Z\"\n}");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(data() / "sync"), fs::directory_iterator()), 1);

  // A later clock and a different name do not matter, because the second call returns the stored
  // identity unchanged.
  set_clock_for_testing([] { return std::int64_t{1800000000000}; });
  const test::ScopedEnv renamed("COMPUTERNAME", std::string("Other"));
  EXPECT_EQ(machine_identity(data()), made);
}

TEST_F(MachineIdentityTest, StoredFileIsReadInAnyOrderAndLeftAlone) {
  const std::string stored =
      "{\"name\": \"Bench\", \"created_at\": \"2025-05-05T05:05:05.005Z\", \"extra\": [1, {}],\n"
      " \"id\": \"not-a-uuid\"}\n";
  test::write_file(file(), stored);
  const MachineIdentity identity = machine_identity(data());
  EXPECT_EQ(identity, (MachineIdentity{"not-a-uuid", "Bench", "2025-05-05T05:05:05.005Z"}));
  EXPECT_EQ(test::read_file(file()), stored);
}

TEST_F(MachineIdentityTest, DamagedFileIsReplacedByANewIdentity) {
  const std::string old_id = "0f6e2a1c-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  // Each text is refused whole: an empty file, a missing field, a name that is not a string, a
  // duplicate key, trailing text, bytes before the brace, an array, and an unclosed object.
  const std::string damaged[] = {
      "",
      "{\"id\": \"" + old_id + "\", \"name\": \"A\"}",  // no created_at
      "{\"id\": \"" + old_id + "\", \"name\": 7, \"created_at\": \"x\"}",
      "{\"id\": \"" + old_id + "\", \"id\": \"b\", \"name\": \"A\", \"created_at\": \"x\"}",
      "{\"id\": \"" + old_id + "\", \"name\": \"A\", \"created_at\": \"x\"} trailing",
      "\xEF\xBB\xBF{\"id\": \"" + old_id + "\", \"name\": \"A\", \"created_at\": \"x\"}",
      "[\"" + old_id + "\", \"A\", \"x\"]",
      "{\"id\": \"" + old_id + "\", \"name\": \"A\", \"created_at\": \"x\"",
  };
  for (const auto& content : damaged) {
    SCOPED_TRACE(content);
    test::write_file(file(), content);
    const MachineIdentity identity = machine_identity(data());
    EXPECT_NE(identity.id, old_id);
    EXPECT_TRUE(std::regex_match(identity.id, UUID_V4));
    // The replacement identity is also stored, so reading the file back gives the identity that
    // was returned.
    EXPECT_EQ(read_machine_identity(test::read_file(file())), identity);
  }
}

TEST_F(MachineIdentityTest, NameComesFromTheHostWithoutItsLocalSuffix) {
  // The buffer is zeroed and one byte larger than the length passed, so the name stays terminated
  // even if gethostname truncates it.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, HOST_NAME_MAX), 0);
  std::string expected = host;
  while (expected.ends_with(".local")) expected.resize(expected.size() - 6);
  if (expected.empty()) expected = FALLBACK_MACHINE_NAME;
  EXPECT_EQ(machine_identity(data()).name, expected);
}

TEST(MachineName, FirstNonEmptySourceWins) {
  using O = std::optional<std::string_view>;
  struct Case {
    O computername;
    O hostname;
    std::string_view host;
    std::string expected;
  };
  const Case cases[] = {
      {"  Lab PC  ", "ignored", "host", "Lab PC"},
      {"   ", " box.local ", "host", "box.local"},  // variables keep ".local"
      {std::nullopt, std::nullopt, "build-box.local\n", "build-box"},
      {std::nullopt, std::nullopt, "mac.local.local", "mac"},
      {std::nullopt, std::nullopt, "mac.LOCAL", "mac.LOCAL"},  // case-sensitive
      {std::nullopt, std::nullopt, "mac.local.lan", "mac.local.lan"},
      {"\xff\xfe", std::nullopt, "host", "host"},                  // not valid UTF-8: skipped
      {std::nullopt, std::nullopt, "caf\xe9", "caf\xef\xbf\xbd"},  // repaired
      {std::nullopt, std::nullopt, ".local", FALLBACK_MACHINE_NAME},
      {std::nullopt, std::nullopt, " \n", FALLBACK_MACHINE_NAME},
      {"", "", "", FALLBACK_MACHINE_NAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(choose_machine_name(c.computername, c.hostname, c.host), c.expected);
  }
}

TEST_F(MachineIdentityTest, AFailedStoreIsReportedAndRetriedNextTime) {
  // A file where the sync folder belongs: the folder cannot be made (this also holds for root).
  test::write_file(data() / "sync", "in the way");
  // Writing a file where the sync folder belongs makes the store fail with an Io AppError. Nothing
  // is kept from the failed call, so once the obstacle is removed a fresh identity is made and
  // stored.
  try {
    machine_identity(data());
    FAIL() << "expected an IO error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Io);
    EXPECT_TRUE(e.display().starts_with("IO error: ")) << e.display();
  }
  fs::remove(data() / "sync");
  const MachineIdentity identity = machine_identity(data());
  EXPECT_EQ(read_machine_identity(test::read_file(file())), identity);
}

TEST_F(MachineIdentityTest, ConcurrentFirstCallsMakeOneIdentity) {
  // Sixteen threads wait on one shared_future and then call machine_identity at the same moment.
  // All of them must receive the same id, and that id must be the one on disk.
  std::vector<std::future<MachineIdentity>> calls;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  for (int i = 0; i < 16; ++i)
    calls.push_back(std::async(std::launch::async, [&, start] {
      start.wait();
      return machine_identity(data());
    }));
  go.set_value();
  std::set<std::string> ids;
  for (auto& call : calls) ids.insert(call.get().id);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(read_machine_identity(test::read_file(file())).id, *ids.begin());
}

TEST_F(MachineIdentityTest, RenameIsWrittenWholeAndReadBack) {
  MachineIdentity identity = machine_identity(data());
  identity.name = "Ätzkammer \"2\"";
  // write_machine_file replaces the stored identity, and JSON escapes the quotes in the name.
  write_machine_file(data(), identity);
  EXPECT_EQ(machine_identity(data()), identity);
  EXPECT_NE(test::read_file(file()).find("\"name\": \"Ätzkammer \\\"2\\\"\""), std::string::npos);

  identity.name = "bad \xff";
  try {
    write_machine_file(data(), identity);
    FAIL() << "expected a JSON error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Json);
  }
  EXPECT_EQ(machine_identity(data()).name, "Ätzkammer \"2\"");  // the old file is intact
}

}  // namespace
}  // namespace orvu::core

// The runtime installer against a download site on 127.0.0.1 with small stand-in files: what
// it downloads, skips and keeps, its failures, the lock file rules and the clean-up of older
// versions.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "dist_server.hpp"
#include "sandbox/installer.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace orvu::sandbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::sha256_hex;
using test::write_file;

// Package name, archive, dependencies.
struct Package {
  std::string name;
  std::string file;
  std::vector<std::string> depends;
};

// The installer is expected to fetch every archive here except "unused", since no other listed
// package depends on it. The sympy/mpmath pair depends on each other, yet each of the two is still
// fetched exactly once.
const std::vector<Package> PACKAGES = {
    {"numpy", "numpy.whl", {}},
    {"scipy", "scipy.whl", {"numpy"}},
    {"pandas", "pandas.whl", {"numpy", "python-dateutil"}},
    {"python-dateutil", "dateutil.whl", {"six"}},
    {"six", "six.whl", {}},
    {"sympy", "sympy.whl", {"mpmath"}},
    {"mpmath", "mpmath.whl", {"sympy"}},  // a cycle
    {"matplotlib", "mpl.whl", {"numpy", "cycler", "pandas"}},
    {"cycler", "cycler.whl", {}},
    {"unused", "unused.whl", {}},
};

// Builds a local download site in which each archive holds "archive of <name>" and a lock file
// pins those archives by their real digests. installer() ties a new installer to the pins and to a
// folder under a temporary root. Every status event it reports is recorded.
class InstallerTest : public ::testing::Test {
 public:
  // FailuresEndTheRunAndKeepWhatWasGood calls this again before each case, to put back the served
  // files and pins that an earlier case changed.
  void SetUp() override {
    json packages = json::object();
    for (const Package& p : PACKAGES) {
      // The content comes from the name, so total_size can work out each size again: "archive of
      // six" is 14 bytes.
      std::string content = "archive of " + p.name;
      server.put(p.file, content);
      packages[p.name] = {{"file_name", p.file},
                          {"sha256", sha256_hex(content)},
                          {"depends", p.depends},
                          {"version", "1"}};
    }
    // The lock file sits in runtime slot 0 and is pinned like the other runtime files. It has to
    // be built after the loop because it holds the archives' digests.
    lock_text = json{{"info", {}}, {"packages", packages}}.dump();
    put_runtime_file(0, lock_text);
    for (size_t i = 1; i < 5; ++i) put_runtime_file(i, "runtime file " + std::to_string(i));
  }

  // Sets the name, pinned digest, served bytes and expected size in one step, so a test that swaps
  // in new content still passes the hash check. The mismatch case calls server.put directly
  // instead, which leaves the old pin in place.
  void put_runtime_file(size_t index, std::string content) {
    names[index] = std::string(RUNTIME_FILES[index].name);
    digests[index] = sha256_hex(content);
    server.put(names[index], content);
    sizes[index] = content.size();
  }

  // Reads names and digests at call time, so a test that changes a slot must call this afterwards.
  // The callback can fire on the installer's own thread, which is why it takes the mutex.
  RuntimeInstaller installer() {
    RuntimeSource source;
    source.base = server.base();
    for (size_t i = 0; i < 5; ++i) source.files[i] = {names[i], digests[i]};
    return RuntimeInstaller(
        source, [this] { return dir(); },
        [this](const PythonRuntimeStatus& s) {
          std::lock_guard lock(events_mutex);
          events.push_back(s);
        });
  }
  fs::path dir() const { return root.path() / "pyodide" / "314.0.7"; }
  size_t event_count() {
    std::lock_guard lock(events_mutex);
    return events.size();
  }
  // Gives the done_bytes a full run should reach: the five runtime files, lock included, plus
  // every archive except "unused".
  std::uint64_t total_size() const {
    std::uint64_t total = 0;
    for (auto s : sizes) total += s;
    for (const Package& p : PACKAGES)
      if (p.name != "unused") total += ("archive of " + p.name).size();
    return total;
  }

  test::TempDir root;
  test::DistServer server;
  std::string lock_text;
  std::array<std::string, 5> names;
  std::array<std::string, 5> digests;
  std::array<std::uint64_t, 5> sizes{};
  std::mutex events_mutex;
  std::vector<PythonRuntimeStatus> events;
};

TEST_F(InstallerTest, InstallsEverythingOnceAndRecordsIt) {
  RuntimeInstaller inst = installer();
  inst.run_install();
  PythonRuntimeStatus status = inst.status();
  EXPECT_EQ(status.error, std::nullopt);
  EXPECT_TRUE(status.installed);
  EXPECT_FALSE(status.installing);
  EXPECT_EQ(status.done_bytes, total_size());
  // A run of small files is expected to report exactly one event, at its end.
  EXPECT_EQ(event_count(), 1u);
  // Runtime files appear in slot order, then archives ordered by package name rather than file
  // name. That is why dateutil.whl, for "python-dateutil", comes after pandas.whl, and mpl.whl,
  // for "matplotlib", comes second.
  EXPECT_EQ(read_file(dir() / "installed.json"),
            R"({"files":["pyodide-lock.json","pyodide.mjs","pyodide.asm.mjs","pyodide.asm.wasm",)"
            R"("python_stdlib.zip","cycler.whl","mpl.whl","mpmath.whl","numpy.whl","pandas.whl",)"
            R"("dateutil.whl","scipy.whl","six.whl","sympy.whl"],"version":"314.0.7"})");
  // The test expects one request per needed archive, with the cycle adding none, and no request
  // for "unused".
  for (const Package& p : PACKAGES)
    EXPECT_EQ(server.requests(p.file), p.name == "unused" ? 0 : 1) << p.name;
  // A successful run must leave no temporary .part file behind.
  for (const auto& entry : fs::directory_iterator(dir()))
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();

  // Installed: the command starts nothing, even with files missing.
  fs::remove(dir() / "numpy.whl");
  // Once installed.json exists, install() reports the runtime as installed and starts no run, even
  // though numpy.whl is gone. The 50 ms sleep gives any stray background run time to show up as a
  // request.
  int before = server.total_requests();
  PythonRuntimeStatus again = inst.install();
  EXPECT_TRUE(again.installed);
  EXPECT_FALSE(again.installing);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server.total_requests(), before);
}

// Deleting the record forces a second run. Files whose digest matches are counted without a
// request, and the changed six.whl is fetched again, so the run makes exactly one request.
TEST_F(InstallerTest, MatchingFilesAreCountedNotFetchedAndWrongOnesReplaced) {
  installer().run_install();
  fs::remove(dir() / "installed.json");
  write_file(dir() / "six.whl", "tampered");
  int before = server.total_requests();
  {
    std::lock_guard lock(events_mutex);
    events.clear();
  }
  RuntimeInstaller inst = installer();
  inst.run_install();
  EXPECT_EQ(inst.status().error, std::nullopt);
  EXPECT_EQ(server.total_requests(), before + 1);
  // Two requests: one from the first run and one for the replacement.
  EXPECT_EQ(server.requests("six.whl"), 2);
  EXPECT_EQ(read_file(dir() / "six.whl"), "archive of six");
  // Files kept from disk still count, so done_bytes reaches the full total.
  EXPECT_EQ(inst.status().done_bytes, total_size());
  EXPECT_EQ(event_count(), 1u);
}

TEST_F(InstallerTest, FailuresEndTheRunAndKeepWhatWasGood) {
  struct Case {
    std::string name;
    std::function<void(InstallerTest&)> arrange;
    std::string error;
    // This is set only where the half-written download is expected to stay on disk.
    bool part_kept = false;
  };
  const std::vector<Case> cases = {
      {"mismatch",
       [](InstallerTest& t) {
         // Neither the file on disk nor the served content matches the pin, which is still the
         // digest of the fixture's original content. The download fails its check and the old file
         // must stay.
         write_file(t.dir() / "pyodide.mjs", "the old one");
         t.server.put("pyodide.mjs", "something else");
       },
       "pyodide.mjs did not match its pinned hash and was not kept"},
      {"archive missing", [](InstallerTest& t) { t.server.answer("scipy.whl", 404); },
       "could not download scipy.whl: HTTP status 404"},
      {"server error", [](InstallerTest& t) { t.server.answer("python_stdlib.zip", 503); },
       "could not download python_stdlib.zip: HTTP status 503"},
      {"broken body", [](InstallerTest& t) { t.server.break_off("pyodide.asm.wasm"); },
       "the download of pyodide.asm.wasm broke off: ", true},
      {"lock not json", [](InstallerTest& t) { t.put_runtime_file(0, "{not json"); },
       "parse error"},
      {"lock without packages",
       [](InstallerTest& t) { t.put_runtime_file(0, R"({"packages":[]})"); },
       "the lock file has no packages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restarts from a fresh server state and an empty version folder. The folder has to
    // exist so that an arrange step can write into it.
    server.clear_faults();
    SetUp();
    fs::remove_all(root.path() / "pyodide");
    fs::create_directories(dir());
    c.arrange(*this);
    RuntimeInstaller inst = installer();
    // Events build up across cases, so the test counts from here and expects exactly one more
    // event for the failed run.
    size_t before = event_count();
    inst.run_install();
    PythonRuntimeStatus status = inst.status();
    ASSERT_TRUE(status.error.has_value());
    EXPECT_NE(status.error->find(c.error), std::string::npos) << *status.error;
    EXPECT_FALSE(status.installing);
    EXPECT_FALSE(status.installed);
    EXPECT_EQ(event_count(), before + 1);
    EXPECT_FALSE(fs::exists(dir() / "installed.json"));
    if (c.name == "mismatch") {
      EXPECT_EQ(read_file(dir() / "pyodide.mjs"), "the old one");
      EXPECT_FALSE(fs::exists(dir() / "pyodide.mjs.part"));
      // The lock file is fetched before pyodide.mjs, so it is already complete when the run fails
      // and it stays.
      EXPECT_TRUE(fs::exists(dir() / "pyodide-lock.json"));  // completed before the failure
    }
    if (c.part_kept) {
      EXPECT_TRUE(fs::exists(dir() / "pyodide.asm.wasm.part"));
    }
  }
}

TEST_F(InstallerTest, UnreachableSiteIsReported) {
  RuntimeSource source;
  // The test expects nothing to answer on port 1. The lock file is the first request, so the error
  // names it.
  source.base = "http://127.0.0.1:1/dist/";
  RuntimeInstaller inst(
      source, [this] { return dir(); }, [](const PythonRuntimeStatus&) {});
  inst.run_install();
  ASSERT_TRUE(inst.status().error.has_value());
  EXPECT_TRUE(inst.status().error->starts_with("could not download pyodide-lock.json: "))
      << *inst.status().error;
}

TEST_F(InstallerTest, OneRunAtATimeAndProgressAsItGoes) {
  // Slot 3 grows to 2,500,000 bytes and slot 4 is held on the server, so the run parks after the
  // large file.
  put_runtime_file(3, std::string(2'500'000, 'w'));
  server.hold("python_stdlib.zip");
  RuntimeInstaller inst = installer();
  // install() starts the run in the background and returns at once, with installing set and
  // nothing counted yet.
  PythonRuntimeStatus first = inst.install();
  EXPECT_TRUE(first.installing);
  EXPECT_EQ(first.done_bytes, 0u);
  // Wait until the run is parked on the held file, after the large one.
  ASSERT_TRUE(test::wait_until([&] { return server.requests("python_stdlib.zip") > 0; }));
  // A second call during the run starts no new run, which the single lock request checked at the
  // end confirms.
  PythonRuntimeStatus second = inst.install();
  EXPECT_TRUE(second.installing);
  EXPECT_GE(second.done_bytes, 2'500'000u);
  // Two events for the large file (each time its counter passed 1,000,000), none for others.
  EXPECT_EQ(event_count(), 2u);
  server.release_all();
  ASSERT_TRUE(test::wait_until([&] { return !inst.status().installing; }));
  EXPECT_TRUE(inst.status().installed);
  EXPECT_EQ(server.requests("pyodide-lock.json"), 1);
  // The third event is the run's end, after the held file was released.
  EXPECT_EQ(event_count(), 3u);
}

// The version folder is a link to another folder. The run must fail before making any request and
// write nothing into the link's target.
TEST_F(InstallerTest, RuntimeFolderThroughALinkIsNotWritten) {
  test::TempDir elsewhere;
  fs::create_directories(root.path() / "pyodide");
  fs::create_directory_symlink(elsewhere.path(), dir());
  RuntimeInstaller inst = installer();
  inst.run_install();
  ASSERT_TRUE(inst.status().error.has_value());
  EXPECT_NE(inst.status().error->find("is a symbolic link"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_EQ(server.total_requests(), 0);
}

TEST(LockPackages, Rules) {
  // Builds a lock entry without "version"; only file name, digest and dependencies are checked
  // here.
  auto entry = [](std::string file, std::string sha, json depends = json::array()) {
    return json{{"file_name", file}, {"sha256", sha}, {"depends", depends}};
  };
  // A digest of 64 lowercase hex digits.
  const std::string good(64, 'a');
  json all = json::object();
  for (const char* name : {"numpy", "scipy", "pandas", "sympy", "matplotlib"})
    all[name] = entry(std::string(name) + ".whl", good);
  struct Case {
    std::string name;
    json lock;
    std::string error;  // empty: resolves
  };
  // Starts from the five root packages and replaces or adds one entry.
  auto with = [&](const char* name, json e) {
    json lock{{"packages", all}};
    lock["packages"][name] = e;
    return lock;
  };
  const std::vector<Case> cases = {
      {"no object", json::array(), "the lock file has no packages"},
      {"packages missing", json{{"info", {}}}, "the lock file has no packages"},
      {"packages an array", json{{"packages", json::array()}}, "the lock file has no packages"},
      {"a dependency without entry", with("sympy", entry("s.whl", good, {"mpmath"})),
       "the lock file has no package mpmath"},
      {"a path as file name", with("numpy", entry("a/numpy.whl", good)),
       "the lock file entry for numpy is not usable"},
      {"a short digest", with("pandas", entry("p.whl", std::string(63, 'a'))),
       "the lock file entry for pandas is not usable"},
      {"a root without entry", json{{"packages", {{"numpy", entry("n.whl", good)}}}},
       "the lock file has no package matplotlib"},
      {"upper-case digest", with("numpy", entry("n.whl", std::string(64, 'A'))), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      std::vector<PackageFile> files = resolve_lock_packages(c.lock);
      ASSERT_EQ(files.size(), 5u);
      EXPECT_EQ(files[0].file_name, "matplotlib.whl");  // sorted by package name
      EXPECT_EQ(files[1].sha256, std::string(64, 'a'));
      continue;
    }
    try {
      resolve_lock_packages(c.lock);
      ADD_FAILURE() << "resolved";
    } catch (const AppError& e) {
      EXPECT_EQ(e.display(), c.error);
    }
  }
}

// Only "0.27.2", "314.0.6" and "314" are expected to go, because they are dotted-number folders
// lower than 314.0.7. Newer or equal versions stay, and so do names that are not versions
// ("latest", "1..2") and the 23-digit name. The plain file "1.0" stays, and so does the link
// "1.0.0", whose target is left untouched.
TEST(OlderRuntimes, OnlyOlderVersionFoldersGo) {
  test::TempDir root;
  test::TempDir outside;
  write_file(outside.path() / "keep.txt", "x");
  for (const char* name : {"0.27.2", "314.0.6", "314.0.7", "314.0.7.1", "400", "latest", "1..2",
                           "314", "99999999999999999999999"})
    fs::create_directories(root.path() / name);
  write_file(root.path() / "314.0.6" / "inner.txt", "old");
  write_file(root.path() / "1.0", "a file");
  fs::create_directory_symlink(outside.path(), root.path() / "1.0.0");
  remove_older_runtimes(root.path(), "314.0.7");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root.path()))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"1..2", "1.0", "1.0.0", "314.0.7", "314.0.7.1", "400",
                                            "99999999999999999999999", "latest"}));
  EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));
}

// Valid names are at most 200 characters of letters, digits and "+_-.". A leading dot, an empty
// name, slashes, backslashes, spaces, "%" and non-ASCII bytes are refused.
TEST(RuntimeFiles, NamesAndStatusRecord) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"pyodide.mjs", true},
      {"numpy-2.4-cp314-any.whl", true},
      {"a+b_c-d.e", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"", false},
      {".hidden", false},
      {"a/b", false},
      {"a b", false},
      {"%70y", false},
      {"\xc3\xa9", false},
      {"a\\b", false},
  };
  for (const auto& [name, ok] : names) EXPECT_EQ(is_runtime_file_name(name), ok) << name;
  PythonRuntimeStatus status;
  // Shows the default status as written to JSON, with version and total_bytes filled in even
  // before any install.
  EXPECT_EQ(orvu::json::write(status).dump(),
            R"({"installed":false,"installing":false,"done_bytes":0,"total_bytes":49622187,)"
            R"("error":null,"version":"314.0.7"})");
}

}  // namespace
}  // namespace orvu::sandbox

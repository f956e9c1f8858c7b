// Every #include "…" of src/ stays inside the directions src/LAYERS allows, the table itself
// points downwards and says no more than the code does, and tests keep out of other folders'
// internals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path REPO_ROOT = fs::path(ORVU_TEST_DATA).parent_path().parent_path();
const fs::path SOURCE_ROOT = REPO_ROOT / "src";
const fs::path TEST_ROOT = REPO_ROOT / "tests";

struct Allowance {
  std::string entry;     // a folder, a header, or "*"
  bool planned = false;  // "~": may stay unused while the folder is being written
};

struct Row {
  int rank = -1;
  std::string reason;
  std::vector<Allowance> allowed;
};

using Layers = std::map<std::string, Row>;
// A file of src/ (relative to it) and the quoted includes it holds.
using Includes = std::map<std::string, std::vector<std::string>>;

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Rows read `folder rank: allowed...  # reason`; a row that does not parse is a problem.
Layers parse_layers(std::istream& in, std::vector<std::string>& problems) {
  Layers layers;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto hash = line.find('#');
    const std::string reason = hash == std::string::npos ? "" : trim(line.substr(hash + 1));
    const std::string body = line.substr(0, hash);
    const auto colon = body.find(':');
    std::istringstream head(body.substr(0, colon));
    std::string folder;
    Row row;
    if (colon == std::string::npos || !(head >> folder >> row.rank)) {
      problems.push_back("row without a folder and a rank: " + line);
      continue;
    }
    if (reason.empty()) problems.push_back(folder + ": row without a reason");
    row.reason = reason;
    std::istringstream words(body.substr(colon + 1));
    for (std::string word; words >> word;) {
      const bool planned = word[0] == '~';
      row.allowed.push_back({planned ? word.substr(1) : word, planned});
    }
    layers[folder] = row;
  }
  return layers;
}

Layers read_layers(std::vector<std::string>& problems) {
  std::ifstream in(SOURCE_ROOT / "LAYERS");
  return parse_layers(in, problems);
}

bool within(const std::string& path, const std::string& folder) {
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

// The longest listed folder that holds the file, or "" for a file directly in src/.
std::string owner(const Layers& layers, const std::string& file) {
  std::string best;
  for (const auto& [folder, row] : layers)
    if (within(file, folder) && folder.size() > best.size()) best = folder;
  return best;
}

bool allows_all(const Row& row) {
  return row.allowed.size() == 1 && row.allowed[0].entry == "*";
}

// An allowance names a folder of the table or one header in one; it covers an include of that
// header, or of any file whose own folder is that folder (a sub-folder with its own row is not
// covered by its parent's entry).
bool covers(const Layers& layers, const std::string& entry, const std::string& include) {
  if (layers.count(entry)) return owner(layers, include) == entry;
  return include == entry;
}

std::vector<std::string> check_table(const Layers& layers) {
  std::vector<std::string> problems;
  for (const auto& [folder, row] : layers) {
    if (allows_all(row)) continue;
    for (const auto& a : row.allowed) {
      const std::string target = owner(layers, a.entry);
      if (target.empty() || (target != a.entry && a.entry.find('.') == std::string::npos)) {
        problems.push_back(folder + " allows " + a.entry + ", which is no folder of the table");
        continue;
      }
      if (target == folder) {
        problems.push_back(folder + " allows its own folder");
      } else if (layers.at(target).rank >= row.rank) {
        problems.push_back(folder + " (rank " + std::to_string(row.rank) + ") allows " + a.entry +
                           " (rank " + std::to_string(layers.at(target).rank) +
                           "): only lower ranks may be allowed");
      }
    }
  }
  return problems;
}

std::vector<std::string> check_includes(const Layers& layers, const Includes& files) {
  std::vector<std::string> problems;
  std::map<std::string, std::set<std::string>> used;  // folder -> allowances used
  std::set<std::string> folders_with_sources;
  for (const auto& [file, includes] : files) {
    const std::string folder = owner(layers, file);
    if (folder.empty()) {
      if (file.find('/') != std::string::npos)
        problems.push_back(file + ": its folder is not in src/LAYERS");
      continue;
    }
    folders_with_sources.insert(folder);
    const Row& row = layers.at(folder);
    if (allows_all(row)) continue;
    for (const std::string& include : includes) {
      const std::string target = owner(layers, include);
      if (target.empty() || target == folder) continue;
      bool ok = false;
      for (const auto& a : row.allowed) {
        if (!covers(layers, a.entry, include)) continue;
        ok = true;
        used[folder].insert(a.entry);
      }
      if (!ok) problems.push_back(file + " includes " + include);
    }
  }
  // A folder with no sources yet has nothing to use its row with.
  for (const std::string& folder : folders_with_sources) {
    const Row& row = layers.at(folder);
    if (allows_all(row)) continue;
    for (const auto& a : row.allowed)
      if (!a.planned && !used[folder].count(a.entry))
        problems.push_back(folder + " allows " + a.entry + ", which no include uses");
  }
  return problems;
}

// The quoted includes of a file that name a file of src/ (generated and sibling headers,
// which name no folder, are left out).
std::vector<std::string> source_includes(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  std::string line;
  const std::string directive = "#include \"";
  while (std::getline(in, line)) {
    if (line.rfind(directive, 0) != 0) continue;
    auto end = line.find('"', directive.size());
    if (end == std::string::npos) continue;
    std::string include = line.substr(directive.size(), end - directive.size());
    if (include.find('/') != std::string::npos && fs::exists(SOURCE_ROOT / include))
      out.push_back(include);
  }
  return out;
}

Includes includes_under(const fs::path& root) {
  Includes files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    files[fs::relative(entry.path(), root).generic_string()] = source_includes(entry.path());
  }
  return files;
}

std::string lines(const std::vector<std::string>& v) {
  std::string all;
  for (const auto& s : v) all += s + "\n";
  return all;
}

TEST(Layers, TheTableReadsAndPointsDownwards) {
  std::vector<std::string> problems;
  const Layers layers = read_layers(problems);
  ASSERT_TRUE(layers.count("core")) << "src/LAYERS not found under " << SOURCE_ROOT;
  const auto table = check_table(layers);
  problems.insert(problems.end(), table.begin(), table.end());
  EXPECT_TRUE(problems.empty()) << lines(problems);
}

TEST(Layers, EveryIncludeFollowsTheTableAndEveryAllowanceIsUsed) {
  std::vector<std::string> ignored;
  const Layers layers = read_layers(ignored);
  ASSERT_TRUE(layers.count("core"));
  const auto problems = check_includes(layers, includes_under(SOURCE_ROOT));
  EXPECT_TRUE(problems.empty()) << lines(problems);
}

// A test may reach into its own folder's internal/ headers, never another folder's.
TEST(Layers, TestsIncludeOnlyTheirOwnFoldersInternals) {
  std::vector<std::string> ignored;
  const Layers layers = read_layers(ignored);
  std::vector<std::string> problems;
  for (const auto& [file, includes] : includes_under(TEST_ROOT)) {
    std::string folder = file.substr(0, file.find('/'));
    for (auto& c : folder) c = c == '_' ? '/' : c;  // tests/shell_plugins tests shell/plugins
    for (const std::string& include : includes) {
      if (include.find("/internal/") == std::string::npos) continue;
      if (owner(layers, include) != folder)
        problems.push_back("tests/" + file + " includes " + include);
    }
  }
  EXPECT_TRUE(problems.empty()) << lines(problems);
}

TEST(Layers, AFileBelongsToTheLongestFolder) {
  std::vector<std::string> ignored;
  const Layers layers = read_layers(ignored);
  EXPECT_EQ(owner(layers, "shell/gtk/bridge.cpp"), "shell/gtk");
  EXPECT_EQ(owner(layers, "shell/shell.hpp"), "shell");
  EXPECT_EQ(owner(layers, "main.cpp"), "");
}

// The checks themselves, on a small table where each case breaks one rule.
Layers fixture(const std::string& text, std::vector<std::string>& problems) {
  std::istringstream in(text);
  return parse_layers(in, problems);
}

constexpr const char* BASE =
    "core 0:  # ground\n"
    "db 1: core  # data\n"
    "shell 1:  # port\n"
    "shell/plugins 2: core  # services\n";

TEST(Layers, TheChecksRefuseWhatTheTableForbids) {
  struct Case {
    const char* name;
    const char* rows;  // appended to BASE
    Includes files;
    const char* expected;  // a piece of the one problem reported
  };
  const std::vector<Case> cases = {
      {"same rank",
       "hosts 1: core db  # x\n",
       {{"hosts/a.cpp", {"core/a.hpp", "db/a.hpp"}}},
       "only lower ranks"},
      {"higher rank",
       "hosts 2: core  # x\nweb 1: hosts  # y\n",
       {{"hosts/a.cpp", {"core/a.hpp"}}, {"web/a.cpp", {"hosts/a.hpp"}}},
       "only lower ranks"},
      {"unused allowance",
       "hosts 2: core db  # x\n",
       {{"hosts/a.cpp", {"core/a.hpp"}}},
       "hosts allows db, which no include uses"},
      {"sub-folder through its parent",
       "web 3: core shell  # x\n",
       {{"web/a.cpp", {"core/a.hpp", "shell/shell.hpp", "shell/plugins/fs.hpp"}}},
       "web/a.cpp includes shell/plugins/fs.hpp"},
      {"one header allowed, another used",
       "web 3: core db/a.hpp  # x\n",
       {{"web/a.cpp", {"core/a.hpp", "db/a.hpp", "db/b.hpp"}}},
       "web/a.cpp includes db/b.hpp"},
      {"a folder not in the table", "", {{"nowhere/a.cpp", {}}}, "not in src/LAYERS"},
      {"no reason", "hosts 2: core\n", {{"hosts/a.cpp", {"core/a.hpp"}}}, "without a reason"},
      {"no rank", "hosts: core  # x\n", {}, "without a folder and a rank"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> problems;
    const Layers layers = fixture(std::string(BASE) + c.rows, problems);
    for (const auto& p : check_table(layers)) problems.push_back(p);
    for (const auto& p : check_includes(layers, c.files)) problems.push_back(p);
    ASSERT_EQ(problems.size(), 1u) << c.name << ":\n" << lines(problems);
    EXPECT_NE(problems[0].find(c.expected), std::string::npos) << c.name << ": " << problems[0];
  }
}

TEST(Layers, PlannedAllowancesAndEmptyFoldersAreNotUnused) {
  std::vector<std::string> problems;
  const Layers layers = fixture(std::string(BASE) +
                                    "sync 3: core ~db ~shell  # being written\n"
                                    "teams 4: core db sync  # no sources yet\n",
                                problems);
  for (const auto& p : check_table(layers)) problems.push_back(p);
  for (const auto& p : check_includes(layers, {{"sync/a.cpp", {"core/a.hpp", "db/a.hpp"}}}))
    problems.push_back(p);
  EXPECT_TRUE(problems.empty()) << lines(problems);
}

}  // namespace

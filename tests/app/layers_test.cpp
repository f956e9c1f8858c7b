// Every #include "…" of src/ stays inside the directions src/LAYERS allows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path SOURCE_ROOT = fs::path(ORVU_TEST_DATA).parent_path().parent_path() / "src";

using Layers = std::map<std::string, std::vector<std::string>>;

Layers read_layers() {
  Layers layers;
  std::ifstream in(SOURCE_ROOT / "LAYERS");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::vector<std::string> allowed;
    std::istringstream words(line.substr(colon + 1));
    for (std::string word; words >> word;) allowed.push_back(word);
    layers[line.substr(0, colon)] = allowed;
  }
  return layers;
}

bool within(const std::string& path, const std::string& folder) {
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

// The longest listed folder that holds the file, or "" for a file directly in src/.
std::string owner(const Layers& layers, const std::string& file) {
  std::string best;
  for (const auto& [folder, allowed] : layers)
    if (within(file, folder) && folder.size() > best.size()) best = folder;
  return best;
}

std::vector<std::string> quoted_includes(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  std::string line;
  const std::string directive = "#include \"";
  while (std::getline(in, line)) {
    if (line.rfind(directive, 0) != 0) continue;
    auto end = line.find('"', directive.size());
    if (end != std::string::npos)
      out.push_back(line.substr(directive.size(), end - directive.size()));
  }
  return out;
}

TEST(Layers, EveryIncludeFollowsTheTable) {
  const Layers layers = read_layers();
  ASSERT_TRUE(layers.count("core")) << "src/LAYERS not found under " << SOURCE_ROOT;
  std::vector<std::string> violations;
  for (const auto& entry : fs::recursive_directory_iterator(SOURCE_ROOT)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    const std::string file = fs::relative(entry.path(), SOURCE_ROOT).generic_string();
    const std::string folder = owner(layers, file);
    if (folder.empty() && file.find('/') != std::string::npos) {
      violations.push_back(file + ": its folder is not in src/LAYERS");
      continue;
    }
    if (folder.empty()) continue;
    const auto& allowed = layers.at(folder);
    if (allowed.size() == 1 && allowed[0] == "*") continue;
    for (const std::string& include : quoted_includes(entry.path())) {
      // Generated and sibling headers name no folder of ours.
      if (include.find('/') == std::string::npos || !fs::exists(SOURCE_ROOT / include)) continue;
      if (owner(layers, include) == folder) continue;
      bool ok = false;
      for (const auto& a : allowed) ok = ok || within(include, a);
      if (!ok) violations.push_back(file + " includes " + include);
    }
  }
  std::string all;
  for (const auto& v : violations) all += v + "\n";
  EXPECT_TRUE(violations.empty()) << all;
}

TEST(Layers, AFileBelongsToTheLongestFolder) {
  const Layers layers = read_layers();
  EXPECT_EQ(owner(layers, "shell/gtk/bridge.cpp"), "shell/gtk");
  EXPECT_EQ(owner(layers, "shell/shell.hpp"), "shell");
  EXPECT_EQ(owner(layers, "main.cpp"), "");
}

}  // namespace

// Runs a program with input, environment and a time limit, and collects its output.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvu::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed at the time limit or by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

// env entries with a value set the variable; those without remove it.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(60),
                          const std::string& cwd = "");

// orvu --headless fed with one JSON line per call; replies parsed by id.
struct HeadlessSession {
  ProcessResult process;
  std::vector<nlohmann::json> lines;  // every stdout line, parsed
  // The reply line with this id (null when none).
  nlohmann::json reply(const nlohmann::json& id) const;
};
HeadlessSession run_headless(const std::vector<std::string>& input_lines,
                             const std::map<std::string, std::optional<std::string>>& env,
                             std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace orvu::test

// `orvu --headless` driven as the page drives it: one call at a time, each answer awaited before
// the next call, with the event lines that came meanwhile kept in order.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvu::test {

class HeadlessPage {
 public:
  // Starts the program with XDG_DATA_HOME set to data_home.
  explicit HeadlessPage(const std::string& data_home);
  ~HeadlessPage();
  HeadlessPage(const HeadlessPage&) = delete;
  HeadlessPage& operator=(const HeadlessPage&) = delete;

  // The reply line ({"id", "ok"} or {"id", "error"}), waiting at most 60 s; null on a timeout.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args);
  // Every {"event", "payload"} line read so far.
  const std::vector<nlohmann::json>& events() const { return events_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int id_ = 0;
  std::string buffer_;
  std::vector<nlohmann::json> events_;
};

}  // namespace orvu::test

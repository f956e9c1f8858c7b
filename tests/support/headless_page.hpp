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
  // Sends the call without waiting for its answer; returns its id.
  int send(const std::string& cmd, const nlohmann::json& args);
  // For a call that is to end the program (a fault point kills it): the reply line when one came,
  // null once the program's output ended; true in *ended when it did.
  nlohmann::json call_until_exit(const std::string& cmd, const nlohmann::json& args, bool* ended);
  // Sends the call without waiting, closes the program's input and waits (at most 60 s) for it to
  // end; its wait status, or -1 when it did not end.
  int send_and_close_input(const std::string& cmd, const nlohmann::json& args);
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

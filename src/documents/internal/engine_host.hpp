// One running PDF engine host process (engine/host_protocol.h), seen from the program: started
// with its limits, asked one request at a time, killed and reaped when it is let go or fails.
//
// Thread safety: one thread uses a host at a time; the pool in engine.cpp hands hosts out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "documents/engine.hpp"
#include "documents/engine/host_protocol.h"

namespace orvu::documents::internal {

// The host stopped (crashed, over a limit, or out of time) and was reaped; text says which.
struct EngineStopped {
  std::string text;
};

class EngineHost {
 public:
  // Starts the host and waits for its greeting. None with error set when it cannot run or
  // cannot bind the module.
  static std::unique_ptr<EngineHost> start(const std::filesystem::path& program,
                                           const std::string& module, const EngineLimits& limits,
                                           std::string& error);
  ~EngineHost();
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;

  struct Reply {
    bool ok = false;
    double a = 0, b = 0;
    std::string error;  // the engine's text when not ok
  };
  // One request. The reply's payload goes into text, or into pixels when they are given (it
  // must then be exactly their size). Throws EngineStopped when the host did not answer.
  Reply call(const orvu_pdf_request& request, std::string_view payload, std::string* text,
             std::vector<uint8_t>* pixels);

  // Alive, nothing waiting on its socket and no refusal served: fit for another session.
  bool reusable();
  const EngineLimits& limits() const { return limits_; }

  enum class End { Exited, Deadline, Unreadable };

 private:
  EngineHost(pid_t pid, int fd, const EngineLimits& limits) : pid_(pid), fd_(fd), limits_(limits) {}
  [[noreturn]] void stop(End end);
  void read_exactly(void* out, size_t len, int64_t deadline_ms);
  pid_t pid_;
  int fd_;
  EngineLimits limits_;
  std::string stopped_;  // why, once the host is gone
  bool retire_ = false;
};

}  // namespace orvu::documents::internal

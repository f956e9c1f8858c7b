// The command table: the 111 command names of the system and the handlers registered for them.
// Only commands that are built are registered; a name without a handler is answered as unknown.
//
// Thread safety: filled once at start-up (register_all_commands) before any call is served,
// read-only afterwards.
#pragma once

#include <array>
#include <string_view>
#include <unordered_map>

#include "core/command.hpp"

namespace orvu::app {

inline constexpr size_t COMMAND_COUNT = 111;
extern const std::array<std::string_view, COMMAND_COUNT> COMMAND_NAMES;
bool is_command_name(std::string_view name);

// Synchronous commands answer on the caller's thread and must do only brief work.
enum class Mode { Task, Synchronous };

struct CommandEntry {
  core::Handler handler;
  Mode mode = Mode::Task;
};

class CommandTable {
 public:
  // Aborts on a name outside COMMAND_NAMES or registered twice: both are programming errors.
  void add(std::string_view name, core::Handler handler, Mode mode = Mode::Task);
  const CommandEntry* find(std::string_view name) const;
  size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::string_view, CommandEntry> entries_;
};

// The process's table, filled by register_all_commands() on first use.
const CommandTable& command_table();

}  // namespace orvu::app

// The one list of the system's 111 commands (name, folder, mode) and the table of handlers that
// the folders register for them. The dispatcher and the access-control set are both derived from
// COMMANDS; only built commands are registered, and a name without a handler is answered as
// unknown.
//
// Every folder registers through one typed form:
//
//   table.add<WsReadArgs>("ws_read", ws_read);   // WsReadArgs read from the call's "args"
//   table.add_raw("git_sync_status", status);    // handler reads named arguments itself
//
// A body answers with a described record (written in its field order), a JSON value, or nothing
// (null).
//
// Thread safety: filled once at start-up before any call is served, read-only afterwards.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/command.hpp"
#include "core/json_record.hpp"

namespace orvu::core {

// Synchronous commands answer on the caller's thread and must do only brief work.
enum class Mode { Task, Synchronous };

struct CommandInfo {
  std::string_view name;
  std::string_view folder;  // the src/ folder that registers it
  Mode mode = Mode::Task;
};

inline constexpr std::size_t COMMAND_COUNT = 111;
// In the order of the access-control set "app-commands".
extern const std::array<CommandInfo, COMMAND_COUNT> COMMANDS;

const CommandInfo* find_command(std::string_view name);

// The front-end's answer to a name no registered command has: "Command {} not found".
std::string not_found_text(std::string_view command);

struct CommandEntry {
  Handler handler;
  Mode mode = Mode::Task;
};

class CommandTable {
 public:
  // Aborts on a name outside COMMANDS or registered twice: both are programming errors.
  void add_raw(std::string_view name, Handler handler);

  // Body: R(const Args&, CallContext&) or R(const Args&).
  template <class Args, class Body>
  void add(std::string_view name, Body body) {
    add_raw(name,
            [body = std::move(body)](const CallArgs& call_args,
                                     CallContext& context) -> nlohmann::ordered_json {
              Args args = call_args.get<Args>("args");
              if constexpr (std::is_invocable_v<const Body&, const Args&, CallContext&>)
                return answer([&] { return body(args, context); });
              else
                return answer([&] { return body(args); });
            });
  }

  const CommandEntry* find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }

 private:
  template <class Run>
  static nlohmann::ordered_json answer(Run&& run) {
    using R = std::invoke_result_t<Run>;
    if constexpr (std::is_void_v<R>) {
      run();
      return nullptr;
    } else if constexpr (json::Record<R>) {
      return json::write<R>(run());
    } else {
      return nlohmann::ordered_json(run());
    }
  }

  std::unordered_map<std::string_view, CommandEntry> entries_;
};

}  // namespace orvu::core

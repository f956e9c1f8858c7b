// The one list of the system's 111 commands (name, folder, mode) and the table of handlers that
// the folders register for them. The dispatcher and the access-control set are both derived from
// COMMANDS; only built commands are registered, and a name without a handler is answered as
// unknown.
//
// Every folder registers through one typed form:
//
//   table.add<WsReadArgs>("ws_read", ws_read);          // WsReadArgs read from the call's "args"
//   table.add<TopLevel<CancelArgs>>("python_cancel", f); // its fields read from the call's keys
//   table.add<NoArgs>("sync_machine", sync_machine);     // nothing read
//
// A body takes the record (none for NoArgs) and optionally the CallContext&, and answers with a
// described record (written in its field order), a JSON value, or nothing (null). A command
// whose row names a failure text answers an exception that is no AppError with that text
// (e.g. "Export task failed: {}"), so the user sees which work did not run.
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
#include "core/failure_text.hpp"
#include "core/json_record.hpp"

namespace orvu::core {

// Synchronous commands answer on the caller's thread and must do only brief work.
enum class Mode { Task, Synchronous };

struct CommandInfo {
  std::string_view name;
  std::string_view folder;  // the src/ folder that registers it
  Mode mode = Mode::Task;
  // Answers a failure outside the application's own errors; {} is the exception's text.
  FailureText failure = {};
};

// A command without arguments.
struct NoArgs {};

// A record whose fields are the call's own keys (`{"ownerId": …}`), not members of "args".
template <class Args>
struct TopLevel {};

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
  // Body: R(const Args&, CallContext&) or R(const Args&); R(CallContext&) or R() for NoArgs.
  // Aborts on a name outside COMMANDS or registered twice: both are programming errors.
  template <class Args, class Body>
  void add(std::string_view name, Body body) {
    add_handler(name,
                [body = std::move(body)](const CallArgs& call_args,
                                         CallContext& context) -> nlohmann::ordered_json {
                  if constexpr (std::is_same_v<Args, NoArgs>) {
                    if constexpr (std::is_invocable_v<const Body&, CallContext&>)
                      return answer([&] { return body(context); });
                    else
                      return answer([&] { return body(); });
                  } else {
                    using Read = typename ReadOf<Args>::type;
                    Read args = ReadOf<Args>::read(call_args);
                    if constexpr (std::is_invocable_v<const Body&, const Read&, CallContext&>)
                      return answer([&] { return body(args, context); });
                    else
                      return answer([&] { return body(args); });
                  }
                });
  }

  const CommandEntry* find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }

 private:
  template <class Args>
  struct ReadOf {
    using type = Args;
    static Args read(const CallArgs& call_args) { return call_args.get<Args>("args"); }
  };
  template <class Args>
  struct ReadOf<TopLevel<Args>> {
    using type = Args;
    // Field by field in the described order, each under its own key, as CallArgs reads it.
    static Args read(const CallArgs& call_args) {
      Args args;
      std::apply([&](const auto&... field) { (read_field(call_args, field, args), ...); },
                 Args::fields());
      return args;
    }
    template <class M>
    static void read_field(const CallArgs& call_args, const json::Field<Args, M>& field,
                           Args& args) {
      if (field.presence == json::Presence::Default && !call_args.has(field.key)) return;
      args.*field.member = call_args.get<M>(field.key);
    }
  };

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

  void add_handler(std::string_view name, Handler handler);

  std::unordered_map<std::string_view, CommandEntry> entries_;
};

}  // namespace orvu::core

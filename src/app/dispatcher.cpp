/*
 * Routes a command call to its registered handler and answers it. invoke_handler looks the name up
 * in the process command table and either runs answer_call at once or posts it to the runtime.
 * answer_call turns the handler's value, or any exception it catches, into one Reply and hands it
 * to the call's respond callback.
 */
#include "app/dispatcher.hpp"

#include <memory>
#include <new>

#include <fmt/format.h>

#include "app/registration.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "shell/shell.hpp"

namespace orvu::app {

void answer_call(const core::Handler& handler, core::Call& call, shell::Shell* shell) {
  core::Reply reply;
  try {
    core::CallArgs args(call);
    core::CallContext context{call.command, call.window, shell, {}, &args, call.takes_json_text};
    if (shell != nullptr)
      context.events = [shell](std::string_view event, const nlohmann::json& payload) {
        shell->emit(event, payload);
      };
    reply.value = handler(args, context);
    reply.ok = true;
  } catch (const AppError& e) {
    reply.value = e.display();
  } catch (const std::bad_alloc&) {
    // The call's own data is gone with the stack; a short text still fits.
    reply.value = AppError::other(OUT_OF_MEMORY_TEXT).display();
  } catch (const std::exception& e) {
    // A library failure nobody turned into an AppError still answers the call.
    reply.value = AppError::other(e.what()).display();
  }
  if (call.respond) call.respond(std::move(reply));
}

bool invoke_handler(core::Call call, shell::Shell* shell) {
  const core::CommandEntry* entry = command_table().find(call.command);
  if (entry == nullptr) return false;
  if (entry->mode == core::Mode::Synchronous) {
    answer_call(entry->handler, call, shell);
    return true;
  }
  // The call is moved into a shared pointer so the posted task owns it after this frame returns;
  // entry stays valid because the table is a function-local static.
  auto owned = std::make_shared<core::Call>(std::move(call));
  core::Runtime::instance().post(
      [entry, owned, shell] { answer_call(entry->handler, *owned, shell); });
  return true;
}

}  // namespace orvu::app

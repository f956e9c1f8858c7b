// A page call: read it, pass it through the access table, hand it to a plug-in operation or the
// dispatcher, and answer it once through the message's reply.
#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "context/app_context.hpp"
#include "core/command.hpp"
#include "core/command_table.hpp"
#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "shell/channel_budget.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/desktop_state.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/texts.hpp"
#include "shell/plugins/router.hpp"

namespace orvu::gtk {

namespace {

constexpr std::string_view TARGET = "orvu_desktop_lib::shell";

// The reply of one message: answered once, on the main thread, whichever thread answers; a
// reply that nobody gives is answered with an error rather than leaving the page waiting.
class ReplySink {
 public:
  ReplySink(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ReplySink(const ReplySink&) = delete;
  ReplySink& operator=(const ReplySink&) = delete;
  // Main thread only, as finish() is.
  ~ReplySink() { webkit_script_message_reply_unref(reply_); }

  // Main thread only.
  void send(const std::string& text) {
    ORVU_ASSERT_MAIN_THREAD();
    if (sent_) return;
    sent_ = true;
    auto value = adopt(jsc_value_new_string(context_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_, value.get());
  }
  void finish(const nlohmann::json& id) { send(reply_text(id, false, texts::CALL_DROPPED)); }

 private:
  WebKitScriptMessageReply* reply_;
  GObjectPtr<JSCContext> context_;
  bool sent_ = false;
};

// Shared by every copy of a call's responder; the last copy finishes the reply on the main loop.
std::shared_ptr<ReplySink> make_sink(WebKitScriptMessageReply* reply, JSCContext* context,
                                     nlohmann::json id) {
  return std::shared_ptr<ReplySink>(new ReplySink(reply, context), [id](ReplySink* sink) {
    run_on_main([sink, id] {
      sink->finish(id);
      delete sink;
    });
  });
}

PageReply make_reply(std::shared_ptr<ReplySink> sink, nlohmann::json id) {
  return [sink = std::move(sink), id = std::move(id)](bool ok, nlohmann::json value) {
    std::string text = reply_text(id, ok, value);
    std::shared_ptr<ReplySink> keep = sink;
    run_on_main([keep, text = std::move(text)] { keep->send(text); });
  };
}

void route_plugin(DesktopState& state, WebWindow& caller, const std::string& key,
                  const nlohmann::json& args, const PageReply& reply) {
  try {
    if (run_gtk_plugin_call(state, caller, key, args, reply)) return;
  } catch (const AppError& e) {
    reply(false, e.display());
    return;
  }
  if (!shell::plugins::is_display_free(key)) {
    reply(false, core::not_found_text(key));
    return;
  }
  // File access, the updater and the launcher may block: never on the main loop.
  core::Runtime::instance().post([key, args, reply] {
    try {
      reply(true, shell::plugins::route_plugin_call(key, args));
    } catch (const AppError& e) {
      reply(false, e.display());
    } catch (const std::exception& e) {
      reply(false, AppError::other(e.what()).display());
    }
  });
}

std::optional<core::ChannelSender> open_channel(std::weak_ptr<DesktopState> weak,
                                                uint64_t window_id, const nlohmann::json& arg) {
  std::optional<uint64_t> channel = channel_id(arg);
  if (!channel) return std::nullopt;
  // Delivery happens on the main loop, so a page that has gone is learnt one message late. A
  // message counts against the channel's budget until the page has run it.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto budget = std::make_shared<shell::ChannelBudget>();
  return core::ChannelSender(
      [weak, window_id, channel = *channel, gone, budget](const nlohmann::ordered_json& message) {
        if (gone->load()) return false;
        std::string script = channel_script(channel, message);
        const std::size_t bytes = script.size();
        if (!budget->acquire(bytes, shell::CHANNEL_PATIENCE)) return false;
        post_to_main([weak, window_id, gone, budget, bytes, script = std::move(script)] {
          auto state = weak.lock();
          WebWindow* window = state ? state->find(window_id) : nullptr;
          if (window == nullptr) {
            gone->store(true);
            budget->stop();
            return;
          }
          run_page_script(*window, script,
                          [budget, bytes](shell::ScriptResult) { budget->release(bytes); });
        });
        return true;
      });
}

}  // namespace

void handle_page_message(DesktopState& state, uint64_t window_id, JSCValue* message,
                         WebKitScriptMessageReply* reply) {
  ORVU_ASSERT_MAIN_THREAD();
  JSCContext* js = jsc_value_get_context(message);
  GCharPtr raw(jsc_value_to_json(message, 0));
  std::string text = raw ? raw.get() : "";

  std::string call_text;
  std::string origin;
  try {
    nlohmann::json envelope = json::parse_strict(text);
    if (envelope.is_object() && envelope.value("call", nlohmann::json()).is_string() &&
        envelope.value("origin", nlohmann::json()).is_string()) {
      call_text = envelope["call"].get<std::string>();
      origin = envelope["origin"].get<std::string>();
    }
  } catch (const AppError&) {
  }
  std::optional<PageCall> call = parse_page_call(call_text);
  nlohmann::json id = call ? call->id : nlohmann::json();
  PageReply respond = make_reply(make_sink(reply, js, id), id);
  WebWindow* window = state.find(window_id);
  if (!call || window == nullptr) {
    respond(false, texts::CALL_MALFORMED);
    return;
  }

  const char* view_uri = webkit_web_view_get_uri(window->view);
  bool local = is_local_top_frame(origin, view_uri ? view_uri : "");
  context::Admission admission = state.context->access.check(call->cmd, window->label, local);
  if (!admission) {
    log::debug(TARGET, "refused {} from window {}", call->cmd, window->label);
    respond(false, admission.refusal);
    return;
  }
  if (shell::plugins::split_plugin_key(call->cmd)) {
    route_plugin(state, *window, call->cmd, call->args, respond);
    return;
  }

  core::Call dispatched;
  dispatched.command = call->cmd;
  dispatched.args = std::move(call->args);
  dispatched.arg_errors = std::move(call->arg_errors);
  dispatched.window = window->label;
  dispatched.respond = [respond](core::Reply r) { respond(r.ok, std::move(r.value)); };
  dispatched.open_channel = [weak = state.weak_from_this(), window_id](const nlohmann::json& arg) {
    return open_channel(weak, window_id, arg);
  };
  std::string name = call->cmd;
  if (!state.dispatcher || !state.dispatcher(std::move(dispatched), state.shell))
    respond(false, core::not_found_text(name));
}

}  // namespace orvu::gtk

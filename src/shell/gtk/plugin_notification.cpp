// Plug-in operations of the group notification: GNotification through the session bus, and the
// GApplication that sends them.
#include <gio/gio.h>

#include "core/app_data.hpp"
#include "core/log.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/plugin_ops.hpp"

namespace orvu::gtk {

namespace {

using nlohmann::json;

// The log target of the warning register_notifier writes.
constexpr std::string_view TARGET = "orvu_desktop_lib::shell";

// When "options" is absent, the whole argument object serves as the options, so both {"options":
// {"title": ...}} and {"title": ...} work.
struct NotifyArgs {
  json options{json::value_t::discarded};  // discarded: not sent, the arguments are the options
  static constexpr std::string_view record_name = "NotifyArgs";
  static constexpr auto fields() { return std::tuple{arg("options", &NotifyArgs::options)}; }
};

struct NotificationOptions {
  std::string title;
  std::string body;
  json id;  // text or number
  static constexpr std::string_view record_name = "NotificationOptions";
  static constexpr auto fields() {
    using R = NotificationOptions;
    return std::tuple{arg("title", &R::title), arg("body", &R::body), arg("id", &R::id)};
  }
};

// For batch, a list of option objects; for cancel and remove_active, the entries that ids_of
// reads.
struct BatchArgs {
  json notifications = json::array();
  static constexpr std::string_view record_name = "NotificationsArgs";
  static constexpr auto fields() {
    return std::tuple{arg("notifications", &BatchArgs::notifications)};
  }
};

// Notifications sent and not withdrawn, as get_active lists them.
struct Sent {
  std::string id;
  std::string title;
  std::string body;
};
// One list for the whole process, not one per DesktopState. It holds only what this process sent.
std::vector<Sent>& sent_notifications() {
  static std::vector<Sent> sent;
  return sent;
}

// Null gives no id, text is kept as is, and anything else is dumped, so 7 and "7" name the same
// notification.
std::string id_text(const json& id) {
  if (id.is_null()) return {};
  return id.is_string() ? id.get<std::string>() : id.dump();
}

void send_notification(DesktopState& state, const json& options) {
  // The notifier is null when register_notifier failed, and then every send is refused.
  if (state.notifier == nullptr) throw AppError::other(texts::NO_NOTIFICATIONS);
  if (!options.is_object()) throw AppError::other(texts::BAD_NOTIFICATION);
  auto n = read_op_args<NotificationOptions>(options);
  auto notification = adopt(g_notification_new(n.title.c_str()));
  if (!n.body.empty()) g_notification_set_body(notification.get(), n.body.c_str());
  std::string id = id_text(n.id);
  // With no id, nullptr is passed, and the entry is recorded with an empty id.
  g_application_send_notification(state.notifier.get(), id.empty() ? nullptr : id.c_str(),
                                  notification.get());
  // Recorded even when the id repeats; withdraw then removes every entry with that id.
  sent_notifications().push_back({id, n.title, n.body});
}

// An empty id is not sent to GIO, but it still erases every entry recorded without an id.
void withdraw(DesktopState& state, const std::string& id) {
  if (state.notifier && !id.empty())
    g_application_withdraw_notification(state.notifier.get(), id.c_str());
  std::erase_if(sent_notifications(), [&](const Sent& s) { return s.id == id; });
}

// Object entries give their "id" and other entries are used as text, so [3, "a", {"id": 4}] gives
// "3", "a" and "4".
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> ids;
  if (!list.is_array()) return ids;
  for (const json& entry : list) {
    if (entry.is_object())
      ids.push_back(id_text(read_op_args<NotificationOptions>(entry).id));
    else
      ids.push_back(entry.is_string() ? entry.get<std::string>() : entry.dump());
  }
  return ids;
}

// Granted exactly when a notifier is registered; request_permission asks nothing and gives the
// same answer.
const char* permission(const OpCall& call) {
  return call.state.notifier ? "granted" : "denied";
}

void answer_nothing(const OpCall& call) {
  call.answer();
}

const OpTable<>& notification_ops() {
  static const OpTable<> table = {
      {"is_permission_granted",
       [](const OpCall& call) { call.answer(call.state.notifier != nullptr); }},
      {"request_permission", [](const OpCall& call) { call.answer(permission(call)); }},
      {"permission_state", [](const OpCall& call) { call.answer(permission(call)); }},
      {"check_permissions",
       [](const OpCall& call) {
         call.answer(json{{"display", permission(call)}});
       }},
      {"notify", with_args<NotifyArgs>([](const OpCall& call, const NotifyArgs& a) {
         send_notification(call.state, a.options.is_discarded() ? call.args : a.options);
         call.answer();
       })},
      {"show", with_args<NotifyArgs>([](const OpCall& call, const NotifyArgs& a) {
         send_notification(call.state, a.options.is_discarded() ? call.args : a.options);
         call.answer();
       })},
      {"batch", with_args<BatchArgs>([](const OpCall& call, const BatchArgs& a) {
         // Stops at the first refused entry; earlier ones have already been sent.
         for (const json& options : a.notifications) send_notification(call.state, options);
         call.answer();
       })},
      {"cancel", with_args<BatchArgs>([](const OpCall& call, const BatchArgs& a) {
         for (const std::string& id : ids_of(a.notifications)) withdraw(call.state, id);
         call.answer();
       })},
      {"remove_active", with_args<BatchArgs>([](const OpCall& call, const BatchArgs& a) {
         for (const std::string& id : ids_of(a.notifications)) withdraw(call.state, id);
         call.answer();
       })},
      {"get_active",
       [](const OpCall& call) {
         json active = json::array();
         for (const Sent& s : sent_notifications())
           active.push_back({{"id", s.id}, {"title", s.title}, {"body", s.body}});
         call.answer(active);
       }},
      // Nothing is ever scheduled for later on this desktop.
      {"get_pending", [](const OpCall& call) { call.answer(json::array()); }},
      {"list_channels", [](const OpCall& call) { call.answer(json::array()); }},
      // Actions and channels are phone features; a desktop notification has neither.
      {"register_action_types", answer_nothing},
      {"register_listener", answer_nothing},
      {"create_channel", answer_nothing},
      {"delete_channel", answer_nothing},
  };
  return table;
}

}  // namespace

// Answers nullptr after logging a warning when registration fails, which leaves notifications
// refused and permission "denied".
GObjectPtr<GApplication> register_notifier() {
  ORVU_ASSERT_MAIN_THREAD();
  // Notifications need an application on the session bus; the program keeps its own
  // single-instance guard, so this one never claims uniqueness.
  auto app = adopt(g_application_new(core::APP_IDENTIFIER, G_APPLICATION_NON_UNIQUE));
  GErrorHolder error;
  if (!g_application_register(app.get(), nullptr, error.out())) {
    log::warn(TARGET, "notifications unavailable: {}", error.message("no session bus"));
    return nullptr;
  }
  return app;
}

// False for a name that is not in the table.
bool notification_op(const OpCall& call) {
  return notification_ops().run(call);
}

}  // namespace orvu::gtk

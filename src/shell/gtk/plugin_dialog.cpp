// Plug-in operations of the groups dialog (GTK file and message dialogs) and notification
// (GNotification through the session bus).
#include <gio/gio.h>

#include <fmt/format.h>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/plugin_ops.hpp"
#include "shell/gtk/texts.hpp"

namespace orvu::gtk {

namespace {

using nlohmann::json;

constexpr std::string_view TARGET = "orvu_desktop_lib::shell";

GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

struct DialogReply {
  PageReply reply;
  std::string op;
};

// Dialogs answer when the user closes them; the reply rides on the dialog.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogReply> pending(static_cast<DialogReply*>(data));
  bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
  if (pending->op == "message")
    pending->reply(true, yes ? "Ok" : "Cancel");
  else
    pending->reply(true, yes);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_message(WebWindow& caller, std::string_view op, const json& args,
                  const PageReply& reply) {
  std::string text = arg_or<std::string>(args, "message", "");
  std::string title = arg_or<std::string>(args, "title", "");
  std::string kind = arg_or<std::string>(args, "kind", "info");
  GtkWindow* parent = caller.hidden ? nullptr : GTK_WINDOW(caller.window);
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, message_type(kind),
                                             GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  if (op == "message") {
    gtk_dialog_add_button(GTK_DIALOG(dialog),
                          arg_or<std::string>(args, "okButtonLabel", "OK").c_str(),
                          GTK_RESPONSE_OK);
  } else if (op == "ask") {
    gtk_dialog_add_button(GTK_DIALOG(dialog),
                          arg_or<std::string>(args, "noButtonLabel", "No").c_str(),
                          GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(dialog),
                          arg_or<std::string>(args, "yesButtonLabel", "Yes").c_str(),
                          GTK_RESPONSE_YES);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(dialog),
                          arg_or<std::string>(args, "cancelButtonLabel", "Cancel").c_str(),
                          GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog),
                          arg_or<std::string>(args, "okButtonLabel", "OK").c_str(),
                          GTK_RESPONSE_OK);
  }
  auto* pending = new DialogReply{reply, std::string(op)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
  gtk_widget_show_all(dialog);
}

void on_file_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogReply> pending(static_cast<DialogReply*>(data));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gtk_file_chooser_get_select_multiple(chooser)) {
      result = json::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* it = files; it; it = it->next) {
        result.push_back(static_cast<char*>(it->data));
        g_free(it->data);
      }
      g_slist_free(files);
    } else if (char* file = gtk_file_chooser_get_filename(chooser)) {
      result = file;
      g_free(file);
    }
  }
  pending->reply(true, result);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_file_chooser(WebWindow& caller, std::string_view op, const json& args,
                       const PageReply& reply) {
  bool save = op == "save";
  bool directory = !save && arg_or<bool>(args, "directory", false);
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = arg_or<std::string>(args, "title", "");
  GtkWindow* parent = caller.hidden ? nullptr : GTK_WINDOW(caller.window);
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                  save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (!save) gtk_file_chooser_set_select_multiple(chooser, arg_or<bool>(args, "multiple", false));
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::string default_path = arg_or<std::string>(args, "defaultPath", "");
  if (!default_path.empty()) {
    if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
    } else if (save) {
      gchar* dir = g_path_get_dirname(default_path.c_str());
      gchar* base = g_path_get_basename(default_path.c_str());
      if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(dir);
      g_free(base);
    } else {
      gtk_file_chooser_set_filename(chooser, default_path.c_str());
    }
  }
  json filters = arg_or<json>(args, "filters", json::array());
  if (filters.is_array()) {
    for (const json& entry : filters) {
      if (!entry.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, entry.value("name", std::string()).c_str());
      for (const json& ext : entry.value("extensions", json::array())) {
        if (ext.is_string())
          gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  auto* pending = new DialogReply{reply, std::string(op)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), pending);
  gtk_widget_show_all(dialog);
}

// Notifications sent and not withdrawn, as get_active lists them.
struct Sent {
  std::string id;
  std::string title;
  std::string body;
};
std::vector<Sent>& sent_notifications() {
  static std::vector<Sent> sent;
  return sent;
}

std::string notification_id(const json& options) {
  auto it = options.find("id");
  if (it == options.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

void send_notification(DesktopState& state, const json& options) {
  if (state.notifier == nullptr) throw AppError::other(texts::NO_NOTIFICATIONS);
  if (!options.is_object()) throw AppError::other(texts::BAD_NOTIFICATION);
  std::string title = options.value("title", std::string());
  std::string body = options.value("body", std::string());
  GNotification* notification = g_notification_new(title.c_str());
  if (!body.empty()) g_notification_set_body(notification, body.c_str());
  std::string id = notification_id(options);
  g_application_send_notification(state.notifier, id.empty() ? nullptr : id.c_str(), notification);
  g_object_unref(notification);
  sent_notifications().push_back({id, title, body});
}

void withdraw(DesktopState& state, const std::string& id) {
  if (state.notifier && !id.empty())
    g_application_withdraw_notification(state.notifier, id.c_str());
  auto& sent = sent_notifications();
  std::erase_if(sent, [&](const Sent& s) { return s.id == id; });
}

std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> ids;
  if (!list.is_array()) return ids;
  for (const json& entry : list) {
    if (entry.is_object())
      ids.push_back(notification_id(entry));
    else
      ids.push_back(entry.is_string() ? entry.get<std::string>() : entry.dump());
  }
  return ids;
}

}  // namespace

GApplication* register_notifier() {
  // Notifications need an application on the session bus; the program keeps its own
  // single-instance guard, so this one never claims uniqueness.
  GApplication* app = g_application_new(core::APP_IDENTIFIER, G_APPLICATION_NON_UNIQUE);
  GError* error = nullptr;
  if (!g_application_register(app, nullptr, &error)) {
    log::warn(TARGET, "notifications unavailable: {}", error ? error->message : "no session bus");
    if (error) g_error_free(error);
    g_object_unref(app);
    return nullptr;
  }
  return app;
}

bool dialog_op(DesktopState&, WebWindow& caller, std::string_view op, const json& args,
               const PageReply& reply) {
  if (op == "message" || op == "ask" || op == "confirm") {
    show_message(caller, op, args, reply);
  } else if (op == "open" || op == "save") {
    show_file_chooser(caller, op, args, reply);
  } else {
    return false;
  }
  return true;
}

bool notification_op(DesktopState& state, std::string_view op, const json& args,
                     const PageReply& reply) {
  bool available = state.notifier != nullptr;
  if (op == "is_permission_granted") {
    reply(true, available);
  } else if (op == "request_permission" || op == "permission_state") {
    reply(true, available ? "granted" : "denied");
  } else if (op == "check_permissions") {
    reply(true, json{{"display", available ? "granted" : "denied"}});
  } else if (op == "notify" || op == "show") {
    send_notification(state, args.value("options", args));
    reply(true, nullptr);
  } else if (op == "batch") {
    for (const json& options : args.value("notifications", json::array()))
      send_notification(state, options);
    reply(true, nullptr);
  } else if (op == "cancel" || op == "remove_active") {
    for (const std::string& id : ids_of(args.value("notifications", json::array())))
      withdraw(state, id);
    reply(true, nullptr);
  } else if (op == "get_active") {
    json active = json::array();
    for (const Sent& s : sent_notifications())
      active.push_back({{"id", s.id}, {"title", s.title}, {"body", s.body}});
    reply(true, active);
  } else if (op == "get_pending") {
    // Nothing is ever scheduled for later on this desktop.
    reply(true, json::array());
  } else if (op == "list_channels") {
    reply(true, json::array());
  } else if (op == "register_action_types" || op == "register_listener" || op == "create_channel" ||
             op == "delete_channel") {
    // Actions and channels are phone features; a desktop notification has neither.
    reply(true, nullptr);
  } else {
    return false;
  }
  return true;
}

}  // namespace orvu::gtk

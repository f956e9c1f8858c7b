// Plug-in operations of the group dialog: GTK message and file dialogs, which answer when the
// user closes them.
#include <memory>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/plugin_ops.hpp"

namespace orvu::gtk {

namespace {

using nlohmann::json;

// The arguments of the three message dialogs, each with the buttons it has.
struct MessageArgs {
  std::string message;
  std::string title;
  // Any kind but "warning" or "error" shows as info; see message_type.
  std::string kind = "info";
  std::string ok = "OK";
  // With OPTIONS_TOO each field is also looked for under "options"; a value at the top level is
  // found first.
  static constexpr bool OPTIONS_TOO = true;
  static constexpr std::string_view record_name = "MessageDialogOptions";
  static constexpr auto fields() {
    using R = MessageArgs;
    return std::tuple{arg("message", &R::message), arg("title", &R::title), arg("kind", &R::kind),
                      arg("okButtonLabel", &R::ok)};
  }
};

// Like MessageArgs but with two buttons, added no first, then yes.
struct AskArgs {
  std::string message;
  std::string title;
  std::string kind = "info";
  std::string no = "No";
  std::string yes = "Yes";
  static constexpr bool OPTIONS_TOO = true;
  static constexpr std::string_view record_name = "MessageDialogOptions";
  static constexpr auto fields() {
    using R = AskArgs;
    return std::tuple{arg("message", &R::message), arg("title", &R::title), arg("kind", &R::kind),
                      arg("noButtonLabel", &R::no), arg("yesButtonLabel", &R::yes)};
  }
};

struct ConfirmArgs {
  std::string message;
  std::string title;
  std::string kind = "info";
  std::string cancel = "Cancel";
  std::string ok = "OK";
  static constexpr bool OPTIONS_TOO = true;
  static constexpr std::string_view record_name = "MessageDialogOptions";
  static constexpr auto fields() {
    using R = ConfirmArgs;
    return std::tuple{arg("message", &R::message), arg("title", &R::title), arg("kind", &R::kind),
                      arg("cancelButtonLabel", &R::cancel), arg("okButtonLabel", &R::ok)};
  }
};

// filters stays raw JSON and is checked entry by entry in add_filters; since the record also reads
// "options", a null filters counts as absent and the empty array stays.
struct OpenArgs {
  bool directory = false;
  std::string title;
  bool multiple = false;
  std::string default_path;
  json filters = json::array();
  static constexpr bool OPTIONS_TOO = true;
  static constexpr std::string_view record_name = "OpenDialogOptions";
  static constexpr auto fields() {
    using R = OpenArgs;
    return std::tuple{arg("directory", &R::directory), arg("title", &R::title),
                      arg("multiple", &R::multiple), arg("defaultPath", &R::default_path),
                      arg("filters", &R::filters)};
  }
};

struct SaveArgs {
  std::string title;
  std::string default_path;
  json filters = json::array();
  static constexpr bool OPTIONS_TOO = true;
  static constexpr std::string_view record_name = "SaveDialogOptions";
  static constexpr auto fields() {
    using R = SaveArgs;
    return std::tuple{arg("title", &R::title), arg("defaultPath", &R::default_path),
                      arg("filters", &R::filters)};
  }
};

// Without OPTIONS_TOO a null extensions is kept as null rather than dropped, and add_filters then
// skips it as not an array. A name that is not text makes read_op_args throw AppError.
struct FilterArgs {
  std::string name;
  json extensions = json::array();
  static constexpr std::string_view record_name = "DialogFilter";
  static constexpr auto fields() {
    return std::tuple{arg("name", &FilterArgs::name), arg("extensions", &FilterArgs::extensions)};
  }
};

GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// A hidden caller gets no parent, so the dialog is not tied to a window the user cannot see.
GtkWindow* parent_of(WebWindow& caller) {
  return caller.hidden ? nullptr : GTK_WINDOW(caller.window);
}

// How a message dialog answers: "Ok"/"Cancel" for message, true/false for ask and confirm.
enum class Answer { Text, Bool };

// Made on the heap per dialog and handed to its response handler, which takes it over; answer is
// read only by on_message_response.
struct DialogReply {
  PageReply reply;
  Answer answer = Answer::Bool;
};

// Dialogs answer when the user closes them; the reply rides on the dialog.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  // Takes ownership back, so the reply data is freed when the handler returns.
  std::unique_ptr<DialogReply> pending(static_cast<DialogReply*>(data));
  // Only OK and Yes count as yes; Cancel, No, and closing the window, which gives
  // GTK_RESPONSE_DELETE_EVENT, all answer "Cancel" or false.
  bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
  if (pending->answer == Answer::Text)
    pending->reply(true, yes ? "Ok" : "Cancel");
  else
    pending->reply(true, yes);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Holds the label by reference; the args record behind it lives until show_message returns, and
// GTK copies the text when the button is added.
struct Button {
  const std::string& label;
  GtkResponseType response;
};

void show_message(const OpCall& call, const std::string& text, const std::string& title,
                  const std::string& kind, std::initializer_list<Button> buttons, Answer answer) {
  // The message goes through "%s" so a '%' in the page's text is not read as a format.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent_of(call.caller), GTK_DIALOG_MODAL, message_type(kind),
                             GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  for (const Button& button : buttons)
    gtk_dialog_add_button(GTK_DIALOG(dialog), button.label.c_str(), button.response);
  auto* pending = new DialogReply{call.reply, answer};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
  gtk_widget_show_all(dialog);
}

// Answers null unless the user accepted; then an array of paths when multiple selection is on, or
// one path. Each name in the list is g_malloc'd: GCharPtr frees it after its text is copied into
// the JSON, and g_slist_free frees only the list cells.
void on_file_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogReply> pending(static_cast<DialogReply*>(data));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gtk_file_chooser_get_select_multiple(chooser)) {
      result = json::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* it = files; it; it = it->next) {
        GCharPtr file(static_cast<char*>(it->data));
        result.push_back(file.get());
      }
      g_slist_free(files);
    } else if (GCharPtr file{gtk_file_chooser_get_filename(chooser)}) {
      result = file.get();
    }
  }
  pending->reply(true, result);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// An existing directory opens there. For save, a file path sets its folder when that exists and
// proposes its name: "/tmp/out.txt" gives folder "/tmp" and name "out.txt". For open, a file path
// is selected as it is.
void set_default_path(GtkFileChooser* chooser, const std::string& path, bool save) {
  if (path.empty()) return;
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
  } else if (save) {
    GCharPtr dir(g_path_get_dirname(path.c_str()));
    GCharPtr base(g_path_get_basename(path.c_str()));
    if (g_file_test(dir.get(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, dir.get());
    gtk_file_chooser_set_current_name(chooser, base.get());
  } else {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
}

// Non-object entries and non-text extensions are skipped; each extension becomes a glob, "png"
// giving "*.png", and filters are added in the entries' order.
void add_filters(GtkFileChooser* chooser, const json& filters) {
  if (!filters.is_array()) return;
  for (const json& entry : filters) {
    if (!entry.is_object()) continue;
    auto f = read_op_args<FilterArgs>(entry);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    if (f.extensions.is_array()) {
      for (const json& ext : f.extensions) {
        if (ext.is_string())
          gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void show_file_chooser(const OpCall& call, GtkFileChooserAction action, const std::string& title,
                       const std::string& default_path, const json& filters, bool multiple) {
  // Save dialogs ask before overwriting; multiple selection applies only to open and folder
  // dialogs.
  bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  // After the action come a text and response pair per button, closed by nullptr.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.c_str(), parent_of(call.caller), action, "_Cancel", GTK_RESPONSE_CANCEL,
      save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (save)
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  else
    gtk_file_chooser_set_select_multiple(chooser, multiple);
  set_default_path(chooser, default_path, save);
  add_filters(chooser, filters);
  // on_file_response never reads answer, so Bool here has no effect.
  auto* pending = new DialogReply{call.reply, Answer::Bool};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), pending);
  gtk_widget_show_all(dialog);
}

// Built once on first use; every operation only shows its dialog, and the page's reply is sent
// later by the response handler.
const OpTable<>& dialog_ops() {
  static const OpTable<> table = {
      {"message", with_args<MessageArgs>([](const OpCall& call, const MessageArgs& a) {
         // message answers with text: OK gives "Ok", closing the dialog gives "Cancel".
         show_message(call, a.message, a.title, a.kind, {{a.ok, GTK_RESPONSE_OK}}, Answer::Text);
       })},
      {"ask", with_args<AskArgs>([](const OpCall& call, const AskArgs& a) {
         show_message(call, a.message, a.title, a.kind,
                      {{a.no, GTK_RESPONSE_NO}, {a.yes, GTK_RESPONSE_YES}}, Answer::Bool);
       })},
      {"confirm", with_args<ConfirmArgs>([](const OpCall& call, const ConfirmArgs& a) {
         show_message(call, a.message, a.title, a.kind,
                      {{a.cancel, GTK_RESPONSE_CANCEL}, {a.ok, GTK_RESPONSE_OK}}, Answer::Bool);
       })},
      {"open", with_args<OpenArgs>([](const OpCall& call, const OpenArgs& a) {
         show_file_chooser(
             call,
             a.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
             a.title, a.default_path, a.filters, a.multiple);
       })},
      {"save", with_args<SaveArgs>([](const OpCall& call, const SaveArgs& a) {
         show_file_chooser(call, GTK_FILE_CHOOSER_ACTION_SAVE, a.title, a.default_path, a.filters,
                           false);
       })},
  };
  return table;
}

}  // namespace

bool dialog_op(const OpCall& call) {
  return dialog_ops().run(call);
}

}  // namespace orvu::gtk

/*
 * Runs one host operation by its name and answers through the given reply. Texts, address opening
 * and clipboard writes answer before the call returns. Dialogs are only shown here: a
 * heap-allocated request carries a copy of the reply to the GTK response handler, which answers,
 * frees the request and destroys the dialog. File dialogs share one folder record, read when a
 * dialog opens and updated when a choice is accepted. Most arguments are read leniently, a missing
 * or wrongly typed one counting as empty or false.
 */
#include "platform/shell/host_operations.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/shell/dialog_folder.h"

namespace kitewharf::platform {
namespace {

// The pointer refers into `object`, so it is valid only while that value lives unchanged. Anything
// but an object, including null, gives nullptr, which lets callers pass nested page data
// unchecked.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_member(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

bool bool_member(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Leaves the caller's reference to `file` alone; only the path string is freed. A file without a
// local path gives an empty text.
std::string take_path(GFile* file) {
  char* path = g_file_get_path(file);
  std::string text = path != nullptr ? path : "";
  g_free(path);
  return text;
}

// The folders the file dialogs start in, one record for the program's life (main thread only).
DialogFolders& dialog_folders() {
  // Built on first use; GLib may not know the documents folder, and the empty text passed then is
  // skipped when a start folder is sought.
  static DialogFolders folders = [] {
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    const char* home = g_get_home_dir();
    return DialogFolders(documents != nullptr ? documents : "", home != nullptr ? home : "");
  }();
  return folders;
}

// Outlives the call that opened the dialog, since the answer comes from a later signal.
struct DialogRequest {
  PageReply reply;
  bool multiple = false;
};

// The file chooser sizes itself for its widgets (1096 x 822 with the default font) whatever
// the screen: once it is shown, it is made to fit the work area of its monitor, with a margin.
void fit_dialog_to_monitor(GtkWidget* widget, gpointer) {
  GdkWindow* shown = gtk_widget_get_window(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* monitor = shown != nullptr ? gdk_display_get_monitor_at_window(display, shown) : nullptr;
  // No window or no matching monitor falls back to the primary one, which may also be absent; the
  // dialog then keeps its size.
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  // Limits each side to nine tenths of the work area and never enlarges. With 1096 x 822 on a 1366
  // x 768 area, the width stays 1096 (limit 1229) and the height becomes 691; the dialog then
  // moves to offset 135, 38 within the area.
  const int fit_width = std::min(width, area.width * 9 / 10);
  const int fit_height = std::min(height, area.height * 9 / 10);
  if (fit_width == width && fit_height == height) return;
  gtk_window_resize(GTK_WINDOW(widget), fit_width, fit_height);
  gtk_window_move(GTK_WINDOW(widget), area.x + (area.width - fit_width) / 2,
                  area.y + (area.height - fit_height) / 2);
}

void on_file_dialog_response(GtkDialog* dialog, int response, gpointer data) {
  // Takes back the request allocated in open_file_dialog, so it is freed on return; the handler
  // must therefore run only once per dialog.
  std::unique_ptr<DialogRequest> request(static_cast<DialogRequest*>(data));
  // Stays JSON null for every response except accept, which is how the page sees a cancelled or
  // closed dialog.
  nlohmann::json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (request->multiple) {
      answer = nlohmann::json::array();
      GSList* files = gtk_file_chooser_get_files(chooser);
      for (GSList* f = files; f != nullptr; f = f->next) answer.push_back(take_path(G_FILE(f->data)));
      g_slist_free_full(files, g_object_unref);
      // One path is enough to note the folder; the check keeps front() from being called on an
      // empty array.
      if (!answer.empty()) dialog_folders().remember_choice(answer.front().get<std::string>());
    } else {
      GFile* file = gtk_file_chooser_get_file(chooser);
      if (file != nullptr) {
        answer = take_path(file);
        g_object_unref(file);
        dialog_folders().remember_choice(answer.get<std::string>());
      }
    }
  }
  // File names on Linux can hold bytes that are not UTF-8; a strict dump would throw on them, so
  // they are replaced.
  request->reply(true, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void open_file_dialog(GtkWindow* window, const nlohmann::json& args, bool save, const PageReply& reply) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json* found = member(args, "options");
  const nlohmann::json& options = found != nullptr ? *found : kEmpty;
  // Saving takes precedence: "directory" and, further down, "multiple" have no effect on a save
  // dialog.
  const bool directory = !save && bool_member(options, "directory");
  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text_member(options, "title");
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), window, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                  save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // Connected to run after the default map handler, when the dialog has its window and a size to
  // measure.
  g_signal_connect_after(dialog, "map", G_CALLBACK(fit_dialog_to_monitor), nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Owned by the response handler from the moment the signal is connected below.
  auto* request = new DialogRequest{reply, !save && bool_member(options, "multiple")};
  gtk_file_chooser_set_select_multiple(chooser, request->multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  const std::string path = text_member(options, "defaultPath");
  // When no folder exists, the chooser keeps its own default.
  if (const auto folder = dialog_folders().start_folder(path, save)) {
    gtk_file_chooser_set_current_folder(chooser, folder->c_str());
  }
  // Only the last part is suggested as the name: "/a/b/x.csv" offers "x.csv", and a bare "x.csv"
  // is offered as it is.
  if (save && !path.empty()) {
    gchar* base = g_path_get_basename(path.c_str());
    gtk_file_chooser_set_current_name(chooser, base);
    g_free(base);
  }
  if (const auto* filters = member(options, "filters"); filters != nullptr && filters->is_array()) {
    for (const auto& entry : *filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, text_member(entry, "name").c_str());
      if (const auto* extensions = member(entry, "extensions");
          extensions != nullptr && extensions->is_array()) {
        for (const auto& ext : *extensions) {
          // Extensions come without a dot: "csv" becomes the pattern "*.csv". Entries that are not
          // strings are skipped.
          if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
        }
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), request);
  gtk_widget_show(dialog);
}

// Buttons of a message dialog: (response id, label) pairs.
std::vector<std::pair<int, std::string>> message_buttons(const nlohmann::json& buttons) {
  if (buttons.is_string()) {
    const std::string kind = buttons.get<std::string>();
    if (kind == "OkCancel") return {{0, "Ok"}, {1, "Cancel"}};
    if (kind == "YesNo") return {{0, "Yes"}, {1, "No"}};
    if (kind == "YesNoCancel") return {{0, "Yes"}, {1, "No"}, {2, "Cancel"}};
    return {{0, "Ok"}};
  }
  if (const auto* ok = member(buttons, "OkCustom"); ok != nullptr && ok->is_string())
    return {{0, ok->get<std::string>()}};
  for (const char* key : {"OkCancelCustom", "YesNoCancelCustom"}) {
    if (const auto* labels = member(buttons, key); labels != nullptr && labels->is_array()) {
      std::vector<std::pair<int, std::string>> out;
      for (const auto& label : *labels) {
        // Ids count the kept labels, not the array positions: ["Keep", 5, "Drop"] gives 0 for Keep
        // and 1 for Drop.
        if (label.is_string()) out.emplace_back(static_cast<int>(out.size()), label.get<std::string>());
      }
      if (!out.empty()) return out;
    }
  }
  return {{0, "Ok"}};
}

struct MessageRequest {
  PageReply reply;
  std::vector<std::pair<int, std::string>> buttons;
};

void on_message_response(GtkDialog* dialog, int response, gpointer data) {
  std::unique_ptr<MessageRequest> request(static_cast<MessageRequest*>(data));
  // GTK reports a closed dialog with a negative response, which matches no button id since those
  // start at 0, so this label stands.
  std::string label = request->buttons.back().second;  // closing the dialog counts as the last button
  for (const auto& [id, text] : request->buttons) {
    if (id == response) label = text;
  }
  request->reply(true, json_text(label));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_message(GtkWindow* window, const nlohmann::json& args, const PageReply& reply) {
  const std::string kind = text_member(args, "kind");
  const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
  // The page's message goes through "%s" so that a percent sign in it is shown as text and not
  // read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(window, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                             text_member(args, "message").c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text_member(args, "title").c_str());
  const nlohmann::json* buttons = member(args, "buttons");
  // Without a "buttons" member a null value is passed, which yields the single Ok button.
  auto* request =
      new MessageRequest{reply, message_buttons(buttons != nullptr ? *buttons : nlohmann::json())};
  for (const auto& [id, text] : request->buttons) gtk_dialog_add_button(GTK_DIALOG(dialog), text.c_str(), id);
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), request);
  gtk_widget_show(dialog);
}

void open_url(GtkWindow* window, const ShellOptions& options, const nlohmann::json& args,
              const PageReply& reply) {
  const std::string url = text_member(args, "url");
  // The scope check comes before the desktop's opener is called, so a refused address never
  // reaches it.
  if (!url_in_opener_scope(options.policy, url)) {
    reply(false, json_text("Not allowed to open url " + url));
    return;
  }
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(window, url.c_str(), GDK_CURRENT_TIME, &error)) {
    std::string text = error != nullptr ? error->message : "failed to open url";
    g_clear_error(&error);
    reply(false, json_text(text));
    return;
  }
  reply(true, "null");
}

}  // namespace

void run_host_operation(GtkWindow* window, const ShellOptions& options, const std::string& name,
                        const nlohmann::json& args, const PageReply& reply) {
  if (name == "plugin:app|version") return reply(true, json_text(options.app_info.version));
  if (name == "plugin:app|name") return reply(true, json_text(options.app_info.name));
  if (name == "plugin:app|identifier") return reply(true, json_text(options.app_info.identifier));
  if (name == "plugin:app|shell_version") {
    return reply(true, json_text("WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
                                 std::to_string(webkit_get_minor_version()) + "." +
                                 std::to_string(webkit_get_micro_version())));
  }
  // Returns as soon as the dialog is shown; the reply follows when the user responds.
  if (name == "plugin:dialog|open") return open_file_dialog(window, args, false, reply);
  if (name == "plugin:dialog|save") return open_file_dialog(window, args, true, reply);
  if (name == "plugin:dialog|message") return show_message(window, args, reply);
  if (name == "plugin:opener|open_url") return open_url(window, options, args, reply);
  // With no copy_text set, the name falls through to the "not available" answer at the end.
  if (name == "plugin:clipboard-manager|write_text" && options.copy_text) {
    const nlohmann::json* text = member(args, "text");
    // A wrong type is refused here, not read as empty, so a malformed call cannot replace the
    // clipboard's content with nothing.
    if (text == nullptr || !text->is_string()) return reply(false, json_text("text must be a string"));
    std::optional<std::string> failed = options.copy_text(text->get_ref<const std::string&>());
    return failed ? reply(false, json_text(*failed)) : reply(true, "null");
  }
  reply(false, json_text(name + " is not available"));
}

}  // namespace kitewharf::platform

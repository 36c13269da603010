#pragma once
// The shell's own host operations that the page may call (after the allow-list check):
//   plugin:app|version, |name, |identifier     the application's texts
//   plugin:app|shell_version                   the web engine's version text
//   plugin:dialog|open {options}               GTK file chooser: the chosen path, a list of
//                                              paths (options.multiple), or null when cancelled;
//                                              options: directory, multiple, defaultPath, title,
//                                              filters [{name, extensions}]
//   plugin:dialog|save {options}               the same for saving: the chosen path or null
//   plugin:dialog|message {message, title, kind, buttons}   the pressed button's label
//   plugin:opener|open_url {url}               opens the address with the desktop's opener when
//                                              it matches the opener scope, else refused
//   plugin:clipboard-manager|write_text {text} puts the text on the clipboard through
//                                              ShellOptions::copy_text (cleared again later);
//                                              null, or the copy's error text
// Every other allowed operation answers "{name} is not available".
// Runs on the main thread; dialogs answer when the user closes them.

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "platform/shell/desktop_shell.h"
#include "platform/shell/page_call.h"

namespace kitewharf::platform {

void run_host_operation(GtkWindow* window, const ShellOptions& options, const std::string& name,
                        const nlohmann::json& args, const PageReply& reply);

}  // namespace kitewharf::platform

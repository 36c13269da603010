#include "platform/clipboard/gtk_clipboard.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kitewharf::platform {
namespace {

enum TargetInfo : guint { kTextInfo = 1, kHintInfo = 2 };

// The one copy of a copied text, owned by the clipboard while it holds the text.
struct HeldText {
  crypto::SecretBytes text;
  bool secret = false;
};

void serve(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer user_data) {
  const auto* held = static_cast<const HeldText*>(user_data);
  if (info == kHintInfo) {
    gtk_selection_data_set(selection, gdk_atom_intern_static_string(kPasswordManagerHintTarget.data()), 8,
                           reinterpret_cast<const guchar*>(kPasswordManagerHintSecret.data()),
                           static_cast<gint>(kPasswordManagerHintSecret.size()));
    return;
  }
  // An empty holder has no buffer at all; GTK's conversions want a string even then.
  const auto* text = held->text.empty() ? "" : reinterpret_cast<const gchar*>(held->text.data());
  gtk_selection_data_set_text(selection, text, static_cast<gint>(held->text.size()));
}

// Called by GTK when the text is replaced or another program owns the clipboard now.
void release(GtkClipboard*, gpointer user_data) { delete static_cast<HeldText*>(user_data); }

GtkClipboard* default_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

ClipboardStatus set_on_main(HeldText* held) {
  std::unique_ptr<HeldText> owned(held);
  GtkClipboard* clipboard = default_clipboard();
  if (clipboard == nullptr) return tl::unexpected(std::string("no display"));

  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, kTextInfo);
  if (owned->secret) {
    gtk_target_list_add(list, gdk_atom_intern_static_string(kPasswordManagerHintTarget.data()), 0, kHintInfo);
  }
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  // On success GTK owns `held` and hands it back to `release`; on failure it forgets both.
  const gboolean set = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), &serve,
                                                   &release, owned.get());
  gtk_target_table_free(targets, count);
  gtk_target_list_unref(list);
  if (!set) return tl::unexpected(std::string("gtk_clipboard_set_with_data failed"));
  owned.release();
  return {};
}

ClipboardResult<std::optional<crypto::SecretBytes>> read_on_main() {
  GtkClipboard* clipboard = default_clipboard();
  if (clipboard == nullptr) return tl::unexpected(std::string("no display"));
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  if (text == nullptr) return std::optional<crypto::SecretBytes>();
  const std::size_t length = std::strlen(text);
  auto copy = crypto::SecretBytes::from({reinterpret_cast<const std::uint8_t*>(text), length});
  crypto::secure_zero(text, length);
  g_free(text);
  return std::optional<crypto::SecretBytes>(std::move(copy));
}

// One call handed to the main loop. Shared by the waiting caller and the loop, so that a
// caller who gave up waiting leaves nothing dangling behind.
template <class T>
struct MainCall {
  std::function<T()> body;
  std::mutex mutex;
  std::condition_variable done;
  std::optional<T> result;

  static gboolean run(gpointer data) {
    auto& call = **static_cast<std::shared_ptr<MainCall>*>(data);
    T value = call.body();
    {
      std::lock_guard lock(call.mutex);
      call.result.emplace(std::move(value));
    }
    call.done.notify_all();
    return G_SOURCE_REMOVE;
  }
  static void drop(gpointer data) { delete static_cast<std::shared_ptr<MainCall>*>(data); }
};

template <class T>
T run_on_main(std::function<T()> body, std::chrono::milliseconds limit) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context)) return body();
  auto call = std::make_shared<MainCall<T>>();
  call->body = std::move(body);
  g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, &MainCall<T>::run,
                             new std::shared_ptr<MainCall<T>>(call), &MainCall<T>::drop);
  std::unique_lock lock(call->mutex);
  if (!call->done.wait_for(lock, limit, [&] { return call->result.has_value(); })) {
    return T(
        tl::unexpected("the GTK main loop did not answer within " + std::to_string(limit.count()) + " ms"));
  }
  return std::move(*call->result);
}

}  // namespace

ClipboardStatus GtkClipboardBackend::set_clipboard_text(std::string_view text) {
  // The copy is made here, before the hand-over: the caller may wipe its text as soon as
  // this returns, even when the main loop has not run the call yet.
  auto held = std::make_shared<HeldText>();
  held->text = crypto::SecretBytes::from({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  held->secret = !text.empty();
  return run_on_main<ClipboardStatus>(
      [held]() mutable {
        auto* moved = new HeldText{std::move(held->text), held->secret};
        return set_on_main(moved);
      },
      call_limit_);
}

ClipboardResult<std::optional<crypto::SecretBytes>> GtkClipboardBackend::read_clipboard_text() {
  return run_on_main<ClipboardResult<std::optional<crypto::SecretBytes>>>(&read_on_main, call_limit_);
}

}  // namespace kitewharf::platform

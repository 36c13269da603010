#include "platform/shell/desktop_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "core/common/unicode_case.h"
#include "core/crypto/secret.h"
#include "platform/shell/graphics_device.h"
#include "platform/shell/host_operations.h"
#include "platform/shell/page_seal.h"

namespace kitewharf::platform {

// The link between restart requests (any thread) and the shell (main thread). `impl` is set
// and cleared on the main thread only, and read there only.
struct RestartLink {
  DesktopShell::Impl* impl = nullptr;
  std::mutex mutex;
  bool queued = false;   // a request waits for the main loop
  std::string fragment;  // of the waiting request
};

struct DesktopShell::Impl {
  ShellOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;  // the current page's view
  // What every page's view is made with (references of the shell's own).
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitSettings* settings = nullptr;
  // The sealed channel of the current page generation: replaced when the page starts afresh,
  // main thread only.
  std::unique_ptr<PageSeal> seal = std::make_unique<PageSeal>();
  bool view_handed_to_automation = false;
  std::shared_ptr<RestartLink> restart = std::make_shared<RestartLink>();

  ~Impl() {
    if (settings != nullptr) g_object_unref(settings);
    if (content != nullptr) g_object_unref(content);
    if (context != nullptr) g_object_unref(context);
  }
};

namespace {

using Impl = DesktopShell::Impl;

std::string start_uri(const ShellOptions& options) {
  return std::string(kShellScheme) + "://" + std::string(kShellHost) + options.start_path;
}

// ---- Serving the embedded page -------------------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path != nullptr && *raw_path != '\0' ? raw_path : "/";
  if (path == "/") path = impl->options.start_path;
  std::optional<ShellAsset> asset = impl->options.assets(path);
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(asset->bytes));
  GBytes* body = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  if (path == impl->options.start_path) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                impl->options.content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// ---- Page calls ------------------------------------------------------------------------------
//
// Life of a page call's objects in this process:
//   - The message's script value belongs to the engine: it is read (as text) inside the
//     signal and never kept, nor its script context.
//   - The reply (WebKitScriptMessageReply) is kept, with a reference of its own, until the
//     answer is given: exactly once, on the main thread, whichever thread answers.
//   - Calls and answers are sealed (page_seal.h): the engine's buffers in this process carry
//     only ciphertext. A call that cannot be opened is refused with a plain envelope; every
//     answer to an opened call is sealed under that call's page key, and a call whose page
//     generation has gone (the page started afresh meanwhile) gets a plain refusal instead:
//     the key that would seal it is wiped with the generation.
//   - The answer goes to the page as the reply's message text, not as a script value. A value
//     would have to be made in a script context of this process, and the engine keeps the one
//     it reads messages into only while calls come: after some idle seconds it lets it go, and
//     it reads a later answer with another. A call that outlasts that time (an unlock or a
//     restore on a loaded machine) would hand it a value of the context kept from the call,
//     then the last owner of its script engine instance: values of two instances mixed, which
//     kills the program inside the engine, at the answer or later from the engine's timers.
//     A message text involves no script context here; the shell's script in the page takes
//     the envelope from it.
//   - A reply whose page went (reloaded, or its process ended) is still answered; the engine
//     drops that answer.

// Runs `function(data)` on the main thread: now when this thread runs the main loop,
// otherwise from the main loop's next turn (never on the calling thread, even while the main
// loop is not running, before it starts or after it ended).
void on_main_thread(GSourceFunc function, gpointer data) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    function(data);
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, function, data, nullptr);
  g_source_attach(source, main);
  g_source_unref(source);
}

// One call's reply: deliverable once, from any thread; delivered on the main loop. The
// WebKit object is only touched (and released) on the main thread, whichever thread drops
// the last share.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  std::atomic<bool> spent{false};

  static gboolean release_on_main(gpointer data) {
    webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(data));
    return G_SOURCE_REMOVE;
  }
  ~PendingReply() {
    if (reply != nullptr) on_main_thread(release_on_main, reply);
  }
};

struct Delivery {
  std::shared_ptr<PendingReply> pending;
  std::string envelope;
  bool sealed = false;                           // sealed under `key`, else plain (a refusal before opening)
  std::weak_ptr<const crypto::SecretBytes> key;  // held by the page generation's seal only
};

gboolean deliver_on_main(gpointer data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  PendingReply& pending = *delivery->pending;
  std::string text;
  if (!delivery->sealed) {
    text.swap(delivery->envelope);
  } else if (PageKey key = delivery->key.lock()) {
    text = seal_answer(*key, delivery->envelope);
  } else {
    text = reply_envelope(false, json_text(kNotSealedText));  // the page has started afresh
  }
  wipe_string(delivery->envelope);  // replies may carry passwords
  webkit_script_message_reply_return_error_message(pending.reply, text.c_str());
  webkit_script_message_reply_unref(pending.reply);
  pending.reply = nullptr;
  return G_SOURCE_REMOVE;
}

// The reply of one call: plain while `key` is empty (refusals before the call is opened),
// sealed under it afterwards.
PageReply make_page_reply(WebKitScriptMessageReply* reply, const PageKey& key) {
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  std::weak_ptr<const crypto::SecretBytes> weak = key;
  const bool sealed = key != nullptr;
  return [pending, weak, sealed](bool ok, std::string json) {
    if (pending->spent.exchange(true)) return;
    auto* delivery = new Delivery{pending, reply_envelope(ok, json), sealed, weak};
    wipe_string(json);
    on_main_thread(deliver_on_main, delivery);
  };
}

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* shown = webkit_web_view_get_uri(impl->view);
  if (shown == nullptr || !is_own_page_uri(shown)) {
    make_page_reply(reply, nullptr)(false, json_text(kNotOwnPageText));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    make_page_reply(reply, nullptr)(false, json_text("page message is not text"));
    return TRUE;
  }
  char* sealed = jsc_value_to_string(value);
  if (std::string_view(sealed) == kSealKeyRequest) {  // the page's script, at its start
    g_free(sealed);
    webkit_script_message_reply_return_error_message(reply, impl->seal->public_key_base64().c_str());
    return TRUE;
  }
  auto opened = impl->seal->open_call(sealed);
  g_free(sealed);
  if (!opened) {
    make_page_reply(reply, nullptr)(false, json_text(opened.error()));
    return TRUE;
  }
  PageReply page_reply = make_page_reply(reply, opened->key);
  auto message = parse_page_message(opened->text);
  wipe_string(opened->text);  // the page's text may carry a password
  if (!message) {
    page_reply(false, json_text(message.error()));
    return TRUE;
  }
  GtkWindow* window = GTK_WINDOW(impl->window);
  HostOperationHandler host = [impl, window](const std::string& name, const nlohmann::json& args,
                                             const PageReply& r) {
    run_host_operation(window, impl->options, name, args, r);
  };
  route_page_call(std::move(*message), impl->options.policy, host, impl->options.commands, page_reply);
  return TRUE;
}

// ---- The page's handle on the shell -----------------------------------------------------------
//
// The message handler lives in a script world of the shell's own. Only the script below, put
// into the top frame of the application's own pages, runs in that world; it takes calls from
// the page's world as DOM events on the top document, which frames of another origin cannot
// reach, and frames inside the page get neither script. The page's world gets the same
// `webkit.messageHandlers.kitewharf.postMessage(text)` (a promise of the reply text) as before.

constexpr const char* kShellWorld = "kitewharf-shell";

// The script seals every call and opens every answer (page_seal.h). It asks the shell for the
// public key of the page generation first (the reply's message text answers), and makes its
// own key pair per page load, with a private key that cannot be exported. (The key is asked
// for, not written into the script: changing the view's scripts at a lock ends an automation
// session driving the window.)
constexpr std::string_view kShellWorldScript = R"js((() => {
  if (window.top !== window || !location.href.startsWith('kitewharf://app/')) return;
  const handler = window.webkit.messageHandlers.kitewharf;
  const subtle = crypto.subtle;
  const utf8 = new TextEncoder();
  // The engine's own base64 of byte arrays where it has one (answers can be megabytes).
  const to64 = (bytes) => {
    if (bytes.toBase64) return bytes.toBase64();
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };
  const from64 = (text) => {
    if (Uint8Array.fromBase64) return Uint8Array.fromBase64(text);
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  };
  // The engine's X25519 key generation fails now and then (about one call in 200, with an
  // OperationError), which would leave the whole load without a channel: a new try makes
  // another pair.
  const key_pair = async () => {
    for (let attempt = 1; ; attempt++) {
      try {
        return await subtle.generateKey({ name: 'X25519' }, false, ['deriveBits']);
      } catch (error) {
        if (attempt === 8) throw error;
      }
    }
  };
  const channel = (async () => {
    const shell_public = from64(await handler.postMessage('@SEAL_KEY@').then(String, (error) => error.message));
    const pair = await key_pair();
    const page_public = new Uint8Array(await subtle.exportKey('raw', pair.publicKey));
    const shell = await subtle.importKey('raw', shell_public, { name: 'X25519' }, false, []);
    const shared = await subtle.deriveBits({ name: 'X25519', public: shell }, pair.privateKey, 256);
    const ikm = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
    const info = new Uint8Array([...utf8.encode('kitewharf page calls'), ...shell_public, ...page_public]);
    const key = await subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info }, ikm,
      { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
    return { key, prefix: to64(page_public) + '.' };
  })();
  const seal = async (text) => {
    const { key, prefix } = await channel;
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const data = utf8.encode('kitewharf page call');
    const box = await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: data }, key, utf8.encode(text));
    return prefix + to64(iv) + '.' + to64(new Uint8Array(box));
  };
  const open = async (sealed) => {
    const { key } = await channel;
    const [iv, box] = sealed.slice('sealed:'.length).split('.');
    const data = utf8.encode('kitewharf page answer');
    return new TextDecoder().decode(await subtle.decrypt({ name: 'AES-GCM', iv: from64(iv), additionalData: data }, key, from64(box)));
  };
  const refusal = (error) => JSON.stringify({ ok: false, error: String(error) });
  const answer = (id, text) =>
    document.dispatchEvent(new CustomEvent('kitewharf-shell-reply', { detail: id + ' ' + text }));
  // The program answers with the envelope, sealed or (a refusal) plain, as the reply's message
  // text; any other refusal is the engine's own.
  const envelope_of = async (error) => {
    const text = error instanceof Error ? error.message : '';
    if (text.startsWith('sealed:')) return open(text);
    return text.startsWith('{"ok":') ? text : refusal(error);
  };
  document.addEventListener('kitewharf-shell-call', (event) => {
    if (typeof event.detail !== 'string') return;
    const cut = event.detail.indexOf(' ');
    if (cut < 1) return;
    const id = event.detail.slice(0, cut);
    seal(event.detail.slice(cut + 1))
      .then((sealed) => handler.postMessage(sealed))
      .then((reply) => String(reply), envelope_of)
      .then((text) => answer(id, text), (error) => answer(id, refusal(error)));
  });
})();)js";

constexpr const char* kPageWorldScript = R"js((() => {
  if (window.top !== window) return;
  const pending = new Map();
  let next = 0;
  document.addEventListener('kitewharf-shell-reply', (event) => {
    if (typeof event.detail !== 'string') return;
    const cut = event.detail.indexOf(' ');
    const id = Number(event.detail.slice(0, cut));
    const settle = pending.get(id);
    if (settle === undefined) return;
    pending.delete(id);
    settle(event.detail.slice(cut + 1));
  });
  const kitewharf = Object.freeze({
    postMessage(text) {
      return new Promise((resolve) => {
        next += 1;
        pending.set(next, resolve);
        document.dispatchEvent(new CustomEvent('kitewharf-shell-call', { detail: next + ' ' + String(text) }));
      });
    },
  });
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({ messageHandlers: Object.freeze({ kitewharf }) }),
    configurable: false,
    writable: false,
  });
})();)js";

void add_page_scripts(WebKitUserContentManager* content) {
  const char* const own_pages[] = {"kitewharf://app/*", nullptr};
  std::string shell_script(kShellWorldScript);
  constexpr std::string_view kKeyMark = "@SEAL_KEY@";
  shell_script.replace(shell_script.find(kKeyMark), kKeyMark.size(), kSealKeyRequest);
  WebKitUserScript* shell = webkit_user_script_new_for_world(
      shell_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kShellWorld, own_pages, nullptr);
  webkit_user_content_manager_add_script(content, shell);
  webkit_user_script_unref(shell);
  WebKitUserScript* page =
      webkit_user_script_new(kPageWorldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_script_unref(page);
}

// ---- Links and navigation ----------------------------------------------------------------------

bool is_own_uri(const char* uri) { return uri != nullptr && is_own_page_uri(uri); }

bool opens_with_system(WebKitNavigationAction* action, bool new_window) {
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  const guint button = webkit_navigation_action_get_mouse_button(action);
  if (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) return true;
  return new_window && button == 1 && !(modifiers & (GDK_MOD1_MASK | GDK_META_MASK));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window && is_own_uri(uri) && !opens_with_system(action, false)) return FALSE;  // the page itself
  if (uri != nullptr && webkit_navigation_action_is_user_gesture(action) &&
      opens_with_system(action, new_window) && url_in_opener_scope(impl->options.policy, uri)) {
    gtk_show_uri_on_window(GTK_WINDOW(impl->window), uri, GDK_CURRENT_TIME, nullptr);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// ---- The page's process -------------------------------------------------------------------------

void request_page_restart(const std::shared_ptr<RestartLink>& link, std::string_view fragment);

// A page whose process ended leaves a window in which nothing works, Lock Vault included: the
// program is told (page_lost), which locks and starts the page afresh, showing the lock screen.
// The reason goes to the error output, so that a lost page tells whether its process crashed
// (or was killed) or was stopped for its memory. (The shell never ends a page's process itself.)
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* impl = static_cast<Impl*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "exceeded its memory limit";
  g_printerr("[Kitewharf] the page's web process %s\n", why);
  if (impl->options.page_lost) {
    impl->options.page_lost();
  } else {
    request_page_restart(impl->restart, {});
  }
}

// ---- The page's view ------------------------------------------------------------------------------

// A view for a new page, loading `uri`, in a web process of its own (views of the shell are
// never related to each other, so none shares another's process).
WebKitWebView* make_view(Impl* impl, const std::string& uri) {
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context, "user-content-manager", impl->content, "settings",
      impl->settings, "is-controlled-by-automation", impl->options.automation ? TRUE : FALSE, nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), impl);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), impl);
  // A close request of the page (or of an automation session) closes the window.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     gtk_widget_destroy(static_cast<Impl*>(data)->window);
                   }),
                   impl);
  gtk_widget_set_size_request(GTK_WIDGET(view), impl->options.min_width, impl->options.min_height);
  webkit_web_view_load_uri(view, uri.c_str());
  return view;
}

// ---- Starting the page afresh --------------------------------------------------------------------
//
// The old page's process must go with its heap (every secret the old page's script held).
// Ending that process ourselves looks like a crashed page to the engine, which then deletes an
// automation session driving the window; and while automation is on, the engine keeps a page
// in its process across sites. So the page starts afresh in a new view, which the engine gives
// a new process: the old view leaves the window and is dropped, its page closes (a closed
// window to automation, not a crash), and the old process, with no page left, ends.

gboolean restart_page_on_main(gpointer data) {
  RestartLink& link = **static_cast<std::shared_ptr<RestartLink>*>(data);
  std::string fragment;
  {
    std::lock_guard lock(link.mutex);
    link.queued = false;
    fragment.swap(link.fragment);
  }
  Impl* impl = link.impl;
  if (impl == nullptr) return G_SOURCE_REMOVE;  // the shell has gone
  // A new page generation: the old channel's keys are wiped, so nothing here opens what passed
  // through the engine's buffers before. The old page's calls still waiting for an answer are
  // answered into a closed page; the engine drops those answers.
  impl->seal = std::make_unique<PageSeal>();
  std::string uri = start_uri(impl->options);
  if (!fragment.empty()) uri.append("#").append(fragment);
  WebKitWebView* old = impl->view;
  impl->view = make_view(impl, uri);
  g_signal_handlers_disconnect_by_data(old, impl);
  const bool had_focus = gtk_widget_has_focus(GTK_WIDGET(old));
  gtk_container_remove(GTK_CONTAINER(impl->window), GTK_WIDGET(old));  // the window's was the last reference
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  gtk_widget_show(GTK_WIDGET(impl->view));
  if (had_focus || gtk_window_is_active(GTK_WINDOW(impl->window)))
    gtk_widget_grab_focus(GTK_WIDGET(impl->view));
  return G_SOURCE_REMOVE;
}

// Hands a restart to the main loop's next turn (also from the main thread: the caller may hold
// locks). Requests made before the loop took the first start the page once.
void request_page_restart(const std::shared_ptr<RestartLink>& link, std::string_view fragment) {
  {
    std::lock_guard lock(link->mutex);
    if (!fragment.empty()) link->fragment.assign(fragment);
    if (link->queued) return;
    link->queued = true;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, restart_page_on_main, new std::shared_ptr<RestartLink>(link),
                        [](gpointer data) { delete static_cast<std::shared_ptr<RestartLink>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

// ---- Automation (window tests) -------------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->view_handed_to_automation) return nullptr;
  impl->view_handed_to_automation = true;
  return impl->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->options.app_info.name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
}

}  // namespace

bool prepare_shell_process() {
  if (has_gpu_device()) return true;
  ::setenv("GDK_GL", "disable", /*overwrite=*/0);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0);
  return false;
}

tl::expected<std::unique_ptr<DesktopShell>, std::string> DesktopShell::create(ShellOptions options) {
  if (!options.program_name.empty()) g_set_prgname(options.program_name.c_str());
  g_set_application_name(options.title.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return tl::unexpected(std::string("cannot open the display"));
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  Impl* raw = impl.get();

  WebKitWebContext* context = raw->context = webkit_web_context_new();
  // The program may have started with `Malloc` set, which the engine in this process read
  // when its library loaded: it allocates from the C heap, whose freed blocks the program
  // wipes. The page's process, started afresh at every lock, keeps the engine's own heap.
  ::unsetenv("Malloc");
  webkit_web_context_register_uri_scheme(context, std::string(kShellScheme).c_str(), serve_asset, raw,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kShellScheme).c_str());
  if (raw->options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), raw);
  }

  WebKitUserContentManager* content = raw->content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::kitewharf", G_CALLBACK(on_page_message),
                   raw);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kitewharf", kShellWorld);
  add_page_scripts(content);

  WebKitSettings* settings = raw->settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Without a graphics device, compositing runs on software GL: every frame is rasterised and
  // then composited again through it, all on the CPU. Painting straight into the window shows
  // the same page for less work.
  if (!raw->options.gl_painting) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  // The page's process starts with this load: it loads its own libraries and graphics stack
  // while the window below is made and the program finishes its own set-up, instead of after.
  // Its first call is only taken once the main loop runs.
  raw->view = make_view(raw, start_uri(raw->options));

  raw->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(raw->window);
  gtk_window_set_title(window, raw->options.title.c_str());
  gtk_window_set_default_size(window, raw->options.width, raw->options.height);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  GdkGeometry hints{};
  hints.min_width = raw->options.min_width;
  hints.min_height = raw->options.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (raw->options.icon_size > 0 &&
      raw->options.icon_rgba.size() ==
          static_cast<std::size_t>(raw->options.icon_size * raw->options.icon_size * 4)) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(raw->options.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               raw->options.icon_size, raw->options.icon_size,
                                               raw->options.icon_size * 4, nullptr, nullptr);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(raw->view));
  g_signal_connect(raw->window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  return std::unique_ptr<DesktopShell>(new DesktopShell(std::move(impl)));
}

DesktopShell::DesktopShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->restart->impl = impl_.get();
}

DesktopShell::~DesktopShell() { impl_->restart->impl = nullptr; }

DesktopShell::PageRestart DesktopShell::page_restart() const {
  return [link = impl_->restart](std::string_view fragment) { request_page_restart(link, fragment); };
}

int DesktopShell::run() {
  gtk_widget_show_all(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
  gtk_main();
  return 0;
}

}  // namespace kitewharf::platform

/*
 * Shows a GTK window whose web view loads the app's pages from memory, and connects page scripts
 * to a bound C++ object. Create wires up the scheme handler, the bridge and the window, and Run
 * loads the start page and blocks in the main loop until the window is destroyed. A page call goes
 * through the injected script to the message handler and the binding, and its answer returns to
 * the GTK thread as text. Other threads reach the window by posting jobs to that thread. State is
 * shared by all of these, and handlers test its pointers for null after the window has gone.
 */
#include "internal/webview/window.h"

#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

namespace tarnvex::webview {

namespace {
// A signal handler from a plain function (lambdas without captures).
template <class F>
GCallback Cb(F* f) {
  return reinterpret_cast<GCallback>(f);
}
}  // namespace

namespace {

constexpr const char* kScheme = "app";
// Its path is "/", which the scheme handler maps to /index.html.
constexpr const char* kStartURI = "app://localhost/";
// Used both in the injected script and in the signal name, which have to agree for calls to
// arrive.
constexpr const char* kHandler = "tvbridge";
// A reserved method name: the message handler answers it itself and does not pass it to the
// binding.
constexpr std::string_view kDomReady = "__domready";
// The bridge's answers are text only (see the handler): a result is the
// first prefix and its JSON, an error the second and its message.
constexpr std::string_view kAnswerOk = "ok:";
// The prefix lengths go into the page script as well, so changing a prefix here keeps both sides
// in step.
constexpr std::string_view kAnswerError = "error:";

// The thread that runs GTK: the one that first built a window.
std::atomic<std::thread::id> g_gtk_thread{};

// Runs `fn` on the GTK thread: at once when called there, else from its main
// loop (never on the caller's thread, even while that loop is not running).
void PostToMain(std::function<void()> fn) {
  // Until a first window is built the stored id matches no running thread, so every job is queued.
  if (std::this_thread::get_id() == g_gtk_thread.load()) {
    fn();
    return;
  }
  // GLib takes a plain function and one pointer, so the callable moves to the heap. It is deleted
  // by the notify function, also when the source is removed without having run.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The script that defines the bound object and the runtime in the page
// before any of the page's own scripts run.
std::string BridgeScript(const WindowOptions& options, const std::vector<std::string>& names,
                         const std::string& token) {
  // Builds the inside of a JavaScript array: the names Echo and Ping become "Echo","Ping" with
  // their quotes.
  std::string list;
  for (const auto& name : names) {
    if (!list.empty()) list += ",";
    list += JsonQuote(name);
  }
  // Doubled braces are literal JavaScript braces; single ones are filled from the arguments below.
  // The token stays inside the closure and goes out with each message. Answers may settle the
  // promise either way, so settle handles both: "ok:5" returns 5, and "error:no" throws an Error
  // with the message "no". __emit walks a copy of the listener set, so a listener may remove
  // itself while it runs.
  return fmt::format(R"JS((() => {{
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.{handler};
  if (!port) return;
  const token = {token};
  const post = (message) => port.postMessage(Object.assign(message, {{ token }}));
  // Every answer comes back as text: "{ok}" and the result's JSON, or the
  // error's message.
  const settle = (answer) => {{
    const text = typeof answer === "string" ? answer
      : (answer && typeof answer.message === "string") ? answer.message : String(answer);
    if (text.startsWith("{ok}")) return JSON.parse(text.slice({ok_size}));
    throw new Error(text.startsWith("{error}") ? text.slice({error_size}) : text);
  }};
  const call = (method, args) => post({{ method, args: JSON.stringify(args) }}).then(settle, settle);
  const app = {{}};
  for (const name of [{names}]) app[name] = (...args) => call(name, args);
  Object.freeze(app);
  const listeners = new Map();
  const runtime = {{
    EventsOn(name, fn) {{
      if (typeof fn !== "function") throw new TypeError("EventsOn needs a function");
      const key = String(name);
      if (!listeners.has(key)) listeners.set(key, new Set());
      const entry = () => fn();
      listeners.get(key).add(entry);
      return () => {{ const set = listeners.get(key); if (set) set.delete(entry); }};
    }},
    EventsOff(name) {{ listeners.delete(String(name)); }},
  }};
  Object.defineProperty(runtime, "__emit", {{
    value: (name) => {{
      const set = listeners.get(name);
      if (!set) return;
      for (const fn of [...set]) {{ try {{ fn(); }} catch (e) {{ console.error(e); }} }}
    }},
  }});
  Object.freeze(runtime);
  Object.defineProperty(window, {object}, {{ value: app, enumerable: true }});
  Object.defineProperty(window, {runtime}, {{ value: runtime, enumerable: true }});
  const ready = () => post({{ method: "{ready}", args: "[]" }}).catch(() => {{}});
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready, {{ once: true }});
  else ready();
}})();)JS",
                     fmt::arg("handler", kHandler), fmt::arg("names", list),
                     fmt::arg("object", JsonQuote(options.object_name)),
                     fmt::arg("runtime", JsonQuote(options.runtime_name)), fmt::arg("ready", kDomReady),
                     fmt::arg("token", JsonQuote(token)), fmt::arg("ok", kAnswerOk),
                     fmt::arg("ok_size", kAnswerOk.size()), fmt::arg("error", kAnswerError),
                     fmt::arg("error_size", kAnswerError.size()));
}

// A page of the app itself: the only one that may call the bound object.
bool IsAppURI(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with("app://"); }

// Where the view may go: the app, and the empty page a WebDriver session
// may open first.
bool MayNavigate(const char* uri) { return IsAppURI(uri) || (uri != nullptr && std::string_view(uri) == "about:blank"); }

}  // namespace

// Owned by whichever path ends the dialog: the response handler, FinishDialogs, or the posted job
// that finds the window gone. That path fulfils the promise once and deletes the object.
struct PendingDialog {
  GtkFileChooserNative* native = nullptr;
  std::promise<Result<std::string>> done;
};

// Held by the Window, by the data of its signal handlers and by posted jobs. The handlers hang on
// objects that State itself points to, which is a reference cycle until ~Window releases those
// objects.
struct Window::State {
  WindowOptions options;
  // Points into options.assets, so that vector must not change after Create. The transparent
  // comparison allows lookup by string_view without building a string.
  std::map<std::string, const Asset*, std::less<>> assets;
  // Null once the Window object is being destroyed, even if State lives on in a handler or job.
  Window* self = nullptr;
  std::thread::id owner;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GMainLoop* loop = nullptr;
  // Known only to the bridge in the app's top frame: a call without it comes
  // from a frame the bridge was not put in, whatever page is on top.
  std::string token;

  // These two are atomic because FileDialog reads them from other threads.
  std::atomic<bool> alive{false};  // the window exists
  std::atomic<bool> ended{false};  // the loop has ended
  // Set by the first close request and not reset, so the before_close hook runs at most once.
  bool closing = false;
  bool ran = false;
  // Runs the before_close hook. Run or ~Window joins it, whichever comes first.
  std::thread close_thread;
  std::vector<PendingDialog*> dialogs;

  void BeginClose(const std::shared_ptr<State>& self_ref);
  void Destroy();
  void FinishDialogs();
};

namespace {

// Carries a shared reference through GLib's single data pointer. Each connection owns one box and
// deletes it in its notify function.
struct Boxed {
  std::shared_ptr<Window::State> state;
};

Window::State* StateOf(gpointer data) { return static_cast<Boxed*>(data)->state.get(); }

}  // namespace

void Window::State::FinishDialogs() {
  // The list is emptied first, so a response that arrives during the destruction below finds no
  // entry and leaves the dialog to this loop.
  auto pending = std::move(dialogs);
  dialogs.clear();
  for (auto* dialog : pending) {
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog->native));
    g_object_unref(dialog->native);
    // Wakes the thread waiting in FileDialog with an error.
    dialog->done.set_value(errors::Fail(errors::New("the window closed")));
    delete dialog;
  }
}

void Window::State::Destroy() {
  if (window == nullptr) return;
  // Goes before the window is destroyed, because the dialogs have it as their parent.
  FinishDialogs();
  GtkWidget* w = window;
  gtk_widget_destroy(w);  // "destroy" clears the fields and ends the loop
}

// The common path for the close button and Quit. Without a hook the window goes at once. With one,
// the hook runs on its own thread, so it may block while the window keeps responding, and the
// destruction is then posted back to the GTK thread.
void Window::State::BeginClose(const std::shared_ptr<State>& self_ref) {
  if (closing || window == nullptr) return;
  closing = true;
  if (!options.before_close) {
    Destroy();
    return;
  }
  close_thread = std::thread([self_ref] {
    self_ref->options.before_close();
    PostToMain([self_ref] { self_ref->Destroy(); });
  });
}

bool AutomationSupported() {
#ifdef TV_WEBVIEW_AUTOMATION
  return true;
#else
  return false;
#endif
}

Result<std::unique_ptr<Window>> Window::Create(WindowOptions options) {
  // Both names become fixed properties of the page's window object. Equal names would make the
  // second definition throw in the page, so they are refused here.
  if (!IsIdentifier(options.object_name) || !IsIdentifier(options.runtime_name) ||
      options.object_name == options.runtime_name) {
    return errors::Fail(errors::New("invalid names for the page's objects"));
  }
  if (!gtk_init_check(nullptr, nullptr)) return errors::Fail(errors::New("cannot open the display"));
  std::thread::id none{};
  // Records this thread only if none is recorded yet, so the first caller decides the GTK thread
  // for the whole process.
  g_gtk_thread.compare_exchange_strong(none, std::this_thread::get_id());
  if (g_gtk_thread.load() != std::this_thread::get_id()) {
    return errors::Fail(errors::New("windows must be built on the GTK thread"));
  }
#ifdef TV_WEBVIEW_AUTOMATION
  if (const char* env = std::getenv("TARNVEX_WEBDRIVER"); env && std::string_view(env) == "1") {
    options.automation = true;
  }
#else
  options.automation = false;
#endif

  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->owner = std::this_thread::get_id();
  // Walks the options after they have moved into State, because the map keeps pointers to these
  // very elements.
  for (const auto& asset : state->options.assets) {
    if (!asset.path.starts_with("/")) {
      return errors::Fail(errors::Errorf("asset path {} is not absolute", errors::Quote(asset.path)));
    }
    // When two assets share a path, the later one wins.
    state->assets[asset.path] = &asset;
  }
  const WindowOptions& opt = state->options;

  // Web context with its own app scheme, served from memory.
  state->context = webkit_web_context_new_ephemeral();  // no browser storage on disk
  // Makes the engine treat app pages as a secure origin, as it does https pages.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(state->context),
                                                        kScheme);
  webkit_web_context_register_uri_scheme(
      state->context, kScheme,
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto* st = StateOf(data);
        std::string_view path = webkit_uri_scheme_request_get_path(request)
                                    ? webkit_uri_scheme_request_get_path(request)
                                    : "";
        // Only the root is mapped to the index page; other unknown paths get a 404, with no
        // fallback.
        if (path.empty() || path == "/") path = "/index.html";
        auto it = st->assets.find(path);
        GInputStream* stream;
        WebKitURISchemeResponse* response;
        const char* content_type = "text/plain";
        if (it == st->assets.end()) {
          stream = g_memory_input_stream_new();
          response = webkit_uri_scheme_response_new(stream, 0);
          webkit_uri_scheme_response_set_status(response, 404, "Not Found");
          webkit_uri_scheme_response_set_content_type(response, "text/plain");
        } else {
          const Asset& asset = *it->second;
          // The stream reads the asset's bytes in place, without a copy or a free function. They
          // stay valid because the handler's data keeps State, and with it the options, alive.
          stream = g_memory_input_stream_new_from_data(asset.bytes.data(), static_cast<gssize>(asset.bytes.size()),
                                                       nullptr);
          response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.bytes.size()));
          webkit_uri_scheme_response_set_status(response, 200, "OK");
          content_type = asset.content_type.c_str();
          webkit_uri_scheme_response_set_content_type(response, content_type);
        }
        // These headers replace the response's own, content type included.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", content_type);
        if (!st->options.content_security_policy.empty()) {
          soup_message_headers_append(headers, "Content-Security-Policy",
                                      st->options.content_security_policy.c_str());
        }
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        // The response takes over the headers, which is why they are not released below.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        // Drops this function's own references; the request keeps what it still needs.
        g_object_unref(response);
        g_object_unref(stream);
      },
      new Boxed{state}, [](gpointer data) { delete static_cast<Boxed*>(data); });

#ifdef TV_WEBVIEW_AUTOMATION
  if (opt.automation) {
    webkit_web_context_set_automation_allowed(state->context, TRUE);
    // When a driver connects, its session asks for a web view and gets the existing one. The view
    // is created further down, so it is read when the signal arrives and not here.
    g_signal_connect_data(
        state->context, "automation-started",
        Cb(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          g_signal_connect_data(
              session, "create-web-view",
              Cb(+[](WebKitAutomationSession*, gpointer inner) -> WebKitWebView* {
                return StateOf(inner)->view;
              }),
              new Boxed{static_cast<Boxed*>(data)->state},
              [](gpointer d, GClosure*) { delete static_cast<Boxed*>(d); }, GConnectFlags(0));
        }),
        new Boxed{state}, [](gpointer data, GClosure*) { delete static_cast<Boxed*>(data); }, GConnectFlags(0));
  }
#endif

  // The bridge: one message handler that answers each call.
  state->content = webkit_user_content_manager_new();
  // Without a binding the page still gets the object, but with no methods.
  std::vector<std::string> names = opt.binding ? opt.binding->Names() : std::vector<std::string>{};
  {
    unsigned char raw[32];
    if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
      return errors::Fail(errors::New("no randomness for the page bridge"));
    }
    // Two hex digits per byte turn 32 random bytes into 64 characters. The zero padding keeps the
    // length fixed: 10 becomes "0a".
    for (unsigned char c : raw) state->token += fmt::format("{:02x}", c);
  }
  std::string script = BridgeScript(opt, names, state->token);
  const gchar* const app_pages[] = {"app://*/*", nullptr};
  // Injected at document start, so the object exists before the page's own scripts. Limiting it to
  // the top frame of app pages keeps the token out of embedded frames.
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_pages,
                                                         nullptr);
  webkit_user_content_manager_add_script(state->content, user_script);
  // The content manager holds its own reference after the line above.
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(state->content, kHandler, nullptr);
  g_signal_connect_data(
      state->content, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
      Cb(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer data) -> gboolean {
        auto& st = static_cast<Boxed*>(data)->state;
        // TRUE tells WebKit that the message was handled and a reply given, so each refusal
        // returns through this helper.
        auto fail = [&](const char* text) {
          webkit_script_message_reply_return_error_message(reply, text);
          return TRUE;
        };
        // Only the app's own page may call.
        if (st->view == nullptr || !IsAppURI(webkit_web_view_get_uri(st->view))) return fail("refused");
        if (!jsc_value_is_object(value)) return fail("malformed call");
        {
          JSCValue* token_value = jsc_value_object_get_property(value, "token");
          bool from_bridge = false;
          if (jsc_value_is_string(token_value)) {
            gchar* t = jsc_value_to_string(token_value);
            std::string_view got(t);
            const std::string& want = st->token;
            // Compares without stopping at the first difference, so the time taken does not show
            // how many characters matched. Each XOR is 0 for equal characters and the OR keeps any
            // other result: '3' against '7' leaves 4. Unequal lengths start at 1, so a matching
            // prefix alone does not pass.
            unsigned char diff = got.size() == want.size() ? 0 : 1;
            for (std::size_t i = 0; i < want.size() && i < got.size(); ++i) diff |= got[i] ^ want[i];
            from_bridge = diff == 0;
            g_free(t);
          }
          // Reading a property returns a new reference, so it is released before either way out.
          g_object_unref(token_value);
          if (!from_bridge) return fail("refused");
        }
        JSCValue* method_value = jsc_value_object_get_property(value, "method");
        JSCValue* args_value = jsc_value_object_get_property(value, "args");
        // args has to be a string because the page sends its arguments already turned into JSON
        // text.
        bool ok = jsc_value_is_string(method_value) && jsc_value_is_string(args_value);
        std::string method, args;
        if (ok) {
          gchar* m = jsc_value_to_string(method_value);
          gchar* a = jsc_value_to_string(args_value);
          method = m;
          args = a;
          g_free(m);
          g_free(a);
        }
        g_object_unref(method_value);
        g_object_unref(args_value);
        if (!ok) return fail("malformed call");

        if (method == kDomReady) {
          // Even a success goes out through the error-message call, as plain text. The page's
          // settle function also handles rejected promises and recognises the "ok:" prefix.
          webkit_script_message_reply_return_error_message(reply, (std::string(kAnswerOk) + "null").c_str());
          // Runs after the reply and on the GTK thread, so a slow hook holds up the window. It is
          // skipped when the Window object is already being destroyed.
          if (st->options.on_dom_ready && st->self) st->options.on_dom_ready(*st->self);
          return TRUE;
        }
        if (st->options.binding == nullptr) return fail("no bound object");

        // The answer may come long after this handler: it is sent as text,
        // with no script value. The message's values and their context are
        // the web view's, which drops that context after some seconds of
        // quiet, and are not used past this point; a script context of our
        // own on this thread breaks the web view's teardown of its context
        // instead (a crash in the script engine's string table).
        webkit_script_message_reply_ref(reply);
        // Keeps State alive until the answer is delivered, even if the window closes meanwhile.
        std::shared_ptr<Window::State> keep = st;
        st->options.binding->Dispatch(method, std::move(args), [keep, reply](Result<std::string> result) {
          // An empty result becomes "null", because JSON.parse throws on empty text. A result of 5
          // is sent as "ok:5" and a failure as "error:" with its message.
          std::string answer = result ? std::string(kAnswerOk) + (result->empty() ? "null" : *result)
                                      : std::string(kAnswerError) + result.error().Message();
          // The binding may answer from another thread, while the reply belongs to GTK's. The
          // unref matches the reference taken before Dispatch.
          PostToMain([keep, reply, answer = std::move(answer)] {
            webkit_script_message_reply_return_error_message(reply, answer.c_str());
            webkit_script_message_reply_unref(reply);
          });
        });
        return TRUE;
      }),
      new Boxed{state}, [](gpointer data, GClosure*) { delete static_cast<Boxed*>(data); }, GConnectFlags(0));

  // The view.
  state->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state->context, "user-content-manager", state->content,
                                             "is-controlled-by-automation", opt.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(state->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // Maps 0..255 to the 0..1 range GDK uses: 255 becomes 1.0 and 51 becomes 0.2.
  GdkRGBA background{opt.background.r / 255.0, opt.background.g / 255.0, opt.background.b / 255.0,
                     opt.background.a / 255.0};
  webkit_web_view_set_background_color(state->view, &background);

  // Returning TRUE suppresses the browser's own context menu.
  g_signal_connect(state->view, "context-menu",
                   Cb(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  // Decides where the view may go. Navigations must pass MayNavigate, so a link to a web site is
  // dropped without leaving the current page.
  g_signal_connect(state->view, "decide-policy",
                   Cb(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     switch (type) {
                       case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                         WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                         WebKitURIRequest* request = webkit_navigation_action_get_request(action);
                         if (MayNavigate(webkit_uri_request_get_uri(request))) {
                           webkit_policy_decision_use(decision);
                         } else {
                           webkit_policy_decision_ignore(decision);
                         }
                         return TRUE;
                       }
                       // Covers links and scripts that ask for a new window, whatever address they
                       // name.
                       case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                       default:
                         // Leaves the remaining decision types to WebKit's default handling.
                         return FALSE;
                     }
                   }),
                   nullptr);
  g_signal_connect(state->view, "web-process-terminated",
                   Cb(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                     fmt::print(stderr, "webview: the web process ended (reason {})\n", static_cast<int>(reason));
                   }),
                   nullptr);

  // The window around it.
  state->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(state->window), opt.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(state->window), opt.width, opt.height);
  // One positive minimum is enough to set the hint; the other value is then passed on as it is.
  if (opt.min_width > 0 || opt.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = opt.min_width;
    geometry.min_height = opt.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(state->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(state->window), GTK_WIDGET(state->view));
  g_signal_connect_data(
      state->window, "delete-event",
      Cb(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto& st = static_cast<Boxed*>(data)->state;
        st->BeginClose(st);
        // Without TRUE, GTK would destroy the window right after this handler, while the hook may
        // still be running.
        return TRUE;  // the window goes when the hook is done
      }),
      new Boxed{state}, [](gpointer data, GClosure*) { delete static_cast<Boxed*>(data); }, GConnectFlags(0));
  // Clears the pointers for every way the window can go, so a null window or view means "gone" to
  // the rest of the code. The loop does not exist before Run, hence the check.
  g_signal_connect_data(
      state->window, "destroy",
      Cb(+[](GtkWidget*, gpointer data) {
        auto* st = StateOf(data);
        st->alive = false;
        st->window = nullptr;
        st->view = nullptr;
        if (st->loop) g_main_loop_quit(st->loop);
      }),
      new Boxed{state}, [](gpointer data, GClosure*) { delete static_cast<Boxed*>(data); }, GConnectFlags(0));
  state->alive = true;

  std::unique_ptr<Window> window(new Window(state));
  // Set once the Window exists; the page is not loaded until Run, so the hook for page readiness
  // sees it filled in.
  state->self = window.get();
  return window;
}

Window::~Window() {
  // Cleared first, so no hook can be handed a Window that is being destroyed.
  state_->self = nullptr;
  if (state_->window) {
    GtkWidget* w = state_->window;
    gtk_widget_destroy(w);
  }
  // The hook's last job may still be queued after this. It holds its own reference to State and
  // finds the window already null.
  if (state_->close_thread.joinable()) state_->close_thread.join();
  // Releasing these frees the handler data attached to them and so breaks the reference cycle with
  // State. It comes after the window, whose view uses both.
  g_clear_object(&state_->content);
  g_clear_object(&state_->context);
  if (state_->loop) g_main_loop_unref(state_->loop);
  state_->loop = nullptr;
}

// Blocks until the window has gone and may be called once per window. The order is startup hook,
// page load, main loop, end of the close hook, shutdown hook.
Result<void> Window::Run() {
  auto& st = *state_;
  if (std::this_thread::get_id() != st.owner) {
    return errors::Fail(errors::New("the window must run on the thread that created it"));
  }
  if (st.ran) return errors::Fail(errors::New("the window has already run"));
  st.ran = true;
  // Created before the startup hook, so closing the window from inside that hook finds a loop to
  // quit.
  st.loop = g_main_loop_new(nullptr, FALSE);
  if (st.options.on_startup) st.options.on_startup(*this);
  // A startup hook may already have closed the window. Quitting a loop before it runs does not
  // stop a later run, so the loop has to be skipped or it would block forever.
  if (st.window != nullptr) {
    gtk_widget_show_all(st.window);
    webkit_web_view_load_uri(st.view, kStartURI);
    g_main_loop_run(st.loop);
  }
  // Set before the join, so a FileDialog call waiting on another thread gives up instead of
  // waiting for a loop that has ended.
  st.ended = true;
  if (st.close_thread.joinable()) st.close_thread.join();
  // Comes after the join, so the shutdown hook does not overlap with before_close.
  if (st.options.on_shutdown) st.options.on_shutdown();
  return {};
}

// May be called from any thread; on the GTK thread the script is started at once.
void Window::Emit(std::string name) {
  auto state = state_;
  PostToMain([state, name = std::move(name)] {
    // Events sent after the window has gone are dropped.
    if (state->view == nullptr) return;
    // Both names are quoted as JSON strings, so they cannot break out of the script. With the
    // runtime named rt and the event x it calls window["rt"].__emit("x"). Pages without the
    // runtime object are skipped.
    std::string script = fmt::format("(() => {{ const r = window[{}]; if (r) r.__emit({}); }})();",
                                     JsonQuote(state->options.runtime_name), JsonQuote(name));
    webkit_web_view_evaluate_javascript(state->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  });
}

void Window::Show() {
  auto state = state_;
  PostToMain([state] {
    if (state->window == nullptr) return;
    // Presenting alone may leave a minimised window down, so it is restored first.
    gtk_window_deiconify(GTK_WINDOW(state->window));
    gtk_window_present(GTK_WINDOW(state->window));
  });
}

// Takes the same path as the close button, so before_close runs here too, and repeated calls do
// nothing.
void Window::Quit() {
  auto state = state_;
  PostToMain([state] { state->BeginClose(state); });
}

Result<std::string> Window::OpenFileDialog(const DialogOptions& options) { return FileDialog(options, false); }

Result<std::string> Window::SaveFileDialog(const DialogOptions& options) { return FileDialog(options, true); }

// Blocks the calling thread until the user answers or the window closes. The dialog itself is
// built and handled on the GTK thread, and the result comes back through a promise.
Result<std::string> Window::FileDialog(const DialogOptions& options, bool save) {
  auto state = state_;
  // Waiting here on the window's own thread would stop the loop that has to show the dialog.
  if (std::this_thread::get_id() == state->owner) {
    return errors::Fail(errors::New("file dialogs cannot run on the window's thread"));
  }
  if (!state->alive || state->ended) return errors::Fail(errors::New("the window closed"));
  auto* dialog = new PendingDialog();
  // Taken before the job is posted, because the job's side deletes the dialog once it has an
  // answer.
  auto future = dialog->done.get_future();
  PostToMain([state, dialog, options, save] {
    // The window may have closed between the check above and this job.
    if (state->window == nullptr) {
      dialog->done.set_value(errors::Fail(errors::New("the window closed")));
      delete dialog;
      return;
    }
    dialog->native = gtk_file_chooser_native_new(
        options.title.c_str(), GTK_WINDOW(state->window),
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog->native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog->native), TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!options.default_filename.empty()) gtk_file_chooser_set_current_name(chooser, options.default_filename.c_str());
    }
    if (!options.default_directory.empty()) {
      gtk_file_chooser_set_current_folder(chooser, options.default_directory.c_str());
    }
    for (const auto& filter : options.filters) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter.name.c_str());
      std::string_view patterns = filter.pattern;
      // Splits the pattern at semicolons. "*.png;*.jpg" is cut at 5 into "*.png" and "*.jpg"; with
      // no semicolon left the view becomes empty and the loop ends. Empty pieces, as in "a;;b",
      // are skipped.
      while (!patterns.empty()) {
        auto cut = patterns.find(';');
        std::string one(patterns.substr(0, cut));
        if (!one.empty()) gtk_file_filter_add_pattern(f, one.c_str());
        patterns = cut == std::string_view::npos ? std::string_view{} : patterns.substr(cut + 1);
      }
      gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
    }
    // Listed before it is shown, so both the response handler and FinishDialogs can find it.
    state->dialogs.push_back(dialog);
    g_signal_connect_data(
        dialog->native, "response",
        Cb(+[](GtkNativeDialog* native, gint response, gpointer data) {
          auto& st = static_cast<Boxed*>(data)->state;
          auto it = std::find_if(st->dialogs.begin(), st->dialogs.end(),
                                 [native](PendingDialog* d) { return GTK_NATIVE_DIALOG(d->native) == native; });
          // No entry means FinishDialogs has taken the dialog over and answers it itself.
          if (it == st->dialogs.end()) return;
          PendingDialog* done = *it;
          st->dialogs.erase(it);
          std::string path;
          // Cancelling or closing the dialog leaves the path empty, which callers get as a success
          // with empty text and not as an error.
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
              path = name;
              g_free(name);
            }
          }
          done->done.set_value(std::move(path));
          // Gives up the reference returned when the dialog was created.
          g_object_unref(done->native);
          delete done;
        }),
        new Boxed{state}, [](gpointer data, GClosure*) { delete static_cast<Boxed*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog->native));
  });
  // The loop may end without ever running the request; do not wait forever.
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    // Checked about every 100 ms while no answer has come.
    if (state->ended) return errors::Fail(errors::New("the window closed"));
  }
  return future.get();
}

// Hands a web address to the desktop's default application. Only http and https addresses with
// something after the scheme go through; everything else is refused before the desktop sees it.
Result<void> OpenURL(std::string_view url) {
  auto lower_prefix = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  bool web = (lower_prefix("https://") && url.size() > 8) || (lower_prefix("http://") && url.size() > 7);
  bool clean = true;
  // Refuses spaces, control characters and DEL. The bytes are read as unsigned because UTF-8 bytes
  // from 0x80 up could otherwise be negative and count as control characters.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) clean = false;
  }
  if (!web || !clean) return errors::Fail(errors::Errorf("refusing to open {}", errors::Quote(url)));
  // A string_view need not end in a null byte, which the GLib call requires.
  std::string text(url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    Error err = errors::Errorf("cannot open {}: {}", errors::Quote(url), error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return errors::Fail(err);
  }
  return {};
}

}  // namespace tarnvex::webview

/*
 * Opens real windows in a desktop session and checks what the page, the hooks, the screen and the
 * dialogs do, then tests the opening of URLs through a helper process. Run occupies the test's own
 * thread, so most window tests start a driver thread from a hook to play the user. The driver
 * learns of page progress through Reports, holds bound calls open with Gates, and does its GTK
 * work inside testing::RunOnMain. It notes problems in a plain vector, which the test body turns
 * into gtest failures after joining the driver.
 */
#include "internal/webview/window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/webview/testing/session.h"

extern char** environ;

namespace tarnvex::webview {
namespace {

using namespace std::chrono_literals;

// The headers check pastes this text into a JSON string without escaping it, so it must contain no
// double quote or backslash. script-src lacks 'unsafe-inline', which is what stops the inline
// script of kIndex.
constexpr const char* kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

// The inline script is there to be blocked: if it ran, the "start" report would say inline is
// true. main.js is a module because its code uses await at top level.
constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>test page</title>
<link rel="stylesheet" href="/style.css"></head>
<body><div id="mark"></div>
<script>window.inlineRan = true;</script>
<script type="module" src="/main.js"></script></body></html>)";

// The colours and sizes are tied to the pixel check. Point (100, 50) is the middle of the 200 by
// 100 mark and (500, 300) lies outside it on the page background.
constexpr std::string_view kStyle =
    "html, body { margin: 0; background: rgb(245, 246, 248); }\n"
    "#mark { position: fixed; left: 0; top: 0; width: 200px; height: 100px; background: rgb(50, 101, 181); }\n";

// Runs as one sequence that the driver follows report by report, so moving a step here means
// moving its check too. Both listeners are set up, and one removed, before "listening" is
// reported, because the driver sends its event right after that. The two nested animation frames
// let a frame with the mark go by before "painted". An exception is reported under "error", which
// ends the driver's waits early.
constexpr std::string_view kScript = R"JS(
const report = (key, value) => App.Report(key, value);
try {
  await report("start", {
    frozen: Object.isFrozen(App),
    runtimeFrozen: Object.isFrozen(runtime),
    inline: window.inlineRan === true,
    names: Object.keys(App).join(","),
    writable: Object.getOwnPropertyDescriptor(window, "App").writable,
  });
  const order = [];
  const keys = [];
  await Promise.all(["a", "b", "c"].map((n) => App.Wait(n).then((r) => {
    order.push(r.name);
    keys.push(Object.keys(r).join(","));
    return report("resolved", r.name);
  })));
  await report("order", { order, keys });
  const echoed = await App.Echo({ z: 1, a: "é" }, [1, 2], null);
  let failure = null;
  try { await App.Fail(); } catch (e) { failure = { message: e.message, isError: e instanceof Error }; }
  // A caller that is not the app's bridge (a frame without it) is refused
  // whatever it asks for.
  let unknown = null;
  try {
    await window.webkit.messageHandlers.tvbridge.postMessage({ method: "Report", args: '["results","forged"]' });
  } catch (e) { unknown = typeof e === "string" ? e : e.message; }
  await report("results", { echoed, failure, unknown });
  runtime.EventsOn("tv:ping", () => { report("event", "tv:ping"); });
  const off = runtime.EventsOn("tv:ping", () => { report("event", "removed listener ran"); });
  off();
  {
    const resp = await fetch("/style.css");
    await report("headers", [resp.status, resp.headers.get("content-type"), resp.headers.get("content-security-policy")]);
    const missing = await fetch("/missing.js");
    await report("missing", missing.status);
  }
  await report("listening", true);
  requestAnimationFrame(() => requestAnimationFrame(() => report("painted", getComputedStyle(document.getElementById("mark")).backgroundColor)));
} catch (e) {
  App.Report("error", String(e && e.stack ? e.stack : e));
}
)JS";

// Mixes non-ASCII text, quotes, a backslash, a closing script tag and a newline, so that an
// escaping mistake on the way to the page's Error would change the message.
const std::string kTricky = "用户名或密码错误 \"quoted\" \\ </script> 'x'\nnext";
// kTricky as JSON.stringify writes it.
const std::string kTrickyJson = R"("用户名或密码错误 \"quoted\" \\ </script> 'x'\nnext")";

// What the page reported: the raw argument text of each App.Report call.
class Reports {
 public:
  // Runs on the thread of the bound call while the driver may be waiting, hence the lock and the
  // wake-up.
  void Add(std::string args) {
    std::lock_guard lock(mu_);
    all_.push_back(std::move(args));
    cv_.notify_all();
  }
  // Waits for the `nth` (0-based) report with `key` (up to `limit`); returns
  // its value text.
  std::optional<std::string> Wait(const std::string& key, std::size_t nth = 0,
                                  std::chrono::seconds limit = 20s) {
    // The argument text is a JSON array with the key first, so a plain key can be matched as a
    // prefix with no parsing. The key is not escaped here.
    std::string prefix = "[\"" + key + "\",";
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    // Each wake-up scans the list again from the start, so reports that came in before the wait
    // count too, and `seen` must start at 0 each time. On a timeout `found` stays empty.
    cv_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& r : all_) {
        // The count goes up only on a prefix match. With nth = 1 the first "resolved" compares 0
        // and moves on, the second compares 1 and is taken.
        if (r.starts_with(prefix) && seen++ == nth) {
          // Drops the prefix and the closing bracket. For ["missing",404] that is 15 characters
          // less a prefix of 11 less 1, which leaves the 3 characters 404.
          found = r.substr(prefix.size(), r.size() - prefix.size() - 1);
          return true;
        }
        // A script error ends the wait whatever the key, unless the wanted report stands earlier
        // in the list. The whole text is returned, so the caller's comparison fails with the
        // page's own error in the message instead of after a silent timeout.
        if (r.starts_with("[\"error\",")) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> all_;
};

// Calls of App.Wait block until the test opens their gate.
class Gates {
 public:
  // Blocks the thread of the bound call, with the mutex released while it waits. The arrival is
  // recorded first so that WaitForWaiting can see a call that is still blocked. One condition
  // variable serves both kinds of waiter, so notify_all is needed: a single wake-up could go to
  // the wrong one.
  Result<std::string> Enter(std::string name) {
    std::unique_lock lock(mu_);
    waiting_.push_back(name);
    cv_.notify_all();
    // The limit turns a driver that gave up into a failed call instead of a hang. The late-answer
    // test has to fit its 11 s of quiet, and the poke after it, inside these 20 s.
    if (!cv_.wait_for(lock, 20s, [&] { return open_.contains(name); })) {
      return errors::Fail(errors::New("gate never opened"));
    }
    // The members are deliberately out of alphabetical order: the page reports Object.keys as
    // "name,z,a", which shows that the order survived the trip. The name goes in unescaped, so it
    // must be plain text.
    return R"({"name":")" + name + R"(","z":1,"a":2})";
  }
  // Counts arrivals, not calls blocked at this moment, since names are not removed from the list.
  bool WaitForWaiting(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return waiting_.size() >= n; });
  }
  // A gate stays open once opened, so a call that arrives afterwards passes straight through.
  void Open(const std::string& name) {
    std::lock_guard lock(mu_);
    open_.insert(name);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> waiting_;
  std::set<std::string> open_;
};

// Call on the GTK thread. Only visible windows count, so null means either no such window or a
// hidden one; ShowBringsAHiddenWindowBack relies on that. Freeing the list leaves the windows
// alone, and the returned pointer is borrowed, so use it within the same RunOnMain call.
GtkWindow* FindToplevel(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(w))) found = w;
  }
  g_list_free(list);
  return found;
}

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

// Reads pixels of the X screen (not of the web view's own rendering).
std::vector<Rgb> ScreenPixels(const std::string& title, std::vector<std::pair<int, int>> points) {
  // Stays empty while the window or the screenshot is missing, which the polling caller sees as a
  // mismatch and tries again.
  std::vector<Rgb> out;
  GtkWindow* w = FindToplevel(title);
  if (!w) return out;
  int ox = 0, oy = 0;
  // The points are relative to the window while the screenshot covers the whole root window, so
  // the window's origin is added to each of them.
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w)), &ox, &oy);
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!shot) return out;
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  for (auto [x, y] : points) {
    // Rows are `stride` bytes apart, which can be more than width times channels because of
    // padding. With an origin of (10, 20) and 3 channels, point (100, 50) is read at 70 * stride +
    // 330. The point must fall inside the screen.
    const guchar* p = pixels + (oy + y) * stride + (ox + x) * channels;
    out.push_back({p[0], p[1], p[2]});
  }
  g_object_unref(shot);
  return out;
}

class WindowTest : public ::testing::Test {
 protected:
  // A machine without a usable session skips these tests with the reason shown; a skip in SetUp
  // also keeps the test body from running.
  void SetUp() override {
    std::string why = testing::EnsureDesktopSession();
    if (!why.empty()) GTEST_SKIP() << "no desktop session for the window: " << why;
  }
};

// The hooks, bound methods and driver all capture these locals by reference. The locals are
// declared before the window, so they are destroyed after it, as the binding must be.
TEST_F(WindowTest, PageCallsTheBoundObjectGetsEventsAndShowsOnScreen) {
  Reports reports;
  Gates gates;
  Binding binding;
  std::string echoed_args;
  ASSERT_TRUE(binding.Add("Report", [&](std::string_view args) -> Result<std::string> {
    reports.Add(std::string(args));
    return std::string();
  }));
  ASSERT_TRUE(binding.Add("Wait", [&](std::string_view args) -> Result<std::string> {
    // Strips the bracket and quote at both ends: ["a"] has 5 characters, so substr(2, 1) gives a.
    // This works only for a single string argument without escapes.
    return gates.Enter(std::string(args.substr(2, args.size() - 4)));  // ["a"]
  }));
  ASSERT_TRUE(binding.Add("Echo", [&](std::string_view args) -> Result<std::string> {
    echoed_args = args;
    return std::string(args);
  }));
  ASSERT_TRUE(binding.Add("Fail", [&](std::string_view) -> Result<std::string> {
    return errors::Fail(errors::New(kTricky));
  }));

  std::vector<std::string> hooks;
  std::mutex hooks_mu;
  // Locked because the hooks do not share one thread: before_close has its own.
  auto hook = [&](std::string what) {
    std::lock_guard lock(hooks_mu);
    hooks.push_back(std::move(what));
  };
  std::vector<std::string> failures;
  std::thread driver;
  std::thread::id main_thread = std::this_thread::get_id();

  WindowOptions options;
  options.title = "Bound object test";
  options.width = 820;
  options.height = 600;
  options.min_width = 680;
  options.min_height = 520;
  options.background = {245, 246, 248, 255};
  options.assets = {{"/index.html", "text/html", kIndex},
                    {"/style.css", "text/css", kStyle},
                    {"/main.js", "text/javascript", kScript}};
  options.content_security_policy = kCsp;
  options.binding = &binding;
  // The thread check is folded into the recorded text, so the final comparison of `hooks` covers
  // order and thread together.
  options.on_dom_ready = [&](Window&) { hook(std::this_thread::get_id() == main_thread ? "ready" : "ready off main"); };
  options.before_close = [&] { hook(std::this_thread::get_id() == main_thread ? "close on main" : "close"); };
  options.on_shutdown = [&] { hook("shutdown"); };
  options.on_startup = [&](Window& window) {
    hook("startup");
    // Started before the page loads, so each step below first waits for a report. `failures` needs
    // no lock, as the test body reads it only after the join.
    driver = std::thread([&] {
      auto check = [&](const std::string& what, const std::optional<std::string>& got, const std::string& want) {
        if (got != want) failures.push_back(what + ": got " + got.value_or("(nothing)") + ", want " + want);
      };
      check("start", reports.Wait("start"),
            R"({"frozen":true,"runtimeFrozen":true,"inline":false,"names":"Echo,Fail,Report,Wait","writable":false})");
      // All three calls are in C++ at once; they finish in the order released.
      if (!gates.WaitForWaiting(3)) failures.push_back("the three calls were not in flight together");
      // Releases b, c, a although the page called a, b, c, so replies must be matched to their
      // calls rather than to a queue. Waiting for each "resolved" before opening the next gate
      // fixes the order; with two gates open at once, the replies could race.
      gates.Open("b");
      check("first", reports.Wait("resolved", 0), R"("b")");
      gates.Open("c");
      check("second", reports.Wait("resolved", 1), R"("c")");
      gates.Open("a");
      check("order", reports.Wait("order"),
            R"({"order":["b","c","a"],"keys":["name,z,a","name,z,a","name,z,a"]})");
      // The echoed text shows that member order, the non-ASCII letter and null come through the
      // round trip unchanged.
      check("results", reports.Wait("results"),
            R"({"echoed":[{"z":1,"a":"é"},[1,2],null],"failure":{"message":)" + kTrickyJson +
                R"(,"isError":true},"unknown":"refused"})");
      check("headers", reports.Wait("headers"), fmt::format(R"([200,"text/css","{}"])", kCsp));
      check("missing", reports.Wait("missing"), "404");
      check("listening", reports.Wait("listening"), "true");
      // Sent only after "listening" has arrived; an earlier event could find no listener and the
      // next check would time out.
      window.Emit("tv:ping");
      check("event", reports.Wait("event"), R"("tv:ping")");
      // The raw string needs its own delimiter x because the text itself contains a parenthesis
      // followed by a quote, which would end a plain one.
      check("painted", reports.Wait("painted"), R"x("rgb(50, 101, 181)")x");

      // The page is on the screen: the marked block and the page background.
      const std::vector<Rgb> want = {{50, 101, 181}, {245, 246, 248}};
      std::vector<Rgb> got;
      // The screen can lag behind the page's "painted" report, so this polls up to 100 times with
      // 100 ms between tries, about 10 s in all.
      for (int i = 0; i < 100 && got != want; ++i) {
        testing::RunOnMain([&] { got = ScreenPixels("Bound object test", {{100, 50}, {500, 300}}); });
        if (got != want) std::this_thread::sleep_for(100ms);
      }
      if (got != want) {
        std::string text;
        for (auto p : got) text += fmt::format(" ({},{},{})", p.r, p.g, p.b);
        failures.push_back("the screen does not show the page:" + text);
      }

      // The close button.
      testing::RunOnMain([&] {
        // Goes through GTK's own close request, as the title bar button does, whereas the other
        // tests use Quit.
        if (GtkWindow* w = FindToplevel("Bound object test")) gtk_window_close(w);
      });
    });
  };

  auto window = Window::Create(std::move(options));
  ASSERT_TRUE(window) << window.error().Message();
  auto ran = (*window)->Run();
  // Joined before any assertion on the result: a failed ASSERT returns from the function, and
  // destroying a joinable std::thread terminates the process.
  driver.join();
  ASSERT_TRUE(ran) << ran.error().Message();
  for (const auto& f : failures) ADD_FAILURE() << f;
  if (!failures.empty()) {
    for (const auto& r : reports.All()) ADD_FAILURE() << "report: " << r;
  }
  EXPECT_EQ(echoed_args, R"([{"z":1,"a":"é"},[1,2],null])");
  // "close" rather than "close on main" shows that before_close ran off the window's thread, and a
  // single "ready" shows that the page loaded once.
  EXPECT_EQ(hooks, (std::vector<std::string>{"startup", "ready", "close", "shutdown"}));
}

// The page's calls reach C++ as script values that the web view builds in a
// script context of its own, which it drops after some 10 s without
// messages. A call answered later than that (an elevated step that waits on
// the user) must still reach the page, as must the calls after it.
TEST_F(WindowTest, ACallAnsweredAfterALongQuietReachesThePage) {
  // The rejection happens before the quiet and its message is echoed after it, so a value obtained
  // early is also proved to last. The "tv:poke" listener is set before the Wait call, so once that
  // call has arrived the driver may send the event.
  constexpr std::string_view kLatePage = R"JS(
try {
  let failure = null;
  try { await App.Fail(); } catch (e) { failure = e.message; }
  runtime.EventsOn("tv:poke", () => { App.Report("poke", true); });
  const late = await App.Wait("late");
  const echoed = await App.Echo("after", failure);
  // Enough traffic afterwards for the script heaps to collect.
  const big = "x".repeat(65536);
  for (let i = 0; i < 200; ++i) await App.Echo(big, i);
  await App.Report("late", { late, echoed });
} catch (e) {
  App.Report("error", String(e && e.stack ? e.stack : e));
}
)JS";
  Reports reports;
  Gates gates;
  Binding binding;
  ASSERT_TRUE(binding.Add("Report", [&](std::string_view args) -> Result<std::string> {
    reports.Add(std::string(args));
    return std::string();
  }));
  ASSERT_TRUE(binding.Add("Wait", [&](std::string_view args) -> Result<std::string> {
    return gates.Enter(std::string(args.substr(2, args.size() - 4)));
  }));
  ASSERT_TRUE(binding.Add("Echo", [](std::string_view args) -> Result<std::string> { return std::string(args); }));
  ASSERT_TRUE(binding.Add("Fail", [](std::string_view) -> Result<std::string> {
    return errors::Fail(errors::New("declined"));
  }));

  std::vector<std::string> failures;
  std::thread driver;
  WindowOptions options;
  options.title = "Late answer test";
  options.assets = {{"/index.html", "text/html",
                     "<!doctype html><title>late</title><script type=module src=/late.js></script>"},
                    {"/late.js", "text/javascript", kLatePage}};
  options.content_security_policy = kCsp;
  options.binding = &binding;
  options.on_startup = [&](Window& window) {
    driver = std::thread([&] {
      // Makes sure that the call is pending before the quiet begins; otherwise the sleep would
      // test nothing.
      if (!gates.WaitForWaiting(1)) {
        failures.push_back("the late call never arrived");
      } else {
        // Not a wait for a condition: this quiet period, longer than the web
        // view keeps its message context, is what the test is about.
        std::this_thread::sleep_for(11s);
        // A message from the page after the quiet, before the answer.
        window.Emit("tv:poke");
        // The gate opens only after this report, so the page has sent a fresh message while the
        // old call is still unanswered.
        if (reports.Wait("poke") != "true") failures.push_back("the page did not answer the event");
        gates.Open("late");
        // The page's 200 large calls after the answer take a while on a
        // loaded machine (one CI run went past 20 s).
        auto got = reports.Wait("late", 0, 180s);
        const std::string want = R"({"late":{"name":"late","z":1,"a":2},"echoed":["after","declined"]})";
        if (got != want) failures.push_back("got " + got.value_or("(nothing)") + ", want " + want);
      }
      // Outside the branches so that Run returns even when the late call did not arrive.
      window.Quit();
    });
  };
  auto window = Window::Create(std::move(options));
  ASSERT_TRUE(window) << window.error().Message();
  ASSERT_TRUE((*window)->Run());
  driver.join();
  for (const auto& f : failures) ADD_FAILURE() << f;
}

// Quits from the startup hook, on the window's thread and before any page has loaded. `hooks` has
// no lock because the shutdown hook runs only after the close, which itself waits for
// before_close.
TEST_F(WindowTest, QuitRunsTheHooksEvenBeforeThePageIsReady) {
  std::vector<std::string> hooks;
  WindowOptions options;
  options.title = "Quit test";
  options.on_startup = [&](Window& window) { window.Quit(); };
  options.before_close = [&] { hooks.push_back("close"); };
  options.on_shutdown = [&] { hooks.push_back("shutdown"); };
  auto window = Window::Create(std::move(options));
  ASSERT_TRUE(window) << window.error().Message();
  ASSERT_TRUE((*window)->Run());
  EXPECT_EQ(hooks, (std::vector<std::string>{"close", "shutdown"}));
  // Operations on a closed window do nothing or fail cleanly.
  (*window)->Emit("late");
  (*window)->Show();
  (*window)->Quit();
  // Needs another thread: on this one the call would be turned down for being on the window's
  // thread, and the closed-window answer would not be reached.
  auto late = std::async(std::launch::async, [&] { return (*window)->OpenFileDialog({}); }).get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "the window closed");
}

TEST_F(WindowTest, ShowBringsAHiddenWindowBack) {
  bool hidden = false, shown = false;
  std::thread driver;
  WindowOptions options;
  options.title = "Show test";
  options.on_startup = [&](Window& window) {
    driver = std::thread([&] {
      // Once the window is up, hide it, then ask for it from another thread.
      for (int i = 0; i < 200 && !hidden; ++i) {
        testing::RunOnMain([&] {
          if (GtkWindow* w = FindToplevel("Show test")) {
            gtk_widget_hide(GTK_WIDGET(w));
            // Looks the window up again, since FindToplevel skips hidden windows. The flag turns
            // true only if the window existed and then disappeared from view, so the later "shown"
            // check cannot pass on a window that was not hidden.
            hidden = FindToplevel("Show test") == nullptr;
          }
        });
        if (!hidden) std::this_thread::sleep_for(10ms);
      }
      window.Show();
      // Polls because Show is called from another thread and its effect may come after it returns.
      // The limit is 200 tries, 10 ms apart, about 2 s.
      for (int i = 0; i < 200 && !shown; ++i) {
        testing::RunOnMain([&] { shown = FindToplevel("Show test") != nullptr; });
        if (!shown) std::this_thread::sleep_for(10ms);
      }
      window.Quit();
    });
  };
  auto window = Window::Create(std::move(options));
  ASSERT_TRUE(window) << window.error().Message();
  ASSERT_TRUE((*window)->Run());
  driver.join();
  EXPECT_TRUE(hidden);
  EXPECT_TRUE(shown);
}

GtkFileChooser* FindChooser(const std::string& title) {
  // The type is checked as well as the title, because the cast is only valid for a window that
  // really is a file chooser.
  GtkWindow* w = FindToplevel(title);
  return w && GTK_IS_FILE_CHOOSER(w) ? GTK_FILE_CHOOSER(w) : nullptr;
}

TEST_F(WindowTest, FileDialogsAnswerTheirCaller) {
  std::string dir = testing::TempDir("tv-dialog-");
  std::vector<std::string> failures;
  std::thread driver;
  std::optional<Result<std::string>> on_main;
  // The starting values must differ from the expected ones, so that a step that was skipped shows
  // up: "?" is not the empty text of a cancel, and `closed` starts as a success where an error is
  // expected.
  Result<std::string> saved = std::string(), cancelled = std::string("?"), closed = std::string("?");

  WindowOptions options;
  options.title = "Dialog test";
  options.assets = {{"/index.html", "text/html", "<!doctype html><title>dialogs</title>"}};
  options.on_dom_ready = [&](Window& window) {
    // This hook can run again for a later document, and assigning to a thread that is still
    // joinable would terminate the process.
    if (driver.joinable()) return;
    // On the window's thread, so an error must come back at once; waiting here for an answer would
    // stop the loop that has to show the dialog.
    on_main = window.OpenFileDialog({});
    driver = std::thread([&] {
      // Answers the dialog titled `title` once it shows, from the window's thread.
      // `act` returns false while the dialog is not ready for it.
      auto answer = [&](const std::string& title, const std::function<bool(GtkFileChooser*)>& act) {
        // Up to 200 tries, 50 ms apart, about 10 s. A try counts only when the dialog exists and
        // `act` accepts it.
        for (int i = 0; i < 200; ++i) {
          bool done = false;
          testing::RunOnMain([&] {
            if (GtkFileChooser* chooser = FindChooser(title)) done = act(chooser);
          });
          if (done) return;
          std::this_thread::sleep_for(50ms);
        }
        // Lists every toplevel with its type and visibility, so the failure shows whether the
        // dialog was missing, hidden or differently titled.
        std::string seen;
        testing::RunOnMain([&] {
          GList* list = gtk_window_list_toplevels();
          for (GList* l = list; l; l = l->next) {
            const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
            seen += fmt::format(" [{} {} visible={}]", t ? t : "(none)", G_OBJECT_TYPE_NAME(l->data),
                                gtk_widget_get_visible(GTK_WIDGET(l->data)));
          }
          g_list_free(list);
        });
        failures.push_back("no dialog " + title + ";" + seen);
        window.Quit();  // unblocks the caller
      };

      // The call blocks until the dialog is answered, so it runs on a thread of its own while the
      // driver plays the user.
      auto save = std::async(std::launch::async, [&] {
        return window.SaveFileDialog({"导出诊断日志", dir, "diag-1.json", {{"JSON 诊断日志", "*.json"}}});
      });
      answer("导出诊断日志", [&](GtkFileChooser* chooser) {
        // The chooser may report no folder, or another one, until it has loaded `dir`. Accepting
        // before that could give a path in the wrong place, so `act` asks to be called again. The
        // folder text belongs to the caller and is compared before it is freed.
        gchar* folder = gtk_file_chooser_get_current_folder(chooser);
        bool loaded = folder && dir == folder;
        g_free(folder);
        if (!loaded) return false;
        gchar* name = gtk_file_chooser_get_current_name(chooser);
        if (std::string(name ? name : "") != "diag-1.json") failures.push_back("default file name not set");
        g_free(name);
        // The filter and its name remain the toolkit's property, so unlike the folder and file
        // name they are not freed.
        GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
        if (!filter || std::string(gtk_file_filter_get_name(filter)) != "JSON 诊断日志") {
          failures.push_back("filter not set");
        }
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        return true;
      });
      saved = save.get();

      auto open = std::async(std::launch::async, [&] {
        return window.OpenFileDialog({"选择配置文件", dir, "", {{"配置", "*.json;*.solvenor"}}});
      });
      answer("选择配置文件", [](GtkFileChooser* chooser) {
        GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
        if (!filter) return false;
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        return true;
      });
      cancelled = open.get();

      // A dialog still open when the window closes answers its caller.
      auto orphan = std::async(std::launch::async, [&] { return window.OpenFileDialog({"Orphan", "", "", {}}); });
      // Leaves the dialog unanswered and closes the window under it, so the blocked call can only
      // end through the window's closing.
      answer("Orphan", [&](GtkFileChooser*) {
        window.Quit();
        return true;
      });
      closed = orphan.get();
    });
  };
  auto window = Window::Create(std::move(options));
  ASSERT_TRUE(window) << window.error().Message();
  ASSERT_TRUE((*window)->Run());
  driver.join();
  for (const auto& f : failures) ADD_FAILURE() << f;
  ASSERT_TRUE(on_main.has_value());
  ASSERT_FALSE(*on_main);
  EXPECT_EQ(on_main->error().Message(), "file dialogs cannot run on the window's thread");
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(*saved, dir + "/diag-1.json");
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(*cancelled, "");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "the window closed");
}

// Runs the helper program and returns its exit code, or -1 if it could not be started or was ended
// by a signal. `env` replaces the whole environment, so the child inherits none of the test's
// variables.
int RunHelper(std::vector<std::string> args, const std::vector<std::string>& env) {
  args.insert(args.begin(), TV_WEBVIEW_HELPER);
  std::vector<char*> argv, envp;
  // argv and envp point into the strings of `args` and `env_copy`, so neither vector may change
  // until the spawn. Both arrays must end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OpenURL, PassesTheURLAsOneArgumentToTheDefaultBrowser) {
  // A stand-in browser registered as the default for http and https.
  std::string home = testing::TempDir("tv-browser-");
  ASSERT_EQ(mkdir((home + "/data").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((home + "/data/applications").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((home + "/config").c_str(), 0700), 0);
  std::string record = home + "/opened.txt";
  // The temporary stream is destroyed at the end of the statement, so the file is written out and
  // closed before the helper runs. %u is where the launcher puts the URL.
  std::ofstream(home + "/data/applications/tv-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" << TV_WEBVIEW_HELPER << " record "
      << record << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  std::ofstream(home + "/config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=tv-browser.desktop\n"
         "x-scheme-handler/https=tv-browser.desktop\n";
  std::vector<std::string> env = {"HOME=" + home,
                                  "XDG_DATA_HOME=" + home + "/data",
                                  "XDG_CONFIG_HOME=" + home + "/config",
                                  "XDG_DATA_DIRS=" + home + "/none",
                                  "XDG_CONFIG_DIRS=" + home + "/none",
                                  "PATH=/usr/bin:/bin"};

  // Full of characters a shell would act on: separators, quotes, a pipe and two forms of command
  // substitution. It has no real space, since OpenURL refuses one; ${IFS} would become a space
  // only in a shell.
  const std::string url = "https://10.1.2.3:8443/a;$(touch${IFS}x)'\"&b=`id`|c";
  ASSERT_EQ(RunHelper({"openurl", url}, env), 0);
  std::string text;
  // The helper can exit before the browser has written its record, so the file is awaited for
  // about 10 s.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(record);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      text = ss.str();
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(text, "1\n" + url + "\n");
}

TEST(OpenURL, RefusesWhatIsNotAWebAddress) {
  // Covers empty text, other schemes, a plain path, something that looks like an option, a missing
  // host, a single slash, and a space or newline inside an otherwise good URL.
  for (const char* url : {"", "file:///etc/passwd", "javascript:alert(1)", "-h", "https://", "http:/x",
                          "https://a b", "https://a\nb", "mailto:x@example.com", "ftp://h/x", "/usr/bin/id"}) {
    auto opened = OpenURL(url);
    ASSERT_FALSE(opened) << url;
    // Checking the start of the message tells a refusal from an attempt to open that merely
    // failed.
    EXPECT_TRUE(opened.error().Message().starts_with("refusing to open ")) << opened.error().Message();
  }
}

}  // namespace
}  // namespace tarnvex::webview

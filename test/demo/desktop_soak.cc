// The driver of the desktop soak (scripts/desktop-soak.sh): runs as root in
// the client's network namespace, with the elevation stand-in mounted over
// the prompt program, and drives the real desktop window (started as the
// soak's account by the launcher it is given) through cycles of
//   join, declined elevation, retried elevation, approval, connect, traffic,
//   disconnect, removal, lock and login
// against a fresh counterpart per cycle. One line per step; the exit status
// is 0 when every cycle passed, 1 at the first failed step (with the page's
// text), 2 on bad arguments.
//
//   tarnvex-desktop-soak --launcher FILE --cycles N --peer FILE --peer-netns NAME
//       --address IP --work DIR --engine FILE --cue-dir DIR --desktop-status FILE
//       --lsan-supp FILE
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/vpndesktop/testing/page.h"
#include "internal/webview/testing/session.h"
#include "internal/webview/testing/webdriver.h"
#include "test/demo/programs.h"

// Flags parsed by main land in g_flags, which the helpers below read for paths and names. One web
// driver session and one desktop window last through all cycles, and Soak wraps that session with
// the scripts that fill, click and read the page. A step's outcome is judged from three sides: the
// page's text and elements, the answers logged in the cue directory, and the state the engine's
// status command prints. Step bodies return an empty string for success and a reason otherwise,
// and a cycle chains them with && because each one starts from the page and the profile the one
// before left behind.
extern char** environ;
// The leak checker's list of the toolkit's own process-long caches (test
// support of the window package), for a desktop of the sanitizer build.
extern "C" const char* __lsan_default_suppressions();

namespace {

namespace fs = std::filesystem;
namespace wvt = tarnvex::webview::testing;
using namespace std::chrono_literals;
using tarnvex::demo::RunProgram;
using tarnvex::demo::StartProgram;
using tarnvex::vpndesktop::testing::kPageText;
using tarnvex::vpndesktop::testing::PageWait;

// FirstLogin creates the account with this name and password, and Login enters the same pair after
// each lock, so both must use these constants.
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "correct horse battery";
// Put in front of a script that fills fields. Assigning value from a script fires no input event,
// so set() dispatches one itself, bubbling, for handlers on the field or on an element around it.
constexpr char kSetValue[] =
    "const set = (id, v) => { const e = document.getElementById(id); e.value = v; "
    "e.dispatchEvent(new Event('input', {bubbles: true})); };";

// Keyed by the flag's name without its dashes. Reading an absent key inserts an empty string,
// which is how main notices a flag that was not given.
std::map<std::string, std::string> g_flags;

// A file that does not exist reads as empty, so CueCount gives 0 before the first answer has been
// logged.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Output of a shell command line made only of the soak's own values.
std::string Output(const std::vector<std::string>& argv) {
  const std::string out = g_flags["work"] + "/output.tmp";
  // The scratch file is shared by all calls. Removing it first keeps an earlier program's text out
  // of this result; the exit status is not looked at, so callers judge by the text alone.
  std::filesystem::remove(out);
  RunProgram(argv, out);
  return ReadText(out);
}

void Cue(const std::string& answer) {
  const std::string dir = g_flags["cue-dir"];
  std::string root = ReadText(dir + "/cue");
  root = root.substr(root.find('\n') + 1);
  std::ofstream(dir + "/cue.tmp") << answer << "\n" << root;
  fs::rename(dir + "/cue.tmp", dir + "/cue");
}

// Counts the log lines of one answer. The log names the answer without its delay, so a cue of
// "accept 12" is counted under "accept". Nothing here empties the log, so callers take the count
// before they act and wait for it to rise.
int CueCount(const std::string& answer) {
  std::istringstream log(ReadText(g_flags["cue-dir"] + "/log"));
  int n = 0;
  for (std::string line; std::getline(log, line);) n += line.starts_with(answer + " ") ? 1 : 0;
  return n;
}

// The file's existence is the whole signal; its content is not read.
bool DesktopEnded() { return fs::exists(g_flags["desktop-status"]); }

// Waits for `done` for up to `limit`, checking every 200 ms (the desktop's
// elevated prepare and the engine's connect take seconds).
bool Until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // An ended desktop stops the wait early, as nothing awaited could still come from it. The
    // condition is tested first, so EndDesktop can wait for DesktopEnded itself and still get
    // true.
    if (DesktopEnded() || std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

class Soak {
 public:
  explicit Soak(wvt::WebDriver& driver) : d_(driver) {}

  // One step: its name, then "ok" or the failure with the page's text.
  bool Step(int cycle, const std::string& name, const std::function<std::string()>& body) {
    // Flushed so that the name of a step that hangs is already in the output.
    std::cout << "cycle " << cycle << ": " << name << " ... " << std::flush;
    std::string failure = DesktopEnded() ? "the desktop ended" : body();
    // Asked again after the body, since a body can succeed on what the engine or a log says while
    // the window has gone.
    if (failure.empty() && DesktopEnded()) failure = "the desktop ended";
    if (failure.empty()) {
      std::cout << "ok" << std::endl;
      return true;
    }
    std::cout << "FAILED: " << failure << std::endl;
    if (!DesktopEnded()) std::cout << "page: " << d_.Eval(kPageText) << std::endl;
    return false;
  }

  // Turns the page's last answer into the steps' convention: "yes" for a wanted "yes" gives an
  // empty string, no answer gives "got nothing, want yes".
  std::string Wait(const std::string& script, const std::string& want, int rounds = 1) {
    const std::string got = PageWait(d_, script, want, rounds);
    return got == want ? "" : "got " + (got.empty() ? std::string("nothing") : got) + ", want " + want;
  }

  std::string FirstLogin() {
    // The confirmation field is what tells the first-run form from the ordinary login form, which
    // has only the name and the password.
    if (auto f = Wait("return document.querySelector('#login-confirm') ? 'yes' : 'no'", "yes", 2); !f.empty()) {
      return "no first-run account form: " + f;
    }
    // requestSubmit fires the form's submit event, which a plain submit() would not, so the page's
    // own handler runs.
    d_.Execute(std::string(kSetValue) + "set('login-user', '" + kUser + "'); set('login-password', '" + kPassword +
               "'); set('login-confirm', '" + kPassword + "');" +
               "document.getElementById('login-user').form.requestSubmit();");
    return Wait("return document.querySelector('#login-user') ? 'login' : 'workspace'", "workspace");
  }

  std::string Login() {
    if (auto f = Wait("return document.querySelector('#login-user') ? 'yes' : 'no'", "yes"); !f.empty()) {
      return "no login form: " + f;
    }
    d_.Execute(std::string(kSetValue) + "set('login-user', '" + kUser + "'); set('login-password', '" + kPassword +
               "'); document.getElementById('login-user').form.requestSubmit();");
    return Wait("return document.querySelector('#login-user') ? 'login' : 'workspace'", "workspace");
  }

  std::string OpenJoin() {
    // The workspace re-renders while its first answers arrive, which can
    // close the menu again: open it until its entry shows.
    if (auto f = Wait("if (document.querySelector('[data-act=\"add-invited\"]')) return 'yes';"
                      "const a = document.querySelector('[data-act=\"add-connection\"]'); if (a) a.click(); "
                      "return 'no';",
                      "yes", 2);
        !f.empty()) {
      return "no invitation entry: " + f;
    }
    d_.Execute("document.querySelector('[data-act=\"add-invited\"]').click();");
    return Wait("return document.querySelector('#setup-code') ? 'yes' : 'no'", "yes");
  }

  // Returns at once; the caller follows the result in the cue log. It needs the join form on the
  // page: after a declined elevation the form is still open, so the second attempt submits again
  // without OpenJoin. JsonString makes the code a quoted script literal.
  void SubmitJoin(const std::string& code) {
    d_.Execute(std::string(kSetValue) + "set('setup-name', 'Soak office'); set('setup-code', " +
               wvt::JsonString(code) + "); document.getElementById('setup-code').form.requestSubmit();");
  }

  // The page's error line once the join form is usable again.
  std::string DeclinedShown() {
    return Wait(
        "const f = document.querySelector('.setup-form'); if (!f) return 'no form';"
        "const b = f.querySelector('button[type=submit]'); if (!b || b.disabled) return 'busy';"
        "return document.querySelector('.form-error') ? 'error shown' : 'no error';",
        "error shown", 2);
  }

  std::string Pending() {
    // Matches the page's Chinese text for waiting on the administrator's approval. The accepted
    // prompt is logged before its delay, so these rounds have to cover the 12 s pause as well as
    // the work after it.
    return Wait("return document.body.innerText.includes('等待管理员批准') ? 'pending' : 'no'", "pending", 6);
  }

  std::string Click(const std::string& selector) {
    const std::string got = d_.Eval("const e = document.querySelector(" + wvt::JsonString(selector) +
                                    "); if (!e || e.disabled) return 'no'; e.click(); return 'yes';");
    return got == "yes" ? "" : "nothing to click at " + selector;
  }

  // The check and the click are one script, so a re-render cannot swap the element between them.
  // Success means only that the click was sent; callers check its effect separately.
  std::string WaitClick(const std::string& selector, int rounds = 1) {
    return Wait("const e = document.querySelector(" + wvt::JsonString(selector) +
                    "); if (!e || e.disabled) return 'no'; e.click(); return 'yes';",
                "yes", rounds);
  }

 private:
  // Not owned; the driver in main must outlive this object.
  wvt::WebDriver& d_;
};

std::string EngineState(const std::string& profile) {
  // A plain text search that expects no space after the colon. With the 9-character key found at
  // 12, the value starts at 21; a closing quote at 30 gives length 30 - 12 - 9 = 9, "connected".
  // Output without the key gives an empty string.
  const std::string out = Output({g_flags["engine"], "status", profile});
  const std::string key = "\"state\":\"";
  const auto at = out.find(key);
  if (at == std::string::npos) return "";
  return out.substr(at + key.size(), out.find('"', at + key.size()) - at - key.size());
}

// Ends the session and waits for the desktop to end, before the display it
// shows on goes away with this program.
void EndDesktop(wvt::WebDriver& driver) {
  driver.EndSession();
  Until(DesktopEnded, 30s);
}

}  // namespace

int main(int argc, char** argv) {
  // Flags come in pairs. A last name without a value is not stored, and the first word without
  // "--" ends the parsing; the check below then reports what is lacking.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (!name.starts_with("--")) break;
    g_flags[name.substr(2)] = argv[i + 1];
  }
  for (const char* need : {"launcher", "cycles", "peer", "peer-netns", "address", "work", "engine", "cue-dir",
                           "desktop-status", "lsan-supp"}) {
    if (g_flags[need].empty()) {
      std::cerr << "tarnvex-desktop-soak: --" << need << " is needed\n";
      return 2;
    }
  }
  const int cycles = std::stoi(g_flags["cycles"]);
  const std::string work = g_flags["work"];
  const std::string address = g_flags["address"];

  // Written before the launcher starts, so that the list is in place when the desktop comes up.
  std::ofstream(g_flags["lsan-supp"]) << __lsan_default_suppressions();
  if (std::string why = wvt::EnsureDesktopSession(); !why.empty()) {
    std::cerr << "tarnvex-desktop-soak: no desktop session: " << why << "\n";
    return 1;
  }
  wvt::WebDriver driver;
  if (std::string failure = driver.Start(g_flags["launcher"], {}); !failure.empty()) {
    std::cerr << "tarnvex-desktop-soak: the desktop did not start: " << failure << "\n";
    return 1;
  }
  Soak soak(driver);
  if (!soak.Step(0, "first start: a new local account", [&]() -> std::string { return soak.FirstLogin(); })) return 1;

  for (int cycle = 1; cycle <= cycles; ++cycle) {
    const std::string peer_dir = work + "/peer-" + std::to_string(cycle);
    const std::string peer_log = work + "/peer-" + std::to_string(cycle) + ".log";
    pid_t peer = -1;
    std::string code, profile;
    // Waiting for the exit matters because the next cycle's counterpart uses the same address and
    // namespace. Resetting the id keeps a second call from signalling a process that has since
    // been given that number.
    auto stop_peer = [&] {
      if (peer > 0) {
        kill(peer, SIGTERM);
        waitpid(peer, nullptr, 0);
        peer = -1;
      }
    };
    bool ok =
        soak.Step(cycle, "a fresh counterpart", [&]() -> std::string {
          fs::create_directory(peer_dir);
          fs::permissions(peer_dir, fs::perms::owner_all);
          // 1 << 20 is 1048576 bytes, the size the traffic step expects to receive.
          std::ofstream(peer_dir + "/payload") << std::string(1 << 20, 'p');
          peer = StartProgram({"/usr/sbin/ip", "netns", "exec", g_flags["peer-netns"], g_flags["peer"], "serve", "--dir",
                               peer_dir, "--address", address, "--netns", g_flags["peer-netns"]},
                              peer_log);
          if (!Until([&] { return fs::exists(peer_dir + "/ready"); }, 60s)) return "the counterpart did not start";
          code = ReadText(peer_dir + "/invitation.txt");
          while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
          // The profile is named by the first 12 characters of the invitation's id:
          // "0123456789abcdef" gives "vpn-0123456789ab". The engine queries and the page's data-id
          // selectors below depend on it.
          profile = "vpn-" + ReadText(peer_dir + "/invitation-id").substr(0, 12);
          return std::string();
        }) &&
        soak.Step(cycle, "join, elevation declined", [&]() -> std::string {
          Cue("decline");
          // Taken before the form is submitted. Earlier cycles have left their own lines in the
          // log, so only a rise above this count proves that this attempt asked for elevation.
          const int before = CueCount("decline");
          if (auto f = soak.OpenJoin(); !f.empty()) return f;
          soak.SubmitJoin(code);
          if (!Until([&] { return CueCount("decline") > before; }, 120s)) return std::string("no elevation asked");
          return soak.DeclinedShown();
        }) &&
        soak.Step(cycle, "join again, elevation accepted after 12 s", [&]() -> std::string {
          // The answer comes after more than 10 s in which the page waits
          // for its call and sends nothing else.
          Cue("accept 12");
          const int before = CueCount("accept");
          soak.SubmitJoin(code);
          if (!Until([&] { return CueCount("accept") > before; }, 120s)) return std::string("no elevation asked");
          return soak.Pending();
        }) &&
        soak.Step(cycle, "approval, connected", [&]() -> std::string {
          if (RunProgram({g_flags["peer"], "approve", "--dir", peer_dir, "--address", address}, peer_log) != 0) {
            return std::string("the counterpart did not approve");
          }
          // Nothing is clicked after the approval: the page has to notice it and finish the
          // enrollment itself. The engine's state is awaited first, then the page leaving its
          // setup view.
          if (!Until([&] { return EngineState(profile) == "connected"; }, 180s)) {
            return "the connection did not come up (engine: " + EngineState(profile) + ")";
          }
          return soak.Wait("return document.querySelector('.setup-page') ? 'setup' : 'left'", "left", 3);
        }) &&
        soak.Step(cycle, "traffic", [&]() -> std::string {
          if (RunProgram({"/usr/bin/ping", "-c", "3", "-W", "5", "10.20.0.10"}, work + "/traffic.log") != 0) {
            return std::string("no ping answer through the tunnel");
          }
          const std::string got = Output({"/usr/bin/timeout", "60", "/bin/bash", "-c",
                                          "cat </dev/tcp/10.20.0.10/8000 | wc -c"});
          // The leading "0" makes empty output parse as 0 instead of throwing, and "1048576\n"
          // still reads as 1048576, because stoul works in base 10 and stops at the newline.
          if (std::stoul("0" + got) != (1u << 20)) return "the transfer brought " + got + " bytes";
          return std::string();
        }) &&
        soak.Step(cycle, "disconnect", [&]() -> std::string {
          // Selects the connection's row first, then waits for the disconnect button to become
          // usable.
          if (auto f = soak.WaitClick(".conn-entry[data-id=\"" + profile + "\"]"); !f.empty()) return f;
          if (auto f = soak.WaitClick("[data-act=\"change-connection\"][data-action=\"down\"]", 2); !f.empty()) {
            return f;
          }
          if (!Until([&] { return EngineState(profile) != "connected"; }, 60s)) {
            return std::string("the connection stayed up");
          }
          return std::string();
        }) &&
        soak.Step(cycle, "removal (elevated)", [&]() -> std::string {
          // Replaces the "accept 12" left from the join, so that this prompt is answered without a
          // delay.
          Cue("accept");
          const int before = CueCount("accept");
          if (auto f = soak.WaitClick(".conn-remove[data-id=\"" + profile + "\"]"); !f.empty()) return f;
          if (auto f = soak.WaitClick("[data-act=\"confirm-remove\"]"); !f.empty()) return f;
          if (!Until([&] { return CueCount("accept") > before; }, 120s)) return std::string("no elevation asked");
          // Both the row and any dialog must be gone before the lock step goes on to click in the
          // workspace.
          return soak.Wait("return document.querySelector('.conn-entry[data-id=\"" + profile +
                               "\"]') || document.querySelector('.dialog') ? 'present' : 'gone'",
                           "gone", 4);
        }) &&
        soak.Step(cycle, "lock", [&]() -> std::string {
          if (auto f = soak.WaitClick("[data-act=\"lock\"]"); !f.empty()) return f;
          return soak.Wait("return document.querySelector('#login-user') ? 'login' : 'open'", "login");
        }) &&
        soak.Step(cycle, "login", [&]() -> std::string { return soak.Login(); });
    // Runs whether or not the cycle passed, so a failed step does not leave its counterpart
    // behind.
    stop_peer();
    if (!ok) {
      EndDesktop(driver);
      return 1;
    }
  }
  EndDesktop(driver);
  return 0;
}

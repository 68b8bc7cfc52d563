/*
 * Answers control pipe requests from an in-memory table of profiles, and starts an App over the
 * seams a test supplies. A request's pipe name is cut down to a profile id, the request is logged,
 * and the answer is worked out on a copy of the table's entry. The mutex guards the table, log,
 * hook and write counter, but is released while a hook runs, so a hook may call back into the same
 * object. Wire has to run before the seams are moved into an UnlockedApp, and the managers must
 * outlive that App, since the seams hold their address.
 */
#include "internal/vpndesktop/testing/managers.h"

#include <gtest/gtest.h>

#include "internal/codec/json.h"

namespace tarnvex::vpndesktop::testing {

namespace {

const std::string kHex64(64, 'a');

// Used by both ConfirmedSettings and ConfirmedStatus, so expected and reported evidence agree. The
// network ID, revision 3 and authorization hash are also written out in those functions and have
// to change together with these.
vpn::SessionPolicyEvidence Evidence() {
  return {.NetworkID = std::string(32, 'b'),
          .Revision = 3,
          .AuthorizationSHA256 = kHex64,
          .ClientFingerprint = std::string(64, 'c'),
          .ServerFingerprint = std::string(64, 'd')};
}

// Cuts by length without comparing the prefix. The min keeps substr from throwing on a name
// shorter than the prefix, which gives an empty id instead.
std::string IdOf(std::string_view pipe) {
  return std::string(pipe.substr(std::min(pipe.size(), vpn::kControlPipePrefix.size())));
}

}  // namespace

vpn::ProfileSettings ConfirmedSettings() {
  vpn::ProfileSettings s;
  s.route_editor_supported = true;
  s.revision = "rev-1";
  s.mode = "client";
  s.address = "198.51.100.7:7443";
  s.local_ip = "10.255.0.2";
  s.peer_ip = "10.255.0.1";
  vpn::NetworkSpec spec;
  spec.network_id = std::string(32, 'b');
  spec.revision = 3;
  spec.routes = {*codec::IPPrefix::Parse("10.1.0.0/16"), *codec::IPPrefix::Parse("10.2.0.0/16")};
  s.network_policy = spec;
  s.expected_session_policy = Evidence();
  s.authorization_sha256 = kHex64;
  return s;
}

vpn::ManagedStatus ConfirmedStatus(std::string_view profile) {
  vpn::ManagedStatus st;
  st.State = "connected";
  st.SessionID = "session-1";
  st.Profile = std::string(kNativeSessionProfile);
  st.Curve = std::string(kNativeSessionCurve);
  st.SessionPolicy = Evidence();
  st.PolicyRevision = 3;
  st.PolicyState = "current";
  // The only field that depends on the profile: "corp" gives "Solvenor-corp".
  st.Device = "Solvenor-" + std::string(profile);
  st.LocalIP = "10.255.0.2";
  st.PeerIP = "10.255.0.1";
  return st;
}

void FakeManagers::Add(const std::string& id, Managed m) {
  std::lock_guard lock(mu_);
  profiles_[id] = std::move(m);
}

void FakeManagers::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<std::string> FakeManagers::Log() {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<std::string> FakeManagers::LogOf(const std::string& id) {
  std::vector<std::string> out;
  // Iterates over the copy Log returns. Taking mu_ here as well would deadlock, because Log locks
  // it and std::mutex is not recursive.
  for (const std::string& l : Log()) {
    // The colon keeps "corp" from also matching "corp2:up". For "corp:up" the cut starts at 5 and
    // leaves "up".
    if (l.starts_with(id + ":")) out.push_back(l.substr(id.size() + 1));
  }
  return out;
}

int FakeManagers::Count(const std::string& id, const std::string& event) {
  int n = 0;
  for (const std::string& l : LogOf(id)) n += l == event;
  return n;
}

FakeManagers::Managed FakeManagers::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  // An unknown id gives a default entry, which operator[] also leaves in the table.
  return profiles_[id];
}

vpn::WithError<vpn::ManagedStatus> FakeManagers::Control(std::string_view pipe, std::string_view event_in) {
  const std::string id = IdOf(pipe), event(event_in);
  Hook hook;
  {
    std::lock_guard lock(mu_);
    // Logged before the lookup, so Count includes requests that are then refused as a dead pipe.
    log_.push_back(id + ":" + event);
    hook = hook_;
  }
  std::optional<Error> error;
  Managed copy;
  {
    std::unique_lock lock(mu_);
    auto it = profiles_.find(id);
    if (it == profiles_.end() || !it->second.answers) {
      return {vpn::ManagedStatus{}, errors::New("dial control pipe: connection refused")};
    }
    copy = it->second;
  }
  // The hook works on the copy with the lock released. If it returns true, its edits are stored
  // and its error becomes the answer. If it returns false, its edits to the copy stay and the
  // default handling goes on from them, but its error is dropped.
  if (hook && hook(id, event, copy, error)) {
    std::lock_guard lock(mu_);
    profiles_[id] = copy;
    return {copy.status, error};
  }
  // "up" replaces the whole status, while "down" changes just the state and session id, so the
  // device and addresses stay. Other events succeed and report the status as it is.
  if (event == "up") copy.status = ConfirmedStatus(id);
  if (event == "down") {
    copy.status.State = "down";
    copy.status.SessionID.clear();
  }
  std::lock_guard lock(mu_);
  profiles_[id] = copy;
  return {copy.status, std::nullopt};
}

vpn::WithError<vpn::ProfileSettings> FakeManagers::Settings(std::string_view pipe,
                                                            const std::optional<vpn::ProfileSettings>& settings) {
  const std::string id = IdOf(pipe);
  // The presence of settings alone decides between a write and a read.
  const std::string event = settings ? "set-config" : "get-config";
  Hook hook;
  {
    std::lock_guard lock(mu_);
    log_.push_back(id + ":" + event);
    hook = hook_;
  }
  Managed copy;
  {
    std::lock_guard lock(mu_);
    auto it = profiles_.find(id);
    if (it == profiles_.end() || !it->second.answers) {
      return {vpn::ProfileSettings{}, errors::New("dial control pipe: connection refused")};
    }
    copy = it->second;
  }
  std::optional<Error> error;
  if (hook && hook(id, event, copy, error)) {
    std::lock_guard lock(mu_);
    // A write taken over by the hook skips the state and revision checks and keeps the caller's
    // revision. With an error set, the submitted settings are not stored, but the hook's own edits
    // are.
    if (settings && !error) copy.settings = *settings;
    profiles_[id] = copy;
    return {copy.settings, error};
  }
  if (!settings) {
    if (!copy.settings_ok) return {vpn::ProfileSettings{}, errors::New("settings unavailable")};
    return {copy.settings, std::nullopt};
  }
  // The state is checked before the revision, so a stale write to a connected profile reports the
  // connection. Both refusals return the current settings with the error.
  if (copy.status.State != "down") return {copy.settings, errors::New("disconnect before editing")};
  if (settings->revision != copy.settings.revision) return {copy.settings, errors::New("settings changed")};
  std::lock_guard lock(mu_);
  copy.settings = *settings;
  // Replaces the revision the caller sent. After a first write turns "rev-1" into "rev-w1",
  // another write still carrying "rev-1" is refused. The counter is shared by all profiles.
  copy.settings.revision = "rev-w" + std::to_string(++writes_);
  profiles_[id] = copy;
  return {copy.settings, std::nullopt};
}

void FakeManagers::Wire(Seams& seams) {
  seams.control = [this](std::string_view p, std::string_view e) { return Control(p, e); };
  seams.networkSettings = [this](std::string_view p, const std::optional<vpn::ProfileSettings>& s) {
    return Settings(p, s);
  };
}

UnlockedApp::UnlockedApp(Seams seams, const std::string& profiles) {
  if (!profiles.empty()) {
    // The list is spliced in as raw JSON, so it must already be a valid array. With an empty
    // argument no settings file is written here.
    WritePrivate(dir.Settings(), R"({"version":1,"profiles":)" + profiles + R"(,"theme":"system"})");
  }
  // Defaults fill only the seams the test left empty. This one reads the clock member, which is
  // declared before app_ and so is destroyed after the App.
  if (!seams.now) seams.now = [this] { return clock.Now(); };
  if (!seams.installedProfiles) seams.installedProfiles = [] { return std::vector<Profile>{}; };
  if (!seams.windowsInstall) {
    seams.windowsInstall = [](std::string_view, std::string_view, std::string_view) -> Result<void> {
      return errors::Fail(errors::New("no elevation in this test"));
    };
  }
  if (!seams.uninstallNetwork) {
    seams.uninstallNetwork = [](std::string_view) -> Result<void> {
      return errors::Fail(errors::New("no elevation in this test"));
    };
  }
  if (!seams.sleep) seams.sleep = [](std::chrono::milliseconds) {};
  auto made = App::newApp(dir.Settings(), std::move(seams));
  if (!made) ADD_FAILURE() << made.error().Message();
  app_ = std::move(*made);
  binding_ = std::make_unique<webview::Binding>();
  EXPECT_TRUE(BindApp(*app_, *binding_));
  // The account has to exist before Unlock can use it, and both calls go through the binding, so
  // BindApp comes first. An empty reply means success.
  EXPECT_EQ(Do("SetPassword", R"(["alice", "correct horse battery"])"), "");
  Unlock();
}

void UnlockedApp::Unlock() { EXPECT_EQ(Do("UnlockPassword", R"(["alice", "correct horse battery"])"), ""); }

std::string UnlockedApp::Do(const std::string& method, const std::string& args) {
  return Call(*binding_, method, args);
}

std::vector<std::string> UnlockedApp::Events() {
  std::vector<std::string> out;
  auto doc = codec::JSONValue::Parse(ReadAll(dir.Activity()));
  // An activity file that does not parse gives an empty list rather than a failure.
  if (!doc) return out;
  for (const auto& e : *(*doc)["events"].AsArray()) {
    const auto& o = *e.AsObject();
    const std::string action = *o.at("action").AsString();
    // Window actions are left out, so tests compare just the other activity.
    if (action.starts_with("window-")) continue;
    // An entry without a profile keeps its place in the text as an empty middle part,
    // "action//result".
    std::string profile = o.contains("profile") ? *o.at("profile").AsString() : "";
    out.push_back(action + "/" + profile + "/" + *o.at("result").AsString());
  }
  return out;
}

}  // namespace tarnvex::vpndesktop::testing

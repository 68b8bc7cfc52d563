/*
 * Covers the settings file, the connection entries and the activity history, using a separate
 * settings folder for each test or case. Some tests call the read and save functions directly,
 * while others go through the JSON binding, where an account must be set and unlocked before
 * entries are saved. File contents are compared as well as results, because several rules are
 * about what must stay untouched on disk. History functions ending in `Locked` are called with the
 * app's mutex held.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/security.h"
#include "internal/vpndesktop/app.h"
#include "internal/vpndesktop/bind.h"
#include "internal/vpndesktop/testing/testutil.h"

namespace tarnvex::vpndesktop {
namespace {

using testing::Call;
using testing::ReadAll;
using testing::WritePrivate;

// The binding calls spell this same text out in their JSON, so both must change together.
const std::string kPassword = "correct horse battery";

// Success maps to an empty string, so an empty `error` in a table means the file must be accepted.
std::string Message(const Result<Configuration>& r) { return r ? "" : r.error().Message(); }

// Unknown keys are ignored and key case does not matter, but two keys that differ only in case are
// refused. The oversized case is 65544 bytes long: 65536 letters plus 8 of JSON around them.
// Version, account, entries and theme are checked after the file has parsed, with messages of
// their own.
TEST(Settings, ReadRules) {
  struct Case {
    std::string name, data, error;
  } cases[] = {
      {"empty object", "{}", ""},
      {"unknown and case-different keys", R"({"VERSION":1,"extra":true,"Theme":"dark"})", ""},
      {"empty file", "", "本机设置文件无效或过大"},
      {"second value", "{} {}", "本机设置文件无效或过大"},
      {"keys differing in case", R"({"theme":"dark","THEME":"light"})", "本机设置文件无效或过大"},
      {"too large", "{\"x\":\"" + std::string(65536, 'a') + "\"}", "本机设置文件无效或过大"},
      {"version 2", R"({"version":2})", "本机设置版本或账户无效"},
      {"bad account", R"({"account":{"version":1,"username":"a","salt":"x","hash":"y"}})",
       "本机设置版本或账户无效"},
      {"repeated id",
       R"({"profiles":[{"id":"office","name":"A"},{"id":"office","name":"B"}]})", "连接条目无效或重复"},
      {"bad id", R"({"profiles":[{"id":"Office","name":"A"}]})", "连接条目无效或重复"},
      {"bad theme", R"({"theme":"blue"})", "主题设置无效"},
  };
  for (const auto& c : cases) {
    testing::SettingsDir dir;
    WritePrivate(dir.Settings(), c.data);
    auto cfg = readConfig(dir.Settings());
    EXPECT_EQ(Message(cfg), c.error) << c.name;
  }
  testing::SettingsDir dir;
  // The table shows only that such keys cause no error; this shows that "Theme" really sets the
  // value.
  WritePrivate(dir.Settings(), R"({"VERSION":1,"Theme":"dark"})");
  EXPECT_EQ(readConfig(dir.Settings())->theme, "dark");
  // No file: the defaults, and nothing written.
  std::filesystem::remove(dir.Settings());
  // The defaults hold a present but empty profile list, so callers can dereference `profiles`.
  auto cfg = readConfig(dir.Settings());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->version, 1);
  EXPECT_FALSE(cfg->account);
  EXPECT_TRUE(cfg->profiles->empty());
  EXPECT_EQ(cfg->theme, "system");
  EXPECT_FALSE(std::filesystem::exists(dir.Settings()));
}

// A settings file that another account can read stops the start; so does a link.
TEST(Settings, PrivateFileCheckStopsTheStart) {
  testing::SettingsDir dir;
  WritePrivate(dir.Settings(), "{}");
  // Starting once with the private file shows that the later refusal comes from the mode alone.
  ASSERT_TRUE(App::newApp(dir.Settings()));
  ASSERT_EQ(chmod(dir.Settings().c_str(), 0644), 0);
  auto app = App::newApp(dir.Settings());
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().Message(), "本机设置文件 ACL 允许其他用户访问");

  std::filesystem::remove(dir.Settings());
  // The target is itself private and valid, so the link is the only ground for refusal.
  WritePrivate(dir.Dir() + "/real.json", "{}");
  std::filesystem::create_symlink(dir.Dir() + "/real.json", dir.Settings());
  app = App::newApp(dir.Settings());
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().Message(), "本机设置文件不能是链接");
}

// Checks the exact bytes, the modes and the round trip of a save, then the refusal of a linked
// folder.
TEST(Settings, SaveWritesAPrivateIndentedFile) {
  testing::SettingsDir dir;
  Configuration cfg;
  cfg.profiles.emplace();
  cfg.profiles->push_back({.id = "office", .name = "Office <HQ>"});
  ASSERT_TRUE(saveConfig(dir.Settings(), cfg));
  EXPECT_EQ(ReadAll(dir.Settings()),
            "{\n  \"version\": 1,\n  \"profiles\": [\n    {\n      \"id\": \"office\",\n"
            "      \"name\": \"Office \\u003cHQ\\u003e\"\n    }\n  ],\n  \"theme\": \"system\"\n}");
  struct stat st {};
  ASSERT_EQ(stat(dir.Dir().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: owner only, for folder and file
  // alike.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(dir.Settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(checkPrivate(dir.Settings()));
  // Counts the directory entries; a temporary file left by the save would make it 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Dir()), {}), 1) << "a stray temporary file";
  EXPECT_EQ(readConfig(dir.Settings())->profiles->at(0).name, "Office <HQ>");

  // The settings folder may not be a link or a file.
  testing::SettingsDir other;
  // The link needs an existing parent. It points at the folder that was just saved to
  // successfully, so only its being a link can be at fault.
  std::filesystem::create_directories(std::filesystem::path(other.Dir()).parent_path());
  std::filesystem::create_directory_symlink(dir.Dir(), other.Dir());
  auto saved = saveConfig(other.Settings(), cfg);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "本机设置目录不能是链接或文件");
}

// Gives each test an unlocked app reached through the binding. `SetPassword` comes first because
// unlocking needs an account.
class ProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = App::newApp(dir.Settings());
    ASSERT_TRUE(made);
    app = std::move(*made);
    ASSERT_TRUE(BindApp(*app, binding));
    ASSERT_EQ(Call(binding, "SetPassword", R"(["alice", "correct horse battery"])"), "");
    ASSERT_EQ(Call(binding, "UnlockPassword", R"(["alice", "correct horse battery"])"), "");
  }
  // Pastes the values into JSON unescaped, so they must not contain quotes or backslashes. Returns
  // an empty string on success and "error: " with the message on refusal.
  std::string Save(const std::string& protocol, const std::string& id, const std::string& name) {
    return Call(binding, "SaveProfile",
                R"([{"protocol":")" + protocol + R"(","id":")" + id + R"(","name":")" + name + R"("}])");
  }
  testing::SettingsDir dir;
  webview::Binding binding;
  std::unique_ptr<App> app;
};

// Entries p0 to p63 fill the limit of 64. A new id is then refused, but changing an existing one
// still works because the count stays the same.
TEST_F(ProfilesTest, EntriesAreLimitedAndCheckedAndKeepTheirProtocol) {
  for (int i = 0; i < 64; ++i) ASSERT_EQ(Save("", "p" + std::to_string(i), "n"), "") << i;
  EXPECT_EQ(Save("", "p64", "n"), "error: 连接条目已达上限");
  EXPECT_EQ(Save("native", "p10", "renamed"), "");
  EXPECT_EQ(Save("", "Bad", "n"), "error: 连接信息无效");
  EXPECT_EQ(Save("", "p1", ""), "error: 连接信息无效");
  EXPECT_EQ(Save("wireguard", "p2", "n"), "error: WireGuard 类型只能由配置导入流程创建");
  EXPECT_EQ(Save("openvpn", "p2", "n"), "error: OpenVPN 类型只能由配置导入流程创建");

  // Reads from disk, which shows that the refused saves left no entry behind and that the renamed
  // one kept its place at index 10.
  auto cfg = readConfig(dir.Settings()).value();
  ASSERT_EQ(cfg.profiles->size(), 64u);
  EXPECT_EQ(cfg.profiles->at(10), (Profile{.protocol = "native", .id = "p10", .name = "renamed"}));
  EXPECT_TRUE(cfg.account);

  // An entry of an imported WireGuard profile stays one, whatever is given.
  testing::SettingsDir wg;
  // The entry is seeded through `saveConfig` because `SaveProfile` refuses to create this type.
  // Seeding the account as well lets the app unlock without `SetPassword`.
  Configuration seeded;
  seeded.profiles.emplace();
  seeded.profiles->push_back({.protocol = "wireguard", .id = "home", .name = "Home"});
  seeded.account = newAccount("alice", kPassword).value();
  ASSERT_TRUE(saveConfig(wg.Settings(), seeded));
  auto other = App::newApp(wg.Settings()).value();
  webview::Binding b;
  ASSERT_TRUE(BindApp(*other, b));
  ASSERT_EQ(Call(b, "UnlockPassword", R"(["alice", "correct horse battery"])"), "");
  EXPECT_EQ(Call(b, "SaveProfile", R"([{"id":"home","name":"Home 2"}])"), "");
  EXPECT_EQ(readConfig(wg.Settings())->profiles->at(0).protocol, "wireguard");
}

class ActivityTest : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed start
  // yields null.
  std::unique_ptr<App> Open() {
    auto made = App::newApp(dir.Settings());
    EXPECT_TRUE(made) << made.error().Message();
    return made ? std::move(*made) : nullptr;
  }
  testing::SettingsDir dir;
};

// One invalid action, here with capitals, rejects the whole file, including the valid event before
// it. New events are then kept in memory only, so the file stays as it was.
TEST_F(ActivityTest, ABadEventKeepsTheFileUntouched) {
  const std::string file =
      R"({"version":1,"events":[{"time":"2026-01-02T03:04:05Z","action":"window-lock","result":"accepted"},)"
      R"({"time":"2026-01-02T03:04:06Z","action":"Window-Lock","result":"accepted"}]})";
  WritePrivate(dir.Activity(), file);
  auto app = Open();
  webview::Binding binding;
  ASSERT_TRUE(BindApp(*app, binding));
  ASSERT_EQ(Call(binding, "SetPassword", R"(["alice", "correct horse battery"])"), "");
  ASSERT_EQ(Call(binding, "UnlockPassword", R"(["alice", "correct horse battery"])"), "");
  Call(binding, "Lock", "[]");
  ASSERT_EQ(Call(binding, "UnlockPassword", R"(["alice", "correct horse battery"])"), "");
  EXPECT_EQ(ReadAll(dir.Activity()), file);
  auto history = codec::JSONValue::Parse(Call(binding, "ActivityHistory", "[]")).value();
  // Unlock, lock and unlock make three; neither event from the file is counted.
  ASSERT_EQ((*history.AsObject())["events"].AsArray()->size(), 3u);
  EXPECT_EQ(*(*history.AsObject())["events"].AsArray()->at(0).AsObject()->at("action").AsString(),
            "window-unlock-password");
  EXPECT_EQ(*(*history.AsObject())["warning"].AsString(), "历史记录格式异常，原文件保留。");
  EXPECT_EQ(*(*history.AsObject())["limit"].AsNumberText(), "2000");
}

// A file that cannot be accepted gives a warning and is left byte for byte as found, while new
// events still show. A well-formed file with a bad event gets the shorter warning.
TEST_F(ActivityTest, LoadWarnings) {
  struct Case {
    std::string name, data;
    mode_t mode;
    std::string warning;
  } cases[] = {
      {"readable by others", R"({"version":1,"events":[]})", 0644,
       "历史记录未能读取，原文件保留；本次仅显示内存记录。"},
      {"not JSON", "{", 0600, "历史记录格式异常，原文件保留；本次仅显示内存记录。"},
      {"version 2", R"({"version":2,"events":[]})", 0600, "历史记录格式异常，原文件保留；本次仅显示内存记录。"},
      {"too large", "{\"version\":1,\"x\":\"" + std::string(2 * 1024 * 1024, 'a') + "\"}", 0600,
       "历史记录格式异常，原文件保留；本次仅显示内存记录。"},
      {"zero time", R"({"version":1,"events":[{"time":"0001-01-01T00:00:00Z","action":"a","result":"b"}]})",
       0600, "历史记录格式异常，原文件保留。"},
  };
  for (const auto& c : cases) {
    testing::SettingsDir d;
    WritePrivate(d.Activity(), c.data);
    // Applied after writing because `WritePrivate` leaves the file private, and the first case
    // needs it readable by others.
    ASSERT_EQ(chmod(d.Activity().c_str(), c.mode), 0);
    auto app = App::newApp(d.Settings()).value();
    {
      // The mutex must be held for `eventLocked`; the block releases it before the bound calls.
      std::lock_guard lock(app->Mutex());
      app->eventLocked("window-lock", "", "accepted");
    }
    webview::Binding binding;
    ASSERT_TRUE(BindApp(*app, binding));
    ASSERT_EQ(Call(binding, "SetPassword", R"(["alice", "correct horse battery"])"), "");
    ASSERT_EQ(Call(binding, "UnlockPassword", R"(["alice", "correct horse battery"])"), "");
    auto history = codec::JSONValue::Parse(Call(binding, "ActivityHistory", "[]")).value();
    EXPECT_EQ(*(*history.AsObject())["warning"].AsString(), c.warning) << c.name;
    // The two are the event added above and the unlock. Setting the password records nothing.
    EXPECT_EQ((*history.AsObject())["events"].AsArray()->size(), 2u) << c.name;
    EXPECT_EQ(ReadAll(d.Activity()), c.data) << c.name;
  }
}

TEST_F(ActivityTest, RecordingRulesAndWriteFailures) {
  // 1999 events on disk: two more drop the oldest.
  std::string file = R"({"version":1,"events":[)";
  for (int i = 0; i < 1999; ++i) {
    file += std::string(i ? "," : "") + R"({"time":"2026-01-02T03:04:05.5Z","action":"e)" + std::to_string(i) +
            R"(","result":"accepted"})";
  }
  WritePrivate(dir.Activity(), file + "]}");
  auto app = Open();
  webview::Binding binding;
  ASSERT_TRUE(BindApp(*app, binding));
  ASSERT_EQ(Call(binding, "SetPassword", R"(["alice", "correct horse battery"])"), "");
  ASSERT_EQ(Call(binding, "UnlockPassword", R"(["alice", "correct horse battery"])"), "");
  {
    std::lock_guard lock(app->Mutex());
    app->eventLocked("Window-Lock", "", "accepted");  // upper case: dropped without a trace
    // A profile id with a capital is dropped as well.
    app->eventLocked("window-lock", "Office", "accepted");
    app->eventLocked("profile-display-update", "office", "accepted");
  }
  // Parses the file anew on each call, so it shows what has reached the disk by then.
  auto events = [&] {
    return codec::JSONValue::Parse(ReadAll(dir.Activity())).value()["events"];
  };
  // The unlock and the display update are the two recorded events: 1999 + 2 = 2001, so "e0" goes
  // and "e1" becomes the oldest.
  ASSERT_EQ(events().AsArray()->size(), 2000u);
  EXPECT_EQ(*events().AsArray()->front().AsObject()->at("action").AsString(), "e1");
  EXPECT_EQ(*events().AsArray()->back().AsObject()->at("action").AsString(), "profile-display-update");
  EXPECT_TRUE(checkPrivate(dir.Activity()));

  // A failed save keeps the event in memory and warns until a later save works.
  auto warning = [&] {
    // A missing or non-string warning reads as empty.
    auto h = codec::JSONValue::Parse(Call(binding, "ActivityHistory", "[]")).value();
    const auto* w = h["warning"].AsString();
    return w ? *w : std::string();
  };
  // A directory in place of the file makes the history save fail. Theme and profile saves must
  // succeed all the same, since they do not depend on the history.
  std::filesystem::remove(dir.Activity());
  std::filesystem::create_directory(dir.Activity());
  ASSERT_EQ(Call(binding, "SetTheme", R"(["dark"])"), "");
  ASSERT_EQ(Call(binding, "SaveProfile", R"([{"id":"office","name":"Office"}])"), "");
  EXPECT_EQ(warning(), "记录暂未写入磁盘，请检查本机存储；当前操作结果不受影响。");
  std::filesystem::remove(dir.Activity());
  ASSERT_EQ(Call(binding, "SaveProfile", R"([{"id":"office","name":"Office 2"}])"), "");
  EXPECT_EQ(warning(), "");
  EXPECT_EQ(*events().AsArray()->back().AsObject()->at("action").AsString(), "profile-display-update");
  // Index 1998 holds the profile save made while writing failed, and 1999 the one after it. The
  // later save therefore wrote the whole list from memory, not just the newest event.
  EXPECT_EQ(*events().AsArray()->at(1998).AsObject()->at("action").AsString(), "profile-display-update");
}

// Only changes are recorded. The first call records both connections, with the malformed state
// stored as "unknown", and the identical second call adds nothing. In the third, office stays
// connected but moves from session s1 to s2, which counts as a new session, and home changes
// state. That makes four events, recorded without any sign-in.
TEST_F(ActivityTest, ObservedConnectionsRecordChanges) {
  auto app = Open();
  std::lock_guard lock(app->Mutex());
  app->observeConnectionsLocked({{"office", "connected", "s1"}, {"home", "Weird State", ""}});
  app->observeConnectionsLocked({{"office", "connected", "s1"}, {"home", "Weird State", ""}});
  app->observeConnectionsLocked({{"office", "connected", "s2"}, {"home", "disconnected", ""}});
  auto doc = codec::JSONValue::Parse(ReadAll(dir.Activity())).value();
  std::vector<std::string> got;
  for (const auto& e : *doc["events"].AsArray()) {
    const auto& o = *e.AsObject();
    got.push_back(*o.at("action").AsString() + "/" + *o.at("profile").AsString() + "/" + *o.at("result").AsString());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"connection-state/office/connected", "connection-state/home/unknown",
                                           "session-established/office/connected",
                                           "connection-state/home/disconnected"}));
}

}  // namespace
}  // namespace tarnvex::vpndesktop

/*
 * Runs a real tray against a test tray host on the desktop session. The first test builds an icon
 * and a menu, waits for the indicator to register, then reads the exported properties and clicks
 * an entry from a second thread while the test thread serves the indicator. It then checks which
 * thread ran the action and that stopping removes the icon folder. The second test covers refused
 * input.
 */
#include "internal/webview/tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "internal/webview/testing/session.h"
#include "internal/webview/testing/tray_host.h"

namespace tarnvex::webview {
namespace {

using namespace std::chrono_literals;

class TrayTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so machines without a desktop report a skip
  // and not a failure.
  void SetUp() override {
    std::string why = testing::EnsureDesktopSession();
    if (!why.empty()) GTEST_SKIP() << "no desktop session for the tray: " << why;
  }
};

TEST_F(TrayTest, MenuShowsItsItemsAndAClickRunsTheAction) {
  testing::TrayHost host;
  ASSERT_TRUE(host.Start());

  // A 16x16 PNG as the icon.
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  // The pixel is written as red, green, blue and alpha, one byte each; the last byte, ff, makes it
  // opaque.
  gdk_pixbuf_fill(image, 0x3265b5ff);
  gchar* png = nullptr;
  gsize png_size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(image, &png, &png_size, "png", nullptr, nullptr));
  g_object_unref(image);
  // TrayOptions holds just a span of the icon, so this vector has to live until Start has decoded
  // it.
  std::vector<std::uint8_t> icon(png, png + png_size);
  g_free(png);

  std::promise<std::thread::id> locked;
  std::atomic<int> opened{0};
  TrayOptions options;
  options.id = "tv-tray-test";
  options.tooltip = "Corvane Access · 连接由后台服务维持";
  options.icon = icon;
  // The fields are label, tooltip, enabled, separator and action. The disabled entry would add 100
  // to the counter and the "open" entry 1, so a wrong click shows which action ran.
  options.items = {
      {"连接由系统服务维持", "关闭界面不会断开连接", false, false, [&] { opened += 100; }},
      {"", "", true, true, nullptr},
      {"打开连接中心", "需要本机认证后管理", true, false, [&] { ++opened; }},
      {"锁定窗口", "保留后台连接", true, false, [&] { locked.set_value(std::this_thread::get_id()); }},
      {"", "", true, true, nullptr},
      {"退出界面（连接继续）", "要断开连接，请在连接中心点击断开", true, false, nullptr},
  };
  auto tray = Tray::Start(options);
  ASSERT_TRUE(tray) << tray.error().Message();
  // The indicator registers on its own, usually within seconds; on a heavily
  // loaded machine its first attempt now and then gets lost, and the watcher
  // then announces itself again, as a restarted host would.
  bool registered = testing::SpinUntil([&] { return host.HasItem(); }, 20s);
  // Up to four more rounds of 10 seconds follow the first 20, so registration gets about a minute
  // in all.
  for (int round = 0; round < 4 && !registered; ++round) {
    std::fprintf(stderr, "no registration yet: the watcher announces itself again\n");
    ASSERT_TRUE(host.Reannounce());
    registered = testing::SpinUntil([&] { return host.HasItem(); }, 10s);
  }
  ASSERT_TRUE(registered) << "the indicator never registered with the watcher";

  // Read the exported item and menu, and click "锁定窗口", as a tray host
  // does, while this thread serves the indicator.
  std::vector<testing::TrayMenuEntry> entries;
  std::string title, icon_name, icon_dir, failure;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    title = host.ItemProperty("Title");
    icon_name = host.ItemProperty("IconName");
    icon_dir = host.ItemProperty("IconThemePath");
    entries = host.Menu(&failure);
    // Clicks only after the menu was read without an error, so the first failure is the one
    // reported.
    if (failure.empty()) failure = host.Click("锁定窗口");
    // Set last, after the strings and entries are filled in. The join then makes them readable on
    // this thread.
    done = true;
  });
  testing::SpinUntil([&] { return done.load(); }, 150s);
  reader.join();
  ASSERT_TRUE(failure.empty()) << failure;

  EXPECT_EQ(title, "Corvane Access · 连接由后台服务维持");
  EXPECT_EQ(icon_name, "tv-tray-test");
  struct stat st {};
  // The icon name and theme path together have to lead to a real file, as a host would look it up.
  ASSERT_EQ(stat((icon_dir + "/tv-tray-test.png").c_str(), &st), 0) << icon_dir;
  ASSERT_EQ(stat(icon_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::vector<std::tuple<std::string, bool, bool>> got, want = {
      {"连接由系统服务维持", false, false}, {"", true, true},  {"打开连接中心", true, false},
      {"锁定窗口", true, false},           {"", true, true},  {"退出界面（连接继续）", true, false}};
  // Separator labels are blanked, so the comparison does not depend on the text a host reports for
  // them.
  for (const auto& e : entries) got.emplace_back(e.separator ? "" : e.label, e.enabled, e.separator);
  EXPECT_EQ(got, want);

  // The action ran once, on the tray's click thread.
  auto future = locked.get_future();
  // A second run of the action would throw from set_value, because a promise can be fulfilled
  // once.
  ASSERT_TRUE(testing::SpinUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, 60s));
  EXPECT_NE(future.get(), std::this_thread::get_id());
  // Neither the disabled entry nor the "open" entry may have run.
  EXPECT_EQ(opened, 0);

  (*tray)->Stop();
  EXPECT_NE(stat(icon_dir.c_str(), &st), 0) << "the icon folder outlived the tray";
  (*tray)->Stop();  // again: nothing
}

// The junk bytes pass the id check and fail in the decoder. "../x" is refused by the id check,
// before the icon is looked at.
TEST_F(TrayTest, RefusesABadIconOrId) {
  std::vector<std::uint8_t> junk = {1, 2, 3, 4};
  TrayOptions bad_icon{"tv-tray-bad", "x", junk, {}};
  EXPECT_FALSE(Tray::Start(bad_icon));
  TrayOptions bad_id{"../x", "x", junk, {}};
  EXPECT_FALSE(Tray::Start(bad_id));
}

}  // namespace
}  // namespace tarnvex::webview

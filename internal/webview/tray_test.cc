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

namespace tarnvex::webview {
namespace {

using namespace std::chrono_literals;

// Bus calls answer in milliseconds; the bound only ends a hung test, and a
// loaded machine running many desktop sessions at once can be slow.
constexpr int kCallTimeoutMs = 30000;

// A status-notifier watcher, as a desktop's tray host provides one: it takes
// registrations and says a host is present.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

struct Watcher {
  GDBusConnection* bus = nullptr;
  std::string item_bus_name;
  std::string item_path;

  static GDBusConnection* Connect() {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
    return c;
  }

  bool Start() {
    bus = Connect();
    if (!bus) return false;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<Watcher*>(data);
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            if (service[0] == '/') {
              self->item_bus_name = sender;
              self->item_path = service;
            } else {
              self->item_bus_name = service;
              self->item_path = "/StatusNotifierItem";
            }
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer) -> GVariant* {
          std::string_view p(property);
          if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (p == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    guint id = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                                 nullptr, nullptr);
    g_dbus_node_info_unref(info);
    if (id == 0) return false;
    return BusCall("RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u)) == 1;
  }

  // Gives the watcher's name up and takes it again, as a restarted tray host
  // does; indicators register again with the new owner.
  bool Reannounce() {
    return BusCall("ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher")) == 1 &&
           BusCall("RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u)) == 1;
  }

  // A call to the bus itself that answers one number; 0 when it fails.
  guint32 BusCall(const char* method, GVariant* params) {
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    method, params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                    nullptr, nullptr);
    if (!reply) return 0;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result;
  }

  ~Watcher() {
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
};

struct MenuEntry {
  int id;
  std::string label;
  bool enabled;
  bool separator;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = testing::EnsureDesktopSession();
    if (!why.empty()) GTEST_SKIP() << "no desktop session for the tray: " << why;
  }
};

TEST_F(TrayTest, MenuShowsItsItemsAndAClickRunsTheAction) {
  Watcher watcher;
  ASSERT_TRUE(watcher.Start());

  // A 16x16 PNG as the icon.
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(image, 0x3265b5ff);
  gchar* png = nullptr;
  gsize png_size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(image, &png, &png_size, "png", nullptr, nullptr));
  g_object_unref(image);
  std::vector<std::uint8_t> icon(png, png + png_size);
  g_free(png);

  std::promise<std::thread::id> locked;
  std::atomic<int> opened{0};
  TrayOptions options;
  options.id = "tv-tray-test";
  options.tooltip = "Corvane Access · 连接由后台服务维持";
  options.icon = icon;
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
  // The indicator registers with the watcher on its own, usually within
  // seconds. On a heavily loaded machine its first attempt was seen to get
  // lost now and then (about one run in fifty with a dozen desktop sessions
  // at once), and the indicator does not try again until the watcher's owner
  // changes: then the watcher announces itself again, as a restarted host
  // would, and the registration is waited for anew.
  bool registered = testing::SpinUntil([&] { return !watcher.item_path.empty(); }, 20s);
  for (int round = 0; round < 4 && !registered; ++round) {
    std::fprintf(stderr, "no registration yet: the watcher announces itself again\n");
    ASSERT_TRUE(watcher.Reannounce());
    registered = testing::SpinUntil([&] { return !watcher.item_path.empty(); }, 10s);
  }
  ASSERT_TRUE(registered) << "the indicator never registered with the watcher";

  // Read the exported item and menu from another connection, as a tray host does.
  std::vector<MenuEntry> entries;
  std::string title, icon_name, icon_dir, failure;
  std::atomic<bool> done{false};
  std::thread host([&] {
    GDBusConnection* c = Watcher::Connect();
    auto prop = [&](const char* name) -> GVariant* {
      GVariant* r = g_dbus_connection_call_sync(
          c, watcher.item_bus_name.c_str(), watcher.item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
          kCallTimeoutMs, nullptr, nullptr);
      if (!r) return nullptr;
      GVariant* v = nullptr;
      g_variant_get(r, "(v)", &v);
      g_variant_unref(r);
      return v;
    };
    auto text = [&](const char* name) {
      GVariant* v = prop(name);
      std::string s = v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
      if (v) g_variant_unref(v);
      return s;
    };
    title = text("Title");
    icon_name = text("IconName");
    icon_dir = text("IconThemePath");
    GVariant* menu = prop("Menu");
    std::string menu_path = menu ? g_variant_get_string(menu, nullptr) : "";
    if (menu) g_variant_unref(menu);
    GError* error = nullptr;
    GVariant* layout = menu_path.empty() ? nullptr
                                         : g_dbus_connection_call_sync(
                                               c, watcher.item_bus_name.c_str(), menu_path.c_str(),
                                               "com.canonical.dbusmenu", "GetLayout",
                                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                               nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!layout) {
      failure = "no menu layout at " + menu_path + ": " + (error ? error->message : "no menu path");
      if (error) g_error_free(error);
    } else {
      GVariant* root = g_variant_get_child_value(layout, 1);
      GVariant* children = g_variant_get_child_value(root, 2);
      for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntry e{0, "", true, false};
        GVariant* props = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
        const gchar* s = nullptr;
        gboolean b = TRUE;
        if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
        if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
        if (g_variant_lookup(props, "type", "&s", &s)) e.separator = std::string_view(s) == "separator";
        entries.push_back(e);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
      }
      g_variant_unref(children);
      g_variant_unref(root);
      g_variant_unref(layout);
      // Click "锁定窗口".
      for (const auto& e : entries) {
        if (e.label != "锁定窗口") continue;
        GVariant* r = g_dbus_connection_call_sync(
            c, watcher.item_bus_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
            kCallTimeoutMs, nullptr, nullptr);
        if (r) g_variant_unref(r);
      }
    }
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    done = true;
  });
  testing::SpinUntil([&] { return done.load(); }, 150s);
  host.join();
  ASSERT_TRUE(failure.empty()) << failure;

  EXPECT_EQ(title, "Corvane Access · 连接由后台服务维持");
  EXPECT_EQ(icon_name, "tv-tray-test");
  struct stat st {};
  ASSERT_EQ(stat((icon_dir + "/tv-tray-test.png").c_str(), &st), 0) << icon_dir;
  ASSERT_EQ(stat(icon_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::vector<std::tuple<std::string, bool, bool>> got, want = {
      {"连接由系统服务维持", false, false}, {"", true, true},  {"打开连接中心", true, false},
      {"锁定窗口", true, false},           {"", true, true},  {"退出界面（连接继续）", true, false}};
  for (const auto& e : entries) got.emplace_back(e.separator ? "" : e.label, e.enabled, e.separator);
  EXPECT_EQ(got, want);

  // The action ran once, on the tray's click thread.
  auto future = locked.get_future();
  ASSERT_TRUE(testing::SpinUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, 60s));
  EXPECT_NE(future.get(), std::this_thread::get_id());
  EXPECT_EQ(opened, 0);

  (*tray)->Stop();
  EXPECT_NE(stat(icon_dir.c_str(), &st), 0) << "the icon folder outlived the tray";
  (*tray)->Stop();  // again: nothing
}

TEST_F(TrayTest, RefusesABadIconOrId) {
  std::vector<std::uint8_t> junk = {1, 2, 3, 4};
  TrayOptions bad_icon{"tv-tray-bad", "x", junk, {}};
  EXPECT_FALSE(Tray::Start(bad_icon));
  TrayOptions bad_id{"../x", "x", junk, {}};
  EXPECT_FALSE(Tray::Start(bad_id));
}

}  // namespace
}  // namespace tarnvex::webview

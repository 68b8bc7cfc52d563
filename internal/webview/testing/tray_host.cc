#include "internal/webview/testing/tray_host.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

namespace tarnvex::webview::testing {

namespace {

constexpr int kCallTimeoutMs = 30000;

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

GDBusConnection* Connect() {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      g_getenv("DBUS_SESSION_BUS_ADDRESS"),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error) g_error_free(error);
  return c;
}

}  // namespace

struct TrayHost::State {
  std::mutex mu;
  std::condition_variable changed;
  std::string item_bus_name;
  std::string item_path;
  int registrations = 0;
  bool ready = false;
  bool ok = false;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
};

TrayHost::TrayHost() : state_(std::make_shared<State>()) {}

TrayHost::~TrayHost() {
  if (state_->loop) {
    g_main_loop_quit(state_->loop);
  }
  if (state_->thread.joinable()) state_->thread.join();
}

bool TrayHost::Start() {
  State* s = state_.get();
  s->context = g_main_context_new();
  s->loop = g_main_loop_new(s->context, FALSE);
  s->thread = std::thread([s] {
    g_main_context_push_thread_default(s->context);
    GDBusConnection* bus = Connect();
    bool ok = false;
    if (bus) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
            auto* st = static_cast<State*>(data);
            if (std::string_view(method) == "RegisterStatusNotifierItem") {
              const gchar* service = nullptr;
              g_variant_get(params, "(&s)", &service);
              std::lock_guard lock(st->mu);
              if (service[0] == '/') {
                st->item_bus_name = sender;
                st->item_path = service;
              } else {
                st->item_bus_name = service;
                st->item_path = "/StatusNotifierItem";
              }
              ++st->registrations;
              st->changed.notify_all();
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
      guint id = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, s,
                                                   nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* reply = id == 0 ? nullptr
                                : g_dbus_connection_call_sync(
                                      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        ok = result == 1;
      }
    }
    {
      std::lock_guard lock(s->mu);
      s->ok = ok;
      s->ready = true;
      s->changed.notify_all();
    }
    if (ok) g_main_loop_run(s->loop);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(s->context);
  });
  std::unique_lock lock(s->mu);
  s->changed.wait(lock, [s] { return s->ready; });
  return s->ok;
}

std::string TrayHost::WaitForItem(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  state_->changed.wait_for(lock, timeout, [this] { return !state_->item_path.empty(); });
  return state_->item_bus_name;
}

int TrayHost::Registrations() {
  std::lock_guard lock(state_->mu);
  return state_->registrations;
}

std::string TrayHost::Click(const std::string& label) {
  std::string bus_name, item_path;
  {
    std::lock_guard lock(state_->mu);
    bus_name = state_->item_bus_name;
    item_path = state_->item_path;
  }
  if (item_path.empty()) return "no item has registered";
  GDBusConnection* c = Connect();
  if (!c) return "cannot reach the session bus";
  std::string failure;
  GVariant* menu_prop = g_dbus_connection_call_sync(
      c, bus_name.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, nullptr);
  std::string menu_path;
  if (menu_prop) {
    GVariant* v = nullptr;
    g_variant_get(menu_prop, "(v)", &v);
    menu_path = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(menu_prop);
  }
  GVariant* layout = menu_path.empty() ? nullptr
                                       : g_dbus_connection_call_sync(
                                             c, bus_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                                             "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                             nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  int found = -1;
  if (!layout) {
    failure = "no menu layout";
  } else {
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children) && found < 0; ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      int id = 0;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &id, &props, nullptr);
      const gchar* text = nullptr;
      if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    if (found < 0) failure = "no menu entry " + label;
  }
  if (found >= 0) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        c, bus_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", found, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &error);
    if (r) g_variant_unref(r);
    if (error) {
      failure = std::string("click: ") + error->message;
      g_error_free(error);
    }
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return failure;
}

}  // namespace tarnvex::webview::testing

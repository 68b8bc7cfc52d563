/*
 * Runs a small StatusNotifierWatcher on a thread of its own and queries the items that register
 * with it over separate, short-lived bus connections. Start brings up the thread and waits for its
 * verdict; the D-Bus handler then records the latest item in State, which the mutex guards and the
 * condition variable announces. Menu, Click and ItemProperty copy that address and make blocking
 * calls to the item from the caller's thread. An item living in this process must therefore be
 * served by another thread while they run. DBUS_SESSION_BUS_ADDRESS has to be set before Start,
 * since each connection reads it.
 */
#include "internal/webview/testing/tray_host.h"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

namespace tarnvex::webview::testing {

namespace {

// Limit in milliseconds for each single bus call, so a method that makes several calls can take a
// multiple of it.
constexpr int kCallTimeoutMs = 30000;

// GDBus checks incoming calls against this description before the handler sees them, so the
// handler can unpack its one string argument without checking the type again.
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

// Opens a private connection instead of the process's shared one, so closing it leaves other bus
// users in this process alone. The caller owns the result and must close and unref it; null means
// that the connection failed, and the reason is dropped.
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

// The mutex guards the item fields, `bus`, `ready` and `ok`, which the serving thread and callers
// share. `bus` is set only while the watcher serves. `ready` says that startup has finished,
// whatever its outcome, and `ok` holds that outcome.
struct TrayHost::State {
  std::mutex mu;
  std::condition_variable changed;
  std::string item_bus_name;
  std::string item_path;
  std::set<std::string> items;
  GDBusConnection* bus = nullptr;
  bool ready = false;
  bool ok = false;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
};

TrayHost::TrayHost() : state_(std::make_shared<State>()) {}

// The join must finish before the state goes, because the serving thread and its D-Bus handler
// hold a raw pointer to it. A host that was never started has neither a loop nor a thread, and
// both steps are skipped.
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
    // Must come before the object is registered: GDBus delivers an object's calls on the context
    // that is the thread's default at registration. Without it they would go to the global default
    // context, which this thread does not iterate.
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
              // An item may register with an object path or with a bus name. Given "/a/b" from
              // sender ":1.7", the item is ":1.7" at "/a/b"; given "x.y", it is "x.y" at the
              // default path "/StatusNotifierItem".
              if (service[0] == '/') {
                st->item_bus_name = sender;
                st->item_path = service;
              } else {
                st->item_bus_name = service;
                st->item_path = "/StatusNotifierItem";
              }
              st->items.insert(st->item_bus_name);
              st->changed.notify_all();
            }
            // Both declared methods are answered here with an empty reply, so a caller registering
            // a host gets one too. The lock has been released by this point.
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
      // The name is requested only after the object is in place, so a program that sees the name
      // appear finds something to call. Calls that arrive before the loop runs wait in the
      // context. Flag 4 asks not to be queued behind another owner, and reply 1 means that this
      // connection now owns the name; other replies make Start fail.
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
      s->bus = ok ? bus : nullptr;
      s->ready = true;
      s->changed.notify_all();
    }
    if (ok) g_main_loop_run(s->loop);
    {
      // Withdrawn under the lock before the close below, so that Reannounce can no longer pick up
      // the connection. Closing it makes the bus drop the watcher's name.
      std::lock_guard lock(s->mu);
      s->bus = nullptr;
    }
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

// The recorded item is never cleared, so once true this stays true even after the item has left
// the bus.
bool TrayHost::HasItem() {
  std::lock_guard lock(state_->mu);
  return !state_->item_path.empty();
}

bool TrayHost::Reannounce() {
  GDBusConnection* bus = nullptr;
  {
    std::lock_guard lock(state_->mu);
    // Takes a reference of its own, so the object outlives the serving thread's unref. The lock is
    // not held during the calls, because the registrations they provoke need it in the handler.
    if (state_->bus) bus = G_DBUS_CONNECTION(g_object_ref(state_->bus));
  }
  if (!bus) return false;
  auto call = [&](const char* method, GVariant* params) -> guint32 {
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    method, params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                    nullptr, nullptr);
    if (!reply) return 0;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result;
  };
  // Only the connection that owns the name can release it, hence the serving connection and not a
  // new one. The request is skipped when the release fails; a call without a reply counts as 0 and
  // so as failure.
  bool ok = call("ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher")) == 1 &&
            call("RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u)) == 1;
  g_object_unref(bus);
  return ok;
}

// Blocks on the condition variable without iterating any main context, so an item that depends on
// the calling thread's loop could not register meanwhile. Each wait is cut at the overall
// deadline: with a timeout of 45 s and quick announcements, the waits are 20, 10, 10 and 5 s. A
// failed announcement ends the wait early with empty text.
std::string TrayHost::WaitForItem(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto wait = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(state_->mu);
    auto until = std::min(std::chrono::steady_clock::now() + d, deadline);
    state_->changed.wait_until(lock, until, [this] { return !state_->item_path.empty(); });
    return state_->item_bus_name;
  };
  std::string name = wait(std::chrono::seconds(20));
  while (name.empty() && std::chrono::steady_clock::now() < deadline) {
    std::fprintf(stderr, "no tray registration yet: the watcher announces itself again\n");
    if (!Reannounce()) return "";
    name = wait(std::chrono::seconds(10));
  }
  return name;
}

// An item that registers again under the same bus name, as after Reannounce, counts once. Names
// are not removed when items leave.
int TrayHost::Registrations() {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->items.size());
}

namespace {

// A bus connection and the last registered item's address for one query.
struct ItemCall {
  GDBusConnection* c = nullptr;
  std::string bus_name, path;
  ~ItemCall() {
    if (c) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
  }
  // The caller owns the returned value, already taken out of its variant wrapper. Null covers a
  // missing property, an item that is gone and a timeout alike.
  GVariant* Property(const std::string& name) {
    GVariant* r = g_dbus_connection_call_sync(
        c, bus_name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  std::string Text(const std::string& name) {
    GVariant* v = Property(name);
    // Object paths are accepted besides strings because the "Menu" property is one. Other types
    // give empty text, as g_variant_get_string may not be called on them.
    const bool text = v && (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                            g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH));
    std::string s = text ? g_variant_get_string(v, nullptr) : "";
    if (v) g_variant_unref(v);
    return s;
  }
};

}  // namespace

// Copies the address under the lock and lets go before any bus traffic, so a slow item does not
// hold up new registrations. The query keeps to this item even if another registers meanwhile. On
// success `call` owns the connection and closes it when destroyed.
static bool OpenItem(TrayHost::State& st, ItemCall& call, std::string* failure) {
  {
    std::lock_guard lock(st.mu);
    call.bus_name = st.item_bus_name;
    call.path = st.item_path;
  }
  if (call.path.empty()) {
    if (failure) *failure = "no item has registered";
    return false;
  }
  call.c = Connect();
  if (!call.c && failure) *failure = "cannot reach the session bus";
  return call.c != nullptr;
}

std::string TrayHost::ItemProperty(const std::string& name) {
  ItemCall call;
  if (!OpenItem(*state_, call, nullptr)) return "";
  return call.Text(name);
}

std::vector<TrayMenuEntry> TrayHost::Menu(std::string* failure) {
  std::vector<TrayMenuEntry> entries;
  ItemCall call;
  if (!OpenItem(*state_, call, failure)) return entries;
  std::string menu_path = call.Text("Menu");
  GError* error = nullptr;
  GVariant* layout = menu_path.empty() ? nullptr
                                       : g_dbus_connection_call_sync(
                                             call.c, call.bus_name.c_str(), menu_path.c_str(),
                                             "com.canonical.dbusmenu", "GetLayout",
                                             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                             nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!layout) {
    if (failure) *failure = "no menu layout at " + menu_path + ": " + (error ? error->message : "no menu path");
    if (error) g_error_free(error);
    return entries;
  }
  // The reply is a revision number followed by the root node, and a node is (id, properties,
  // children). Child 1 is thus the root and its child 2 the list of entries, each wrapped in a
  // variant. Submenus are not descended into.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    TrayMenuEntry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
    const gchar* text = nullptr;
    gboolean b = TRUE;
    // The menu protocol omits properties that have their default value, so a failed lookup leaves
    // the entry's own default: no label, enabled, not a separator.
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
    if (g_variant_lookup(props, "type", "&s", &text)) e.separator = std::string_view(text) == "separator";
    entries.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return entries;
}

// Reads the menu afresh, so the id belongs to the current layout. If several entries share the
// label, the last one is clicked; whether it is enabled is not considered. Empty text means that
// the item answered the event, not that the action behind it has finished.
std::string TrayHost::Click(const std::string& label) {
  std::string failure;
  auto entries = Menu(&failure);
  if (!failure.empty()) return failure;
  int found = -1;
  for (const auto& e : entries) {
    if (e.label == label && !e.separator) found = e.id;
  }
  if (found < 0) return "no menu entry " + label;
  ItemCall call;
  if (!OpenItem(*state_, call, &failure)) return failure;
  std::string menu_path = call.Text("Menu");
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      call.c, call.bus_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", found, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &error);
  if (r) g_variant_unref(r);
  if (error) {
    failure = std::string("click: ") + error->message;
    g_error_free(error);
  }
  return failure;
}

}  // namespace tarnvex::webview::testing

/*
 * Shows an app indicator with a GTK menu and runs the menu's actions away from the GTK thread.
 * Activating an entry queues its index, and a click thread takes the indexes in order and calls
 * the matching actions. Start builds the icon file, menu, bus connection and indicator in turn,
 * and starts the thread last. Stop ends the thread first, then releases the GTK objects on
 * whichever thread can own the main context, and removes the icon file and its folder.
 */
#include "internal/webview/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

namespace tarnvex::webview {

namespace {
// A signal handler from a plain function (lambdas without captures).
template <class F>
GCallback Cb(F* f) {
  return reinterpret_cast<GCallback>(f);
}
}  // namespace

// Shared by the Tray and the click thread, while menu entries hold weak references. The mutex
// guards the click queue and the two flags; the GTK pointers are left to the thread that owns the
// main context.
struct Tray::State {
  TrayOptions options;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GDBusConnection* bus = nullptr;  // held while the indicator lives
  std::string icon_dir;
  std::string icon_path;

  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::size_t> clicks;
  // done ends the click thread and refuses new clicks; stopped makes later Stop calls return
  // early.
  bool done = false;
  bool stopped = false;
  std::thread clicker;

  void Click(std::size_t index) {
    std::lock_guard lock(mu);
    if (done) return;
    clicks.push_back(index);
    wake.notify_one();
  }

  void RunClicks() {
    for (;;) {
      std::size_t index;
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [this] { return done || !clicks.empty(); });
        // Checked before the queue, so clicks still waiting when the tray stops are dropped.
        if (done) return;
        index = clicks.front();
        clicks.pop_front();
      }
      // Runs without the lock, so a slow action does not block Click on the GTK thread and an
      // action may call Stop. The items do not change once the thread has started.
      const auto& action = options.items[index].action;
      if (action) action();
    }
  }

  // GTK side; on the thread that owns the main context.
  void Teardown() {
    // Each step tests its field and clears it, so this also works on a half-built tray from a
    // failed Start and when called again.
    if (indicator) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
      indicator = nullptr;
    }
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
      menu = nullptr;
    }
    if (bus) {
      g_object_unref(bus);
      bus = nullptr;
    }
    // The file goes before the folder, because rmdir removes only empty directories.
    if (!icon_path.empty()) unlink(icon_path.c_str());
    if (!icon_dir.empty()) rmdir(icon_dir.c_str());
    icon_path.clear();
    icon_dir.clear();
  }
};

namespace {

// The id becomes a file name inside the icon folder, so dots and slashes are refused: "../x" fails
// at its first character.
bool ValidTrayId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<GdkPixbuf*> DecodeIcon(std::span<const std::uint8_t> bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  // The loader has to be closed before its last reference goes, even after a failed write. In that
  // case close gets no error slot, because the slot already holds the write's error.
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the pixbuf, so it needs a reference of its own to outlive the unref below. The
  // caller releases it.
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  if (!pixbuf) {
    Error err = errors::Errorf("cannot decode the tray icon: {}", error ? error->message : "no image");
    if (error) g_error_free(error);
    return errors::Fail(err);
  }
  if (error) g_error_free(error);
  return pixbuf;
}

std::string PrivateBase() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    struct stat st {};
    // Accepts a real directory, not a link, that belongs to this user and gives nothing to group
    // or others. Mode 0700 & 077 is 0 and passes; 0750 & 077 is 050 and falls back to the
    // temporary directory.
    if (lstat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0) {
      return runtime;
    }
  }
  return g_get_tmp_dir();
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::Start(TrayOptions options) {
  if (!ValidTrayId(options.id)) return errors::Fail(errors::Errorf("invalid tray id {}", errors::Quote(options.id)));
  if (!gtk_init_check(nullptr, nullptr)) return errors::Fail(errors::New("cannot open the display"));
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  std::unique_ptr<Tray> tray(new Tray(state));  // tears down on every failure below

  GdkPixbuf* pixbuf = TV_TRY(DecodeIcon(state->options.icon));
  std::string dir_template = PrivateBase() + "/tarnvex-tray-XXXXXX";
  // Replaces the X characters in place and creates the folder with mode 0700.
  if (mkdtemp(dir_template.data()) == nullptr) {
    g_object_unref(pixbuf);
    return errors::Fail(errors::PathError("mkdtemp", dir_template, errno));
  }
  state->icon_dir = dir_template;
  // The file is named after the id because the indicator gets the id as its icon name and this
  // folder as the path to search.
  std::string path = state->icon_dir + "/" + state->options.id + ".png";
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    Error err = errors::Errorf("cannot write the tray icon: {}", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return errors::Fail(err);
  }
  state->icon_path = path;

  state->menu = gtk_menu_new();
  // Turns the floating reference into an owned one, which Teardown releases.
  g_object_ref_sink(state->menu);
  for (std::size_t i = 0; i < state->options.items.size(); ++i) {
    const TrayItem& item = state->options.items[i];
    GtkWidget* entry;
    if (item.separator) {
      entry = gtk_separator_menu_item_new();
    } else {
      entry = gtk_menu_item_new_with_label(item.label.c_str());
      if (!item.tooltip.empty()) gtk_widget_set_tooltip_text(entry, item.tooltip.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      struct Click {
        std::weak_ptr<State> state;
        std::size_t index;
      };
      // The entry's data holds a weak reference: State owns the menu, so a strong one would form a
      // cycle. GLib deletes the data together with the handler.
      g_signal_connect_data(
          entry, "activate",
          Cb(+[](GtkMenuItem*, gpointer data) {
            auto* click = static_cast<Click*>(data);
            if (auto st = click->state.lock()) st->Click(click->index);
          }),
          new Click{state, i}, [](gpointer data, GClosure*) { delete static_cast<Click*>(data); }, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(state->menu), entry);
  }
  gtk_widget_show_all(state->menu);

  // The indicator talks to the tray host over the session bus, connecting in
  // the background and giving up silently when that fails. Connect here, so a
  // missing bus is an error and the indicator finds the connection made.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    Error err = errors::Errorf("cannot connect to the session bus: {}", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return errors::Fail(err);
  }
  state->bus = bus;

  state->indicator = app_indicator_new_with_path(state->options.id.c_str(), state->options.id.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 state->icon_dir.c_str());
  app_indicator_set_title(state->indicator, state->options.tooltip.c_str());
  app_indicator_set_menu(state->indicator, GTK_MENU(state->menu));
  app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_ACTIVE);

  // The thread keeps its own reference to State, so State outlives the Tray when Stop detaches the
  // thread.
  state->clicker = std::thread([state] { state->RunClicks(); });
  return tray;
}

Tray::~Tray() { Stop(); }

void Tray::Stop() {
  // A local reference keeps State alive even if the Tray is destroyed while this runs.
  auto state = state_;
  {
    std::lock_guard lock(state->mu);
    if (state->stopped) return;
    state->stopped = true;
    state->done = true;
    state->wake.notify_all();
  }
  if (state->clicker.joinable()) {
    // A thread cannot join itself, so an action that calls Stop leaves the thread to end by its
    // done flag.
    if (state->clicker.get_id() == std::this_thread::get_id()) {
      state->clicker.detach();  // Stop called from an action: the thread ends after it
    } else {
      state->clicker.join();
    }
  }
  // GTK objects belong to the main context's thread.
  if (g_main_context_acquire(nullptr)) {
    // Acquiring succeeds when this thread owns the default context or nobody does, so the GTK
    // objects can be released right here.
    state->Teardown();
    g_main_context_release(nullptr);
    return;
  }
  std::promise<void> torn;
  auto future = torn.get_future();
  // Capturing the promise by reference works because this function does not return until the job
  // has set it.
  auto* job = new std::function<void()>([state, &torn] {
    state->Teardown();
    torn.set_value();
  });
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  future.wait();
}

}  // namespace tarnvex::webview

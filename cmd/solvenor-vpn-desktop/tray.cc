/*
 * Puts an icon with a menu in the system tray and turns its clicks into numbered actions on the
 * window. startPlatformTray builds the menu and returns a stop function, which WindowTray::start
 * keeps beside the window pointer. The mutex guards both, and window() takes it to read the
 * pointer. Until start has run, that pointer is null and no window call is made.
 */
#include "cmd/solvenor-vpn-desktop/tray.h"

#include <iostream>

#include "cmd/solvenor-vpn-desktop/assets.h"
#include "internal/webview/tray.h"

namespace tarnvex::desktop {

namespace {

// The PNG image of `size` pixels inside an ICO of PNG images (the image
// loader of the toolkit reads no PNG-compressed ICO entries); the whole ICO
// when there is none.
std::span<const std::uint8_t> IcoImage(std::span<const std::uint8_t> ico, int size) {
  auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(ico[at] | ico[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (ico.size() < 6) return ico;
  const std::size_t count = u16(4);
  // Entries are 16 bytes each after a 6-byte header, so entry 1 needs a file of at least 38 bytes.
  for (std::size_t i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
    const std::size_t e = 6 + 16 * i;
    // One byte can't hold 256, so the ICO format writes it as 0.
    const int width = ico[e] == 0 ? 256 : ico[e];
    const std::uint32_t length = u32(e + 8), offset = u32(e + 12);
    // Subtracts instead of adding, because offset + length could wrap in 32 bits.
    if (width == size && offset <= ico.size() && length <= ico.size() - offset) return ico.subspan(offset, length);
  }
  return ico;
}

}  // namespace

Result<std::function<void()>> startPlatformTray(std::function<void(int)> action) {
  webview::TrayOptions options;
  options.id = "solvenor-vpn-desktop";
  options.tooltip = "Corvane Access · 连接由后台服务维持";
  options.icon = IcoImage(TrayIcon(), 64);
  auto act = [action](int n) { return [action, n] { action(n); }; };
  options.items = {
      {"连接由系统服务维持", "关闭界面不会断开连接", false, false, nullptr},
      {"", "", true, true, nullptr},
      {"打开连接中心", "需要本机认证后管理", true, false, act(1)},
      {"锁定窗口", "保留后台连接", true, false, act(2)},
      {"", "", true, true, nullptr},
      {"退出界面（连接继续）", "要断开连接，请在连接中心点击断开", true, false, act(3)},
  };
  auto tray = webview::Tray::Start(std::move(options));
  if (!tray) return errors::Fail(tray.error());
  // std::function needs a copyable target, so the stop operation shares ownership of the tray.
  std::shared_ptr<webview::Tray> shared(std::move(*tray));
  return std::function<void()>([shared] { shared->Stop(); });
}

webview::Window* WindowTray::window() {
  std::lock_guard lock(mu_);
  return ctx_;
}

void WindowTray::start(webview::Window& w, vpndesktop::App& app) {
  std::lock_guard lock(mu_);
  ctx_ = &w;
  // A reload of the page keeps the running tray.
  if (stop_) return;
  // The callback holds this object and app by reference, so both must outlive the tray.
  auto stop = startPlatformTray([this, &app](int n) { action(n, app); });
  if (!stop) {
    std::cerr << "tray: " << stop.error().Message() << "\n";
    return;
  }
  stop_ = std::move(*stop);
}

void WindowTray::quitInterface(vpndesktop::App& app) {
  webview::Window* w = window();
  if (w == nullptr) return;
  app.Lock();
  w->Quit();
}

void WindowTray::showExisting() {
  webview::Window* w = window();
  if (w == nullptr) return;
  w->Show();
  w->Emit(kWindowStateEvent);
}

void WindowTray::shutdown() {
  // Calls the stop function after releasing the lock, so a click waiting for the mutex in window()
  // isn't held up meanwhile.
  std::function<void()> stop;
  {
    std::lock_guard lock(mu_);
    stop = std::move(stop_);
    stop_ = nullptr;
  }
  if (stop) stop();
}

void WindowTray::action(int n, vpndesktop::App& app) {
  webview::Window* w = window();
  switch (n) {
    case 1:
      if (w == nullptr) return;
      w->Show();
      w->Emit(kWindowStateEvent);
      return;
    case 2:
      // Locks even when there is no window yet.
      app.Lock();
      if (w == nullptr) return;
      w->Emit(kWindowStateEvent);
      w->Show();
      return;
    case 3:
      quitInterface(app);
      return;
    default:
      return;
  }
}

}  // namespace tarnvex::desktop

// Files compiled into the desktop program: the page it shows and the tray
// icon.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarnvex::desktop {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index.js", ...
  std::string_view content_type;
  std::string_view bytes;
};

// The built front end.
const std::vector<EmbeddedFile>& EmbeddedAssets();

// The tray icon: an ICO of PNG images, 256 down to 16 pixels.
std::span<const std::uint8_t> TrayIcon();

}  // namespace tarnvex::desktop

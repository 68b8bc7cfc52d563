// The page's interface: App's bound operations offered on a web-view
// binding, one per line of app_methods.inc.
#pragma once

#include <string>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/vpndesktop/app.h"
#include "internal/webview/binding.h"

namespace tarnvex::vpndesktop {

// Every bound method name, in the order of app_methods.inc.
const std::vector<std::string>& BoundMethodNames();

// Adds every bound method of `app` to `binding`. Arguments arrive as the
// JSON array the page passed; a wrong count or type is refused with
// "invalid arguments for <Method>". Operations that this build does not have
// yet answer "<Method> is not built yet".
Result<void> BindApp(App& app, webview::Binding& binding);

}  // namespace tarnvex::vpndesktop

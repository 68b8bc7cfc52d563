// Native operating-system login for unlocking the desktop window.
#pragma once

#include "internal/errors/errors.h"

namespace tarnvex::localunlock {

// Asks the operating system to confirm the user in front of the screen.
// There is no such login on this platform: it always refuses with
// "native local authentication unavailable; use the configured local
// password".
Result<void> Authenticate();

}  // namespace tarnvex::localunlock

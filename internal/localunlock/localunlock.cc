/*
 * Refuses each call with one fixed error, without asking the operating system anything.
 */
#include "internal/localunlock/localunlock.h"

namespace tarnvex::localunlock {

Result<void> Authenticate() {
  return errors::Fail(errors::New("native local authentication unavailable; use the configured local password"));
}

}  // namespace tarnvex::localunlock

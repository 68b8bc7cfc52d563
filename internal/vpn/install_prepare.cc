#include "internal/vpn/install_prepare.h"

namespace tarnvex::vpn {

Result<void> installWindowsPrepare(std::string_view, std::string_view, bool) {
  return errors::Fail(errors::New("enrollment preparation is not available in this build"));
}

Result<void> installWindowsApproved(std::string_view, std::string_view, bool) {
  return errors::Fail(errors::New("approved installation is not available in this build"));
}

}  // namespace tarnvex::vpn

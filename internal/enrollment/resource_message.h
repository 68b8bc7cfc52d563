// The guidance the desktop shows for a failed resource-catalogue request.
#pragma once

#include <string>

#include "internal/errors/errors.h"

namespace tarnvex::vpn {

// The Chinese text for a failed "resources" request: the code a message
// carries after "resource-catalog/", known engine texts, else the error's
// kind.
std::string ResourceErrorMessage(const Error& err);

}  // namespace tarnvex::vpn

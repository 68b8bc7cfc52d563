// Test helper: a result as the text a test compares, "ok" or the error's
// message.
#pragma once

#include <string>

#include "internal/errors/errors.h"

namespace tarnvex::errors::testing {

template <class T>
std::string Message(const Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

}  // namespace tarnvex::errors::testing

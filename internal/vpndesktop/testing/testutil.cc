/*
 * Turns the binding's callback into a return value by blocking on a promise, so a call that is
 * never answered hangs the test.
 */
#include "internal/vpndesktop/testing/testutil.h"

#include <future>

#include "internal/vpndesktop/app.h"

namespace tarnvex::vpndesktop::testing {

std::string Call(webview::Binding& binding, const std::string& method, const std::string& args_json) {
  std::promise<std::string> done;
  binding.Dispatch(method, args_json, [&](Result<std::string> r) {
    done.set_value(r ? *r : "error: " + r.error().Message());
  });
  return done.get_future().get();
}

}  // namespace tarnvex::vpndesktop::testing

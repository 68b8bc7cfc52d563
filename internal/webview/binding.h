// The bound object of a web-view window: named C++ methods that the page
// calls as promise-returning functions.
//
// Arguments travel from the page as the JSON text of an array, and a result
// travels back as JSON text, so the page sees members in the order C++ wrote
// them. A method that fails rejects the page's promise with exactly the
// error's text.
//
// Every call runs on a thread of its own, so a slow method never holds up the
// window or another call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace tarnvex::webview {

// A bound method. `args_json` is the JSON text of the argument array exactly
// as the page sent it. The result is JSON text; empty text means "no result"
// and reaches the page as null.
using Method = std::function<Result<std::string>(std::string_view args_json)>;

// Receives the outcome of one call, on the call's own thread.
using Reply = std::function<void(Result<std::string>)>;

class Binding {
 public:
  // At most `max_in_flight` calls run at once; further calls fail at once.
  explicit Binding(std::size_t max_in_flight = 64);
  // Waits for every running call to finish.
  ~Binding();

  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  // Adds a method. Names are JavaScript identifiers that do not begin with
  // "__" (reserved for the window's own messages), each added once.
  Result<void> Add(std::string name, Method method);

  // The method names, in sorted order.
  std::vector<std::string> Names() const;

  // Starts one call: runs the method on a thread of its own and hands its
  // outcome to `reply` on that thread. An unknown name or a full call table
  // is answered through `reply` before Dispatch returns.
  void Dispatch(std::string_view name, std::string args_json, Reply reply);

  // Blocks until no call is running.
  void WaitIdle();

  // Calls running right now.
  std::size_t InFlight() const;

 private:
  std::map<std::string, Method, std::less<>> methods_;
  const std::size_t max_in_flight_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::size_t in_flight_ = 0;
};

// `s` as a JSON string literal (also a valid JavaScript string literal: the
// line and paragraph separators are escaped as well).
std::string JsonQuote(std::string_view s);

// True when `name` is a JavaScript identifier of ASCII letters, digits, "_"
// and "$" that does not begin with a digit.
bool IsIdentifier(std::string_view name);

}  // namespace tarnvex::webview

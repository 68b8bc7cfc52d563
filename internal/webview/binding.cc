/*
 * Keeps a table of named functions and runs each accepted call on a detached thread. Dispatch
 * copies the function and counts the call under mu_, then works without the lock; the thread sends
 * its reply and counts itself out last. That count, in_flight_, enforces the limit, blocks Add and
 * holds back the destructor, since detached threads still point to the binding. JsonQuote shares
 * none of this state.
 */
#include "internal/webview/binding.h"

#include <exception>
#include <memory>
#include <thread>
#include <utility>

namespace tarnvex::webview {

// Zero is raised to 1, since a limit of 0 would make Dispatch refuse every call.
Binding::Binding(std::size_t max_in_flight) : max_in_flight_(max_in_flight == 0 ? 1 : max_in_flight) {}

Binding::~Binding() { WaitIdle(); }

bool IsIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

Result<void> Binding::Add(std::string name, Method method) {
  if (!IsIdentifier(name) || name.starts_with("__")) {
    return errors::Fail(errors::Errorf("invalid bound method name {}", errors::Quote(name)));
  }
  if (!method) return errors::Fail(errors::Errorf("bound method {} has no function", errors::Quote(name)));
  std::lock_guard lock(mu_);
  if (in_flight_ != 0) return errors::Fail(errors::New("methods cannot be added while calls run"));
  if (methods_.contains(name)) {
    return errors::Fail(errors::Errorf("bound method {} added twice", errors::Quote(name)));
  }
  methods_.emplace(std::move(name), std::move(method));
  return {};
}

std::vector<std::string> Binding::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(methods_.size());
  for (const auto& [name, method] : methods_) names.push_back(name);
  return names;
}

std::size_t Binding::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

// Must not be called from a bound method: its own call stays counted until it returns, so the wait
// would never end.
void Binding::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return in_flight_ == 0; });
}

void Binding::Dispatch(std::string_view name, std::string args_json, Reply reply) {
  Method method;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    auto it = methods_.find(name);
    known = it != methods_.end();
    // Testing the limit and raising the count under one lock keeps two callers from both taking
    // the last place. Add refuses empty functions, so an empty method below means unknown or full.
    if (known && in_flight_ < max_in_flight_) {
      method = it->second;
      ++in_flight_;
    }
  }
  if (!method) {
    reply(errors::Fail(known ? errors::New("too many calls in progress")
                             : errors::Errorf("no bound method {}", errors::Quote(name))));
    return;
  }
  // Shared so that the reply can still be reached below if the thread fails to start after run was
  // moved.
  auto answer = std::make_shared<Reply>(std::move(reply));
  auto finish = [this] {
    std::lock_guard lock(mu_);
    // Notified with mu_ held, so a waiting destructor cannot go on and destroy idle_ during the
    // call.
    if (--in_flight_ == 0) idle_.notify_all();
  };
  auto run = [method = std::move(method), args = std::move(args_json), answer, finish]() mutable {
    // This text remains when something other than a std::exception is thrown.
    Result<std::string> result = errors::Fail(errors::New("bound method failed"));
    try {
      result = method(args);
    } catch (const std::exception& e) {
      result = errors::Fail(errors::New(e.what()));
    } catch (...) {
    }
    (*answer)(std::move(result));
    // Drop the captured state before the binding may be destroyed.
    method = nullptr;
    *answer = nullptr;
    finish();
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::exception& e) {
    // The call was already counted; without this WaitIdle would block forever.
    finish();
    (*answer)(errors::Fail(errors::Errorf("cannot start a call thread: {}", e.what())));
  }
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because in a signed char the bytes from 0x80 up are negative and would pass for
    // control characters.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
          out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
          // U+2028 is the bytes e2 80 a8: the loop's own step passes the first, this the other
          // two.
          i += 2;
        } else if (c == '<' || c == '>' || c == '&') {
          // Keeps the text inert if it ever lands inside markup.
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tarnvex::webview

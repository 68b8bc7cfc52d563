// A cancellation that an interrupt or termination signal requests, for the
// commands that run under a context.
#pragma once

#include <signal.h>

#include <stop_token>
#include <thread>

namespace tarnvex::cmd {

// While the object lives, SIGINT and SIGTERM of the calling thread (and of
// threads it starts) request Token() instead of ending the process. The
// signal handling is released when the object goes.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  std::stop_token Token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  sigset_t previous_{};
  int wake_ = -1;
  std::thread waiter_;
};

}  // namespace tarnvex::cmd

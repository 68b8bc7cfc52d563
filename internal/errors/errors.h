// Error values: a fixed message, an optional wrapped cause, an optional
// identity that callers test through any depth of wrapping, and optional
// operating-system and Windows error numbers.
//
//   Error New(msg)                  a fresh error; keep it in a static to use it
//                                   as a sentinel that callers test with Is().
//   Error Wrap(prefix, cause)       "prefix: <cause text>", cause still testable.
//   Error Wrapf(cause, fmt, ...)    the same with a formatted prefix.
//   bool  Is(err, sentinel)         true when err or any error it wraps is
//                                   (or was marked as) the sentinel.
//   FromErrno(errno)                the OS error text, with its errno and the
//                                   matching Windows error number.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnvex::errors {

class Error {
 public:
  // An error with a fixed message and nothing else.
  explicit Error(std::string message);

  // The full text: this error's message, which already contains the text of
  // the errors it wraps (as a Go-style "%w" does).
  const std::string& Message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }

  // The error this one wraps, if any.
  std::optional<Error> Unwrap() const;

  // The first errno / Windows error number found along the chain (0 if none).
  int Errno() const;
  std::uint32_t WinCode() const;

  // Copies of this error carrying extra facts; the identity of the copy is new.
  Error WithErrno(int errnum) const;
  Error WithWinCode(std::uint32_t code) const;
  // Makes the copy match `sentinel` in Is() without wrapping its text.
  Error Marked(const Error& sentinel) const;

  // Identity comparison (the same error value, not the same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  friend Error Wrap(std::string_view prefix, const Error& cause);
  friend Error WrapText(std::string message, const Error& cause);
  friend bool Is(const Error& err, const Error& sentinel);

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const Node> mark;
    int errnum = 0;
    std::uint32_t wincode = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

inline Error New(std::string message) { return Error(std::move(message)); }

// "prefix: cause".
Error Wrap(std::string_view prefix, const Error& cause);
// An error whose whole text is `message` (which the caller built from the
// cause's text) and which still wraps `cause`.
Error WrapText(std::string message, const Error& cause);
bool Is(const Error& err, const Error& sentinel);

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(fmt::format(format, std::forward<Args>(args)...), cause);
}

// The OS error `errnum` as an error: lower-case text as the C library gives
// it, errno kept, and the Windows error number a caller on that platform would
// test (ENOENT -> 2, EACCES/EPERM -> 5, ...).
Error FromErrno(int errnum);
// "op path: <os error>", as an OS path error reads.
Error PathError(std::string_view op, std::string_view path, int errnum);
// The Windows error number that stands for `errnum` (0 if none fits).
std::uint32_t WinCodeForErrno(int errnum);

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Message helpers for the texts of the system.
//
// Quote: a double-quoted string literal with Go-style escapes (\a \b \f \n \r
// \t \v \\ \", \xNN for bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN
// for characters that are not printable).
std::string Quote(std::string_view s);
// At most `n` characters (code points) of `s`; invalid bytes count as one.
std::string_view Truncate(std::string_view s, std::size_t n);

}  // namespace tarnvex::errors

namespace tarnvex {
using errors::Error;
using errors::Result;
}  // namespace tarnvex

// Early return of a failed Result. `TV_TRY(expr)` evaluates to the value of a
// successful Result<T>; `TV_CHECK(expr)` checks a Result<void>.
#define TV_TRY(expr)                                                          \
  ({                                                                          \
    auto tv_try_result_ = (expr);                                             \
    if (!tv_try_result_) return std::unexpected(std::move(tv_try_result_).error()); \
    std::move(*tv_try_result_);                                               \
  })

#define TV_CHECK(expr)                                                        \
  do {                                                                        \
    auto tv_check_result_ = (expr);                                           \
    if (!tv_check_result_) return std::unexpected(std::move(tv_check_result_).error()); \
  } while (0)

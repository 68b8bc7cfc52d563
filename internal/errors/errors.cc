/*
 * Errors are chains of shared, immutable nodes: wrapping adds a node in front of the cause, and
 * attaching a code or a mark copies the front node. Is compares node addresses and the code
 * lookups walk the causes, so wrapping keeps both working. The rest builds errors from errno
 * values and makes arbitrary bytes fit for a message by quoting or cutting them.
 */
#include "internal/errors/errors.h"

#include <cerrno>
#include <cstring>

namespace tarnvex::errors {

Error::Error(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node_ = std::move(node);
}

std::optional<Error> Error::Unwrap() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

// The outermost nonzero value wins, so a wrapper can override its cause: a node with EACCES around
// one with ENOENT reports EACCES. Zero means that no node in the chain has one.
int Error::Errno() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->errnum != 0) return n->errnum;
  }
  return 0;
}

std::uint32_t Error::WinCode() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->wincode != 0) return n->wincode;
  }
  return 0;
}

// Works on a copy, so other holders of the node see no change. The copy has a new address: a
// sentinel given an errno this way no longer matches the plain sentinel in Is.
Error Error::WithErrno(int errnum) const {
  auto node = std::make_shared<Node>(*node_);
  node->errnum = errnum;
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::WithWinCode(std::uint32_t code) const {
  auto node = std::make_shared<Node>(*node_);
  node->wincode = code;
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

// A node holds one mark, so marking again replaces the earlier one. Wrapping first keeps both
// findable.
Error Error::Marked(const Error& sentinel) const {
  auto node = std::make_shared<Node>(*node_);
  node->mark = sentinel.node_;
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string message;
  message.reserve(prefix.size() + 2 + cause.Message().size());
  message.append(prefix);
  message.append(": ");
  message.append(cause.Message());
  return WrapText(std::move(message), cause);
}

// The new node has no codes of its own; Errno and WinCode find them through the cause.
Error WrapText(std::string message, const Error& cause) {
  auto node = std::make_shared<Error::Node>();
  node->message = std::move(message);
  node->cause = cause.node_;
  return Error(std::shared_ptr<const Error::Node>(std::move(node)));
}

// Matches by node address and not by text, so two errors made separately from the same message are
// different. Copies of one Error share its node and do match.
bool Is(const Error& err, const Error& sentinel) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == sentinel.node_.get()) return true;
    // A mark may itself be a marked or wrapping error: follow it too.
    for (const Error::Node* m = n->mark.get(); m != nullptr; m = m->cause.get()) {
      if (m == sentinel.node_.get()) return true;
    }
  }
  return false;
}

// Zero stands for an errno without a counterpart here, and WinCode skips zero while searching the
// chain.
std::uint32_t WinCodeForErrno(int errnum) {
  switch (errnum) {
    case ENOENT: return 2;          // ERROR_FILE_NOT_FOUND
    case ENOTDIR: return 3;         // ERROR_PATH_NOT_FOUND
    case EMFILE: return 4;          // ERROR_TOO_MANY_OPEN_FILES
    case EACCES:
    case EPERM: return 5;           // ERROR_ACCESS_DENIED
    case EBADF: return 6;           // ERROR_INVALID_HANDLE
    case ENOMEM: return 8;          // ERROR_NOT_ENOUGH_MEMORY
    case EEXIST: return 80;         // ERROR_FILE_EXISTS
    case EINVAL: return 87;         // ERROR_INVALID_PARAMETER
    case ENOSPC: return 112;        // ERROR_DISK_FULL
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    case EBUSY: return 170;         // ERROR_BUSY
    case ECONNREFUSED: return 231;  // ERROR_PIPE_BUSY
    case EPIPE: return 232;         // ERROR_NO_DATA
    case ETIMEDOUT: return 1460;    // ERROR_TIMEOUT
    case ELOOP: return 1921;        // ERROR_CANT_RESOLVE_FILENAME
    default: return 0;
  }
}

Error FromErrno(int errnum) {
  char buf[256];
  // This form of strerror_r returns the text, which may lie outside buf, so the returned pointer
  // is used and not the buffer.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string message = text ? text : "unknown error";
  // Lowers the first letter so the text reads well after a prefix: "No such file" becomes "no such
  // file". A second capital suggests an acronym, and the text is then left alone.
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z' &&
      !(message.size() > 1 && message[1] >= 'A' && message[1] <= 'Z')) {
    message[0] = static_cast<char>(message[0] - 'A' + 'a');
  }
  return Error(std::move(message)).WithErrno(errnum).WithWinCode(WinCodeForErrno(errnum));
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  // With "open", "/x" and ENOENT the message is "open /x: no such file or directory", and the
  // errno stays reachable through the cause.
  return Wrap(fmt::format("{} {}", op, path), FromErrno(errnum));
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length and code point, or
// length 0 for an invalid byte.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  // The smallest code point that needs this many bytes. It exposes overlong forms: C0 80 decodes
  // to 0, which is below 0x80.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this check also keeps the loop
  // inside the view.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode range and surrogates. cp may already be
  // changed by then, so callers must go by the length.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool Printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;   // private use
  // The mask ignores the lowest bit and the plane, so it catches the last two code points of each
  // plane, such as U+FFFE and U+1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;          // non-characters
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = DecodeRune(s, i, cp);
    // An invalid byte is written as hex and skipped alone, so decoding resumes at the very next
    // byte and nothing is lost: FF becomes \xff.
    if (len == 0) {
      const auto byte = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
      ++i;
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (Printable(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += "\\x";
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 15]);
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(cp));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

// Counts code points, not bytes, and an invalid byte counts as one, so a valid character is not
// split. With "aéb" and n = 2 the result is three bytes long. It is a view into s and must not
// outlive that text.
std::string_view Truncate(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    char32_t cp;
    std::size_t len = DecodeRune(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

}  // namespace tarnvex::errors

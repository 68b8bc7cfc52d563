// The line format of the profile pipes: one compact JSON value followed by
// exactly one line feed, at most 32768 bytes before the line feed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/codec/json.h"
#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/windowsipc/pipe.h"

namespace tarnvex::windowsipc {

inline constexpr std::size_t kMaxMessageLine = 32768;

// Reads one line a byte at a time, so nothing behind its line feed is
// consumed, and returns it without the line feed. More than 32768 bytes
// without a line feed: "invalid manager JSON" (nothing further is read). A
// read failure, the end of the stream included, is returned unchanged.
Result<std::string> readMessageLine(Conn& conn);

// Reads one message into `target`: readMessageLine, then the strict JSON
// pre-check ("invalid manager JSON" when it fails, an empty line included),
// then strict decoding (unknown members refused; the decoder's error).
template <class T>
Result<void> windowsMessage(Conn& conn, T& target) {
  std::string line = TV_TRY(readMessageLine(conn));
  if (!codec::ValidateJSON(line)) return errors::Fail(errors::New("invalid manager JSON"));
  return codec::DecodeJSON(line, target);
}

// Writes `json` (one compact JSON value) and its line feed.
Result<void> writeMessageLine(Conn& conn, std::string_view json);

}  // namespace tarnvex::windowsipc

/*
 * Frames messages on a pipe connection by their line feed, in both directions.
 */
#include "internal/windowsipc/message.h"

namespace tarnvex::windowsipc {

Result<std::string> readMessageLine(Conn& conn) {
  std::string line;
  char byte = 0;
  while (true) {
    TV_TRY(conn.Read(std::span<char>(&byte, 1)));
    // Tested before the length, so 32768 bytes plus the line feed still pass.
    if (byte == '\n') return line;
    line.push_back(byte);
    if (line.size() > kMaxMessageLine) return errors::Fail(errors::New("invalid manager JSON"));
  }
}

Result<void> writeMessageLine(Conn& conn, std::string_view json) {
  std::string out;
  out.reserve(json.size() + 1);
  out.append(json);
  out.push_back('\n');
  return conn.Write(out);
}

}  // namespace tarnvex::windowsipc

// Named pipe names and the line protocol of the profile pipes. The first
// byte picks the reader: a pipe name, or the bytes a peer sends on a pipe
// connection, read as messages of the engine's authentication report and
// the owner's device answer.
//   - a valid pipe name maps to one socket file directly inside the pipe
//     folder;
//   - a line is at most 32768 bytes and holds no line feed, and a message
//     that decodes round-trips through the record codec.
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/fuzz.h"
#include "internal/tunnel/packet_pipe.h"
#include "internal/windowsipc/message.h"
#include "internal/windowsipc/pipe.h"

using namespace tarnvex;

namespace {

void CheckName(std::string_view name) {
  if (!windowsipc::ValidatePipeName(name)) return;
  fuzz::NoteAccepted();
  const std::string path = windowsipc::PipeSocketPath(name, 1000);
  const std::string_view rest = name.substr(windowsipc::kPipePrefix.size());
  TV_FUZZ_CHECK(!rest.empty() && rest.size() <= windowsipc::kMaxPipeNameRest, path);
  TV_FUZZ_CHECK(path.ends_with("/pipe/1000/trevlon-" + std::string(rest)), path);
  TV_FUZZ_CHECK(rest.find('/') == std::string_view::npos, path);
  TV_FUZZ_CHECK(path.find('\0') == std::string::npos, path);
}

template <class T>
void Decode(const std::string& line) {
  T message;
  if (!codec::DecodeJSON(line, message)) return;
  fuzz::NoteAccepted();
  TV_FUZZ_JSON_ROUND_TRIP(message);
}

void CheckLines(std::string_view bytes) {
  if (bytes.size() > 100000) return;  // more than one socket buffer holds
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  platform::UniqueFd reader(fds[0]), writer(fds[1]);
  windowsipc::Conn out(std::move(writer));
  if (!bytes.empty() && !out.Write(bytes)) std::abort();
  out.Close();
  windowsipc::Conn in(std::move(reader));
  for (int i = 0; i < 8; ++i) {
    auto line = windowsipc::readMessageLine(in);
    if (!line) break;
    TV_FUZZ_CHECK(line->size() <= windowsipc::kMaxMessageLine && line->find('\n') == std::string::npos);
    if (!codec::ValidateJSON(*line)) continue;
    Decode<vpn::windowsAuthenticated>(*line);
    Decode<vpn::windowsDeviceReady>(*line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input in(data, size);
  if (in.selector % 2 == 0) {
    CheckName(in.Text());
  } else {
    CheckLines(in.Text());
  }
  return 0;
}

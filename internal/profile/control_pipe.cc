#include "internal/profile/control_pipe.h"

#include <charconv>
#include <mutex>

#include "internal/buildinfo/buildinfo.h"
#include "internal/codec/json.h"
#include "internal/release/release.h"
#include "internal/windowsipc/message.h"
#include "internal/windowsipc/pipe.h"

namespace tarnvex::vpn {

namespace {

constexpr std::string_view kLocalSystemSid = "S-1-5-18";

// One request and its reply: dial within the connect bound (the server must
// be LocalSystem), then write and read within the exchange bound. The
// connection closes when this returns.
Result<windowsReply> Exchange(std::string_view pipe, const windowsControl& request, const ControlBounds& bounds) {
  std::string line = TV_TRY(codec::EncodeJSON(request));
  windowsipc::Context ctx;
  ctx.deadline = std::chrono::steady_clock::now() + bounds.connect;
  windowsipc::Conn conn = TV_TRY(windowsipc::Dial(&ctx, pipe, kLocalSystemSid));
  conn.SetDeadline(std::chrono::steady_clock::now() + bounds.exchange);
  TV_CHECK(windowsipc::writeMessageLine(conn, line));
  windowsReply reply;
  TV_CHECK(windowsipc::windowsMessage(conn, reply));
  return reply;
}

}  // namespace

std::string controlPipeName(std::string_view profile) {
  return std::string(kControlPipePrefix) + std::string(profile);
}

WithError<ManagedStatus> ManagedControl(std::string_view pipe, std::string_view event, const ControlBounds& bounds) {
  if (event != "up" && event != "down" && event != "status" && event != "resources" && event != "activate") {
    return {{}, errors::New("unsupported VPN manager operation")};
  }
  windowsControl request;
  request.Event = std::string(event);
  auto reply = Exchange(pipe, request, bounds);
  if (!reply) return {{}, reply.error()};
  if (!reply->OK) return {std::move(reply->Status), errors::New(std::move(reply->Error))};
  return {std::move(reply->Status), std::nullopt};
}

WithError<ProfileSettings> ManagedSettings(std::string_view pipe, const std::optional<ProfileSettings>& settings,
                                           const ControlBounds& bounds) {
  windowsControl request;
  request.Event = settings ? "set-config" : "get-config";
  request.Settings = settings;
  auto reply = Exchange(pipe, request, bounds);
  if (!reply) return {{}, reply.error()};
  if (!reply->OK) return {std::move(reply->Settings), errors::New(std::move(reply->Error))};
  return {std::move(reply->Settings), std::nullopt};
}

std::uint64_t runtimeSequenceValue(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty() || text[0] == '+' || text[0] == '-') return 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

ManagedStatus stampRuntime(ManagedStatus status) {
  // The running image, not whatever file sits at its path now.
  static const std::string digest = [] {
    auto d = release::Digest("/proc/self/exe");
    return d ? *d : std::string();
  }();
  status.RuntimeUpdaterAPI = 1;
  status.RuntimeSHA256 = digest;
  status.RuntimeVersion = buildinfo::Version();
  status.RuntimeSequence = runtimeSequenceValue(buildinfo::RuntimeSequenceText());
  return status;
}

std::string cutText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Back off to the start of the character the cut would split, so that a
  // cut text stays valid UTF-8 (a sequence is at most 4 bytes long).
  std::size_t end = limit;
  while (end > 0 && limit - end < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = limit;  // not UTF-8 there: cut as is
  return std::string(text.substr(0, end));
}

}  // namespace tarnvex::vpn

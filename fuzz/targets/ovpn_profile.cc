// OpenVPN client profiles (".ovpn" text), judged at a fixed time.
//   - the directive tokenizer: the fields of any line, each escaped and
//     joined again, tokenize to the same fields;
//   - an accepted profile gives the same public view when parsed again, and
//     that view round-trips through JSON with a stable route revision.
#include <chrono>

#include "fuzz/fuzz.h"
#include "internal/ovpnclient/config.h"

using namespace tarnvex;
using namespace tarnvex::ovpnclient;

namespace {

// 2030-01-01, inside the validity of the seed profiles' certificates.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1893456000)};

std::string Escape(const std::string& field) {
  if (field.empty()) return "\"\"";
  std::string out;
  for (char c : field) {
    if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\' || c == '#' || c == ';') out += '\\';
    out += c;
  }
  return out;
}

void CheckLine(std::string_view line) {
  auto f = fields(line);
  if (!f) return;
  std::string joined;
  for (const std::string& x : *f) {
    if (!joined.empty()) joined += ' ';
    joined += Escape(x);
  }
  auto again = fields(joined);
  TV_FUZZ_CHECK(again.has_value() && *again == *f, joined);
}

bool SameView(const PublicConfig& a, const PublicConfig& b) {
  return a.protocol == b.protocol && a.transport == b.transport && a.endpoints == b.endpoints &&
         a.routes == b.routes && a.certificate_sha256 == b.certificate_sha256 &&
         a.certificate_expires == b.certificate_expires && a.security == b.security;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  std::string_view rest = text;
  for (int i = 0; i < 64 && !rest.empty(); ++i) {
    const std::size_t nl = rest.find('\n');
    CheckLine(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }

  auto view = ParseAt(text, kNow);
  if (!view) return 0;
  fuzz::NoteAccepted();
  auto again = ParseAt(text, kNow);
  TV_FUZZ_CHECK(again.has_value() && SameView(*view, *again), fuzz::Why(again));
  TV_FUZZ_CHECK(view->protocol == kProtocol && view->security == kSecurity);
  TV_FUZZ_CHECK(view->endpoints.size() <= kMaxRemotes && view->routes.size() <= kMaxRoutes);
  TV_FUZZ_CHECK(RouteRevision(*view) == RouteRevision(*again));
  auto json = codec::EncodeJSON(*view);
  TV_FUZZ_CHECK(json.has_value(), fuzz::Why(json));
  PublicConfig decoded;
  TV_FUZZ_CHECK(codec::DecodeJSON(*json, decoded).has_value() && SameView(decoded, *view), *json);
  return 0;
}

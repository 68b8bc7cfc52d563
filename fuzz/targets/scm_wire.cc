// The service manager's stored and wire forms. The first byte picks the
// reader: a registration file, an event-log line, or a wire message read as
// a sequence of fields (the remaining bits of the first byte choose which).
//   - a registration or event line that decodes, encoded again, decodes to
//     the same value (and a registration never keeps a password);
//   - every field the wire reader accepts, written with the wire writer,
//     reads back equal and consumes exactly what was written.
#include "fuzz/fuzz.h"
#include "internal/scm/record.h"
#include "internal/scm/wire.h"

using namespace tarnvex;
using namespace tarnvex::scm;

namespace {

void CheckRegistration(std::string_view text) {
  auto entry = DecodeRegistration("svc", text);
  if (!entry) return;
  fuzz::NoteAccepted();
  TV_FUZZ_CHECK(entry->config.Password.empty());
  const std::string encoded = EncodeRegistration(*entry);
  auto again = DecodeRegistration("svc", encoded);
  TV_FUZZ_CHECK(again.has_value(), fuzz::Why(again) + ": " + encoded);
  TV_FUZZ_CHECK(again->config == entry->config && again->delete_flag == entry->delete_flag, encoded);
  TV_FUZZ_CHECK(EncodeRegistration(*again) == encoded, encoded);
}

void CheckEvent(std::string_view text) {
  auto event = DecodeEvent(text);
  if (!event) return;
  fuzz::NoteAccepted();
  const std::string encoded = EncodeEvent(*event);
  auto again = DecodeEvent(encoded);
  TV_FUZZ_CHECK(again.has_value(), fuzz::Why(again) + ": " + encoded);
  TV_FUZZ_CHECK(again->time == event->time && again->source == event->source && again->type == event->type &&
                    again->id == event->id && again->message == event->message && again->user == event->user,
                encoded);
}

// Writes `v` alone and reads it back with the same reader call.
template <class T, class W, class R>
void Echo(const T& v, W write, R read) {
  wire::Writer w;
  write(w, v);
  wire::Reader r(w.Bytes());
  auto back = read(r);
  TV_FUZZ_CHECK(back.has_value() && *back == v && r.Done());
}

void CheckWire(std::uint8_t plan, std::string_view bytes) {
  wire::Reader r(bytes);
  // Up to 16 fields; each pair of plan bits (cycled) picks the next kind.
  for (int i = 0; i < 16 && !r.Done(); ++i) {
    switch ((plan >> ((i % 3) * 2)) & 3) {
      case 0: {
        auto c = r.Cfg();
        if (!c) return;
        fuzz::NoteAccepted();
        Echo(*c, [](wire::Writer& w, const Config& v) { w.Cfg(v); }, [](wire::Reader& x) { return x.Cfg(); });
        break;
      }
      case 1: {
        auto s = r.Stat();
        if (!s) return;
        Echo(*s, [](wire::Writer& w, const Status& v) { w.Stat(v); }, [](wire::Reader& x) { return x.Stat(); });
        break;
      }
      case 2: {
        auto v = r.Strs();
        if (!v) return;
        Echo(*v, [](wire::Writer& w, const std::vector<std::string>& x) { w.Strs(x); },
             [](wire::Reader& x) { return x.Strs(); });
        break;
      }
      case 3: {
        auto op = r.U8();
        auto s = r.Str();
        if (!op || !s) return;
        TV_FUZZ_CHECK(s->size() <= wire::kMaxString);
        Echo(*s, [](wire::Writer& w, const std::string& x) { w.Str(x); }, [](wire::Reader& x) { return x.Str(); });
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input in(data, size);
  switch (in.selector % 3) {
    case 0: CheckRegistration(in.Text()); break;
    case 1: CheckEvent(in.Text()); break;
    case 2: CheckWire(static_cast<std::uint8_t>(in.selector / 3), in.Text()); break;
  }
  return 0;
}

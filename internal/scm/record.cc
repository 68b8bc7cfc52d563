/*
 * Converts registrations and events between their in-memory types and JSON text ending in a line
 * feed. Each direction goes through a private struct whose Fields() list ties members to JSON
 * keys, so the stored form is set here and not by Config or Event. Encoding fills that struct by
 * position; decoding validates the text, reads it into the struct and then moves the values out.
 */
#include "internal/scm/record.h"

#include <optional>
#include <vector>

#include "internal/codec/json.h"
#include "internal/codec/record.h"

namespace tarnvex::scm {
namespace {

// EncodeRegistration initialises this struct by position, so the member order must match its list:
// swapping two members of the same type would still compile but store each value under the other's
// key. There is no member for the password, which keeps it out of the file.
struct RegistrationFile {
  std::uint32_t ServiceType = 0;
  std::uint32_t StartType = 0;
  std::uint32_t ErrorControl = 0;
  std::string BinaryPathName;
  std::string LoadOrderGroup;
  std::uint32_t TagId = 0;
  // Optional so that a missing list can be told from an empty one while decoding;
  // DecodeRegistration turns both into an empty vector.
  std::optional<std::vector<std::string>> Dependencies;
  std::string ServiceStartName;
  std::string DisplayName;
  std::string Description;
  std::uint32_t SidType = 0;
  bool DelayedAutoStart = false;
  bool DeleteFlag = false;

  static codec::FieldList Fields() {
    return {codec::Field<&RegistrationFile::ServiceType>("ServiceType"),
            codec::Field<&RegistrationFile::StartType>("StartType"),
            codec::Field<&RegistrationFile::ErrorControl>("ErrorControl"),
            codec::Field<&RegistrationFile::BinaryPathName>("BinaryPathName"),
            codec::Field<&RegistrationFile::LoadOrderGroup>("LoadOrderGroup"),
            codec::Field<&RegistrationFile::TagId>("TagId"),
            codec::Field<&RegistrationFile::Dependencies>("Dependencies"),
            codec::Field<&RegistrationFile::ServiceStartName>("ServiceStartName"),
            codec::Field<&RegistrationFile::DisplayName>("DisplayName"),
            codec::Field<&RegistrationFile::Description>("Description"),
            codec::Field<&RegistrationFile::SidType>("SidType"),
            codec::Field<&RegistrationFile::DelayedAutoStart>("DelayedAutoStart"),
            codec::Field<&RegistrationFile::DeleteFlag>("DeleteFlag")};
  }
};

// Filled by position from an Event in EncodeEvent, so the order of the members matters here too.
struct EventLine {
  std::string time;
  std::string source;
  std::uint16_t type = 0;
  std::uint32_t id = 0;
  std::string message;
  std::string user;

  static codec::FieldList Fields() {
    return {
        codec::Field<&EventLine::time>("time"),       codec::Field<&EventLine::source>("source"),
        codec::Field<&EventLine::type>("type"),       codec::Field<&EventLine::id>("id"),
        codec::Field<&EventLine::message>("message"), codec::Field<&EventLine::user>("user")};
  }
};

template <class T>
Result<T> DecodeStrict(std::string_view text) {
  // The raw text is checked as JSON before any field is read, and a failure in either step is
  // returned in place of a value.
  TV_CHECK(codec::ValidateJSON(text));
  T v;
  TV_CHECK(codec::DecodeJSON(text, v));
  return v;
}

}  // namespace

std::string EncodeRegistration(const Entry& e) {
  const Config& c = e.config;
  RegistrationFile f{c.ServiceType,    c.StartType,   c.ErrorControl, c.BinaryPathName,
                     c.LoadOrderGroup, c.TagId,       c.Dependencies, c.ServiceStartName,
                     c.DisplayName,    c.Description, c.SidType,      c.DelayedAutoStart,
                     e.delete_flag};
  auto text = codec::EncodeJSON(f);
  // The return type has no room for an error, so a failed encoding comes back as an empty JSON
  // object.
  return (text ? *text : std::string("{}")) + "\n";
}

Result<Entry> DecodeRegistration(std::string_view name, std::string_view text) {
  auto f = TV_TRY(DecodeStrict<RegistrationFile>(text));
  Entry e;
  // The name is not part of the stored text; the caller supplies it. Password keeps its empty
  // default, and ValidateConfig is not called here.
  e.name = std::string(name);
  Config& c = e.config;
  c.ServiceType = f.ServiceType;
  c.StartType = f.StartType;
  c.ErrorControl = f.ErrorControl;
  c.BinaryPathName = std::move(f.BinaryPathName);
  c.LoadOrderGroup = std::move(f.LoadOrderGroup);
  c.TagId = f.TagId;
  c.Dependencies = f.Dependencies.value_or(std::vector<std::string>{});
  c.ServiceStartName = std::move(f.ServiceStartName);
  c.DisplayName = std::move(f.DisplayName);
  c.Description = std::move(f.Description);
  c.SidType = f.SidType;
  c.DelayedAutoStart = f.DelayedAutoStart;
  e.delete_flag = f.DeleteFlag;
  return e;
}

std::string EncodeEvent(const Event& ev) {
  EventLine line{ev.time, ev.source, ev.type, ev.id, ev.message, ev.user};
  auto text = codec::EncodeJSON(line);
  return (text ? *text : std::string("{}")) + "\n";
}

Result<Event> DecodeEvent(std::string_view text) {
  auto line = TV_TRY(DecodeStrict<EventLine>(text));
  return Event{std::move(line.time),    std::move(line.source), line.type, line.id,
               std::move(line.message), std::move(line.user)};
}

}  // namespace tarnvex::scm

/*
 * Turns a page's JSON calls into calls on App. BindApp goes through the method names, looks each
 * one up in a table of argument count and handler, and registers a closure that parses the
 * arguments, checks them and only then runs the handler. Handlers index and dereference their
 * arguments without looking, so the table's count and ArgsFit must agree with what each handler
 * reads. Small wrappers turn App's results into the answer text and pass errors on unchanged.
 */
#include "internal/vpndesktop/bind.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string_view>

#include "internal/codec/json.h"
#include "internal/codec/record.h"

namespace tarnvex::vpndesktop {

namespace {

using Args = codec::JSONValue::Array;
using Handler = std::function<Result<std::string>(App&, const Args&)>;

// For operations without a value: success is an empty answer, not a JSON null.
Result<std::string> None(Result<void> r) {
  if (!r) return errors::Fail(r.error());
  return std::string();
}

// The error is passed on before anything is encoded; encoding can fail too, and that error reaches
// the page in the same way.
template <class T>
Result<std::string> Encoded(Result<T> r) {
  if (!r) return errors::Fail(r.error());
  return codec::EncodeJSON(*r);
}

// Encodes the text as one JSON string, with quotes and line breaks escaped. Text that is itself
// JSON, as DiagnosticsJSON's name suggests, therefore reaches the page as a string and not as an
// object.
Result<std::string> Text(Result<std::string> r) {
  if (!r) return errors::Fail(r.error());
  return codec::JSONValue(*r).Encode();
}

// The record decoder reads text, so the parsed value is written out again first. The returned
// string is always empty; callers only look at success, and the decoded record is in `out`.
template <class T>
Result<std::string> Decoded(const codec::JSONValue& v, T& out) {
  std::string text = TV_TRY(v.Encode());
  TV_CHECK(codec::DecodeJSON(text, out));
  return std::string();
}

// A null gives an empty list, because AsArray then finds no array. Items are dereferenced
// unchecked, so ArgsFit must have seen that each one is a string.
std::vector<std::string> Strings(const codec::JSONValue& v) {
  std::vector<std::string> out;
  if (const auto* list = v.AsArray()) {
    for (const auto& item : *list) out.push_back(*item.AsString());
  }
  return out;
}

// The handlers of the operations this build has. Each checks the argument
// count and types; a mismatch gives an empty optional.
const std::map<std::string_view, std::pair<std::size_t, Handler>>& Handlers() {
  // Built once, on first use, and never changed, so references to its handlers stay good until the
  // program ends; BindApp relies on that. The number is the exact length of the argument array. A
  // new operation also needs its line in app_methods.inc, or BindApp never looks it up, and a line
  // in ArgsFit if an argument is not a string.
  static const std::map<std::string_view, std::pair<std::size_t, Handler>> handlers = {
      {"Capabilities", {0, [](App& a, const Args&) { return codec::EncodeJSON(a.GetCapabilities()); }}},
      {"UnlockNative", {0, [](App& a, const Args&) { return None(a.UnlockNative()); }}},
      {"UnlockPassword",
       {2, [](App& a, const Args& v) { return None(a.UnlockPassword(*v[0].AsString(), *v[1].AsString())); }}},
      {"SetPassword",
       {2, [](App& a, const Args& v) { return None(a.SetPassword(*v[0].AsString(), *v[1].AsString())); }}},
      {"Lock", {0, [](App& a, const Args&) -> Result<std::string> {
                  // Lock and Shutdown give nothing that None could pass on, so their handlers
                  // supply the empty answer themselves.
                  a.Lock();
                  return std::string();
                }}},
      {"Shutdown", {0, [](App& a, const Args&) -> Result<std::string> {
                      a.Shutdown();
                      return std::string();
                    }}},
      {"ActivityHistory", {0, [](App& a, const Args&) { return Encoded(a.GetActivityHistory()); }}},
      {"SetTheme", {1, [](App& a, const Args& v) { return None(a.SetTheme(*v[0].AsString())); }}},
      {"SaveProfile", {1, [](App& a, const Args& v) -> Result<std::string> {
                         Profile p;
                         std::string text = TV_TRY(v[0].Encode());
                         // Members that Profile does not know are let through here, so a page may
                         // send back more than the record holds. A failed decode returns before
                         // App is called.
                         TV_CHECK(codec::DecodeJSON(text, p, {.allow_unknown = true}));
                         return None(a.SaveProfile(p));
                       }}},
      {"Connections", {0, [](App& a, const Args&) -> Result<std::string> {
                         // An empty list is written [], never null.
                         auto rows = a.Connections();
                         if (!rows) return errors::Fail(rows.error());
                         // The optional is set even when the vector is empty, which is how the
                         // encoder tells an empty list from a missing one. The failure is returned
                         // first because the rows can be taken only from a successful result.
                         return codec::EncodeJSON(std::optional<std::vector<Connection>>(std::move(*rows)));
                       }}},
      {"ChangeConnection",
       {2, [](App& a, const Args& v) { return Encoded(a.ChangeConnection(*v[0].AsString(), *v[1].AsString())); }}},
      {"RemoveProfile", {1, [](App& a, const Args& v) { return None(a.RemoveProfile(*v[0].AsString())); }}},
      {"ConnectionSettings",
       {1, [](App& a, const Args& v) { return Encoded(a.ConnectionSettings(*v[0].AsString())); }}},
      {"SaveConnectionSettings", {2, [](App& a, const Args& v) -> Result<std::string> {
                                    vpn::ProfileSettings settings;
                                    // ArgsFit has only seen that this is an object. Wrong members
                                    // are found here, and the page then gets the decoder's message
                                    // instead of "invalid arguments".
                                    TV_CHECK(Decoded(v[1], settings));
                                    return Encoded(a.SaveConnectionSettings(*v[0].AsString(), settings));
                                  }}},
      {"GetConnectionRoutes",
       {1, [](App& a, const Args& v) { return Encoded(a.GetConnectionRoutes(*v[0].AsString())); }}},
      {"SaveConnectionRoutes", {4, [](App& a, const Args& v) {
                                  // The fourth argument may be null, which ArgsFit allows and
                                  // Strings turns into an empty list.
                                  return None(a.SaveConnectionRoutes(*v[0].AsString(), *v[1].AsString(),
                                                                     *v[2].AsBool(), Strings(v[3])));
                                }}},
      {"EnableNativeRouteEditor",
       {1, [](App& a, const Args& v) { return None(a.EnableNativeRouteEditor(*v[0].AsString())); }}},
      {"ListRoutes", {1, [](App& a, const Args& v) { return Encoded(a.ListRoutes(*v[0].AsString())); }}},
      {"CheckConnection", {1, [](App& a, const Args& v) { return Encoded(a.CheckConnection(*v[0].AsString())); }}},
      {"RepairConnection",
       {1, [](App& a, const Args& v) { return Encoded(a.RepairConnection(*v[0].AsString())); }}},
      {"DiagnosticsJSON", {0, [](App& a, const Args&) { return Text(a.DiagnosticsJSON()); }}},
      {"ExportDiagnostics", {0, [](App& a, const Args&) { return Text(a.ExportDiagnostics()); }}},
      {"ImportOpenVPN", {0, [](App& a, const Args&) { return Encoded(a.ImportOpenVPN()); }}},
      {"CancelOpenVPNImport",
       {1, [](App& a, const Args& v) { return None(a.CancelOpenVPNImport(*v[0].AsString())); }}},
      {"InstallOpenVPN", {3, [](App& a, const Args& v) {
                            return None(a.InstallOpenVPN(*v[0].AsString(), *v[1].AsString(), *v[2].AsBool()));
                          }}},
      {"CreateConnectionRequest", {2, [](App& a, const Args& v) {
                                     return Encoded(a.CreateConnectionRequest(*v[0].AsString(), *v[1].AsString()));
                                   }}},
      {"JoinInvitedConnection", {3, [](App& a, const Args& v) {
                                   return Encoded(a.JoinInvitedConnection(*v[0].AsString(), *v[1].AsString(),
                                                                          *v[2].AsString()));
                                 }}},
      {"ImportInvitation",
       {2, [](App& a, const Args& v) { return Encoded(a.ImportInvitation(*v[0].AsString(), *v[1].AsString())); }}},
      {"RefreshInvitedConnection",
       {1, [](App& a, const Args& v) { return Encoded(a.RefreshInvitedConnection(*v[0].AsString())); }}},
      {"CancelInvitationCheck",
       {1, [](App& a, const Args& v) { return None(a.CancelInvitationCheck(*v[0].AsString())); }}},
      {"InstallInvitedConnection",
       {1, [](App& a, const Args& v) { return Encoded(a.InstallInvitedConnection(*v[0].AsString())); }}},
      {"CompletePreparedInvitation",
       {1, [](App& a, const Args& v) { return Encoded(a.CompletePreparedInvitation(*v[0].AsString())); }}},
      {"ResumeInvitedConnection",
       {1, [](App& a, const Args& v) { return Encoded(a.ResumeInvitedConnection(*v[0].AsString())); }}},
      {"ImportConnectionOffer", {2, [](App& a, const Args& v) {
                                   return Encoded(a.ImportConnectionOffer(*v[0].AsString(), *v[1].AsString()));
                                 }}},
      {"ExportConnectionRequest",
       {1, [](App& a, const Args& v) { return Text(a.ExportConnectionRequest(*v[0].AsString())); }}},
      {"QuitInterface", {0, [](App& a, const Args&) { return None(a.QuitInterface()); }}},
      {"GetClientUpdate", {0, [](App& a, const Args&) { return codec::EncodeJSON(a.GetClientUpdate()); }}},
      {"CheckClientUpdate", {0, [](App& a, const Args&) { return Encoded(a.CheckClientUpdate()); }}},
      {"DownloadClientUpdate", {0, [](App& a, const Args&) { return None(a.DownloadClientUpdate()); }}},
      {"InstallClientUpdate", {0, [](App& a, const Args&) { return None(a.InstallClientUpdate()); }}},
      {"ListResources", {2, [](App& a, const Args& v) { return Encoded(a.ListResources(*v[0].AsString(), *v[1].AsBool())); }}},
      {"SetResourceFavorite", {3, [](App& a, const Args& v) {
                                 return Encoded(a.SetResourceFavorite(*v[0].AsString(), *v[1].AsString(), *v[2].AsBool()));
                               }}},
      {"OpenResource",
       {2, [](App& a, const Args& v) { return Encoded(a.OpenResource(*v[0].AsString(), *v[1].AsString())); }}},
      {"ImportWireGuard", {0, [](App& a, const Args&) { return Encoded(a.ImportWireGuard()); }}},
      {"ImportWireGuardText",
       {2, [](App& a, const Args& v) { return Encoded(a.ImportWireGuardText(*v[0].AsString(), *v[1].AsString())); }}},
      {"CancelWireGuardImport", {1, [](App& a, const Args& v) { return None(a.CancelWireGuardImport(*v[0].AsString())); }}},
      {"InstallWireGuard", {3, [](App& a, const Args& v) {
                              return None(a.InstallWireGuard(*v[0].AsString(), *v[1].AsString(), *v[2].AsBool()));
                            }}},
      {"GetWireGuardRoutes", {1, [](App& a, const Args& v) { return Encoded(a.GetWireGuardRoutes(*v[0].AsString())); }}},
      {"SaveWireGuardRoutes", {3, [](App& a, const Args& v) {
                                 // Here the list has to be an array; ArgsFit refuses null for this
                                 // method, unlike for SaveConnectionRoutes.
                                 return None(a.SaveWireGuardRoutes(*v[0].AsString(), *v[1].AsString(), Strings(v[2])));
                               }}},
      {"GetRuntimeUpdate", {1, [](App& a, const Args& v) { return Encoded(a.GetRuntimeUpdate(*v[0].AsString())); }}},
      {"CheckRuntimeUpdate",
       {1, [](App& a, const Args& v) { return Encoded(a.CheckRuntimeUpdate(*v[0].AsString())); }}},
      {"DownloadRuntimeUpdate",
       {1, [](App& a, const Args& v) { return None(a.DownloadRuntimeUpdate(*v[0].AsString())); }}},
      {"InstallRuntimeUpdate",
       {1, [](App& a, const Args& v) { return Encoded(a.InstallRuntimeUpdate(*v[0].AsString())); }}},
  };
  return handlers;
}

// Which argument positions must be strings.
bool ArgsFit(std::string_view name, const Args& args) {
  // Indexes without a bounds check, so the count must have been compared before. A method that
  // takes an object, a flag or a list needs its own line; without one it falls to the loop at the
  // end, which refuses its correct calls.
  if (name == "SaveProfile") return args[0].AsObject() != nullptr;
  if (name == "SaveConnectionSettings") return args[0].AsString() && args[1].AsObject();
  // Asks whether the value is a boolean, not whether it is true, so a false flag fits. An empty
  // string fits in the same way.
  if (name == "InstallOpenVPN") return args[0].AsString() && args[1].AsString() && args[2].AsBool();
  if (name == "SaveConnectionRoutes") {
    if (!args[0].AsString() || !args[1].AsString() || !args[2].AsBool()) return false;
    // Null stands for no routes; Strings makes the same reading of it.
    if (args[3].IsNull()) return true;
    const auto* list = args[3].AsArray();
    // Each item is checked so that Strings may dereference it. An empty array passes.
    return list && std::all_of(list->begin(), list->end(), [](const auto& r) { return r.AsString() != nullptr; });
  }
  if (name == "ListResources") return args[0].AsString() && args[1].AsBool();
  if (name == "SetResourceFavorite") return args[0].AsString() && args[1].AsString() && args[2].AsBool();
  if (name == "InstallWireGuard") return args[0].AsString() && args[1].AsString() && args[2].AsBool();
  if (name == "SaveWireGuardRoutes") {
    if (!args[0].AsString() || !args[1].AsString()) return false;
    const auto* list = args[2].AsArray();
    return list && std::all_of(list->begin(), list->end(), [](const auto& r) { return r.AsString() != nullptr; });
  }
  // The default for methods not named above: every argument is a string. With no arguments the
  // loop does not run and the call fits.
  for (const auto& a : args) {
    if (!a.AsString()) return false;
  }
  return true;
}

}  // namespace

const std::vector<std::string>& BoundMethodNames() {
  // The included list expands each of its TV_APP_METHOD lines to a quoted name and a comma, so
  // names and order come from that one list.
  static const std::vector<std::string> names = {
#define TV_APP_METHOD(name) #name,
#include "internal/vpndesktop/app_methods.inc"
#undef TV_APP_METHOD
  };
  return names;
}

// The closures keep a reference to `app`, so it must outlive any call through the binding. The
// first name that cannot be added ends the loop with its error; names added before it are not
// taken out again.
Result<void> BindApp(App& app, webview::Binding& binding) {
  for (const std::string& name : BoundMethodNames()) {
    auto it = Handlers().find(name);
    if (it == Handlers().end()) {
      // The name is bound even without a handler, which keeps the binding complete against the
      // list. This answer comes whatever the arguments are, since they are not parsed.
      TV_CHECK(binding.Add(name, [name](std::string_view) -> Result<std::string> {
        return errors::Fail(errors::Errorf("{} is not built yet", name));
      }));
      continue;
    }
    const std::size_t count = it->second.first;
    // Refers into the static table, so the closure may keep the reference after this loop has
    // ended.
    const Handler& handler = it->second.second;
    TV_CHECK(binding.Add(name, [&app, name, count, &handler](std::string_view json) -> Result<std::string> {
      auto value = codec::JSONValue::Parse(json);
      // Points into `value`, which therefore has to live until the handler returns. Text that does
      // not parse and JSON that is not an array both give null.
      const Args* args = value ? value->AsArray() : nullptr;
      // The order counts: the null test guards size(), and the size test guards ArgsFit.
      // ["office"] for OpenResource stops at one against two; ["alice", 5] for UnlockPassword has
      // the right count and is stopped by ArgsFit at the 5.
      if (!codec::ValidateJSON(json) || !args || args->size() != count || !ArgsFit(name, *args)) {
        return errors::Fail(errors::Errorf("invalid arguments for {}", name));
      }
      return handler(app, *args);
    }));
  }
  return {};
}

}  // namespace tarnvex::vpndesktop

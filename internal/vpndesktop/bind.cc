#include "internal/vpndesktop/bind.h"

#include <functional>
#include <map>
#include <string_view>

#include "internal/codec/json.h"
#include "internal/codec/record.h"

namespace tarnvex::vpndesktop {

namespace {

using Args = codec::JSONValue::Array;
using Handler = std::function<Result<std::string>(App&, const Args&)>;

Result<std::string> None(Result<void> r) {
  if (!r) return errors::Fail(r.error());
  return std::string();
}

template <class T>
Result<std::string> Encoded(Result<T> r) {
  if (!r) return errors::Fail(r.error());
  return codec::EncodeJSON(*r);
}

// The handlers of the operations this build has. Each checks the argument
// count and types; a mismatch gives an empty optional.
const std::map<std::string_view, std::pair<std::size_t, Handler>>& Handlers() {
  static const std::map<std::string_view, std::pair<std::size_t, Handler>> handlers = {
      {"Capabilities", {0, [](App& a, const Args&) { return codec::EncodeJSON(a.GetCapabilities()); }}},
      {"UnlockNative", {0, [](App& a, const Args&) { return None(a.UnlockNative()); }}},
      {"UnlockPassword",
       {2, [](App& a, const Args& v) { return None(a.UnlockPassword(*v[0].AsString(), *v[1].AsString())); }}},
      {"SetPassword",
       {2, [](App& a, const Args& v) { return None(a.SetPassword(*v[0].AsString(), *v[1].AsString())); }}},
      {"Lock", {0, [](App& a, const Args&) -> Result<std::string> {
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
                         TV_CHECK(codec::DecodeJSON(text, p, {.allow_unknown = true}));
                         return None(a.SaveProfile(p));
                       }}},
      {"QuitInterface", {0, [](App& a, const Args&) -> Result<std::string> {
                           a.QuitInterface();
                           return std::string();
                         }}},
  };
  return handlers;
}

// Which argument positions must be strings.
bool ArgsFit(std::string_view name, const Args& args) {
  if (name == "SaveProfile") return args[0].AsObject() != nullptr;
  for (const auto& a : args) {
    if (!a.AsString()) return false;
  }
  return true;
}

}  // namespace

const std::vector<std::string>& BoundMethodNames() {
  static const std::vector<std::string> names = {
#define TV_APP_METHOD(name) #name,
#include "internal/vpndesktop/app_methods.inc"
#undef TV_APP_METHOD
  };
  return names;
}

Result<void> BindApp(App& app, webview::Binding& binding) {
  for (const std::string& name : BoundMethodNames()) {
    auto it = Handlers().find(name);
    if (it == Handlers().end()) {
      TV_CHECK(binding.Add(name, [name](std::string_view) -> Result<std::string> {
        return errors::Fail(errors::Errorf("{} is not built yet", name));
      }));
      continue;
    }
    const std::size_t count = it->second.first;
    const Handler& handler = it->second.second;
    TV_CHECK(binding.Add(name, [&app, name, count, &handler](std::string_view json) -> Result<std::string> {
      auto value = codec::JSONValue::Parse(json);
      const Args* args = value ? value->AsArray() : nullptr;
      if (!codec::ValidateJSON(json) || !args || args->size() != count || !ArgsFit(name, *args)) {
        return errors::Fail(errors::Errorf("invalid arguments for {}", name));
      }
      return handler(app, *args);
    }));
  }
  return {};
}

}  // namespace tarnvex::vpndesktop

/*
 * Reads identity strings from the executable's version resource and exposes them, with quitting,
 * command-line arguments, dialog attributes and host locations, as plugin commands. A string read
 * passes through nested callbacks: the block is loaded, its first translation picked, and the key
 * looked up under that translation. invoke() maps command names to handlers that turn a result or
 * a change of settings into a reply. The version block is not cached, so its memory is valid only
 * inside the callback that receives it.
 */
#include "zrkwebview/http-plugins/app/app-plugin.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/services/sysinfo.h"
#include "vesk/log.h"
#include "vesk/tstring.h"
#include "vesk/utf.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/app/configuration.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http-plugins/replies.h"

namespace zrk {

namespace {

// Room for the longest path the system gives out.
constexpr desk::DWORD kPathCapacity = 32768;

}  // namespace

// The block is a local buffer, and the pointers VerQueryValueW yields point into it. A callback
// must therefore copy what it needs and keep neither.
void withVersionBlock(const std::function<void(const void* block)>& callback) {
  std::vector<char16_t> path(kPathCapacity, u'\0');
  // No callback runs on this path, so a caller's result keeps the value it had before the call.
  if (desk::GetModuleFileNameW(nullptr, path.data(), kPathCapacity) == 0) return;
  desk::DWORD handle = 0;
  const desk::DWORD size = desk::GetFileVersionInfoSizeW(path.data(), &handle);
  if (size == 0) {
    callback(nullptr);
    return;
  }
  std::vector<unsigned char> block(size, 0);
  if (!desk::GetFileVersionInfoW(path.data(), handle, size, block.data())) {
    std::string reason;
    // Composing the system's message may throw; the fixed text then stands in, so the warning is
    // still logged and the callback still gets its null.
    try {
      reason = Vesk::TString::fromSystemError(0).utf8String();
    } catch (const std::exception&) {
      reason = "unreadable version information";
    }
    ZRK_LOG_WARN("%s", reason.c_str());
    callback(nullptr);
    return;
  }
  callback(block.data());
}

// The table is a run of 4-byte pairs, language first and code page second. A table that is present
// but shorter than one pair leads to no call at all, unlike a missing one.
void forEachVersionTranslation(
    const void* block,
    const std::function<bool(const void* block, uint16_t language, uint16_t codePage)>& callback) {
  void* value = nullptr;
  desk::UINT length = 0;
  if (block == nullptr ||
      !desk::VerQueryValueW(block, u"\\VarFileInfo\\Translation", &value, &length) ||
      value == nullptr) {
    callback(nullptr, 0, 0);
    return;
  }
  const auto* bytes = static_cast<const unsigned char*>(value);
  // Leftover bytes that do not fill a pair are ignored: a length of 10 gives pairs at offsets 0
  // and 4.
  for (desk::UINT i = 0; i + 4 <= length; i += 4) {
    uint16_t pair[2];
    // Copying the bytes avoids reading 16-bit values through a pointer that may not be aligned for
    // them.
    std::memcpy(pair, bytes + i, sizeof(pair));
    if (!callback(block, pair[0], pair[1])) return;
  }
}

bool queryVersionString(const void* block, const std::string& path, std::string& out) {
  const std::u16string widePath = Vesk::utf::fromUtf8(path);
  void* value = nullptr;
  desk::UINT length = 0;
  if (block == nullptr || !desk::VerQueryValueW(block, widePath.c_str(), &value, &length)) {
    return false;
  }
  // The length counts the terminator; an entry of length 0 holds nothing at all.
  std::string text;
  if (value != nullptr && length > 1) {
    // Strict conversion fails on malformed UTF-16. The entry then counts as found but empty, so
    // the function still returns true and overwrites the output.
    if (!Vesk::utf::utf16ToUtf8(std::u16string_view(static_cast<const char16_t*>(value), length - 1),
                                text, Vesk::utf::Policy::Strict)) {
      text.clear();
    }
  }
  out = std::move(text);
  return true;
}

std::string readVersionString(const std::string& key) {
  std::string result;
  withVersionBlock([&](const void* block) {
    forEachVersionTranslation(block, [&](const void* b, uint16_t language, uint16_t codePage) {
      // A null block means there is no translation to look under, and the result stays empty.
      if (b != nullptr) {
        char digits[9];
        // Eight lower-case hex digits and the terminator fill the nine bytes: language 1033 and
        // code page 1200 give "040904b0", so the name is read from
        // "\StringFileInfo\040904b0\ProductName".
        std::snprintf(digits, sizeof(digits), "%04x%04x", language, codePage);
        queryVersionString(b, std::string("\\StringFileInfo\\") + digits + "\\" + key, result);
      }
      return false;  // only the first translation counts
    });
  });
  return result;
}

std::string readVersionIdentifier() { return readVersionString("Identifier"); }

}  // namespace zrk

namespace zrk::plugin {

namespace {

using json = nlohmann::json;

// A delay in milliseconds: a fraction cut off, a negative number 0 (not a wait of 49 days), one
// beyond 32 bits the largest; 0 for anything that is not a number.
uint32_t delayOf(const json& body) { return payload::clamped<uint32_t>(body, "delay").value_or(0); }

}  // namespace

AppPlugin::AppPlugin() {
  name_ = "app";
  description_ = "app plugin";
  version_ = "1.0.0";
}

std::string AppPlugin::appName() const { return readVersionString("ProductName"); }

std::string AppPlugin::appVersion() const {
  // An entry that exists but is empty falls back to the numeric file version just as a missing one
  // does.
  std::string version = readVersionString("ProductVersion");
  return version.empty() ? appBundleVersion() : version;
}

std::string AppPlugin::appBundleVersion() const {
  std::string result;
  withVersionBlock([&](const void* block) {
    // Set before the checks so that each early return below leaves this value. If the executable's
    // path cannot be read, the callback never runs and the result is empty instead.
    result = "1.0.0.";
    void* value = nullptr;
    desk::UINT length = 0;
    // The root query "\" yields the fixed-size record; the length test keeps the copy below from
    // reading past a shorter value.
    if (block == nullptr || !desk::VerQueryValueW(block, u"\\", &value, &length) ||
        value == nullptr || length < sizeof(desk::VS_FIXEDFILEINFO)) {
      return;
    }
    desk::VS_FIXEDFILEINFO info;
    std::memcpy(&info, value, sizeof(info));
    result = std::to_string(info.dwFileVersionMS >> 16) + "." +
             std::to_string(info.dwFileVersionMS & 0xFFFF) + "." +
             std::to_string(info.dwFileVersionLS >> 16) + "." +
             std::to_string(info.dwFileVersionLS & 0xFFFF);
  });
  return result;
}

std::string AppPlugin::appCompany() const { return readVersionString("Company"); }
std::string AppPlugin::appCopyright() const { return readVersionString("LegalCopyright"); }
std::string AppPlugin::appEmail() const { return readVersionString("Email"); }
std::string AppPlugin::appWebsite() const { return readVersionString("Website"); }
std::string AppPlugin::appIdentifier() const { return readVersionIdentifier(); }
std::string AppPlugin::frameworkVersion() const { return "1.0.0"; }

replies::Reply AppPlugin::quit(const json& body) {
  App::instance()->quit(delayOf(body));
  return replies::ok();
}

replies::Reply AppPlugin::setDialogAttributes(const json& body) {
  if (!body.is_object()) return replies::ok();
  // Starts from the current attributes and stores the whole record at the end, so keys the payload
  // leaves out keep their values.
  DialogAttributes record = dialogAttributes();
  if (auto face = payload::stringOf(body, "fontFace")) record.fontFace = *face;
  if (auto size = payload::wrapped32(body, "fontSize")) {
    // Only the low 16 bits are kept, so 65548 becomes 12.
    record.fontSize = static_cast<uint16_t>(*size & 0xFFFF);
  }
  // The pointers refer to fields of the local record, so the loop below changes that copy and
  // nothing takes effect until it is stored.
  const std::pair<const char*, std::optional<uint32_t>*> colours[] = {
      {"textColor", &record.textColor},
      {"backgroundColor", &record.backgroundColor},
      {"borderColor", &record.borderColor},
      {"controlBackgroundColor", &record.controlBackgroundColor},
      {"controlTextColor", &record.controlTextColor},
      {"controlBorderColor", &record.controlBorderColor},
  };
  for (const auto& [key, field] : colours) {
    // An absent key must be skipped here, because the assignment below would otherwise clear its
    // colour.
    if (payload::member(body, key) == nullptr) continue;
    *field = payload::wrapped32(body, key);  // another type clears the colour
  }
  if (auto duration = payload::wrapped32(body, "animationDuration")) {
    record.animationDuration = *duration;
  }
  // The qualifier is needed: unqualified, the name would find this static member function instead
  // of the namespace's function.
  zrk::setDialogAttributes(record);
  return replies::ok();
}

replies::Reply AppPlugin::addHostLocation(const json& body) {
  const std::string location = payload::stringOr(body, "location");
  const std::optional<std::string> path = payload::stringOf(body, "path");
  // A path that is absent or not a text is refused in the same way as an empty one.
  if (location.empty() || !path || path->empty()) {
    return replies::error(400, "Missing location or path.");
  }
  // Files would be served out of the folder named before the NUL.
  try {
    // Both values are checked before the location is added, so a refusal leaves no mapping behind.
    // Catching it here gives the page one fixed message.
    payload::checkedPath(location, "location");
    zrk::addHostLocation(location, payload::pathOr(body, "path"));
  } catch (const payload::Refused&) {
    return replies::error(400, "Invalid location or path: it holds a NUL character.");
  }
  return replies::ok();
}

std::shared_ptr<Vesk::TObject> AppPlugin::invoke(const std::string& command, zrk::Webview* webview,
                                                 http::HttpResponseConnection* connection,
                                                 http::HttpRequest* request, const json& body) {
  (void)connection;
  // Wraps a const member function without arguments as a command handler that ignores the payload
  // and replies with the text. It captures this plugin, so a handler must not outlive it.
  auto reader = [this](std::string (AppPlugin::*read)() const) -> CommandHandler {
    return [this, read](const json&, zrk::Webview*, http::HttpRequest*) {
      return replies::text((this->*read)());
    };
  };
  // The table is built anew on each call, since the reader entries are bound to this object.
  const CommandTable table{
      {"version", reader(&AppPlugin::appVersion)},
      {"bundle_version", reader(&AppPlugin::appBundleVersion)},
      {"name", reader(&AppPlugin::appName)},
      {"zrk_version", reader(&AppPlugin::frameworkVersion)},
      {"identifier", reader(&AppPlugin::appIdentifier)},
      {"company", reader(&AppPlugin::appCompany)},
      {"url", reader(&AppPlugin::appWebsite)},
      {"email", reader(&AppPlugin::appEmail)},
      {"copyright", reader(&AppPlugin::appCopyright)},
      {"quit", [](const json& b, zrk::Webview*, http::HttpRequest*) { return quit(b); }},
      {"get_args", [](const json&, zrk::Webview*, http::HttpRequest*) {
         // As the system gives them, the names among them as page text (payload::pathText): a
         // name that is no UTF-8 leads back to its own file.
         json args = json::array();
         for (const std::string& arg : desk::commandLineArguments()) {
           args.push_back(payload::pathText(arg));
         }
         return replies::json(args);
       }},
      {"set_dialog_attributes", [](const json& b, zrk::Webview*, http::HttpRequest*) {
         return setDialogAttributes(b);
       }},
      {"add_host_location", [](const json& b, zrk::Webview*, http::HttpRequest*) {
         return addHostLocation(b);
       }},
  };
  return runCommand(table, command, body, webview, request);
}

void registerAppPlugin() { registerPluginOnce<AppPlugin>(); }

}  // namespace zrk::plugin

/*
 * Turns page requests to get, set or remove a setting into reads and writes of registry values. A
 * command passes from invoke through a table to set, get or remove, which check the payload and
 * then call a typed static helper. Each helper opens its own DefaultsStore for one operation and
 * closes it on return, so no key handle is kept between commands. What lasts for the process is
 * the store name cached in storeName and the once flag in openKey. Failures travel back as
 * registry statuses or as exceptions, and become replies in writeReply, the command methods or
 * invoke.
 */
#include "zrkwebview/http-plugins/defaults/defaults-plugin.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "zrkwebview/app/configuration.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http-plugins/replies.h"
#include "zrkwebview/http/http-responses.h"

namespace zrk::plugin {
namespace {

using nlohmann::json;

// A refusal that is the page's to mend: 400 with the reason.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Searches the whole std::string by its length, so a NUL anywhere in it is found; a JSON key can
// carry one as an escape. set, get and remove each call this before they open a store.
void checkName(const std::string& name) {
  if (name.find('\0') != std::string::npos) throw Refused("Invalid key: it contains a NUL character");
}

// The reply of a write: true, false for a store that fails, 400 for a value the store refuses.
std::shared_ptr<http::HttpResponse> writeReply(desk::LSTATUS status) {
  // DefaultsStore::write gives this status for data over the size limit, so the page learns that
  // its value is at fault. Other failures, such as a key that could not be opened, become a plain
  // false.
  if (status == desk::ERROR_INVALID_PARAMETER) return replies::error(400, "Value too large");
  return replies::jsonText(status == desk::ERROR_SUCCESS ? "true" : "false");
}

// Copies the bytes only when their count is exactly sizeof(T); otherwise the result is zero. A
// missing setting and a 1-byte boolean both read as integer 0, while the 8 bytes of a stored
// double read as an integer give its raw bit pattern. memcpy avoids the alignment and aliasing
// trouble of a pointer cast.
template <typename T>
T fromBytes(const std::vector<uint8_t>& bytes) {
  T value{};
  if (bytes.size() == sizeof(T)) std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

// Whole numbers that a double holds exactly: |v| <= 2^53.
constexpr uint64_t kExactDoubleLimit = uint64_t{1} << 53;

// Builds the whole vector before anything is written, so one bad element leaves the stored value
// as it was. For example [1, true, 255] gives the bytes 01 01 FF. A string or null element throws
// the JSON library's exception, which set does not catch and which leaves through invoke.
std::vector<uint8_t> binaryOf(const json& array) {
  std::vector<uint8_t> bytes;
  bytes.reserve(array.size());
  for (const json& element : array) {
    if (element.is_boolean()) {
      bytes.push_back(element.get<bool>() ? 1 : 0);
    } else if (element.is_number()) {
      std::optional<uint8_t> byte;
      try {
        // A number written as 1.0 or 1.5 is a JSON float, so byte stays empty; 256 or -1 makes
        // integerOf throw, which also leaves it empty. Both cases then meet the same refusal
        // below.
        if (element.is_number_integer()) byte = payload::integerOf<uint8_t>(element, "value");
      } catch (const payload::Refused&) {
      }
      if (!byte) throw Refused("Invalid binary element: bytes are integers from 0 to 255");
      bytes.push_back(*byte);
    } else {
      // Neither number nor boolean: the JSON library's own type error.
      bytes.push_back(element.get<uint8_t>());
    }
  }
  return bytes;
}

}  // namespace

// ---- the store -----------------------------------------------------------------------------------

std::string DefaultsStore::keyPath(const std::string& storeName) {
  return std::string("Software\\") + (storeName.empty() ? kDefaultsFallbackStore : storeName);
}

bool DefaultsStore::openKey(const std::string& storeName) {
  // Releases a key from an earlier open, and makes sure a failed open leaves key_ null instead of
  // pointing at the previous store.
  closeKey();
  // Settings outlive the run: a registry still kept in memory only is given its file first.
  static std::once_flag named;
  // Concurrent first callers wait here until the file is settled, so none opens a key before that.
  // Later opens skip the block, even with another store name.
  std::call_once(named, [&] {
    if (desk::registryPath().empty()) {
      desk::useRegistryFile(storeName.empty() ? kDefaultsFallbackStore : storeName);
    }
  });
  const std::string path = keyPath(storeName);
  desk::HKEY key = nullptr;
  // Opening an existing key reads from the registry's cached copy; only a missing key takes the
  // create path, which locks and re-reads the whole file.
  desk::LSTATUS status = desk::RegOpenKeyExA(desk::HKEY_CURRENT_USER, std::string_view(path), 0,
                                             desk::KEY_ALL_ACCESS, &key);
  // Only a missing key is created. Any other failure, such as refused access, is kept in status
  // and ends in false.
  if (status == desk::ERROR_FILE_NOT_FOUND) {
    status = desk::RegCreateKeyExA(desk::HKEY_CURRENT_USER, std::string_view(path), 0, nullptr,
                                   desk::REG_OPTION_NON_VOLATILE, desk::KEY_ALL_ACCESS, nullptr,
                                   &key, nullptr);
  }
  if (status != desk::ERROR_SUCCESS) return false;
  key_ = key;
  return true;
}

// Clearing key_ makes a second call harmless, which matters because the destructor calls this even
// after an explicit close.
void DefaultsStore::closeKey() {
  if (key_ != nullptr) desk::RegCloseKey(key_);
  key_ = nullptr;
}

// Asks twice: first without a buffer to learn the size, then with a buffer of that size. A failure
// of either query gives an empty vector, so callers cannot tell a missing value from an empty one.
std::vector<uint8_t> DefaultsStore::readBytes(const std::string& name) {
  if (key_ == nullptr) return {};
  desk::DWORD size = 0;
  if (desk::RegQueryValueExA(key_, std::string_view(name), nullptr, nullptr, nullptr, &size) !=
      desk::ERROR_SUCCESS) {
    return {};
  }
  std::vector<uint8_t> buffer(size, 0);
  desk::DWORD got = size;
  if (desk::RegQueryValueExA(key_, std::string_view(name), nullptr, nullptr, buffer.data(),
                             &got) != desk::ERROR_SUCCESS) {
    return {};
  }
  return buffer;
}

std::string DefaultsStore::readString(const std::string& name) {
  if (key_ == nullptr) return {};
  desk::DWORD size = 0;
  if (desk::RegQueryValueExA(key_, std::string_view(name), nullptr, nullptr, nullptr, &size) !=
      desk::ERROR_SUCCESS) {
    return {};
  }
  std::string buffer(size, '\0');
  desk::DWORD got = size;
  if (desk::RegQueryValueExA(key_, std::string_view(name), nullptr, nullptr,
                             reinterpret_cast<desk::BYTE*>(buffer.data()),
                             &got) != desk::ERROR_SUCCESS) {
    return {};
  }
  // Cuts the buffer to the length the second query reported: with 6 bytes announced and 5
  // delivered, the text has 5. The min keeps a larger reported count from growing the string with
  // padding.
  buffer.resize(std::min<size_t>(got, buffer.size()));
  return buffer;
}

desk::LSTATUS DefaultsStore::write(const std::string& name, desk::DWORD type, const void* data,
                                   size_t size) {
  if (key_ == nullptr) return desk::ERROR_ACCESS_DENIED;
  // Tested on the full size_t, before the cast to DWORD below could drop high bits and store a
  // shortened value as if it had succeeded.
  if (size > desk::kMaxRegistryValueSize) return desk::ERROR_INVALID_PARAMETER;
  return desk::RegSetValueExA(key_, std::string_view(name), 0, type,
                              static_cast<const desk::BYTE*>(data), static_cast<desk::DWORD>(size));
}

desk::LSTATUS DefaultsStore::remove(const std::string& name) {
  if (key_ == nullptr) return desk::ERROR_ACCESS_DENIED;
  return desk::RegDeleteValueA(key_, std::string_view(name));
}

// ---- the plugin ----------------------------------------------------------------------------------

DefaultsPlugin::DefaultsPlugin() {
  name_ = "defaults";
  description_ = "use defaults plugin";
  version_ = "1.0";
}

// The mutex and the string are allocated once and never deleted, so they stay usable for calls
// made while other statics are being destroyed. An empty identifier is not cached: the next call
// asks again, and meanwhile openKey uses the fallback store. The name is returned as a copy made
// under the lock.
std::string DefaultsPlugin::storeName() {
  static std::mutex* mutex = new std::mutex;
  static std::string* name = new std::string;
  std::lock_guard<std::mutex> lock(*mutex);
  if (name->empty()) *name = applicationIdentifier();
  return *name;
}

desk::LSTATUS DefaultsPlugin::writeString(const std::string& name, const std::string& text) {
  DefaultsStore store(storeName());
  return store.write(name, desk::REG_SZ, text.data(), text.size());
}

// Stores the value's memory image at its full width whatever its size; 258 becomes 02 01 00 00 00
// 00 00 00. readInt64 accepts no other length, so the width must not change on one side only.
desk::LSTATUS DefaultsPlugin::writeInt64(const std::string& name, int64_t value) {
  uint8_t bytes[8] = {};
  std::memcpy(bytes, &value, sizeof bytes);
  DefaultsStore store(storeName());
  return store.write(name, desk::REG_BINARY, bytes, sizeof bytes);
}

// Keeps the exact bits of the double, with no rounding through text; 1.0 is stored as 00 00 00 00
// 00 00 F0 3F.
desk::LSTATUS DefaultsPlugin::writeDouble(const std::string& name, double value) {
  uint8_t bytes[8] = {};
  std::memcpy(bytes, &value, sizeof bytes);
  DefaultsStore store(storeName());
  return store.write(name, desk::REG_BINARY, bytes, sizeof bytes);
}

desk::LSTATUS DefaultsPlugin::writeBool(const std::string& name, bool value) {
  const uint8_t byte = value ? 1 : 0;
  DefaultsStore store(storeName());
  return store.write(name, desk::REG_BINARY, &byte, 1);
}

desk::LSTATUS DefaultsPlugin::writeBytes(const std::string& name,
                                         const std::vector<uint8_t>& bytes) {
  DefaultsStore store(storeName());
  return store.write(name, desk::REG_BINARY, bytes.data(), bytes.size());
}

std::string DefaultsPlugin::readString(const std::string& name) {
  DefaultsStore store(storeName());
  return store.readString(name);
}

int64_t DefaultsPlugin::readInt64(const std::string& name) {
  DefaultsStore store(storeName());
  return fromBytes<int64_t>(store.readBytes(name));
}

double DefaultsPlugin::readDouble(const std::string& name) {
  DefaultsStore store(storeName());
  return fromBytes<double>(store.readBytes(name));
}

bool DefaultsPlugin::readBool(const std::string& name) {
  DefaultsStore store(storeName());
  const std::vector<uint8_t> bytes = store.readBytes(name);
  // The length must be exactly one byte, so an integer 1 stored in 8 bytes reads as false. Any
  // non-zero byte counts as true, for instance a "binary" value of [7].
  return bytes.size() == 1 && bytes[0] != 0;
}

std::vector<uint8_t> DefaultsPlugin::readBytes(const std::string& name) {
  DefaultsStore store(storeName());
  return store.readBytes(name);
}

bool DefaultsPlugin::removeValue(const std::string& name) {
  DefaultsStore store(storeName());
  return store.remove(name) == desk::ERROR_SUCCESS;
}

std::shared_ptr<Vesk::TObject> DefaultsPlugin::invoke(const std::string& command,
                                                      zrk::Webview* webview,
                                                      http::HttpResponseConnection* connection,
                                                      http::HttpRequest* request,
                                                      const json& payload) {
  (void)connection;
  if (webview == nullptr || request == nullptr) return nullptr;
  // Built anew for each call because the entries capture this; they are used only while
  // runCommandOr400 runs.
  CommandTable table{
      {"get", [this](const json& p, zrk::Webview*, http::HttpRequest*) { return get(p); }},
      {"set", [this](const json& p, zrk::Webview*, http::HttpRequest*) { return set(p); }},
      {"remove", [this](const json& p, zrk::Webview*, http::HttpRequest*) { return remove(p); }},
  };
  return runCommandOr400(table, command, payload, webview, request);
}

// Checks key, type and value in that order, so the first one missing decides the reply. Each
// branch below returns only when the value's JSON type fits the requested type; a mismatch falls
// through to "Invalid type" at the end, as does an unknown type.
std::shared_ptr<http::HttpResponse> DefaultsPlugin::set(const json& payload) {
  const std::optional<std::string> name = payload::stringOf(payload, "key");
  if (!name) return replies::error(400, "Missing key");
  const std::optional<std::string> kind = payload::stringOf(payload, "type");
  if (!kind) return replies::error(400, "Missing type");
  const json* value = payload::member(payload, "value");
  if (value == nullptr) return replies::error(400, "Missing value");
  try {
    checkName(*name);
    if (*kind == "boolean") {
      if (auto flag = payload::boolOf(payload, "value")) return writeReply(writeBool(*name, *flag));
    }
    if (*kind == "float" && value->is_number()) {
      // A whole number is stored as the double that holds it exactly, or refused.
      if (!value->is_number_float()) {
        // Compared as an integer, because converting first would hide the loss: 9007199254740993
        // (2^53 + 1) would round to 9007199254740992 and seem to fit. Both limits themselves are
        // accepted. JSON floats skip this test, being doubles already.
        const std::optional<int64_t> whole = payload::integer<int64_t>(payload, "value");
        if (*whole > static_cast<int64_t>(kExactDoubleLimit) ||
            *whole < -static_cast<int64_t>(kExactDoubleLimit)) {
          throw Refused("Float out of range: whole numbers up to 2^53");
        }
      }
      return writeReply(writeDouble(*name, *payload::realOf(payload, "value")));
    }
    // True for signed and unsigned JSON integers, but not for 3.0, which ends in "Invalid type".
    // An unsigned value above the int64_t range makes payload::integer throw, and the handler
    // below answers 400.
    if (*kind == "integer" && value->is_number_integer()) {
      return writeReply(writeInt64(*name, *payload::integer<int64_t>(payload, "value")));
    }
    if (*kind == "string") {
      if (auto text = payload::stringOf(payload, "value")) return writeReply(writeString(*name, *text));
    }
    // An empty array is accepted and written as a value of zero length.
    if (*kind == "binary" && value->is_array()) {
      return writeReply(writeBytes(*name, binaryOf(*value)));
    }
  } catch (const Refused& e) {
    // Catches this file's own Refused, thrown by checkName, binaryOf and the float range test.
    // payload::Refused is a separate type and needs the handler that follows.
    return replies::error(400, e.what());
  } catch (const payload::Refused& e) {
    // A whole number beyond 64 bits (a float) or an integer above 2^63-1.
    return replies::error(400, *kind == "float" ? "Float out of range: whole numbers up to 2^53"
                                                : e.what());
  }
  return replies::error(400, "Invalid type");
}

// A setting that is missing or cannot be read is not an error: the page gets false, 0.0, 0, an
// empty string or an empty array, by the type it asked for. The type is checked only after the
// key, and an unknown one is refused without opening the store.
std::shared_ptr<http::HttpResponse> DefaultsPlugin::get(const json& payload) {
  const std::optional<std::string> key = payload::stringOf(payload, "key");
  if (!key) return replies::error(400, "Missing key");
  const std::optional<std::string> type = payload::stringOf(payload, "type");
  if (!type) return replies::error(400, "Missing type");
  const std::string& name = *key;
  const std::string& kind = *type;
  try {
    checkName(name);
  } catch (const Refused& e) {
    return replies::error(400, e.what());
  }
  json value;
  if (kind == "boolean") {
    value = readBool(name);
  } else if (kind == "float") {
    value = readDouble(name);
  } else if (kind == "integer") {
    value = readInt64(name);
  } else if (kind == "string") {
    value = readString(name);
  } else if (kind == "binary") {
    // Starts as an array so that a missing value is sent as [] and not as null.
    value = json::array();
    for (uint8_t byte : readBytes(name)) value.push_back(static_cast<unsigned>(byte));
  } else {
    return replies::error(400, "Invalid type");
  }
  // dump writes a NaN or infinity as null, which can occur when 8 arbitrary "binary" bytes are
  // read as "float". Text that is not valid UTF-8 makes it throw, and that exception leaves
  // through invoke.
  return replies::jsonText(value.dump());
}

// Needs no type, since a key names one value however it was written. The reply is true only when
// the registry reports success for the delete.
std::shared_ptr<http::HttpResponse> DefaultsPlugin::remove(const json& payload) {
  const std::optional<std::string> key = payload::stringOf(payload, "key");
  if (!key) return replies::error(400, "Missing key");
  const std::string& name = *key;
  try {
    checkName(name);
  } catch (const Refused& e) {
    return replies::error(400, e.what());
  }
  return replies::jsonText(removeValue(name) ? "true" : "false");
}

void registerDefaultsPlugin() {
  registerPluginOnce<DefaultsPlugin>();
}

}  // namespace zrk::plugin

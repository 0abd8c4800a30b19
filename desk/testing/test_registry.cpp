// The registry's fake gate (keys a test refuses) and the controls that seed and read values.
#include <memory>
#include <mutex>
#include <set>

#include "desk/detail/codec.h"
#include "desk/services/registry.h"
#include "desk/services/registry_file.h"
#include "desk/testing/test_services.h"

namespace desk::test {
namespace {

// Set while a control reads the store behind the test's back: the gate lets it through.
thread_local bool inspecting = false;

class RefusingGate final : public RegistryKeyGate {
 public:
  // A refused key covers itself and its subkeys, and the match must end at a backslash. With a\b
  // refused, a\b and a\b\c are stopped, but a\bc passes because the character after the prefix is
  // c.
  bool mayOpen(const std::string& foldedPath) override {
    // The flag is per thread, so a control's own read gets through while other threads are still
    // refused.
    if (inspecting) return true;
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& prefix : refused) {
      if (prefix.empty() || foldedPath == prefix ||
          (foldedPath.size() > prefix.size() &&
           foldedPath.compare(0, prefix.size(), prefix) == 0 && foldedPath[prefix.size()] == '\\')) {
        return false;
      }
    }
    return true;
  }
  std::mutex mutex;
  std::set<std::string> refused;
};

std::shared_ptr<RefusingGate>& gate() {
  static auto* g = new std::shared_ptr<RefusingGate>(std::make_shared<RefusingGate>());
  return *g;
}

}  // namespace

// The path is normalized and folded before it is stored because mayOpen() compares it character by
// character with folded paths.
void refuseRegistryKey(const std::string& keyPath) {
  setRegistryKeyGate(gate());
  std::lock_guard<std::mutex> lock(gate()->mutex);
  gate()->refused.insert(foldName(normalizeKeyPath(keyPath)));
}

// The gate object is kept for reuse, so its set is emptied as well as the gate removed; otherwise
// the next refusal would bring the old ones back.
void clearRegistryRefusals() {
  {
    std::lock_guard<std::mutex> lock(gate()->mutex);
    gate()->refused.clear();
  }
  setRegistryKeyGate(nullptr);
}

// Seeding passes the gate like any other open, so seed a key before refusing it.
void seedRegistryValue(const std::string& keyPath, const std::string& name, DWORD type,
                       const std::string& bytes) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, std::string_view(keyPath), 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  // Exact bytes, whatever the type.
  RegSetValueExW(key, detail::utf8ToUtf16(name).c_str(), 0, type,
                 reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
  RegCloseKey(key);
}

std::optional<RegistryValue> registryValue(const std::string& keyPath, const std::string& name) {
  // The wide query gives the stored bytes as they are (text as UTF-16).
  inspecting = true;
  HKEY key = nullptr;
  const LSTATUS opened =
      RegOpenKeyExA(HKEY_CURRENT_USER, std::string_view(keyPath), 0, KEY_QUERY_VALUE, &key);
  // Only the open needs the flag. It is dropped before the early return so that a missing key
  // can't leave this thread exempt from refusals.
  inspecting = false;
  if (opened != ERROR_SUCCESS) return std::nullopt;
  const std::u16string wideName = detail::utf8ToUtf16(name);
  std::optional<RegistryValue> out;
  DWORD type = 0, size = 0;
  // The first query passes no buffer and yields only the type and the size in bytes; the second
  // fills a buffer of that size.
  if (RegQueryValueExW(key, wideName.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    std::string bytes(size, '\0');
    if (RegQueryValueExW(key, wideName.c_str(), nullptr, &type,
                         reinterpret_cast<BYTE*>(bytes.data()), &size) == ERROR_SUCCESS) {
      // The second query rewrites the size, so the string is cut to what was really copied.
      bytes.resize(size);
      out = RegistryValue{type, std::move(bytes)};
    }
  }
  RegCloseKey(key);
  return out;
}

size_t openRegistryKeys() { return openRegistryKeyCount(); }

}  // namespace desk::test

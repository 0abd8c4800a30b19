/*
 * Keeps byte blocks in one process-wide map, keyed by generated id, and hands out copies of them.
 * The writer gets the id back and passes it on; an entry goes when a `once` entry is read, when it
 * is removed or when the store is cleared. One mutex covers each access to the map.
 */
#include "zrkwebview/app/shared-data-store.h"

#include <map>
#include <mutex>
#include <vector>

#include "vesk/tstring.h"

namespace zrk {

namespace {

struct Entry {
  std::vector<unsigned char> bytes;
  bool once = false;
};

struct Store {
  std::mutex mutex;
  std::map<std::string, Entry> entries;
};

Store& store() {
  static Store s;
  return s;
}

}  // namespace

std::string SharedDataStore::write(const char* bytes, size_t size, bool once) {
  Entry entry;
  if (bytes != nullptr && size > 0) entry.bytes.assign(bytes, bytes + size);
  entry.once = once;
  // The copy and the id are made before the lock is taken, so a large block does not hold up other
  // callers.
  const std::string uid = Vesk::TString::uuidString().utf8String();
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.entries[uid] = std::move(entry);
  return uid;
}

bool SharedDataStore::read(const std::string& uid, std::string& out) {
  if (uid.empty()) return false;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.entries.find(uid);
  if (it == s.entries.end()) return false;
  out.assign(it->second.bytes.begin(), it->second.bytes.end());
  // The erase shares the lock with the look-up and the copy: of two threads reading one `once`
  // entry, a single one gets it.
  if (it->second.once) s.entries.erase(it);
  return true;
}

bool SharedDataStore::remove(const std::string& uid) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.entries.erase(uid) > 0;
}

void SharedDataStore::list(
    const std::function<void(const std::string& uid, size_t size, bool once)>& visit) {
  if (!visit) return;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const auto& [uid, entry] : s.entries) visit(uid, entry.bytes.size(), entry.once);
}

void SharedDataStore::clear() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.entries.clear();
}

}  // namespace zrk

/*
 * Decides whether a drag over a window may be dropped, by testing it against the zones a page
 * declared. DragEnter stores the dragged paths, DragOver and Drop test zones against that stored
 * state, and DragLeave clears it. For each zone the file filter is checked before the page is
 * asked about the point. File kinds are read from disk only when a filter needs them, on a
 * separate thread while the window keeps serving messages. The zone list has its own lock, which
 * is recursive because that message serving can re-enter this object. Two free functions build the
 * script and the event text exchanged with the page.
 */
#include "zrkwebview/page-input/drop-target.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "desk/window/clock.h"
#include "desk/window/gdi.h"
#include "desk/window/message.h"
#include "desk/window/window.h"
#include "vesk/log.h"
#include "vesk/utf.h"

namespace zrk {

using namespace desk;

namespace {

// Null, {} and [] count as empty; false, 0 and "" do not.
bool emptyValue(const nlohmann::json& v) {
  return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
}

// Yields an empty string for a payload of any other shape, which both commands treat as a missing
// id.
std::string idOf(const nlohmann::json& p) {
  if (p.is_string()) return p.get<std::string>();
  if (p.is_object() && p.contains("id") && p["id"].is_string()) return p["id"].get<std::string>();
  return {};
}

}  // namespace

CDropTarget::CDropTarget(HWND window, DropCallback drop, PageTest pageTest, std::string label)
    : window_(window), drop_(std::move(drop)), pageTest_(std::move(pageTest)),
      label_(std::move(label)) {}

std::shared_ptr<CDropTarget> CDropTarget::create(HWND window, DropCallback drop,
                                                 PageTest pageTest, std::string label) {
  auto t = std::make_shared<CDropTarget>(window, std::move(drop), std::move(pageTest),
                                         std::move(label));
  // Registration takes the shared pointer, so it has to wait until the object is made and cannot
  // sit in the constructor. When it fails the object is still returned, with registered() false.
  if (IsWindow(window)) t->registered_ = RegisterDragDrop(window, t) == S_OK;
  return t;
}

void CDropTarget::revoke() {
  if (registered_ && IsWindow(window_)) RevokeDragDrop(window_);
  // Cleared even when the window is already gone, so a second call does nothing.
  registered_ = false;
}

void CDropTarget::addZone(const std::string& id, const std::string& selector) {
  addZone(id, selector, DropZoneFilter{});
}

void CDropTarget::addZone(const std::string& id, const std::string& selector,
                          const DropZoneFilter& f) {
  std::lock_guard<std::recursive_mutex> lock(zoneLock_);
  for (const DropZone& z : zones_) {
    if (z.id == id) return;
  }
  // The values are positional and must follow DropZone's field order, in which single comes first;
  // DropZoneFilter declares its flags in a different order.
  zones_.push_back(DropZone{id, selector, f.single, f.fileOnly, f.directoryOnly, f.exts});
}

void CDropTarget::removeZone(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(zoneLock_);
  std::erase_if(zones_, [&](const DropZone& z) { return z.id == id; });
}

void CDropTarget::clearZones() {
  std::lock_guard<std::recursive_mutex> lock(zoneLock_);
  zones_.clear();
}

std::vector<DropZone> CDropTarget::zones() const {
  // The copy is made under the lock, so callers can walk it while the zones change.
  std::lock_guard<std::recursive_mutex> lock(zoneLock_);
  return zones_;
}

void CDropTarget::addZoneCommand(const nlohmann::json* payload) {
  std::string id;
  const nlohmann::json* options = nullptr;
  if (payload) {
    id = idOf(*payload);
    if (payload->is_object() && !id.empty()) options = payload;
  }
  if (id.empty()) {
    ZRK_LOG_WARN("add_dropzone requires a payload with dropzone id");
    return;
  }
  // A payload that is just a string leaves options null: its zone covers the whole page and has no
  // filter.
  if (options == nullptr || emptyValue(*options)) {
    addZone(id, "");
    return;
  }
  std::string selector;
  if (options->contains("selector") && (*options)["selector"].is_string())
    selector = (*options)["selector"].get<std::string>();
  DropZoneFilter filter;
  if (options->contains("filter") && !emptyValue((*options)["filter"])) {
    const nlohmann::json& f = (*options)["filter"];
    // A missing key or a value that is not a boolean leaves the flag at its default, false.
    auto flag = [&](const char* key, bool& out) {
      if (f.is_object() && f.contains(key) && f[key].is_boolean()) out = f[key].get<bool>();
    };
    flag("directoryOnly", filter.directoryOnly);
    flag("fileOnly", filter.fileOnly);
    flag("single", filter.single);
    if (f.is_object() && f.contains("exts") && f["exts"].is_array()) {
      for (const nlohmann::json& e : f["exts"]) filter.exts.push_back(e.get<std::string>());
    }
  }
  addZone(id, selector, filter);
}

void CDropTarget::removeZoneCommand(const nlohmann::json* payload) {
  const std::string id = payload ? idOf(*payload) : std::string();
  if (id.empty()) {
    ZRK_LOG_WARN("remove_dropzone requires a payload with dropzone id");
    return;
  }
  removeZone(id);
}

// Called when a drag enters and when it leaves. Drop does not call it, so the paths of a finished
// drop stay readable until the next of those.
void CDropTarget::resetDrag() {
  pending_ = false;
  paths_.clear();
  kindsKnown_ = false;
  hasDirectory_ = false;
  hasFile_ = false;
  extensions_.clear();
}

std::vector<std::string> CDropTarget::readDroppedPaths(const DropData& data) {
  std::vector<std::string> out;
  out.reserve(data.files.size());
  for (const std::string& path : data.files) {
    // Empty names are skipped; if nothing else was dragged, paths_ stays empty and Drop refuses.
    if (!path.empty()) out.push_back(path);
  }
  return out;
}

namespace {

// What the kinds' thread found, shared with the window that may stop waiting for it.
struct KindsLook {
  // A copy of the paths, so the thread never touches the drop target, which may be gone before it
  // ends.
  std::vector<std::string> paths;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  bool hasDirectory = false;
  bool hasFile = false;
  std::set<std::string> extensions;
};

void lookAtKinds(KindsLook& look) {
  for (const std::string& path : look.paths) {
    if (look.stop) return;
    // A path that is gone (or unreadable) is neither a file nor a folder.
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    if (ec) continue;
    const bool folder = std::filesystem::is_directory(st);
    const bool file = std::filesystem::is_regular_file(st);
    std::string ext;
    if (file) {
      const std::string name = std::filesystem::path(path).filename().string();
      const size_t dot = name.rfind('.');
      // Needs at least one character after the last dot: "a.tar.gz" gives "gz", "name." gives
      // nothing, and ".profile" gives "profile".
      if (dot != std::string::npos && dot + 1 < name.size()) {
        ext = name.substr(dot + 1);
        for (char& c : ext) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
      }
    }
    // Locked only after the disk work for this path, so the window never waits for a slow disk
    // through the mutex. Merging path by path lets it use partial findings.
    std::lock_guard lock(look.mutex);
    look.hasDirectory = look.hasDirectory || folder;
    look.hasFile = look.hasFile || file;
    if (!ext.empty()) look.extensions.insert(std::move(ext));
  }
}

}  // namespace

void CDropTarget::learnKinds() {
  // Set before any message is served: a DragOver dispatched from the loop below would otherwise
  // start a second look. Such a nested call decides with the still empty findings.
  kindsKnown_ = true;
  if (paths_.empty()) return;
  auto look = std::make_shared<KindsLook>();
  look->paths = paths_;
  HANDLE done = CreateEvent(nullptr, true, false, nullptr);
  HANDLE signal = nullptr;
  DuplicateHandle(GetCurrentProcess(), done, GetCurrentProcess(), &signal, 0, false, DUPLICATE_SAME_ACCESS);
  // The thread owns its own handle to the event; one still on a slow disk when the window gave up
  // stops at its next path.
  std::thread([look, signal] {
    lookAtKinds(*look);
    SetEvent(signal);
    CloseHandle(signal);
  }).detach();
  const uint64_t deadline = GetTickCount64() + kKindsForMs;
  for (bool quit = false; !quit;) {
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // Left for the loop that asked for it; the drag goes on with what is known.
        PostQuitMessage(static_cast<int>(msg.wParam));
        quit = true;
        break;
      }
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
    const uint64_t now = GetTickCount64();
    if (quit) break;
    // Has to come before the subtraction below, which is unsigned and would wrap to a huge wait
    // once the deadline has passed.
    if (now >= deadline) break;
    const DWORD w = MsgWaitForMultipleObjects(1, &done, false, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
    // With one handle, WAIT_OBJECT_0 + 1 means messages arrived, so the loop serves them and waits
    // again for the time left.
    if (w != WAIT_OBJECT_0 + 1) break;  // done, out of time, or failed
  }
  look->stop = true;
  CloseHandle(done);
  // After a timeout the thread may still be merging a path, hence the lock. What it found so far
  // is copied; anything later is lost to this drag.
  std::lock_guard lock(look->mutex);
  hasDirectory_ = look->hasDirectory;
  hasFile_ = look->hasFile;
  extensions_ = look->extensions;
}

bool CDropTarget::matchesFilter(const DropZone& z) {
  // Files not known yet: any zone might take them (asked again once they are known).
  if (pending_) return true;
  // Needs only the number of paths, so it is settled without going to disk.
  if (z.single && paths_.size() > 1) return false;
  if (!z.directoryOnly && !z.fileOnly && z.exts.empty()) return true;
  if (!kindsKnown_) learnKinds();
  // One fitting path is enough: a drag of a folder together with a file passes both the
  // directoryOnly and the fileOnly test.
  if (z.directoryOnly && !hasDirectory_) return false;
  if (z.fileOnly && !hasFile_) return false;
  if (z.exts.empty()) return true;
  if (extensions_.empty()) return false;
  // Here too a single match suffices: with exts {"png"}, dragging a.png and b.txt together passes.
  for (const std::string& e : z.exts) {
    if (extensions_.count(e)) return true;
  }
  return false;
}

bool CDropTarget::accepts(const DropZone& z, POINT clientPoint) {
  if (!matchesFilter(z)) return false;
  if (z.selector.empty()) return true;
  // Reached only when the filter passed, which spares the page needless questions. A zone with a
  // selector is not accepted when no page test was given.
  return pageTest_ && pageTest_(clientPoint, z.selector);
}

bool CDropTarget::hitTest(POINT clientPoint) {
  // Hovering answers as a drop would: whether some zone accepts.
  std::lock_guard<std::recursive_mutex> lock(zoneLock_);
  // Works on a copy because learnKinds can dispatch messages during the loop. The recursive lock
  // lets this same thread in again, and a zone added or removed then would invalidate iterators
  // into zones_.
  const std::vector<DropZone> zones = zones_;
  for (const DropZone& z : zones) {
    if (accepts(z, clientPoint)) return true;
  }
  return false;
}

HRESULT CDropTarget::DragEnter(const DropData& data, DWORD, POINT pt, DWORD* effect) {
  if (effect == nullptr) return E_POINTER;
  ScreenToClient(window_, &pt);
  resetDrag();
  paths_ = readDroppedPaths(data);
  // Must be set before hitTest, since matchesFilter lets every filter pass while it is true.
  pending_ = data.pending;
  if (hitTest(pt)) {
    *effect = DROPEFFECT_COPY;
    InvalidateRect(window_, nullptr, 1);
  } else {
    *effect = DROPEFFECT_NONE;
  }
  return S_OK;
}

HRESULT CDropTarget::DragOver(DWORD, POINT pt, DWORD* effect) {
  if (effect == nullptr) return E_POINTER;
  // The point arrives in screen coordinates, while zones are tested in client ones. The files are
  // those stored by DragEnter.
  ScreenToClient(window_, &pt);
  *effect = hitTest(pt) ? DROPEFFECT_COPY : DROPEFFECT_NONE;
  return S_OK;
}

HRESULT CDropTarget::DragLeave() {
  resetDrag();
  InvalidateRect(window_, nullptr, 1);
  return S_OK;
}

// The data argument is not read: the paths reported are the ones DragEnter stored, and with none
// stored the drop is refused.
HRESULT CDropTarget::Drop(const DropData&, DWORD, POINT pt, DWORD* effect) {
  if (effect == nullptr) return E_POINTER;
  ScreenToClient(window_, &pt);
  std::vector<std::string> ids;
  {
    // The block releases the lock before drop_ runs, so the callback is not called with the zones
    // locked by this function.
    std::lock_guard<std::recursive_mutex> lock(zoneLock_);
    const std::vector<DropZone> zones = zones_;
    for (const DropZone& z : zones) {
      if (accepts(z, pt)) ids.push_back(z.id);
    }
  }
  // A drop the page did not hear (nobody listens to its zones) is refused, so that the source
  // keeps what it dragged rather than believe it copied.
  const bool taken = !ids.empty() && !paths_.empty() && drop_ && drop_(label_, paths_, ids, pt);
  *effect = taken ? DROPEFFECT_COPY : DROPEFFECT_NONE;
  if (!ids.empty()) InvalidateRect(window_, nullptr, 1);
  return S_OK;
}

std::string elementAtPointScript(int x, int y, const std::string& selector) {
  const std::string literal =
      nlohmann::json(selector).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::string script =
      "if( typeof __testHtmlElementAtPoint!=='function' ){ function __testHtmlElementAtPoint(x, "
      "y, selector){ try{ var elem = selector ? document.querySelector(selector) : "
      "document.elementFromPoint(x, y); if( elem ) { if( !selector ) return true; var rect = "
      "elem.getBoundingClientRect(); return (x >= rect.left && x <= rect.right && y >= rect.top "
      "&& y <= rect.bottom); } }catch(err){ console.error(err); } return false; } } "
      "__testHtmlElementAtPoint(@params);";
  const std::string params = std::to_string(x) + ", " + std::to_string(y) + ", " + literal;
  // The 7 is the length of "@params". The replacement happens once and is not searched again, so a
  // selector containing that text stays intact. For 10, 20 and "#a" the call ends up as
  // __testHtmlElementAtPoint(10, 20, "#a").
  script.replace(script.find("@params"), 7, params);
  return script;
}

std::string dropEventPayload(const std::vector<std::string>& paths,
                             const std::vector<std::string>& targets, POINT point, double scale) {
  // NaN is treated like 0, because either would make the divisions below meaningless.
  if (scale == 0 || std::isnan(scale)) scale = 1;
  nlohmann::json j;
  // The page gets the names as text; one that is no UTF-8 stands escaped in it (vesk/utf.h).
  j["paths"] = nlohmann::json::array();
  for (const std::string& path : paths) j["paths"].push_back(Vesk::utf::bytesToText(path));
  j["targets"] = targets;
  // At scale 1.5 an x of 301 becomes 200.67 and is sent as 200; an x of -1 becomes 0, not -1.
  j["x"] = static_cast<int64_t>(std::trunc(point.x / scale));
  j["y"] = static_cast<int64_t>(std::trunc(point.y / scale));
  // Zone ids may hold invalid UTF-8, on which a plain dump would throw; the replace handler
  // substitutes those bytes.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zrk

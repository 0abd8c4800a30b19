#include "desk/window/dragdrop.h"

#include <map>
#include <mutex>

#include "desk/window/window.h"

namespace desk {

namespace {

struct Registry : WindowObserver {
  std::mutex mutex;
  std::map<HWND, std::shared_ptr<IDropTarget>> targets;
  bool observing = false;

  // A window's destruction drops its registration (and the reference it holds).
  void onWindowEvent(const WindowEvent& event) override {
    if (event.kind != WindowEvent::Kind::Destroyed) return;
    std::shared_ptr<IDropTarget> released;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = targets.find(event.hwnd);
    if (it == targets.end()) return;
    released = std::move(it->second);
    targets.erase(it);
  }
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Forgets the targets of windows that are gone.
void pruneLocked(Registry& r) {
  for (auto it = r.targets.begin(); it != r.targets.end();) {
    it = IsWindow(it->first) ? std::next(it) : r.targets.erase(it);
  }
}

std::shared_ptr<IDropTarget> targetOf(HWND hwnd) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  pruneLocked(r);
  auto it = r.targets.find(hwnd);
  return it == r.targets.end() ? nullptr : it->second;
}

}  // namespace

HRESULT RegisterDragDrop(HWND hwnd, std::shared_ptr<IDropTarget> target) {
  if (!target) return E_INVALIDARG;
  if (!IsWindow(hwnd)) return DRAGDROP_E_INVALIDHWND;
  Registry& r = registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  if (!r.observing) {
    r.observing = true;
    lock.unlock();
    addWindowObserver(&r);
    lock.lock();
  }
  pruneLocked(r);
  if (r.targets.count(hwnd)) return DRAGDROP_E_ALREADYREGISTERED;
  r.targets[hwnd] = std::move(target);
  return S_OK;
}

HRESULT RevokeDragDrop(HWND hwnd) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  pruneLocked(r);
  if (!IsWindow(hwnd)) return DRAGDROP_E_INVALIDHWND;
  return r.targets.erase(hwnd) ? S_OK : DRAGDROP_E_NOTREGISTERED;
}

namespace {

// The window `w` lies in; null for a top-level window. (GA_PARENT of a top-level window gives the
// desktop's handle, which the model may also have given a window of its own: walking on from it
// could come round again.)
HWND parentOf(HWND w) { return GetAncestor(w, GA_ROOT) == w ? nullptr : GetAncestor(w, GA_PARENT); }

// Whether `w` and every window it lies in are enabled: a window a modal question disabled takes
// no input, a drop included.
bool takesInput(HWND w) {
  for (; w; w = parentOf(w)) {
    if (!IsWindowEnabled(w)) return false;
  }
  return true;
}

// The drag over `start` (and up its ancestors to the first window with a target).
DragOutcome dragOnto(HWND start, const DropData& data, POINT pt, bool drop, DWORD allowed, DWORD keyState) {
  DragOutcome out;
  std::shared_ptr<IDropTarget> target;
  for (HWND w = start; w; w = parentOf(w)) {
    if ((target = targetOf(w))) {
      out.window = w;
      break;
    }
  }
  if (!target || !takesInput(out.window)) return out;
  DWORD effect = allowed;
  if (FAILED(target->DragEnter(data, keyState, pt, &effect))) effect = DROPEFFECT_NONE;
  effect = allowed;
  if (FAILED(target->DragOver(keyState, pt, &effect))) effect = DROPEFFECT_NONE;
  out.hoverEffect = effect & allowed;
  if (!drop || out.hoverEffect == DROPEFFECT_NONE) {
    target->DragLeave();
    return out;
  }
  effect = allowed;
  if (FAILED(target->Drop(data, keyState, pt, &effect))) effect = DROPEFFECT_NONE;
  out.effect = effect & allowed;
  out.dropped = true;
  return out;
}

bool isWithin(HWND w, HWND window) {
  for (; w; w = parentOf(w)) {
    if (w == window) return true;
  }
  return false;
}

}  // namespace

DragOutcome dropFiles(const std::vector<std::string>& files, POINT pt, DWORD allowed) {
  return dragFilesOver(files, pt, true, allowed);
}

DragOutcome dropFilesOn(HWND window, const std::vector<std::string>& files, POINT pt, DWORD allowed) {
  return dragFilesOn(window, files, pt, true, allowed);
}

namespace {

// The window that gets a drag the display showed in `window`.
HWND startOn(HWND window, POINT pt) {
  HWND start = WindowFromPoint(pt);
  if (!isWithin(start, window)) {
    // Another window lies there as the desk has them stacked: the window's own target (the one
    // of its window or of a window inside it) takes the drop.
    start = nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    pruneLocked(r);
    for (const auto& [hwnd, target] : r.targets) {
      if (isWithin(hwnd, window)) {
        start = hwnd;
        break;
      }
    }
  }
  return start;
}

}  // namespace

DragOutcome dragFilesOn(HWND window, const std::vector<std::string>& files, POINT pt, bool drop, DWORD allowed) {
  return dragOnto(startOn(window, pt), DropData{files}, pt, drop, allowed, 0);
}

DragOutcome dragUnknownFilesOn(HWND window, POINT pt, DWORD allowed) {
  return dragOnto(startOn(window, pt), DropData{{}, true}, pt, false, allowed, 0);
}

DragOutcome dragFilesOver(const std::vector<std::string>& files, POINT pt, bool drop,
                          DWORD allowed, DWORD keyState) {
  return dragOnto(WindowFromPoint(pt), DropData{files}, pt, drop, allowed, keyState);
}

}  // namespace desk

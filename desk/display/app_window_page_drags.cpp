// A page dragging its window by its drawn title bar: the browser holds the pointer while the
// button is down, so the real pointer is followed and its moves come in as the window's mouse
// moves. And the system menu's Move and Size, carried out by the window manager.
#include "desk/display/app_window_state.h"
#include "desk/window/display_report.h"

#include "desk/window/window.h"

namespace desk::display {

void AppWindows::State::systemCommand(HWND hwnd, WPARAM command) {
  if (command == SC_MOVE || command == SC_SIZE) moveOrSizeByKeys(hwnd, command == SC_SIZE);
}

// A window took the mouse: a drag its page started in its drawn title bar. The browser holds the
// pointer while the button is down, so the window's procedure sees no moves of its own: from
// here until the button is released (or the window lets the mouse go), the real pointer is
// read and its moves come in as the window's mouse moves.
void AppWindows::State::captureChanged(HWND hwnd) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex);
    for (auto& e : entries) e->followsPointer = false;
    entry = hwnd ? byHwnd(hwnd) : nullptr;
  }
  int px = 0, py = 0;
  bool down = false;
  if (!entry || !x->pointer(px, py, down) || !down) {
    listenToPointerForDrags();
    return;
  }
  {
    std::lock_guard lock(mutex);
    entry->followsPointer = true;
    entry->pointerX = px;
    entry->pointerY = py;
  }
  listenToPointerForDrags();
  wake.notify_all();
}

// While a window follows the pointer, the pointer's moves and the button's release are heard as
// raw input (the browser holds the pointer: no event of it reaches this connection otherwise),
// and each wakes the watcher to read where the pointer is. A server without raw input has the
// watcher read it every kDragTick instead.
void AppWindows::State::listenToPointerForDrags() {
  std::lock_guard choosing(dragListening);
  bool dragging;
  {
    std::lock_guard lock(mutex);
    dragging = std::any_of(entries.begin(), entries.end(), [](auto& e) { return e->followsPointer; });
  }
  const bool heard =
      x->hearRawInput(listener, dragging ? X11Connection::kRawMotion | X11Connection::kRawButtonRelease : 0);
  std::lock_guard lock(mutex);
  dragHeard = dragging && heard;
}

// The system menu's Move and Size: the window manager moves or sizes the window with the
// arrow keys, as its own window menu does.
void AppWindows::State::moveOrSizeByKeys(HWND hwnd, bool size) {
  XWindowId xid = 0;
  {
    std::lock_guard lock(mutex);
    if (auto entry = byHwnd(GetAncestor(hwnd, GA_ROOT) ? GetAncestor(hwnd, GA_ROOT) : hwnd)) xid = entry->xid;
  }
  int px = 0, py = 0;
  bool down = false;
  if (!xid || !x->pointer(px, py, down)) return;
  x->startResize(xid, px, py, size ? 9 : 10, 0);
}

// One read of the pointer for a window that follows it.
void AppWindows::State::readDragPointer(const std::shared_ptr<Entry>& e) {
  HWND hwnd;
  {
    std::lock_guard lock(mutex);
    if (!e->followsPointer) return;
    hwnd = e->primary ? e->hwnd : nullptr;
  }
  int px = 0, py = 0;
  bool down = false;
  bool read = hwnd && x->pointer(px, py, down);
  bool captured = read && GetCapture() == hwnd;
  bool moved = false;
  {
    std::unique_lock lock(mutex);
    if (!read || !down || !captured) {
      e->followsPointer = false;
      lock.unlock();
      listenToPointerForDrags();
      return;
    }
    moved = px != e->pointerX || py != e->pointerY;
    if (moved) {
      e->pointerX = px;
      e->pointerY = py;
    }
  }
  if (!moved) return;
  Report move;
  move.input.kind = InputEvent::Kind::MouseMove;
  move.input.pt = POINT{px, py};
  move.input.keys = MK_LBUTTON;
  report(move);
}

}  // namespace desk::display

// Drop targets: a window registers an object that is told when files are dragged over it and
// dropped on it. A disabled window (one a modal question holds), or a window inside one, takes no
// drag: its target is not asked, and the answer is "none". On a display the display backend takes another program's drag onto a window
// itself (XDND, desk/display/x11_drops.h) and asks the window's target on the window's own thread
// (desk::dragFilesOn at each position, desk::dropFilesOn at the drop); files a browser showing a
// window receives dropped on its page come the same way (desk::dropFilesOn). The test controller
// (desk::test::dragFiles) plays the sequence a real drag gives, on the calling thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desk/com.h"
#include "desk/types.h"

namespace desk {

constexpr DWORD DROPEFFECT_NONE = 0;
constexpr DWORD DROPEFFECT_COPY = 1;
constexpr DWORD DROPEFFECT_MOVE = 2;
constexpr DWORD DROPEFFECT_LINK = 4;

constexpr HRESULT DRAGDROP_E_NOTREGISTERED = static_cast<HRESULT>(0x80040100);
constexpr HRESULT DRAGDROP_E_ALREADYREGISTERED = static_cast<HRESULT>(0x80040101);
constexpr HRESULT DRAGDROP_E_INVALIDHWND = static_cast<HRESULT>(0x80040102);

// What is dragged: a list of file-system paths (UTF-8). `pending`: files whose names are not
// known yet (the source is still sending them); a target answers whether it would take files
// there at all, and is asked again once they are known.
struct DropData {
  std::vector<std::string> files;
  bool pending = false;
};

// Points are screen coordinates; `effect` comes in as the effects the source allows and goes out
// as the one the target would take (DROPEFFECT_NONE to refuse).
class IDropTarget {
 public:
  virtual ~IDropTarget() = default;
  virtual HRESULT DragEnter(const DropData& data, DWORD keyState, POINT pt, DWORD* effect) = 0;
  virtual HRESULT DragOver(DWORD keyState, POINT pt, DWORD* effect) = 0;
  virtual HRESULT DragLeave() = 0;
  virtual HRESULT Drop(const DropData& data, DWORD keyState, POINT pt, DWORD* effect) = 0;
};

// One target per window; the registration holds a reference until RevokeDragDrop or the
// window's destruction.
HRESULT RegisterDragDrop(HWND hwnd, std::shared_ptr<IDropTarget> target);
HRESULT RevokeDragDrop(HWND hwnd);

struct DragOutcome {
  HWND window = nullptr;  // the registered window that received the drag; null for none
  DWORD hoverEffect = DROPEFFECT_NONE;  // what DragOver answered
  DWORD effect = DROPEFFECT_NONE;       // what Drop answered (none when not dropped)
  bool dropped = false;                 // Drop was called (else DragLeave ended it)
};

// Files dropped from outside (a drag another program started, which the browser showing the
// window received) at `pt` (screen coordinates): the nearest window at or above it with a target
// gets DragEnter, DragOver and, unless it refused, Drop. Runs the target on the calling thread.
DragOutcome dropFiles(const std::vector<std::string>& files, POINT pt,
                      DWORD allowed = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK);

// Files dropped from outside on `window` (the display showed the drop in it) at `pt`: as
// dropFiles, but another window the desk takes to lie over `window` at `pt` never gets them; the
// target of `window` (or of a window inside it) does.
DragOutcome dropFilesOn(HWND window, const std::vector<std::string>& files, POINT pt,
                        DWORD allowed = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK);
// Files dragged from outside over `window` at `pt`, the window chosen as dropFilesOn chooses it:
// DragEnter and DragOver, then Drop when `drop` is set and the hover effect was not none, else
// DragLeave. Its hover effect tells whether the window would take them there.
DragOutcome dragFilesOn(HWND window, const std::vector<std::string>& files, POINT pt, bool drop,
                        DWORD allowed = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK);
// Whether `window` would take files dragged over it at `pt` before their names are known (a
// DragEnter with pending data, DragOver, DragLeave): its hover effect.
DragOutcome dragUnknownFilesOn(HWND window, POINT pt,
                               DWORD allowed = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK);

// Drags `files` from outside onto the window under `pt` (screen coordinates): the nearest
// window at or above it with a target gets DragEnter and DragOver; then Drop when `drop` is set
// and the hover effect was not none, else DragLeave. Effects are limited to `allowed`. Runs the
// target on the calling thread.
DragOutcome dragFilesOver(const std::vector<std::string>& files, POINT pt, bool drop,
                          DWORD allowed = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK,
                          DWORD keyState = 0);

namespace test {

using DragOutcome = desk::DragOutcome;

// dragFilesOver, for tests (the test controller, desk_testing).
DragOutcome dragFiles(const std::vector<std::string>& files, POINT pt, bool drop,
                      DWORD allowed = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK,
                      DWORD keyState = 0);

}  // namespace test

}  // namespace desk

// The clipboard: one per process, holding data blocks by format, and the movable global memory
// blocks it holds them in. Text comes as CF_UNICODETEXT, CF_TEXT, CF_OEMTEXT and CF_LOCALE, images
// as CF_DIB, CF_DIBV5 and CF_BITMAP (a bitmap handle), files as CF_HDROP, and formats registered
// by name ("HTML Format") get numbers from 0xC000 up.
//
// Only the thread that opened the clipboard may change it; a second opener (another thread, or
// another program in tests) is refused until it is closed. The clipboard owns what is set on it
// and frees it when it is emptied. Closing it after its content changed posts one
// WM_CLIPBOARDUPDATE to every format listener.
//
// Data may also be put on it before it exists (a picture still being read and encoded): a format
// set with SetClipboardPending holds a ClipboardPending that its maker fulfils later. A reader of
// such a format waits for it; the desktop's programs that ask meanwhile are answered once it is
// made. Content that replaces it abandons it, and its maker stops.
//
// Code pages: the ANSI and OEM code pages are UTF-8 here, as every narrow text of the program.
//
// Headless: nothing reaches the desktop's own clipboard. On a desktop a bridge
// (desk/services/x11_clipboard.h), chosen once at start-up, joins the store to the session's
// clipboard: every change the program closes is handed to it, and another program's content
// comes in as formats it promises, fetched from that program when they are first read. A read
// from another program is bounded in time: an owner that does not answer leaves the format
// unreadable (ERROR_TIMEOUT) and clipboardOwnerUnresponsive() says so, until the next change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desk/types.h"
#include "desk/window/gdi.h"

namespace desk {

using HGLOBAL = HANDLE;

constexpr UINT CF_TEXT = 1;
constexpr UINT CF_BITMAP = 2;
constexpr UINT CF_OEMTEXT = 7;
constexpr UINT CF_DIB = 8;
constexpr UINT CF_UNICODETEXT = 13;
constexpr UINT CF_HDROP = 15;
constexpr UINT CF_LOCALE = 16;
constexpr UINT CF_DIBV5 = 17;

constexpr UINT WM_CLIPBOARDUPDATE = 0x031D;

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

// ---- global memory ----
// A block of at least `bytes` bytes (zero-filled with GMEM_ZEROINIT); null and
// ERROR_NOT_ENOUGH_MEMORY when it cannot be had. GlobalSize may report more than was asked.
HGLOBAL GlobalAlloc(UINT flags, size_t bytes);
// The block's memory (GlobalSize bytes), null for a handle that names no block.
void* GlobalLock(HGLOBAL block);
BOOL GlobalUnlock(HGLOBAL block);
size_t GlobalSize(HGLOBAL block);
// Null on success, the handle on failure.
HGLOBAL GlobalFree(HGLOBAL block);

// ---- the clipboard ----
// Fails (ERROR_ACCESS_DENIED) while another thread or program has it open.
BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard();
// Frees everything on it; the caller must have it open.
BOOL EmptyClipboard();
// Puts a global block (or, for CF_BITMAP, a bitmap handle) under the format, replacing and freeing
// what was there; the clipboard owns it from now on. Returns the handle, null on failure (not
// open by this thread, a null handle).
HANDLE SetClipboardData(UINT format, HANDLE data);
// The handle under the format, owned by the clipboard; null when it is not open by this thread or
// the format is absent.
HANDLE GetClipboardData(UINT format);
// Needs no open clipboard.
BOOL IsClipboardFormatAvailable(UINT format);
int CountClipboardFormats();
// The formats on the clipboard in the order they were set: 0 starts, 0 ends.
UINT EnumClipboardFormats(UINT format);
// The same number for the same name (ASCII case ignored); 0 for an empty name.
UINT RegisterClipboardFormatW(const char16_t* name);
UINT RegisterClipboardFormatA(const char* name);
// Goes up by one for every change of the content.
DWORD GetClipboardSequenceNumber();
BOOL AddClipboardFormatListener(HWND hwnd);
BOOL RemoveClipboardFormatListener(HWND hwnd);

// ---- data made after it is put on the clipboard ----

// The bytes of a format that are being made while they are already on the clipboard. Its maker
// calls fulfil or fail once (later calls change nothing) and asks abandoned() as it goes; readers
// wait for it or are called back when it is done. Safe from any thread.
class ClipboardPending {
 public:
  using Bytes = std::shared_ptr<const std::string>;

  // The maker's side: the bytes, or the reason there are none.
  void fulfil(std::string bytes);
  void fail(std::string reason);
  // Nobody wants the bytes any more (the content was replaced or emptied): a failure that the
  // maker sees through abandoned().
  void abandon();
  bool abandoned() const;

  bool done() const;
  // Waits until it is done: the bytes, null when they failed or were abandoned.
  Bytes wait() const;
  // Waits at most until `deadline`; whether it is done.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;
  // The bytes if it is done and they were made, else null (no wait).
  Bytes bytes() const;
  // Why there are no bytes; empty while it is not done or when they were made.
  std::string reason() const;
  // Calls `then` once it is done: at once on this thread when it is, else on the thread that
  // ends it, with no lock held.
  void whenDone(std::function<void()> then);

 private:
  void finish(Bytes bytes, std::string reason, bool abandoned);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool done_ = false;
  bool abandoned_ = false;
  Bytes bytes_;
  std::string reason_;
  std::vector<std::function<void()>> waiting_;
};

// Converts the pending bytes into the block a format holds (a bitmap block from a PNG file);
// nullopt: no block.
using ClipboardConversion = std::function<std::optional<std::string>(const std::string& bytes)>;

// Puts bytes still being made under `format`; the clipboard must be open by this thread. The
// format counts as there at once; GetClipboardData waits for the bytes (without holding the
// store; ERROR_TIMEOUT after two minutes) and keeps them in a block, made through `convert`
// when one is given. Several formats
// may share one pending: it is abandoned when none holds it any more. Null on failure, as
// SetClipboardData.
HANDLE SetClipboardPending(UINT format, std::shared_ptr<ClipboardPending> pending,
                           ClipboardConversion convert = {});

// ---- the desktop's clipboard ----

// One format of the program's own content as the bridge gets it.
struct ClipboardContent {
  UINT format = 0;
  std::u16string name;  // of a registered format; empty for the standard ones
  std::string bytes;    // the whole block
  // Set instead of the bytes while they are being made (formats with a conversion are left out:
  // the bridge makes what it serves from the others).
  std::shared_ptr<ClipboardPending> pending;
};

class ClipboardBridge {
 public:
  virtual ~ClipboardBridge() = default;
  // The program's content after a change of its own (at the close that ended it; an empty list
  // for an emptied clipboard). Called with no lock of the layer held; returns once the desktop
  // knows the program as the owner, waiting no longer than the read limit.
  virtual void publish(std::vector<ClipboardContent> content) = 0;
  // Waits, within the read limit, for another program's change that is under way to reach the
  // store. Called before every read.
  virtual void settle() = 0;
  // The block of a format promised for another program's content `generation` (see
  // clipboardOwnedElsewhere); nullopt with the last error set when it cannot be had
  // (ERROR_TIMEOUT: the owner did not answer in time).
  virtual std::optional<std::string> render(uint64_t generation, UINT format) = 0;
  // Whether the program's content would outlive it: something on the desktop (a clipboard
  // manager) keeps it when the program ends.
  virtual bool keptAtExit() { return false; }
};
// Null: the store alone (headless).
void setClipboardBridge(std::shared_ptr<ClipboardBridge> bridge);
// Whether the program's copy outlives it (the bridge's keptAtExit; false headless).
bool clipboardKeptAtExit();

// For a bridge: another program owns the clipboard now, with these formats (empty: nothing it
// could give, or it went away); `unresponsive` when it did not say what it has in time. Empties
// the store, promises the formats, bumps the sequence number and tells every listener. Returns
// the generation to render them by.
uint64_t clipboardOwnedElsewhere(const std::vector<UINT>& promised, bool unresponsive);
// Whether the last read from another program's content timed out (cleared by every change).
bool clipboardOwnerUnresponsive();
// The name of a registered format; empty for any other number.
std::u16string clipboardFormatName(UINT format);

// ---- code pages ----
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;
// `length` -1: up to and including the terminating NUL. With `capacity` 0 the units (or bytes)
// needed; otherwise those written, 0 (ERROR_INSUFFICIENT_BUFFER) when they do not fit. Ill-formed
// input becomes U+FFFD unless the ERR_INVALID_CHARS flag asks for failure
// (ERROR_NO_UNICODE_TRANSLATION).
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int length, char16_t* out,
                        int capacity);
int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* text, int length, char* out,
                        int capacity, const char* defaultChar, BOOL* usedDefault);

// Where the clipboard and global memory misbehave. The program has no faults; tests install a
// fake (desk/testing/test_services.h) in which another program holds the clipboard open, or blocks come
// out larger than asked.
class ClipboardFaults {
 public:
  virtual ~ClipboardFaults() = default;
  // Another program holds the clipboard open: OpenClipboard fails (ERROR_ACCESS_DENIED).
  virtual bool heldElsewhere() = 0;
  // Bytes each new block gets beyond what was asked (it reports and has them, filled with 0xCD).
  virtual size_t allocationSlack() = 0;
};
// Null: no faults.
void setClipboardFaults(std::shared_ptr<ClipboardFaults> faults);

}  // namespace desk

/*
 * Keeps global memory blocks and the clipboard in one process-wide store under one mutex, behind
 * Win32-style functions. A writer opens, empties, sets formats and closes; a close after a change
 * gives a snapshot to the desktop's bridge and posts WM_CLIPBOARDUPDATE to the listeners. Readers
 * get handles the store goes on owning. A null handle in the format list stands for bytes still
 * being made or for another program's content, and the first read replaces it with a block. Calls
 * to the bridge, the drawing layer and waiters' callbacks are made with the mutex released, since
 * they may lock or come back here.
 */
#include "desk/services/clipboard.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "desk/detail/codec.h"
#include "desk/errors.h"
#include "desk/services/clipboard_store.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "desk/window/window.h"
#include "vesk/utf.h"

namespace desk {
namespace {

struct Block {
  std::vector<uint8_t> bytes;
  // GlobalLock calls not yet undone. It only decides GlobalUnlock's result; GlobalFree does not
  // look at it.
  int locks = 0;
};

// A format whose bytes are still being made (its entry's handle is null until they are read).
struct PendingEntry {
  // Several formats may hold the same data, each with its own `convert`; an empty `convert` means
  // the bytes are used as they are.
  std::shared_ptr<ClipboardPending> data;
  ClipboardConversion convert;
};

// Blocks, the clipboard and its listeners under one lock. Data pointers handed out by GlobalLock
// stay valid until the block is freed: a block's bytes never move.
struct State {
  std::mutex mutex;
  std::map<uintptr_t, std::unique_ptr<Block>> blocks;
  // Handles are numbers, not addresses: the first is 0x6c0000, the next 0x6c0010. They only go up,
  // so a freed handle does not come to name a later block.
  uintptr_t nextBlock = 0x6c0000;
  std::shared_ptr<ClipboardFaults> faults;  // none in the program

  DWORD openThread = 0;  // 0: closed
  bool changed = false;  // during the current open-close cycle
  // At most one entry per format, in the order they were first set, which is also the order of
  // enumeration.
  std::vector<std::pair<UINT, HANDLE>> formats;
  // Each key here also has an entry in `formats`, with a null handle; the two must be changed
  // together.
  std::map<UINT, PendingEntry> pending;
  DWORD sequence = 1;
  std::vector<HWND> listeners;
  std::map<std::u16string, UINT> registered;  // by folded name
  std::map<UINT, std::u16string> names;       // as first registered
  UINT nextRegistered = 0xC000;

  std::shared_ptr<ClipboardBridge> bridge;
  // Another program's content: its formats are promised (a null handle) until first read.
  uint64_t generation = 0;
  // True from clipboardOwnedElsewhere until this program closes the clipboard with a change of its
  // own, or the store is reset.
  bool foreign = false;
  bool unresponsive = false;
};

State& state() {
  static State* s = new State;  // used by threads that may outlive static destruction
  return *s;
}

// The mutex must be held. Null for a freed or unknown handle, a null one, and a bitmap, which is
// not kept in `blocks`.
Block* blockOf(State& s, HGLOBAL handle) {
  auto it = s.blocks.find(reinterpret_cast<uintptr_t>(handle));
  return it == s.blocks.end() ? nullptr : it->second.get();
}

// With 10 bytes, `zero` and a slack of 6, the block holds 16: ten zeros, then six 0xCD. The
// filling makes reads past the requested size, or of memory not asked to be zeroed, show up as
// 0xCD.
HGLOBAL allocLocked(State& s, size_t bytes, bool zero) {
  auto block = std::make_unique<Block>();
  const size_t total = bytes + (s.faults ? s.faults->allocationSlack() : 0);
  block->bytes.assign(total, zero ? 0 : 0xCD);
  std::fill(block->bytes.begin() + static_cast<ptrdiff_t>(bytes), block->bytes.end(), 0xCD);
  const uintptr_t id = s.nextBlock;
  s.nextBlock += 0x10;
  s.blocks.emplace(id, std::move(block));
  return reinterpret_cast<HGLOBAL>(id);
}

// What leaving an entry lets go of that is finished outside the store's lock: bitmaps (through
// the drawing layer, which has a lock of its own) and data still being made (abandoned, which
// calls its waiters back).
struct Released {
  std::vector<HANDLE> bitmaps;
  std::vector<std::shared_ptr<ClipboardPending>> pending;
};

// Frees what the clipboard owns under one entry: a block, a bitmap, or bytes being made.
void release(State& s, UINT format, HANDLE data, Released& released) {
  // Leaves the entry in `formats` alone: the caller must overwrite or clear it, or it would keep a
  // handle to a freed block.
  auto pending = s.pending.find(format);
  if (pending != s.pending.end()) {
    released.pending.push_back(pending->second.data);
    s.pending.erase(pending);
  }
  if (data == nullptr) return;
  if (format == CF_BITMAP) {
    released.bitmaps.push_back(data);
    return;
  }
  s.blocks.erase(reinterpret_cast<uintptr_t>(data));
}

// Abandons the data no entry holds any more (several formats may share one), keeping the rest.
void keepHeldLocked(const State& s, Released& released) {
  auto& list = released.pending;
  // If two text formats share one pending object and only one is replaced, the other still needs
  // it. Abandoning it then would fail a read that is still valid.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const std::shared_ptr<ClipboardPending>& p) {
                              for (const auto& [format, entry] : s.pending) {
                                if (entry.data == p) return true;
                              }
                              return false;
                            }),
             list.end());
}

// Call without the mutex: `abandon` runs the waiters' callbacks, and one that reads the clipboard
// would otherwise deadlock.
void finishRelease(const Released& released) {
  for (HANDLE b : released.bitmaps) DeleteObject(static_cast<HGDIOBJ>(b));
  for (const auto& p : released.pending) p->abandon();
}

// Leaves `foreign` and the open state as they are; a close settles those. The caller passes
// `released` to finishRelease after unlocking.
void emptyLocked(State& s, Released& released) {
  for (auto& [format, data] : s.formats) release(s, format, data, released);
  s.formats.clear();
  s.pending.clear();
  s.changed = true;
  ++s.sequence;
}

void setLocked(State& s, UINT format, HANDLE data, Released& released) {
  for (auto it = s.formats.begin(); it != s.formats.end(); ++it) {
    if (it->first == format) {
      // Setting the handle an entry already has must not free it, or the entry would point at a
      // dead block. A null handle always releases, so that pending data of the old entry is let
      // go.
      if (it->second != data || data == nullptr) release(s, format, it->second, released);
      it->second = data;
      s.changed = true;
      ++s.sequence;
      return;
    }
  }
  s.formats.emplace_back(format, data);
  s.changed = true;
  ++s.sequence;
}

// Works on a copy of the list taken under the mutex. The messages are queued, so no listener's
// handler runs inside this call.
void notify(const std::vector<HWND>& listeners) {
  for (HWND hwnd : listeners) PostMessage(hwnd, WM_CLIPBOARDUPDATE, 0, 0);
}

// Folds A to Z only: "HTML Format" and "html format" become one key, while letters outside ASCII
// keep their case and stay distinct.
std::u16string fold(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

bool validUtf8(std::string_view text) {
  // Ill-formed bytes come back as U+FFFD's bytes, so only well-formed text survives the round trip.
  return detail::utf16ToUtf8(detail::utf8ToUtf16(text)) == text;
}

// Lets the bridge catch up before a query. The mutex is free during `settle` because a bridge that
// reports new content through clipboardOwnedElsewhere locks it. Null when no bridge is set.
std::shared_ptr<ClipboardBridge> settledBridge() {
  std::shared_ptr<ClipboardBridge> bridge;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    bridge = s.bridge;
  }
  if (bridge) bridge->settle();
  return bridge;
}

// The program's content for the bridge (a bitmap handle has its bitmaps beside it).
std::vector<ClipboardContent> snapshotLocked(State& s) {
  std::vector<ClipboardContent> out;
  for (const auto& [format, data] : s.formats) {
    if (format == CF_BITMAP) continue;
    ClipboardContent c;
    c.format = format;
    auto name = s.names.find(format);
    if (name != s.names.end()) c.name = name->second;
    auto pending = s.pending.find(format);
    if (pending != s.pending.end()) {
      // Sharing the raw data would give the desktop unconverted bytes, so a format that needs a
      // conversion is left out.
      if (pending->second.convert) continue;
      c.pending = pending->second.data;
    } else {
      Block* b = data == nullptr ? nullptr : blockOf(s, data);
      // A null handle without pending data is another program's promise: there are no bytes here
      // to pass on.
      if (b == nullptr) continue;
      c.bytes.assign(b->bytes.begin(), b->bytes.end());
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// ---- global memory ----

HGLOBAL GlobalAlloc(UINT flags, size_t bytes) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Exactly 2 GiB still passes; one byte more is refused before anything is allocated.
  if (bytes > (size_t{1} << 31)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return allocLocked(s, bytes, (flags & GMEM_ZEROINIT) != 0);
}

void* GlobalLock(HGLOBAL handle) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  Block* b = blockOf(s, handle);
  if (b == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ++b->locks;
  // An empty block still has an address to give.
  static uint8_t emptyBlock[1];
  return b->bytes.empty() ? emptyBlock : b->bytes.data();
}

BOOL GlobalUnlock(HGLOBAL handle) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  Block* b = blockOf(s, handle);
  // Zero covers both "no longer locked" and "was not locked or no such block", and no error is set
  // to tell them apart. After two locks the first unlock returns 1, the second 0.
  if (b == nullptr || b->locks == 0) return 0;
  return --b->locks > 0 ? 1 : 0;
}

size_t GlobalSize(HGLOBAL handle) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  Block* b = blockOf(s, handle);
  // Includes any slack allocLocked added, so it can be more than was asked for; 0 also stands for
  // an unknown handle.
  return b == nullptr ? 0 : b->bytes.size();
}

// The result is reversed from most calls here: null is success, and the handle comes back on
// failure. A block on the clipboard belongs to the store and must not be freed this way.
HGLOBAL GlobalFree(HGLOBAL handle) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.blocks.erase(reinterpret_cast<uintptr_t>(handle)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return handle;
  }
  return nullptr;
}

// ---- the clipboard ----

BOOL OpenClipboard(HWND owner) {
  (void)owner;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const DWORD self = GetCurrentThreadId();
  // The thread that has the clipboard open may open it again. Opens are not counted, so a single
  // close ends them all.
  if ((s.faults && s.faults->heldElsewhere()) || (s.openThread != 0 && s.openThread != self)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  // Only a fresh open clears the flag; a repeated open by the same thread must not lose changes
  // already made, or the close would not publish them.
  if (s.openThread == 0) s.changed = false;
  s.openThread = self;
  return 1;
}

BOOL CloseClipboard() {
  State& s = state();
  std::vector<HWND> listeners;
  std::shared_ptr<ClipboardBridge> bridge;
  std::vector<ClipboardContent> content;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.openThread != GetCurrentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    s.openThread = 0;
    // A cycle that only read leaves the bridge and listeners alone, and another program's content
    // stays marked as foreign.
    if (s.changed) {
      listeners = s.listeners;
      // The program's own content from now on: the desktop gets it.
      s.foreign = false;
      s.unresponsive = false;
      bridge = s.bridge;
      if (bridge) content = snapshotLocked(s);
    }
    s.changed = false;
  }
  // Published before the listeners are told, so the bridge has the new content by the time one of
  // them reacts.
  if (bridge) bridge->publish(std::move(content));
  notify(listeners);
  return 1;
}

// Takes effect in the store at once, but the desktop and the listeners hear of it only at
// CloseClipboard.
BOOL EmptyClipboard() {
  State& s = state();
  Released released;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.openThread != GetCurrentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    emptyLocked(s, released);
  }
  finishRelease(released);
  return 1;
}

// On success the store owns `data` and frees it when the format is replaced or the clipboard
// emptied. On null the caller still owns it.
HANDLE SetClipboardData(UINT format, HANDLE data) {
  State& s = state();
  Released released;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.openThread != GetCurrentThreadId() || data == nullptr || format == 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    // Bitmaps live in the drawing layer, so only the other formats can be checked against the
    // blocks.
    if (format != CF_BITMAP && blockOf(s, data) == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    setLocked(s, format, data, released);
    keepHeldLocked(s, released);
  }
  finishRelease(released);
  return data;
}

HANDLE SetClipboardPending(UINT format, std::shared_ptr<ClipboardPending> pending,
                           ClipboardConversion convert) {
  State& s = state();
  Released released;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.openThread != GetCurrentThreadId() || !pending || format == 0 || format == CF_BITMAP) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    // The order matters: setLocked releases what the format held, pending data included. Storing
    // the new entry first would get it thrown out by that release.
    setLocked(s, format, nullptr, released);
    s.pending[format] = PendingEntry{pending, std::move(convert)};
    // Also covers setting the same pending object again: it was released a moment ago but is held
    // once more, so it is not abandoned.
    keepHeldLocked(s, released);
  }
  finishRelease(released);
  // Not a block: a handle that names the entry, for the caller's test of success.
  return pending.get();
}

namespace {

// How long a reader waits for bytes being made: their maker ends one way or the other, but one
// stuck (a file on a mount that hangs) must not hold the reader for ever.
constexpr std::chrono::seconds kPendingReadLimit{120};

// The block of a format whose bytes are being made: waits for them (the store not held), makes
// the block and keeps it under the format while the same data is still there.
HANDLE blockOfPending(UINT format, const PendingEntry& entry) {
  // Up to two minutes can pass here with the mutex free, so the clipboard may be emptied or
  // replaced meanwhile; `entry` is the caller's copy for that reason.
  if (!entry.data->waitUntil(std::chrono::steady_clock::now() + kPendingReadLimit)) {
    SetLastError(ERROR_TIMEOUT);
    return nullptr;
  }
  ClipboardPending::Bytes bytes = entry.data->bytes();
  std::optional<std::string> block;
  // A failed or abandoned maker leaves no bytes, and a conversion may also yield none; both end as
  // "not made" below.
  if (bytes) block = entry.convert ? entry.convert(*bytes) : std::optional<std::string>(*bytes);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.pending.find(format);
  // Compares the object, not just the format: new pending data under the same format must not
  // receive the old bytes.
  if (!block || it == s.pending.end() || it->second.data != entry.data) {
    SetLastError(ERROR_INVALID_HANDLE);  // not made, or replaced meanwhile
    return nullptr;
  }
  for (auto& [f, data] : s.formats) {
    if (f != format) continue;
    data = allocLocked(s, block->size(), true);
    if (!block->empty()) std::memcpy(blockOf(s, data)->bytes.data(), block->data(), block->size());
    // From here on the handle stands for the data, and later reads return that same block without
    // waiting or converting again.
    s.pending.erase(it);
    return data;
  }
  return nullptr;
}

}  // namespace

// Three ways to an answer: a handle already there, bytes being made (blockOfPending), or another
// program's promise fetched through the bridge. The handle stays the store's, so the caller must
// not free it.
HANDLE GetClipboardData(UINT format) {
  std::shared_ptr<ClipboardBridge> bridge = settledBridge();
  State& s = state();
  uint64_t generation = 0;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.openThread != GetCurrentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    bool promised = false;
    for (const auto& [f, data] : s.formats) {
      if (f != format) continue;
      if (data != nullptr) return data;
      auto pending = s.pending.find(format);
      if (pending != s.pending.end()) {
        // Copied before unlocking, because the map entry can be erased as soon as the mutex is
        // free.
        const PendingEntry entry = pending->second;
        lock.unlock();
        return blockOfPending(format, entry);
      }
      if (!s.foreign || !bridge) return nullptr;
      promised = true;
    }
    if (!promised) return nullptr;
    // Names the content the promise belongs to, so that bytes arriving after a change of owner can
    // be recognised.
    generation = s.generation;
  }
  // Fetched from its owner without the lock: the wait is bounded by the bridge's read limit.
  std::optional<std::string> bytes = bridge->render(generation, format);
  // Read straight after `render`, before a later call can overwrite the thread's last error.
  const DWORD error = GetLastError();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!bytes) {
    // A timeout counts against the current owner only if the content is still the one that was
    // asked for.
    if (error == ERROR_TIMEOUT && s.generation == generation) s.unresponsive = true;
    SetLastError(error);
    return nullptr;
  }
  // Asked at generation 7 and answered at 8, the bytes belong to content that is gone and are not
  // stored.
  if (s.generation != generation) {
    SetLastError(ERROR_INVALID_HANDLE);  // the content changed meanwhile
    return nullptr;
  }
  for (auto& [f, data] : s.formats) {
    if (f != format) continue;
    // A handle filled in while the mutex was free is kept; a new block would invalidate the one
    // already handed out.
    if (data == nullptr) {
      data = allocLocked(s, bytes->size(), true);
      std::memcpy(blockOf(s, data)->bytes.data(), bytes->data(), bytes->size());
    }
    return data;
  }
  return nullptr;
}

// The clipboard need not be open, and a promised or pending format counts as present although its
// bytes may still fail to come.
BOOL IsClipboardFormatAvailable(UINT format) {
  settledBridge();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const auto& entry : s.formats) {
    if (entry.first == format) return 1;
  }
  return 0;
}

int CountClipboardFormats() {
  settledBridge();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<int>(s.formats.size());
}

// Start with 0 and pass each result back in. With formats 13, 1 and 0xC001 the calls give 13, 1,
// 0xC001 and then 0; an unknown format also gives 0.
UINT EnumClipboardFormats(UINT format) {
  settledBridge();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (format == 0) return s.formats.empty() ? 0 : s.formats.front().first;
  // Written as i + 1 < size because size() - 1 would wrap round on an empty list.
  for (size_t i = 0; i + 1 < s.formats.size(); ++i) {
    if (s.formats[i].first == format) return s.formats[i + 1].first;
  }
  return 0;
}

UINT RegisterClipboardFormatW(const char16_t* name) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // An existing key is left alone, and the number moves on only when one was added: "HTML Format"
  // gets 0xC000, "html format" 0xC000 again, the next new name 0xC001.
  auto [it, inserted] = s.registered.emplace(fold(name), s.nextRegistered);
  if (inserted) s.names.emplace(s.nextRegistered++, name);
  return it->second;
}

UINT RegisterClipboardFormatA(const char* name) {
  if (name == nullptr) return RegisterClipboardFormatW(nullptr);
  return RegisterClipboardFormatW(detail::utf8ToUtf16(name).c_str());
}

// Starts at 1 and counts single changes, not cycles: an empty followed by two sets raises it by 3.
DWORD GetClipboardSequenceNumber() {
  settledBridge();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.sequence;
}

BOOL AddClipboardFormatListener(HWND hwnd) {
  if (!IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Adding a window twice succeeds but keeps one entry, so it gets one message per change and one
  // removal is enough.
  if (std::find(s.listeners.begin(), s.listeners.end(), hwnd) == s.listeners.end()) {
    s.listeners.push_back(hwnd);
  }
  return 1;
}

BOOL RemoveClipboardFormatListener(HWND hwnd) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = std::find(s.listeners.begin(), s.listeners.end(), hwnd);
  if (it == s.listeners.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  s.listeners.erase(it);
  return 1;
}

// ---- data made after it is put on the clipboard ----

void ClipboardPending::finish(Bytes bytes, std::string reason, bool abandoned) {
  // The first end wins and later ones return without effect. Callbacks are moved out under the
  // mutex and run after it, on the finishing thread, so they can call back into this object.
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return;
    done_ = true;
    abandoned_ = abandoned;
    bytes_ = std::move(bytes);
    reason_ = std::move(reason);
    waiting.swap(waiting_);
  }
  changed_.notify_all();
  for (auto& then : waiting) then();
}

void ClipboardPending::fulfil(std::string bytes) {
  // Held as a shared constant string, so readers share one copy and keep it even if this object
  // goes away.
  finish(std::make_shared<const std::string>(std::move(bytes)), {}, false);
}

void ClipboardPending::fail(std::string reason) {
  if (reason.empty()) reason = "the data could not be made";
  finish(nullptr, std::move(reason), false);
}

// Does nothing once the data is done. Otherwise it wakes the waiters with no bytes and sets the
// flag that `abandoned` reports, by which a maker can tell that its work is no longer wanted.
void ClipboardPending::abandon() { finish(nullptr, "replaced by another copy", true); }

bool ClipboardPending::abandoned() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return abandoned_;
}

bool ClipboardPending::done() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_;
}

// Waits without a limit; null means the data failed or was abandoned, and `reason` says which.
ClipboardPending::Bytes ClipboardPending::wait() const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return done_; });
  return bytes_;
}

bool ClipboardPending::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // True once done, even with a deadline already past, and also when the data failed; false means
  // only that time ran out.
  return changed_.wait_until(lock, deadline, [&] { return done_; });
}

ClipboardPending::Bytes ClipboardPending::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

std::string ClipboardPending::reason() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reason_;
}

// Already done: runs `then` at once on this thread. Otherwise the finishing thread runs it.
// Testing `done_` and queueing under one lock leaves no gap in which `finish` could miss the
// callback.
void ClipboardPending::whenDone(std::function<void()> then) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!done_) {
      waiting_.push_back(std::move(then));
      return;
    }
  }
  then();
}

// ---- the desktop's clipboard ----

void setClipboardBridge(std::shared_ptr<ClipboardBridge> bridge) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Content already in the store is not published here; a new bridge gets it with the next close
  // that made a change.
  s.bridge = std::move(bridge);
}

// For the bridge to call when another program takes the desktop's clipboard. It works whether or
// not the clipboard is open here, and the generation returned is what `render` is later asked
// with.
uint64_t clipboardOwnedElsewhere(const std::vector<UINT>& promised, bool unresponsive) {
  State& s = state();
  Released released;
  std::vector<HWND> listeners;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    emptyLocked(s, released);
    for (UINT format : promised) {
      bool seen = false;
      for (const auto& entry : s.formats) seen = seen || entry.first == format;
      // Duplicates, 0 and bitmaps are left out: a promise of 13, 1, 13 and 0 stores 13 and 1, each
      // with a null handle.
      if (!seen && format != 0 && format != CF_BITMAP) s.formats.emplace_back(format, nullptr);
    }
    s.foreign = true;
    s.unresponsive = unresponsive;
    generation = ++s.generation;
    // Not the program's change: a close that comes now must not hand it back.
    s.changed = false;
    listeners = s.listeners;
  }
  finishRelease(released);
  notify(listeners);
  return generation;
}

bool clipboardKeptAtExit() {
  std::shared_ptr<ClipboardBridge> bridge;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    bridge = s.bridge;
  }
  // The bridge is asked without settling first; with no bridge the answer is false.
  return bridge && bridge->keptAtExit();
}

bool clipboardOwnerUnresponsive() {
  settledBridge();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.unresponsive;
}

std::u16string clipboardFormatName(UINT format) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.names.find(format);
  // Empty for a format that was not registered by name; otherwise the spelling of the first
  // registration, not the folded key.
  return it == s.names.end() ? std::u16string() : it->second;
}

// ---- code pages ----

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int length, char16_t* out,
                        int capacity) {
  (void)codePage;  // every narrow code page is UTF-8
  if (text == nullptr || length == 0 || capacity < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A negative length takes the terminator in: "abc" with -1 counts 4 and the output ends in a
  // zero. With an explicit length of 3 no zero is added.
  const size_t n = length < 0 ? std::strlen(text) + 1 : static_cast<size_t>(length);
  const std::string_view input(text, n);
  if ((flags & MB_ERR_INVALID_CHARS) != 0 && !validUtf8(input)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  const std::u16string wide = detail::utf8ToUtf16(input);
  // Capacity 0 asks for the size needed and writes nothing, so `out` may be null in that case
  // only.
  if (capacity == 0) return static_cast<int>(wide.size());
  if (wide.size() > static_cast<size_t>(capacity) || out == nullptr) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(wide.begin(), wide.end(), out);
  return static_cast<int>(wide.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* text, int length, char* out,
                        int capacity, const char* defaultChar, BOOL* usedDefault) {
  (void)codePage;
  (void)defaultChar;
  // No default character is substituted in this conversion, so the flag is cleared up front, even
  // for calls that fail.
  if (usedDefault) *usedDefault = 0;
  if (text == nullptr || length == 0 || capacity < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = 0;
  if (length < 0) {
    while (text[n] != 0) ++n;
    ++n;
  } else {
    n = static_cast<size_t>(length);
  }
  const std::u16string_view input(text, n);
  // Refuses unpaired surrogates, but only when the caller asked for strict checking.
  if ((flags & WC_ERR_INVALID_CHARS) != 0 && !Vesk::utf::isWellFormed(input)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  const std::string narrow = detail::utf16ToUtf8(input);
  // Counted in bytes, not characters: a single é is one unit in and two bytes out.
  if (capacity == 0) return static_cast<int>(narrow.size());
  if (narrow.size() > static_cast<size_t>(capacity) || out == nullptr) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, narrow.data(), narrow.size());
  return static_cast<int>(narrow.size());
}

void setClipboardFaults(std::shared_ptr<ClipboardFaults> faults) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.faults = std::move(faults);
}

// ---- the store as the testing library sees it ----

void resetClipboardStore() {
  State& s = state();
  Released released;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Frees only what the clipboard owns. Blocks the program still holds, registered names, the
    // bridge and the sequence number carry over.
    for (auto& [format, data] : s.formats) release(s, format, data, released);
    s.formats.clear();
    s.pending.clear();
    s.openThread = 0;
    s.changed = false;
    s.listeners.clear();
    s.foreign = false;
    s.unresponsive = false;
  }
  finishRelease(released);
}

void placeForeignFormats(const std::vector<ForeignFormat>& formats) {
  // The bitmaps are made before taking the lock: the drawing layer has its own.
  std::vector<HANDLE> made;
  for (const ForeignFormat& f : formats) {
    // Null marks a format to be built from its bytes under the lock below.
    made.push_back(f.format == CF_BITMAP && f.bitmap ? createBitmapHandle(*f.bitmap) : nullptr);
  }
  State& s = state();
  Released released;
  std::vector<HWND> listeners;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    emptyLocked(s, released);
    for (size_t i = 0; i < formats.size(); ++i) {
      const ForeignFormat& f = formats[i];
      HANDLE data = made[i];
      if (data == nullptr) {
        data = allocLocked(s, f.bytes.size(), true);
        Block* b = blockOf(s, data);
        std::memcpy(b->bytes.data(), f.bytes.data(), f.bytes.size());
      }
      setLocked(s, f.format, data, released);
    }
    // Content placed from outside is not the program's change, so a close that follows must not
    // publish it.
    s.changed = false;
    listeners = s.listeners;
  }
  finishRelease(released);
  notify(listeners);
}

std::vector<UINT> storedFormats() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<UINT> out;
  for (const auto& entry : s.formats) out.push_back(entry.first);
  return out;
}

// Looks without waiting or fetching: a pending, promised or bitmap format gives nothing, as does
// one that is absent.
std::optional<std::string> storedBytes(UINT format) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const auto& [f, data] : s.formats) {
    if (f != format) continue;
    Block* b = blockOf(s, data);
    if (b == nullptr) return std::nullopt;
    return std::string(b->bytes.begin(), b->bytes.end());
  }
  return std::nullopt;
}

std::optional<gfx::Bitmap> storedBitmap() {
  HANDLE data = nullptr;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& [f, d] : s.formats) {
      if (f == CF_BITMAP) data = d;
    }
  }
  if (data == nullptr) return std::nullopt;
  // Looked up with the mutex released, as the drawing layer has its own lock; the caller gets a
  // copy of the bitmap.
  const gfx::Bitmap* b = bitmapOf(static_cast<HBITMAP>(data));
  if (b == nullptr) return std::nullopt;
  return *b;
}

size_t liveGlobalBlockCount() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Counts the program's own blocks as well as those on the clipboard, so one that is not freed
  // shows up here.
  return s.blocks.size();
}

size_t clipboardListeners() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.listeners.size();
}

}  // namespace desk

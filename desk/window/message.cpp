// Posting and retrieving messages: the post calls; GetMessage and PeekMessage, which take sends,
// then posted messages and input, then paints, then due timers; translation and dispatch; and
// registered messages.
#include "desk/window/message.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "desk/detail/queue.h"
#include "desk/window/clock.h"
#include "desk/window/thread.h"
#include "desk/window/thread_queue.h"
#include "desk/window/window_table.h"
#include "vesk/utf.h"

namespace desk {
namespace detail {

namespace {

const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(-1);

// A filter window must name a window (null and -1 are not windows but filters).
bool validFilterWindow(HWND hwnd) {
  if (hwnd == nullptr || hwnd == kThreadMessagesOnly) return true;
  detail::WindowTable* table = detail::windowTable();
  return table && table->windowThread(hwnd) != 0;
}

bool inRange(UINT message, UINT lo, UINT hi) {
  return (lo == 0 && hi == 0) || (lo <= message && message <= hi);
}

bool windowMatches(HWND messageWindow, HWND filter) {
  if (filter == kThreadMessagesOnly) return messageWindow == nullptr;
  return filter == nullptr || messageWindow == filter;
}

bool matches(const MSG& m, HWND hwnd, UINT lo, UINT hi) {
  return windowMatches(m.hwnd, hwnd) && inRange(m.message, lo, hi);
}

// Takes the first matching posted message (or the quit), under the queue's mutex.
bool takeLocked(ThreadQueue& q, MSG* out, HWND hwnd, UINT lo, UINT hi, bool remove) {
  q.newInput = false;
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (!matches(*it, hwnd, lo, hi)) continue;
    *out = *it;
    if (remove) q.posted.erase(it);
    return true;
  }
  if (q.quitPending && inRange(WM_QUIT, lo, hi)) {
    *out = MSG{};
    out->message = WM_QUIT;
    out->wParam = static_cast<WPARAM>(q.quitCode);
    out->time = GetTickCount();
    if (remove) q.quitPending = false;
    return true;
  }
  return false;
}

// A WM_PAINT for the first invalidated window that matches; it stays until the window is
// validated.
bool paintLocked(ThreadQueue& q, MSG* out, HWND hwnd, UINT lo, UINT hi) {
  if (q.dirty.empty() || !inRange(WM_PAINT, lo, hi)) return false;
  for (HWND w : q.dirty) {
    if (!windowMatches(w, hwnd)) continue;
    *out = MSG{};
    out->hwnd = w;
    out->message = WM_PAINT;
    out->time = GetTickCount();
    return true;
  }
  return false;
}

// The earliest due timer that matches, as WM_TIMER; a removed one is due again an interval later.
bool timerLocked(ThreadQueue& q, MSG* out, HWND hwnd, UINT lo, UINT hi, bool remove,
                 uint64_t now) {
  if (q.timers.empty() || !inRange(WM_TIMER, lo, hi)) return false;
  TimerEntry* best = nullptr;
  for (TimerEntry& t : q.timers) {
    if (t.due > now || !windowMatches(t.hwnd, hwnd)) continue;
    if (!best || t.due < best->due) best = &t;
  }
  if (!best) return false;
  *out = MSG{};
  out->hwnd = best->hwnd;
  out->message = WM_TIMER;
  out->wParam = best->id;
  out->lParam = reinterpret_cast<LPARAM>(best->proc);
  out->time = static_cast<DWORD>(now);
  if (remove) best->due = now + best->interval;
  return true;
}

}  // namespace

uint64_t nextDueLocked(const ThreadQueue& q, HWND hwnd) {
  uint64_t next = Clock::kNever;
  for (const TimerEntry& t : q.timers) {
    if (windowMatches(t.hwnd, hwnd)) next = std::min(next, t.due);
  }
  return next;
}

}  // namespace detail

using namespace detail;

namespace {

// The hook to call first, read under the queue's lock together with the message.
HOOKPROC firstHookLocked(const ThreadQueue& q) {
  return q.hooks.empty() ? nullptr : hookProcLocked(q, q.hooks.size() - 1);
}

// Runs the thread's get-message hooks on a message just retrieved, with no lock held.
void callHooks(HOOKPROC first, MSG* msg, UINT removeFlag) {
  if (first) first(HC_ACTION, removeFlag, reinterpret_cast<LPARAM>(msg));
}

// The heart of GetMessage and PeekMessage: sends first, then posted messages (and input), then
// paints, then due timers.
bool retrieve(ThreadQueue& q, MSG* msg, HWND hwnd, UINT lo, UINT hi, bool remove, bool block) {
  std::shared_ptr<Clock> clock = currentClock();
  for (;;) {
    serveSends(q);
    std::unique_lock<std::mutex> lock(q.mutex);
    if (!q.inbox.empty()) continue;
    q.lastLook.store(steadyMs());
    HOOKPROC first = nullptr;
    bool got = takeLocked(q, msg, hwnd, lo, hi, remove) || paintLocked(q, msg, hwnd, lo, hi) ||
               timerLocked(q, msg, hwnd, lo, hi, remove, clock->now());
    if (got) {
      first = firstHookLocked(q);
      lock.unlock();
      callHooks(first, msg, remove ? PM_REMOVE : PM_NOREMOVE);
      return true;
    }
    if (!block) return false;
    uint64_t deadline = nextDueLocked(q, hwnd);
    q.waiting.fetch_add(1);
    clock->waitUntil(lock, q.cv, deadline, [&q] { return q.newInput || !q.inbox.empty(); });
    q.waiting.fetch_sub(1);
  }
}

// Equal names map to equal numbers; the wide form is stored as UTF-8 (a lone surrogate keeps its
// own three-byte form, so distinct wide names stay distinct).
std::string narrowName(const char16_t* name) {
  const std::u16string_view wide(name);
  std::string out;
  for (size_t i = 0; i < wide.size();) Vesk::utf::appendUtf8(out, Vesk::utf::nextCodePoint(wide, i));
  return out;
}

UINT registerName(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, UINT> names;
  std::lock_guard<std::mutex> guard(mutex);
  auto it = names.find(name);
  if (it != names.end()) return it->second;
  UINT next = kFirstRegisteredMessage + static_cast<UINT>(names.size());
  if (next > kLastRegisteredMessage) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  names.emplace(name, next);
  return next;
}

}  // namespace

UINT RegisterWindowMessage(const char* name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return registerName(name);
}

UINT RegisterWindowMessage(const char16_t* name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return registerName(narrowName(name));
}

BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  return postTo(threadId, nullptr, message, wParam, lParam);
}

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (hwnd == nullptr) {
    ownQueue();
    return postTo(GetCurrentThreadId(), nullptr, message, wParam, lParam);
  }
  detail::WindowTable* table = detail::windowTable();
  if (hwnd == HWND_BROADCAST) {
    if (table) {
      for (HWND target : table->broadcastTargets()) {
        DWORD owner = table->windowThread(target);
        if (owner) postTo(owner, target, message, wParam, lParam);
      }
    }
    return 1;
  }
  DWORD owner = table ? table->windowThread(hwnd) : 0;
  if (owner == 0) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return postTo(owner, hwnd, message, wParam, lParam);
}

void PostQuitMessage(int exitCode) {
  ThreadQueue& q = ownQueue();
  std::lock_guard<std::mutex> guard(q.mutex);
  q.quitPending = true;
  q.quitCode = exitCode;
  q.newInput = true;
}

BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!validFilterWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  ThreadQueue& q = ownQueue();
  bool remove = (removeFlags & PM_REMOVE) != 0;
  return retrieve(q, msg, hwnd, filterMin, filterMax, remove, false) ? 1 : 0;
}

BOOL GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (!validFilterWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  ThreadQueue& q = ownQueue();
  retrieve(q, msg, hwnd, filterMin, filterMax, true, true);
  return msg->message == WM_QUIT ? 0 : 1;
}

BOOL TranslateMessage(const MSG* msg) {
  if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) return 0;
  int vk = static_cast<int>(msg->wParam);
  bool shift = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
  char16_t c = 0;
  if (vk >= 'A' && vk <= 'Z') {
    c = static_cast<char16_t>(shift ? vk : vk - 'A' + 'a');
  } else if (vk >= '0' && vk <= '9') {
    c = static_cast<char16_t>(vk);
  } else if (vk == VK_SPACE || vk == VK_RETURN || vk == VK_BACK || vk == VK_TAB ||
             vk == VK_ESCAPE) {
    c = static_cast<char16_t>(vk);
  }
  if (c == 0) return 0;
  // The character is the next message the thread retrieves.
  UINT charMessage = msg->message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR;
  ownQueue();
  return postTo(GetCurrentThreadId(), msg->hwnd, charMessage, c, msg->lParam, true);
}

LRESULT DispatchMessage(const MSG* msg) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    // Only a live timer of this thread with that very procedure is called.
    ThreadQueue& q = ownQueue();
    TIMERPROC proc = nullptr;
    {
      std::lock_guard<std::mutex> guard(q.mutex);
      for (const TimerEntry& t : q.timers) {
        if (t.hwnd == msg->hwnd && t.id == msg->wParam &&
            reinterpret_cast<LPARAM>(t.proc) == msg->lParam) {
          proc = t.proc;
        }
      }
    }
    if (proc) proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
    return 0;
  }
  if (msg->hwnd == nullptr) return 0;
  detail::WindowTable* table = detail::windowTable();
  if (!table || table->windowThread(msg->hwnd) == 0) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  LRESULT r = table->dispatch(*msg);
  if (msg->message == WM_PAINT) detail::validate(GetCurrentThreadId(), msg->hwnd);
  return r;
}
}  // namespace desk

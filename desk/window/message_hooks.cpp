// Hooks and the keys' state: each thread's get-message hooks, the low-level hooks, and whether
// each key is down.
#include <atomic>
#include <mutex>
#include <vector>

#include "desk/detail/queue.h"
#include "desk/window/thread.h"
#include "desk/window/thread_queue.h"

namespace desk {

using namespace detail;

// The handle of a thread hook is its id from the registry. The id is recorded there first and the
// hook then added to the thread's queue, each under its own lock and never both at once.
HHOOK SetWindowsHookEx(int idHook, HOOKPROC proc, HINSTANCE module, DWORD threadId) {
  (void)module;
  if (idHook == WH_MOUSE_LL || idHook == WH_KEYBOARD_LL) {
    return detail::setLowLevelHook(idHook, proc);
  }
  if (idHook != WH_GETMESSAGE) {
    SetLastError(ERROR_INVALID_HOOK_FILTER);
    return nullptr;
  }
  if (!proc || threadId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Makes the queue so that a thread can hook itself before it first retrieves a message. Any
  // other thread must already have one.
  if (threadId == GetCurrentThreadId()) ownQueue();
  std::shared_ptr<ThreadQueue> q = findQueue(threadId);
  if (!q) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  QueueRegistry& r = queueRegistry();
  uint64_t id;
  {
    std::lock_guard<std::shared_mutex> guard(r.mutex);
    id = r.nextHookId++;
    r.hookThreads[id] = threadId;
  }
  {
    std::lock_guard<std::mutex> guard(q->mutex);
    // The thread may have ended since findQueue; its queue is then marked closed, and the registry
    // entry made above is taken back below.
    if (!q->closed) {
      q->hooks.push_back(HookEntry{id, proc});
      return reinterpret_cast<HHOOK>(static_cast<uintptr_t>(id));
    }
  }
  std::lock_guard<std::shared_mutex> guard(r.mutex);
  r.hookThreads.erase(id);
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

// Looks up the current hook in the calling thread's queue and calls the one installed just before
// it. With ids 5, 7 and 9 installed in that order, 9 passes on to 7, and 5 gets 0 because nothing
// is older.
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam) {
  if (detail::isLowLevelHook(hook)) return detail::callNextLowLevelHook(hook, code, wParam, lParam);
  if (!ownQueueIfMade()) return 0;
  ThreadQueue& q = *ownQueueIfMade();
  auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hook));
  HOOKPROC next = nullptr;
  {
    std::lock_guard<std::mutex> guard(q.mutex);
    for (size_t i = q.hooks.size(); i-- > 0;) {
      if (q.hooks[i].id != id) continue;
      if (i > 0) next = hookProcLocked(q, i - 1);
      break;
    }
  }
  // Runs after the mutex is released: a hook may pump the queue, which locks the same
  // non-recursive mutex.
  return next ? next(code, wParam, lParam) : 0;
}

// Removes the id from the registry, then the entry from the queue. A second call with the same
// handle finds no id and fails.
BOOL UnhookWindowsHookEx(HHOOK hook) {
  if (detail::isLowLevelHook(hook)) return detail::removeLowLevelHook(hook);
  auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hook));
  QueueRegistry& r = queueRegistry();
  std::shared_ptr<ThreadQueue> q;
  {
    std::lock_guard<std::shared_mutex> guard(r.mutex);
    auto it = r.hookThreads.find(id);
    if (it != r.hookThreads.end()) {
      auto qit = r.queues.find(it->second);
      if (qit != r.queues.end()) q = qit->second;
      r.hookThreads.erase(it);
    }
  }
  if (q) {
    std::lock_guard<std::mutex> guard(q->mutex);
    for (auto it = q->hooks.begin(); it != q->hooks.end(); ++it) {
      if (it->id == id) {
        q->hooks.erase(it);
        return 1;
      }
    }
  }
  SetLastError(ERROR_INVALID_HOOK_HANDLE);
  return 0;
}

// ---- low-level hooks ---------------------------------------------------------------------------

namespace {
struct LowLevelHook {
  uintptr_t id;
  int kind;
  HOOKPROC proc;
};
// Low-level hooks take their ids from a range of their own, by which CallNextHookEx and
// UnhookWindowsHookEx choose the list to search.
constexpr uintptr_t kLowLevelBase = 0x40000000;
std::mutex g_llMutex;
std::vector<LowLevelHook> g_llHooks;  // in installation order; the last one is called first
uintptr_t g_llNext = kLowLevelBase;
}  // namespace

namespace detail {
HHOOK setLowLevelHook(int kind, HOOKPROC proc) {
  if (!proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(g_llMutex);
  // Incremented before use, so the first id is 0x40000001, the lowest that isLowLevelHook accepts.
  uintptr_t id = ++g_llNext;
  g_llHooks.push_back(LowLevelHook{id, kind, proc});
  return reinterpret_cast<HHOOK>(id);
}

bool isLowLevelHook(HHOOK hook) {
  auto id = reinterpret_cast<uintptr_t>(hook);
  return id > kLowLevelBase && id < kLowLevelBase + 0x10000000;
}

BOOL removeLowLevelHook(HHOOK hook) {
  auto id = reinterpret_cast<uintptr_t>(hook);
  std::lock_guard<std::mutex> guard(g_llMutex);
  for (auto it = g_llHooks.begin(); it != g_llHooks.end(); ++it) {
    if (it->id == id) {
      g_llHooks.erase(it);
      return 1;
    }
  }
  SetLastError(ERROR_INVALID_HOOK_HANDLE);
  return 0;
}

LRESULT callNextLowLevelHook(HHOOK hook, int code, WPARAM wParam, LPARAM lParam) {
  auto id = reinterpret_cast<uintptr_t>(hook);
  HOOKPROC next = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_llMutex);
    int kind = 0;
    size_t i = g_llHooks.size();
    // The decrement also happens on the test that ends the loop, so an id that is not found leaves
    // i wrapped round to the largest size_t, which the check below relies on.
    for (; i-- > 0;) {
      if (g_llHooks[i].id == id) {
        kind = g_llHooks[i].kind;
        break;
      }
    }
    if (i != static_cast<size_t>(-1)) {
      // Both kinds share one list, so entries of the other kind are skipped: with mouse, keyboard,
      // mouse installed, the last passes on to the first.
      for (size_t j = i; j-- > 0;) {
        if (g_llHooks[j].kind == kind) {
          next = g_llHooks[j].proc;
          break;
        }
      }
    }
  }
  return next ? next(code, wParam, lParam) : 0;
}

// Calls just the newest hook of the kind; older ones run only if it passes the event on with
// CallNextHookEx. That call locks g_llMutex again, so the lock is released first. True tells the
// caller that the event is swallowed.
bool callLowLevelHooks(int kind, WPARAM message, LPARAM data) {
  HOOKPROC first = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_llMutex);
    for (size_t i = g_llHooks.size(); i-- > 0;) {
      if (g_llHooks[i].kind == kind) {
        first = g_llHooks[i].proc;
        break;
      }
    }
  }
  return first && first(HC_ACTION, message, data) != 0;
}
}  // namespace detail

// ---- key state -------------------------------------------------------------------------------

namespace {
std::atomic<uint8_t> g_keys[256];  // bit 0x80 down, bit 0x01 toggled, bit 0x02 pressed since read
}

SHORT GetKeyState(int vk) {
  if (vk < 0 || vk > 255) return 0;
  uint8_t k = g_keys[vk].load();
  // Bit 0x8000 is the sign bit of a SHORT, so the value for a held key is negative.
  return static_cast<SHORT>(((k & 0x80) ? 0x8000 : 0) | (k & 0x01));
}

SHORT GetAsyncKeyState(int vk) {
  if (vk < 0 || vk > 255) return 0;
  // fetch_and returns the byte as it was before the change, so the pressed bit can still be tested
  // after it has been cleared.
  uint8_t k = g_keys[vk].fetch_and(static_cast<uint8_t>(~0x02));
  return static_cast<SHORT>(((k & 0x80) ? 0x8000 : 0) | ((k & 0x02) ? 1 : 0));
}

namespace detail {
// The toggle bit flips only when a key goes from up to down, so auto-repeat leaves it alone. From
// 0x00, down gives 0x83, a repeated down keeps 0x83, up gives 0x03, and the next down gives 0x82.
void setKeyDown(int vk, bool down) {
  if (vk < 0 || vk > 255) return;
  uint8_t k = g_keys[vk].load();
  if (down && !(k & 0x80)) k ^= 0x01;
  k = static_cast<uint8_t>(down ? (k | 0x82) : (k & ~0x80));
  g_keys[vk].store(k);
  // The generic modifier keys follow their left and right forms.
  if (vk == VK_LSHIFT || vk == VK_RSHIFT) setKeyDown(VK_SHIFT, down);
  if (vk == VK_LCONTROL || vk == VK_RCONTROL) setKeyDown(VK_CONTROL, down);
  if (vk == VK_LMENU || vk == VK_RMENU) setKeyDown(VK_MENU, down);
}
void resetKeys() {
  for (auto& k : g_keys) k.store(0);
}
}  // namespace detail

}  // namespace desk

/*
 * Checks timers against a simulated clock that stands still until a test advances it, so each tick
 * has an exact expected time. Window timers reach the window procedure as WM_TIMER and timers with
 * a callback reach that callback; both end in record, which appends the id and tick count to one
 * shared, mutex-guarded list. The tests then compare that list with times worked out by every. The
 * fixture resets the layer and empties the list first, because the expected times count from 0.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "desk/testing/test.h"
#include "desk/window/clock.h"
#include "desk/window/message.h"
#include "desk/window/nested_loop.h"
#include "desk/window/thread.h"
#include "desk/window/window.h"

using namespace desk;

namespace {

// Guards g_ticks, which the nested loop test fills from another thread while its own thread reads.
std::mutex g_mutex;
std::vector<std::pair<UINT_PTR, DWORD>> g_ticks;  // timer id, tick count
// Compared with the length of g_ticks, whichever timers filled it, so clearing the list restarts
// the count. 0 matches no tick, since the list holds at least one entry by then.
std::atomic<int> g_killAfter{0};                  // kill timer 1 on this tick
std::atomic<int> g_resetAfter{0};                 // reset timer 1 to 50 ms on this tick

void record(HWND hwnd, UINT_PTR id) {
  size_t n;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_ticks.emplace_back(id, GetTickCount());
    n = g_ticks.size();
  }
  if (g_killAfter.load() == static_cast<int>(n)) KillTimer(hwnd, id);
  // Setting the same id again replaces the interval and counts from now: a reset at 220 gives the
  // next tick at 270.
  if (g_resetAfter.load() == static_cast<int>(n)) SetTimer(hwnd, id, 50, nullptr);
}

LRESULT CALLBACK_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER) {
    record(hwnd, wParam);
    return 0;
  }
  return DefWindowProc(hwnd, message, wParam, lParam);
}

void CALLBACK_timerProc(HWND hwnd, UINT message, UINT_PTR id, DWORD time) {
  EXPECT_EQ(WM_TIMER, message);
  EXPECT_EQ(GetTickCount(), time);
  // The added 1000 tells ticks that came through the callback from those the window procedure
  // recorded.
  record(hwnd, id + 1000);
}

std::vector<DWORD> times() {
  std::lock_guard<std::mutex> guard(g_mutex);
  std::vector<DWORD> out;
  for (auto& [id, t] : g_ticks) out.push_back(t);
  return out;
}

// Leaves out from and includes until: every(10, 30) gives 10, 20, 30. A step of 0 would not end.
std::vector<DWORD> every(DWORD step, DWORD until, DWORD from = 0) {
  std::vector<DWORD> out;
  for (DWORD t = from + step; t <= until; t += step) out.push_back(t);
  return out;
}

class Timers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WNDCLASSEX wc;
    wc.lpfnWndProc = CALLBACK_proc;
    wc.lpszClassName = u"TimerTest";
    RegisterClassEx(&wc);
  }
  void SetUp() override {
    test::reset();
    std::lock_guard<std::mutex> guard(g_mutex);
    g_ticks.clear();
    g_killAfter = 0;
    g_resetAfter = 0;
    hwnd = CreateWindowEx(0, u"TimerTest", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                          nullptr, nullptr);
  }
  void TearDown() override { test::reset(); }
  HWND hwnd = nullptr;
};

TEST_F(Timers, TenMillisecondTimerGivesTwentyTicksAtExactTimes) {
  ASSERT_EQ(1u, SetTimer(hwnd, 1, 10, nullptr));
  test::advance(200);
  EXPECT_EQ(every(10, 200), times());
  EXPECT_EQ(200u, GetTickCount());
}

TEST_F(Timers, NothingFiresWithoutAdvancing) {
  SetTimer(hwnd, 1, 10, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // real time does not count
  test::pump();
  EXPECT_TRUE(times().empty());
  // One millisecond short of the interval, so the list must still be empty.
  test::advance(9);
  EXPECT_TRUE(times().empty());
  test::advance(1);
  EXPECT_EQ(std::vector<DWORD>{10}, times());
}

TEST_F(Timers, TimerProcsAndThreadTimers) {
  SetTimer(hwnd, 2, 30, CALLBACK_timerProc);
  UINT_PTR a = SetTimer(nullptr, 0, 25, CALLBACK_timerProc);
  UINT_PTR b = SetTimer(nullptr, 0, 25, CALLBACK_timerProc);
  EXPECT_NE(0u, a);
  EXPECT_NE(a, b);
  test::advance(60);
  // Timers due together fire in the order they were set, a before b. Those two would next be due
  // at 75, past the 60 advanced.
  std::vector<std::pair<UINT_PTR, DWORD>> expected = {
      {a + 1000, 25}, {b + 1000, 25}, {1002, 30}, {a + 1000, 50}, {b + 1000, 50}, {1002, 60}};
  std::lock_guard<std::mutex> guard(g_mutex);
  EXPECT_EQ(expected, g_ticks);
}

TEST_F(Timers, KillOrResetInsideTheCallback) {
  SetTimer(hwnd, 1, 10, nullptr);
  g_killAfter = 3;
  test::advance(200);
  EXPECT_EQ(every(10, 30), times());
  EXPECT_FALSE(KillTimer(hwnd, 1));  // already gone
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_ticks.clear();
  }
  g_killAfter = 0;
  SetTimer(hwnd, 1, 10, nullptr);  // from 200
  g_resetAfter = 2;
  test::advance(200);
  // The second tick, at 220, changes the interval to 50; the tick after 370 would be at 420,
  // beyond the 400 reached.
  EXPECT_EQ((std::vector<DWORD>{210, 220, 270, 320, 370}), times());
}

TEST_F(Timers, OnePendingPerTimerAndPaintsComeBeforeTimers) {
  SetTimer(hwnd, 1, 10, nullptr);
  // Moves the clock alone and dispatches nothing, so ten intervals pass but pump finds a single
  // WM_TIMER. The next is due at 100 + 10.
  test::clock()->advance(100);  // many intervals pass without anyone looking
  InvalidateRect(hwnd, nullptr, 1);
  PostMessage(hwnd, WM_USER, 0, 0);
  test::clearSpy();
  test::pump();
  EXPECT_EQ((std::vector<UINT>{WM_USER, WM_PAINT, WM_TIMER}), test::spyMessages(hwnd));
  auto snap = test::snapshot(hwnd);
  ASSERT_EQ(1u, snap->timers.size());
  EXPECT_EQ(110u, snap->timers[0].due);
  EXPECT_EQ(10u, snap->timers[0].interval);
}

TEST_F(Timers, TimersFireInsideANestedLoopOnAnotherThread) {
  std::promise<HWND> made;
  NestedLoop* loopPtr = nullptr;
  std::atomic<bool> looping{false};
  std::thread other([&] {
    HWND h = CreateWindowEx(0, u"TimerTest", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                            nullptr, nullptr);
    SetTimer(h, 7, 20, nullptr);
    NestedLoop loop;
    // Written before the promise is set and read after its future returns, which orders the two
    // accesses. The loop lives on this thread's stack, so it may be used only until run returns.
    loopPtr = &loop;
    made.set_value(h);
    looping = true;
    loop.run();
  });
  made.get_future().get();
  while (!looping) std::this_thread::yield();
  test::advance(100);
  loopPtr->end(0);
  other.join();
  EXPECT_EQ(every(20, 100), times());
}

TEST_F(Timers, WaitsSleepUntilTheNextTimerOnTheClock) {
  SetTimer(hwnd, 1, 50, nullptr);
  std::atomic<DWORD> woke{0};
  // GetMessage on this thread would block; run it elsewhere with its own window.
  std::thread other([&] {
    HWND h = CreateWindowEx(0, u"TimerTest", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                            nullptr, nullptr);
    SetTimer(h, 3, 40, nullptr);
    MSG m;
    GetMessage(&m, nullptr, 0, 0);
    woke = GetTickCount();
    DispatchMessage(&m);
  });
  while (test::clock()->waiters() == 0) std::this_thread::yield();
  // The wait above ensures that the other thread already sleeps on the clock. Its timer is due at
  // 40, so 39 must not wake it.
  test::clock()->advance(39);
  // Real time, to let a thread woken too early store its tick count before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(0u, woke.load());
  test::clock()->advance(1);
  other.join();
  EXPECT_EQ(40u, woke.load());
}

}  // namespace

// The window animator on layer windows, frame by frame in virtual time.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "desk/testing/test.h"
#include "desk/window/message.h"
#include "desk/window/window.h"
#include "zrkwebview/util/timers.h"
#include "zrkwebview/window/window-animator.h"

namespace {

// Only passes messages on, because the tests read the finish notices from the spy and the window
// itself need not react to them.
desk::LRESULT plainProc(desk::HWND hwnd, desk::UINT message, desk::WPARAM wParam,
                        desk::LPARAM lParam) {
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

bool sameRect(const desk::RECT& a, const desk::RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string show(const desk::RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
         "," + std::to_string(r.bottom);
}

// Gives each test a fresh 400x300 window at (100, 100), so its rectangle starts as
// 100,100,500,400. The expected targets in the tests are worked out from those numbers.
class AnimatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desk::test::reset();
    desk::WNDCLASSEX wc;
    wc.lpfnWndProc = plainProc;
    wc.lpszClassName = u"AnimatorTestWindow";
    desk::RegisterClassEx(&wc);
    hwnd = desk::CreateWindowEx(0, u"AnimatorTestWindow", u"w", desk::WS_OVERLAPPEDWINDOW, 100,
                                100, 400, 300, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    // Creating the window sends messages too; dropping them here leaves the spy with what the test
    // itself causes.
    desk::test::clearSpy();
  }
  desk::RECT rect() {
    desk::RECT r;
    desk::GetWindowRect(hwnd, &r);
    return r;
  }
  // Walks the whole spy log in order and keeps the wParam of each finish notice, which is the kind
  // of animation. Nothing is removed, so a test that wants a new count calls clearSpy first.
  std::vector<desk::WPARAM> finished() {
    std::vector<desk::WPARAM> kinds;
    for (const auto& rec : desk::test::spy(hwnd)) {
      if (rec.message == zrk::kWmAnimationFinished) kinds.push_back(rec.wParam);
    }
    return kinds;
  }
  desk::HWND hwnd = nullptr;
};

TEST(WindowAnimatorEase, Curves) {
  // Easing 1 gives 1 - (1 - 0.5)^3 = 0.875 and easing 2 gives 4 * 0.25^3 = 0.0625 in its first
  // half. Easing 3 bounces, with 7.5625 * 0.2^2 = 0.3025, and easing 4 overshoots 1 before it
  // settles. Numbers without a curve (0, 99, -1) return t unchanged.
  const struct {
    int easing;
    double t;
    double expected;
  } cases[] = {
      {1, 0.5, 0.875},    {1, 0.0, 0.0},       {1, 1.0, 1.0},   {2, 0.5, 0.5},
      {2, 0.25, 0.0625},  {2, 0.75, 0.9375},   {3, 0.5, 0.765625}, {3, 0.2, 0.3025},
      {3, 0.0, 0.0},      {3, 1.0, 1.0},       {4, 0.5, 1.015625}, {4, 0.0, 0.0},
      {4, 1.0, 1.0},      {0, 0.3, 0.3},       {99, 0.3, 0.3},  {-1, 0.7, 0.7},
  };
  zrk::WindowAnimator animator;
  EXPECT_EQ(animator.easing(), 1);
  for (const auto& c : cases) {
    animator.setEasing(c.easing);
    EXPECT_NEAR(animator.ease(c.t), c.expected, 1e-12) << c.easing << " at " << c.t;
  }
}

TEST_F(AnimatorTest, TwoHundredMillisecondsIsTwentyFramesThenTheTarget) {
  struct Case {
    const char* what;
    std::function<bool(zrk::WindowAnimator&)> start;
    desk::RECT target;
    desk::WPARAM kind;
  };
  const Case cases[] = {
      {"move and resize", [&](auto& a) { return a.start(hwnd, 500, 600, 800, 500, 200, false); },
       {500, 600, 1300, 1100}, 3},
      {"resize from the top-left",
       [&](auto& a) { return a.resize(hwnd, 600, 500, 200, true); }, {100, 100, 700, 600}, 1},
  };
  for (const auto& c : cases) {
    // The previous case left the window at its target, so the start position and the spy are both
    // put back before the next one.
    desk::SetWindowPos(hwnd, nullptr, 100, 100, 400, 300, desk::SWP_NOZORDER);
    desk::test::clearSpy();
    zrk::WindowAnimator animator;
    ASSERT_TRUE(c.start(animator)) << c.what;
    EXPECT_TRUE(animator.isRunning());
    desk::test::advance(10);
    EXPECT_TRUE(sameRect(rect(), {100, 100, 500, 400})) << c.what << ": the first frame is the start";
    // With 10 ms ticks, 200 ms make 20 steps. Tick 1 shows step 0, so tick 20 shows step 19 and is
    // still short of the target; tick 21 lands on it.
    for (int tick = 2; tick <= 20; ++tick) desk::test::advance(10);
    EXPECT_FALSE(sameRect(rect(), c.target)) << c.what;
    EXPECT_TRUE(finished().empty()) << c.what;
    desk::test::advance(10);  // the 21st tick
    EXPECT_TRUE(sameRect(rect(), c.target)) << c.what << ": " << show(rect());
    EXPECT_EQ(finished(), std::vector<desk::WPARAM>{c.kind}) << c.what;
    EXPECT_FALSE(animator.isRunning());
    EXPECT_EQ(animator.kind(), 0);
    // Ten more tick lengths show that the notice is sent once and not repeated after the end.
    desk::test::advance(100);
    EXPECT_EQ(finished().size(), 1u) << c.what;
  }
}

TEST_F(AnimatorTest, ZeroDurationTakesTwoTicks) {
  // Each of these durations comes out as a single step: zero and negative values are raised to
  // one, and 15 ms holds just one whole 10 ms tick. The first tick shows the start and the second
  // the target.
  for (int duration : {0, -50, 15}) {
    desk::SetWindowPos(hwnd, nullptr, 100, 100, 400, 300, desk::SWP_NOZORDER);
    desk::test::clearSpy();
    zrk::WindowAnimator animator;
    ASSERT_TRUE(animator.moveTo(hwnd, 10, 20, duration));
    desk::test::advance(10);
    EXPECT_TRUE(sameRect(rect(), {100, 100, 500, 400})) << duration;
    EXPECT_TRUE(finished().empty());
    desk::test::advance(10);
    EXPECT_TRUE(sameRect(rect(), {10, 20, 410, 320})) << duration << ": " << show(rect());
    EXPECT_EQ(finished(), std::vector<desk::WPARAM>{2});
  }
}

TEST_F(AnimatorTest, CentredResizeAndNullWindow) {
  zrk::WindowAnimator animator;
  EXPECT_FALSE(animator.start(nullptr, 1, 2, 3, 4, 100, false));
  EXPECT_FALSE(animator.isRunning());
  // The centre (300, 250) stays put: half of 200x100 on each side gives 200,200,400,300. The
  // notice is still kind 1, a resize, although the origin moves.
  ASSERT_TRUE(animator.resizeCentered(hwnd, 200, 100, 0));
  desk::test::advance(20);
  EXPECT_TRUE(sameRect(rect(), {200, 200, 400, 300})) << show(rect());
  EXPECT_EQ(finished(), std::vector<desk::WPARAM>{1});
}

TEST_F(AnimatorTest, ASecondStartReplacesTheFirst) {
  zrk::WindowAnimator animator;
  ASSERT_TRUE(animator.start(hwnd, 900, 900, 400, 300, 200, false));
  for (int i = 0; i < 5; ++i) desk::test::advance(10);
  desk::RECT midway = rect();
  EXPECT_FALSE(sameRect(midway, {100, 100, 500, 400}));
  ASSERT_TRUE(animator.moveTo(hwnd, 0, 0, 50));
  desk::test::advance(10);
  EXPECT_TRUE(sameRect(rect(), midway)) << "starts from where the first left off";
  desk::test::advance(300);
  // The second animation is a plain move, so it keeps the size the window had when it took over.
  // Its 50 ms are long past after 310 ms.
  EXPECT_TRUE(sameRect(rect(), {0, 0, midway.right - midway.left, midway.bottom - midway.top}));
  EXPECT_EQ(finished(), std::vector<desk::WPARAM>{2});  // none for the first
}

TEST_F(AnimatorTest, NoTickReachesACancelledAnimator) {
  auto animator = std::make_unique<zrk::WindowAnimator>();
  ASSERT_TRUE(animator->moveTo(hwnd, 0, 0, 100));
  desk::test::advance(10);
  const desk::RECT before = rect();
  // Let the next tick fall due without handling it: its WM_TIMER is waiting in the queue.
  desk::test::clock()->advance(10);
  desk::MSG msg;
  // PM_NOREMOVE leaves the message queued, so the pump after the reset has a due WM_TIMER whose
  // animator is already destroyed.
  ASSERT_TRUE(desk::PeekMessage(&msg, hwnd, desk::WM_TIMER, desk::WM_TIMER, desk::PM_NOREMOVE));
  animator->cancel();
  animator.reset();
  desk::test::pump();
  desk::test::advance(200);
  EXPECT_TRUE(sameRect(rect(), before));
  EXPECT_TRUE(finished().empty());

  // The destructor stops a running animation too.
  auto running = std::make_unique<zrk::WindowAnimator>();
  ASSERT_TRUE(running->bounceUp(hwnd, 100));
  EXPECT_EQ(running->easing(), 3);
  running.reset();
  desk::test::advance(200);
  EXPECT_TRUE(sameRect(rect(), before));
}

TEST_F(AnimatorTest, CentreOnTheMonitorWorkArea) {
  zrk::WindowAnimator animator;
  ASSERT_TRUE(animator.centerOnMonitor(hwnd, 0));
  desk::test::advance(20);
  // 1920x1040 work area, 400x300 window.
  EXPECT_TRUE(sameRect(rect(), {760, 370, 1160, 670})) << show(rect());
}

}  // namespace

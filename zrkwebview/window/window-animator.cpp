/*
 * Drives a window rectangle towards a target from window timer ticks. The public starts work out a
 * target and pass it to begin(), which records the current rectangle and stores the animator's
 * pointer in a window property. timerProc reads that property back on each tick and calls step(),
 * which eases, interpolates and applies a frame. After the last frame step() sends the end message
 * synchronously, so the animator must outlive that message's handler.
 */
#include "zrkwebview/window/window-animator.h"

#include <cmath>

#include "desk/window/window.h"
#include "zrkwebview/util/timers.h"

namespace zrk {

namespace {
const char16_t kAnimatorProperty[] = u"AniWindowKey";
constexpr desk::UINT kFrameMs = 10;

int width(const desk::RECT& r) { return r.right - r.left; }
int height(const desk::RECT& r) { return r.bottom - r.top; }
}  // namespace

WindowAnimator::~WindowAnimator() {
  stop();
  // Another animator may have put its own pointer in the property since, and removing that one
  // would cut off its ticks.
  if (window_ && desk::GetProp(window_, kAnimatorProperty) == static_cast<desk::HANDLE>(this))
    desk::RemoveProp(window_, kAnimatorProperty);
}

template <typename MakeTarget>
bool WindowAnimator::begin(desk::HWND window, int kind, int durationMs, MakeTarget makeTarget) {
  if (window == nullptr) return false;
  // Must come before window_ is replaced, because stop() kills the timer on the window it was
  // started for, and before kind_ is set, because stop() resets it.
  stop();
  ++generation_;
  window_ = window;
  step_ = 0;
  kind_ = kind;
  // Steps count ticks, not elapsed time, so late ticks lengthen the animation instead of skipping
  // frames. 300 ms gives 30 steps: ticks 0 to 29 draw interpolated frames and the next one sets
  // the target.
  steps_ = durationMs / static_cast<int>(kFrameMs);
  if (steps_ < 1) steps_ = 1;
  desk::RECT current;
  desk::GetWindowRect(window, &current);
  // A start in the middle of an animation begins at the rectangle reached so far, so the window
  // does not jump.
  start_ = current;
  target_ = makeTarget(current);
  desk::SetProp(window, kAnimatorProperty, static_cast<desk::HANDLE>(this));
  timer_ = desk::SetTimer(window, kTimerId, kFrameMs, &WindowAnimator::timerProc);
  return timer_ != 0;
}

bool WindowAnimator::start(desk::HWND window, int x, int y, int w, int h, int durationMs,
                           bool keepSize) {
  return begin(window, keepSize ? kMove : kMoveResize, durationMs, [&](const desk::RECT& r) {
    // With keepSize the w and h arguments are ignored, which is why moveTo can pass zeros.
    const int tw = keepSize ? width(r) : w;
    const int th = keepSize ? height(r) : h;
    return desk::RECT{x, y, x + tw, y + th};
  });
}

bool WindowAnimator::moveTo(desk::HWND window, int x, int y, int durationMs) {
  return start(window, x, y, 0, 0, durationMs, true);
}

bool WindowAnimator::resize(desk::HWND window, int w, int h, int durationMs, bool keepTopLeft) {
  return begin(window, kResize, durationMs, [&](const desk::RECT& r) {
    if (keepTopLeft) return desk::RECT{r.left, r.top, r.left + w, r.top + h};
    // Keeps the centre in place: left 100 and width 400 resized to 200 gives left 100 + 200 - 100
    // = 200, with the centre still at 300.
    const int left = r.left + width(r) / 2 - w / 2;
    const int top = r.top + height(r) / 2 - h / 2;
    return desk::RECT{left, top, left + w, top + h};
  });
}

bool WindowAnimator::resizeCentered(desk::HWND window, int w, int h, int durationMs) {
  return resize(window, w, h, durationMs, false);
}

bool WindowAnimator::animateToRect(desk::HWND window, const desk::RECT& target, int durationMs) {
  return begin(window, kMoveResize, durationMs, [&](const desk::RECT&) { return target; });
}

bool WindowAnimator::centerOnMonitor(desk::HWND window, int durationMs) {
  if (window == nullptr) return false;
  desk::RECT r;
  desk::GetWindowRect(window, &r);
  desk::MONITORINFO info;
  if (!desk::GetMonitorInfo(desk::MonitorFromWindow(window, desk::MONITOR_DEFAULTTONEAREST), &info))
    return false;
  const desk::RECT& work = info.rcWork;
  // Centres in the work area, which leaves out the taskbar: a window 800 wide in a work area from
  // 0 to 1920 gets x = 560.
  const int x = work.left + (width(work) - width(r)) / 2;
  const int y = work.top + (height(work) - height(r)) / 2;
  return moveTo(window, x, y, durationMs);
}

bool WindowAnimator::bounceUp(desk::HWND window, int durationMs) {
  if (window == nullptr) return false;
  easing_ = kBounceOut;
  desk::RECT r;
  desk::GetWindowRect(window, &r);
  return moveTo(window, r.left, r.top - 50, durationMs);
}

void WindowAnimator::stop() {
  if (timer_ != 0) {
    desk::KillTimer(window_, timer_);
    timer_ = 0;
  }
  kind_ = kIdle;
}

double WindowAnimator::ease(double t) const {
  switch (easing_) {
    case kCubicOut:
      // Fast at first, then slowing: t = 0.5 already gives 0.875.
      return 1.0 - std::pow(1.0 - t, 3);
    case kCubicInOut:
      // The two halves meet at 0.5, so the curve has no jump at t = 0.5.
      if (t < 0.5) return t * 4.0 * t * t;
      return 1.0 - std::pow(2.0 - 2.0 * t, 3) * 0.5;
    // Four parabolas that touch 1 where they join. The later three dip to 0.75, 0.9375 and
    // 0.984375 at their middles, so each rebound is smaller than the one before.
    case kBounceOut: {
      const double n = 7.5625;
      if (t < 0.36363636363636365) return t * n * t;
      if (t < 0.7272727272727273) {
        const double u = t - 0.5454545454545454;
        return u * n * u + 0.75;
      }
      if (t < 0.9090909090909091) {
        const double u = t - 0.8181818181818182;
        return u * n * u + 0.9375;
      }
      const double u = t - 0.9545454545454546;
      return u * n * u + 0.984375;
    }
    case kElasticOut:
      // The ends are returned exactly because the formula gives about 1.0005 at t = 1. In between
      // it can pass 1: t = 0.1 gives 1.25, so a move from 100 to 200 reaches 225 before it
      // settles.
      if (t == 0.0) return 0.0;
      if (t == 1.0) return 1.0;
      return std::pow(2.0, -10.0 * t) * std::sin((10.0 * t - 0.75) * 2.0943951023931953) + 1.0;
    default:
      return t;
  }
}

void WindowAnimator::step() {
  if (step_ >= steps_) {
    apply(target_);
    // Taken before the message is sent, since begin() raises generation_ when the handler starts a
    // new animation. kind_ is also still set here, as stop() runs only afterwards.
    const unsigned generation = generation_;
    desk::SendMessage(window_, kWmAnimationFinished, static_cast<desk::WPARAM>(kind_), 0);
    // The message's handler may have started another animation: that one keeps running.
    if (generation == generation_) stop();
    return;
  }
  const double t = static_cast<double>(step_) / static_cast<double>(steps_);
  const double e = ease(t);
  auto lerp = [e](int32_t from, int32_t to) {
    // The cast drops the fraction: from 100 to 200 at 0.875 gives 87 + 100 = 187. The final frame
    // uses target_ itself, so rounding does not affect where the window ends.
    return static_cast<int32_t>(static_cast<double>(to - from) * e) + from;
  };
  desk::RECT frame{lerp(start_.left, target_.left), lerp(start_.top, target_.top),
                   lerp(start_.right, target_.right), lerp(start_.bottom, target_.bottom)};
  apply(frame);
  ++step_;
}

void WindowAnimator::apply(const desk::RECT& r) {
  desk::SetWindowPos(window_, nullptr, r.left, r.top, width(r), height(r),
                     desk::SWP_NOZORDER | desk::SWP_NOACTIVATE);
  desk::InvalidateRect(window_, nullptr, 1);
  // Paints now, so that each frame is drawn before the next tick moves the window again.
  desk::UpdateWindow(window_);
}

void WindowAnimator::timerProc(desk::HWND window, desk::UINT, desk::UINT_PTR id, desk::DWORD) {
  auto* animator = static_cast<WindowAnimator*>(desk::GetProp(window, kAnimatorProperty));
  // A tick already queued when stop() killed the timer finds timer_ at 0 and is dropped.
  if (animator != nullptr && animator->timer_ != 0 && id == animator->timer_) animator->step();
}

}  // namespace zrk

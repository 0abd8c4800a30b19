// The webview's view: closing, its requests, and its geometry and appearance (bounds that follow
// the window, zoom, developer tools, focus, background colour).
#include "zrkwebview/webview/zrk-webview-parts.h"
#include "zrkwebview/webview/zrk-webview.h"

#include <algorithm>
#include <limits>

#include "desk/window/window.h"
#include "libdispatch/src/dispatch.h"
#include "vesk/log.h"
#include "vesk/tdictionary.h"
#include "vesk/tstring.h"
#include "zrkwebview/util/timers.h"
#include "zrkwebview/webview/request-dispatch.h"
#include "zrkwebview/webview/webview-delegate.h"
#include "zrkwebview/window/window.h"

namespace zrk {

namespace web = desk::web;

namespace {

// Cuts toward zero, 12.9 to 12 and -12.9 to -12, and keeps to the int32 range, because converting
// a float outside it is undefined.
int32_t truncate32(float value) {
  // Only NaN differs from itself.
  if (!(value == value)) return 0;
  // 2147483520 is the largest float below 2^31; the next one up no longer fits.
  if (value >= 2147483520.0f) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

// --- closing and requests

void ZrkWebview::close() {
  auto self = std::dynamic_pointer_cast<ZrkWebview>(shared_from_this());
  onUiAsync([self] { self->closeOnUiThread(); });
}

// The teardown runs from the outside in: requests, observers and delegate first, while the view
// still exists, then dialogs and drop target, and last the view and its content window.
void ZrkWebview::closeOnUiThread() {
  // Set before anything else happens, so a second close, even one made from the notification or
  // from onClosed, returns at once.
  if (closed_) return;
  closed_ = true;
  auto window = this->window();
  // Printing reads this flag: new prints are refused and watchPrintJob stops looking.
  closing_ = true;
  if (dispatch_) dispatch_->setClosing();
  Vesk::TNotificationCenter::defaultCenter()->postNotification(
      kWebviewClosedNotification, window.get(),
      Vesk::TDictionary::create({{"webview_id", std::make_shared<Vesk::TString>(label())}}));
  if (auto d = delegate()) d->onClosed();
  dismissScriptDialogs();
  if (auto target = dropTarget()) target->revoke();
  if (view_) {
    // The handlers are taken off first, so closing the view calls none of them on this half-closed
    // webview.
    view_->setEvents({});
    view_->close();
  }
  if (content_ != nullptr && desk::IsWindow(content_)) desk::DestroyWindow(content_);
  content_ = nullptr;
}

void ZrkWebview::cancelRequests(const std::vector<std::string>& urls) {
  if (dispatch_) dispatch_->cancelRequests(urls);
}

void ZrkWebview::cancelAllRequests() {
  if (dispatch_) dispatch_->cancelAllRequests();
}

// --- geometry and appearance

void ZrkWebview::applyAutoResizing() {
  if (!isMainThread()) {
    auto self = std::dynamic_pointer_cast<ZrkWebview>(shared_from_this());
    dispatch_async(dispatch_get_main_queue(), [self] { self->applyAutoResizing(); });
    return;
  }
  auto window = this->window();
  if (!view_ || !window) return;
  FloatSize inner = window->innerSize();
  FloatPoint origin = window->innerPosition();
  const int mask = resizingMask();
  const float w = inner.width, h = inner.height;
  // A ratio, when set, wins over the fixed value: an inner width of 1000 with a left ratio of 0.25
  // puts the left edge at 250.
  int32_t left = truncate32(leftRatio_ ? w * *leftRatio_ : frameX_);
  int32_t top = truncate32(topRatio_ ? h * *topRatio_ : frameY_);
  int32_t right = truncate32(rightRatio_ ? w * *rightRatio_ : rightMargin_);
  int32_t bottom = truncate32(bottomRatio_ ? h * *bottomRatio_ : bottomMargin_);
  // The far edges keep their margin to the inner area's far edges; the near ones stay put.
  int32_t width = (mask & 2) ? truncate32(origin.x + w - static_cast<float>(right) - static_cast<float>(left))
                             : truncate32(frameWidth_);
  // Bit 16 of the mask lets the height follow the window, as bit 2 does for the width; without the
  // bit the frame's own size holds. With origin 0, height 800, top 20 and bottom 30 the result is
  // 750.
  int32_t height = (mask & 16) ? truncate32(origin.y + h - static_cast<float>(bottom) - static_cast<float>(top))
                               : truncate32(frameHeight_);
  // Margins larger than the window give a negative size: width 100 with left 80 and right 40 makes
  // -20, which becomes 0.
  if (width < 0) width = 0;
  if (height < 0) height = 0;
  view_->setBounds({left, top, width, height});
  if (content_ != nullptr) desk::MoveWindow(content_, left, top, width, height, false);
  double scale = window->deviceScaleFactor();
  // Passed on only when it differs, for instance after a move to a screen with another scale.
  if (scale > 0 && scale != view_->deviceScaleFactor()) view_->setDeviceScaleFactor(scale);
}

FloatPoint ZrkWebview::position() {
  FloatPoint p;
  onUiSync([&] {
    if (!view_) return;
    web::Rect b = view_->bounds();
    p = {static_cast<float>(b.x), static_cast<float>(b.y)};
  });
  return p;
}

FloatSize ZrkWebview::size() {
  FloatSize s;
  // Tells a view of size zero, whose size is returned as it is, from no view at all, where the
  // window's inner size stands in.
  bool hasView = false;
  onUiSync([&] {
    if (!view_) return;
    hasView = true;
    web::Rect b = view_->bounds();
    s = {static_cast<float>(b.width), static_cast<float>(b.height)};
  });
  if (hasView) return s;
  auto window = this->window();
  return window ? window->innerSize() : FloatSize{};
}

// Reads the current bounds and changes only x and y, so the size stays. The content window moves
// along to keep covering the view.
void ZrkWebview::setPosition(FloatPoint position) {
  onUiSync([&] {
    if (!view_) return;
    web::Rect b = view_->bounds();
    b.x = truncate32(position.x);
    b.y = truncate32(position.y);
    view_->setBounds(b);
    if (content_ != nullptr) desk::MoveWindow(content_, b.x, b.y, b.width, b.height, false);
  });
}

void ZrkWebview::setSize(FloatSize size) {
  onUiSync([&] {
    if (!view_) return;
    web::Rect b = view_->bounds();
    // A negative size becomes 0; the position is left as it was.
    b.width = std::max(0, truncate32(size.width));
    b.height = std::max(0, truncate32(size.height));
    view_->setBounds(b);
    if (content_ != nullptr) desk::MoveWindow(content_, b.x, b.y, b.width, b.height, false);
  });
}

// Returns the factor in force before the change, or 1.0 when there is no view to change.
double ZrkWebview::setZoomFactor(double factor) {
  double previous = 1.0;
  onUiSync([&] {
    if (!view_) return;
    previous = view_->zoomFactor();
    view_->setZoomFactor(factor);
  });
  return previous;
}

void ZrkWebview::setZoomControlEnabled(bool enabled) {
  onUiSync([&] {
    if (!view_) return;
    // The settings are read, changed in one field and written back whole, so the others keep their
    // values.
    web::Settings s = view_->settings();
    s.zoomControlEnabled = enabled;
    view_->setSettings(s);
  });
}

bool ZrkWebview::isZoomControlEnabled() {
  bool enabled = false;
  onUiSync([&] { enabled = view_ && view_->settings().zoomControlEnabled; });
  return enabled;
}

void ZrkWebview::setDevToolsEnabled(bool enabled) {
  onUiSync([&] {
    if (!view_) return;
    web::Settings s = view_->settings();
    s.devToolsEnabled = enabled;
    view_->setSettings(s);
  });
}

bool ZrkWebview::isDevToolsEnabled() {
  bool enabled = false;
  onUiSync([&] { enabled = view_ && view_->settings().devToolsEnabled; });
  return enabled;
}

void ZrkWebview::showDevTools() {
  auto self = shared_from_this();
  onUiAsync([self] {
    auto& me = static_cast<ZrkWebview&>(*self);
    if (!me.view_) return;
    if (me.view_->openDevTools() != web::Result::ok) {
      ZRK_LOG_INFO("developer tools are not available: they are turned off, or the browser shows no windows");
    }
  });
}

void ZrkWebview::focus() {
  auto self = shared_from_this();
  onUiAsync([self] {
    auto& me = static_cast<ZrkWebview&>(*self);
    // The handle is checked in the later turn, since the window may have been destroyed after the
    // call was queued.
    if (me.view_ && me.content_ != nullptr && desk::IsWindow(me.content_)) desk::SetFocus(me.content_);
  });
}

void ZrkWebview::setBackgroundColor(uint32_t rrggbb) {
  onUiSync([&] {
    if (!view_) return;
    view_->setBackgroundColor(colorFromRgb(rrggbb));
    if (content_ != nullptr && desk::IsWindow(content_)) desk::SetFocus(content_);
  });
}

uint32_t ZrkWebview::backgroundColor() {
  // White is the answer when there is no view to ask.
  uint32_t color = 0xFFFFFF;
  onUiSync([&] {
    if (view_) color = argbFromColor(view_->backgroundColor());
  });
  return color;
}

// Reads content_ on the UI thread, and only while there is a view; otherwise the result is null.
desk::HWND ZrkWebview::browserWindowHandle() {
  desk::HWND handle = nullptr;
  onUiSync([&] {
    if (view_) handle = content_;
  });
  return handle;
}

desk::HWND ZrkWebview::findBrowserContentWindow() {
  desk::HWND handle = browserWindowHandle();
  if (handle != nullptr) ZRK_LOG_INFO("webview window: %p", static_cast<void*>(handle));
  return handle;
}

}  // namespace zrk

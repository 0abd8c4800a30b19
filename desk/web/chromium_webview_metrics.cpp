// A Chromium webview's metrics: bounds, device scale, zoom, background colour, visibility.
#include "desk/web/chromium_webview.h"

#include <algorithm>
#include <cmath>

#include "desk/web/chromium_environment.h"

namespace desk::web {

using namespace devtools;

template <typename T>
Result WebviewImpl::storeAndApply(T& field, T value) {
  {
    std::lock_guard lock(mutex_);
    field = value;
  }
  applyMetrics();
  return Result::ok;
}

void WebviewImpl::applyMetrics() {
  Rect b;
  double scale, zoom;
  {
    std::lock_guard lock(mutex_);
    b = bounds_;
    scale = scale_;
    zoom = zoom_;
  }
  // Page zoom is what the browser does with it: more device pixels per CSS pixel, and a viewport
  // that many times smaller in CSS pixels.
  double factor = scale * zoom;
  if (appWindow_) {
    // A page in a window of its own has the window's size; only a scale other than the
    // display's changes its metrics.
    if (factor == 1.0) {
      env_->send("Emulation.clearDeviceMetricsOverride", json::object(), sessionId_, [](const Reply&) {});
    } else {
      env_->send("Emulation.setDeviceMetricsOverride",
                 {{"width", 0}, {"height", 0}, {"deviceScaleFactor", factor}, {"mobile", false}}, sessionId_,
                 [](const Reply&) {});
    }
    return;
  }
  int width = b.width > 0 && b.height > 0 ? std::max(1, static_cast<int>(std::lround(b.width / factor))) : 0;
  int height = b.width > 0 && b.height > 0 ? std::max(1, static_cast<int>(std::lround(b.height / factor))) : 0;
  env_->send("Emulation.setDeviceMetricsOverride",
             {{"width", width}, {"height", height}, {"deviceScaleFactor", factor}, {"mobile", false}},
             sessionId_, [](const Reply&) {});
}

Result WebviewImpl::setBoundsImpl(Rect bounds) {
  return storeAndApply(bounds_, bounds);
}

Result WebviewImpl::setDeviceScaleFactorImpl(double scale) {
  return storeAndApply(scale_, scale);
}

Result WebviewImpl::setZoomFactorImpl(double zoom) {
  return storeAndApply(zoom_, zoom);
}

Result WebviewImpl::setBackgroundColorImpl(Color color) {
  {
    std::lock_guard lock(mutex_);
    background_ = color;
  }
  env_->send("Emulation.setDefaultBackgroundColorOverride",
             {{"color", {{"r", color.r}, {"g", color.g}, {"b", color.b}, {"a", color.a / 255.0}}}},
             sessionId_, [](const Reply&) {});
  return Result::ok;
}

Result WebviewImpl::setVisibleImpl(bool visible) {
  std::lock_guard lock(mutex_);
  visible_ = visible;
  return Result::ok;
}

}  // namespace desk::web

// The drawing records: a recorder that keeps what each DC drew and, once it is released, what was
// drawn on each window; and the controls that read the drawing layer's state.
#include <map>
#include <memory>
#include <mutex>

#include "desk/detail/display_model.h"
#include "desk/detail/gdi_state.h"
#include "desk/testing/test_services.h"
#include "desk/window/gdi.h"

namespace desk::test {
namespace {

class RecordingDrawing final : public DrawingRecorder {
 public:
  void drew(HDC dc, const DrawOp& op) override {
    std::lock_guard<std::mutex> lock(mutex);
    open[dc].push_back(op);
  }
  void released(HDC dc, HWND window) override {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = open.find(dc);
    if (it == open.end()) return;
    if (window) {
      auto& log = windows[window];
      log.insert(log.end(), it->second.begin(), it->second.end());
    }
    open.erase(it);
  }
  std::mutex mutex;
  std::map<HDC, std::vector<DrawOp>> open;
  std::map<HWND, std::vector<DrawOp>> windows;
};

std::shared_ptr<RecordingDrawing>& recorder() {
  static auto* r = new std::shared_ptr<RecordingDrawing>(std::make_shared<RecordingDrawing>());
  return *r;
}

// Tests that read the records link this file: its recorder hears the drawing from the start.
[[maybe_unused]] const bool installed = [] {
  setDrawingRecorder(recorder());
  return true;
}();

}  // namespace

void setWindowClientSize(HWND hwnd, int width, int height) {
  detail::setDrawingSize(hwnd, width, height);
}

std::optional<gfx::Bitmap> windowBitmap(HWND hwnd) { return detail::windowBitmap(hwnd); }

std::vector<DrawOp> drawOps(HWND hwnd) {
  std::lock_guard<std::mutex> lock(recorder()->mutex);
  auto it = recorder()->windows.find(hwnd);
  return it == recorder()->windows.end() ? std::vector<DrawOp>() : it->second;
}

std::vector<DrawOp> dcOps(HDC dc) {
  std::lock_guard<std::mutex> lock(recorder()->mutex);
  auto it = recorder()->open.find(dc);
  return it == recorder()->open.end() ? std::vector<DrawOp>() : it->second;
}

std::optional<WindowRegion> windowRegion(HWND hwnd) { return detail::windowRegionShape(hwnd); }

size_t gdiObjectCount() { return detail::liveGdiObjects(); }

size_t openDcCount() { return detail::openDcs(); }

void forgetWindowDrawing(HWND hwnd) {
  detail::forgetWindowDrawing(hwnd);
  std::lock_guard<std::mutex> lock(recorder()->mutex);
  recorder()->windows.erase(hwnd);
}

}  // namespace desk::test

// The clipboard's fake faults (another program holding it open, larger blocks) and the controls
// that place another program's content and read the store.
#include <memory>
#include <mutex>

#include "desk/services/clipboard.h"
#include "desk/services/clipboard_store.h"
#include "desk/testing/test_services.h"

namespace desk::test {
namespace {

class FaultyClipboard final : public ClipboardFaults {
 public:
  bool heldElsewhere() override {
    std::lock_guard<std::mutex> lock(mutex);
    return held;
  }
  size_t allocationSlack() override {
    std::lock_guard<std::mutex> lock(mutex);
    return slack;
  }
  std::mutex mutex;
  bool held = false;
  size_t slack = 0;
};

// Fetching the fake also installs it, so a control takes effect even after resetClipboard() has
// taken the fake out.
FaultyClipboard& faults() {
  static auto* f = new std::shared_ptr<FaultyClipboard>(std::make_shared<FaultyClipboard>());
  setClipboardFaults(*f);
  return **f;
}

}  // namespace

// The fake outlives its removal, so its values are cleared before it is taken out. Otherwise
// setGlobalSlack(16), a reset and then holdClipboardOpen(true) would install it again with the
// slack still 16. The inner block releases the fake's lock before the faults are replaced and the
// store is reset.
void resetClipboard() {
  {
    FaultyClipboard& f = faults();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.held = false;
    f.slack = 0;
  }
  setClipboardFaults(nullptr);
  desk::resetClipboardStore();
}

void holdClipboardOpen(bool held) {
  FaultyClipboard& f = faults();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.held = held;
}

// The fake holds one slack value, so a later call replaces the earlier one rather than adding to
// it.
void setGlobalSlack(size_t bytes) {
  FaultyClipboard& f = faults();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.slack = bytes;
}

void placeForeign(const std::vector<ForeignFormat>& formats) { desk::placeForeignFormats(formats); }

void emptyForeign() { desk::placeForeignFormats({}); }

std::vector<UINT> clipboardFormats() { return desk::storedFormats(); }

std::optional<std::string> clipboardBytes(UINT format) { return desk::storedBytes(format); }

std::optional<gfx::Bitmap> clipboardBitmap() { return desk::storedBitmap(); }

size_t liveGlobalBlocks() { return desk::liveGlobalBlockCount(); }

size_t clipboardListenerCount() { return desk::clipboardListeners(); }

}  // namespace desk::test

// The window attributes' fake faults: failing DWM calls, no taskbar list.
#include <memory>
#include <mutex>

#include "desk/testing/test_services.h"
#include "desk/window/attributes.h"

namespace desk::test {
namespace {

class FailingAttributes final : public AttributeFaults {
 public:
  HRESULT dwmResult() override {
    std::lock_guard<std::mutex> lock(mutex);
    return dwm;
  }
  bool taskbarAvailable() override {
    std::lock_guard<std::mutex> lock(mutex);
    return !taskbarFails;
  }
  std::mutex mutex;
  HRESULT dwm = S_OK;
  bool taskbarFails = false;
};

// Every control reaches the fake through here, so each call installs it again, even if other
// faults were set in between. The heap-held static is never deleted, which keeps the fake usable
// while other statics are destroyed at exit.
FailingAttributes& faults() {
  static auto* f = new std::shared_ptr<FailingAttributes>(std::make_shared<FailingAttributes>());
  setAttributeFaults(*f);
  return **f;
}

}  // namespace

void failDwm(HRESULT result) {
  FailingAttributes& f = faults();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.dwm = result;
}

// Kept apart from the DWM result: setting one leaves the other as it was.
void failTaskbarCreation(bool fail) {
  FailingAttributes& f = faults();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.taskbarFails = fail;
}

}  // namespace desk::test

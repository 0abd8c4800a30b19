// The message boxes' fake: it keeps every box it is given and answers through the test's chooser,
// or as the headless default does. Also the owner enabler a box uses.
#include <memory>
#include <mutex>

#include "desk/detail/owner_enabling.h"
#include "desk/testing/test_services.h"
#include "desk/window/msgbox.h"

namespace desk::test {
namespace {

class ScriptedMessageBoxes final : public MessageBoxAnswerer {
 public:
  void present(const MessageBoxRequest& request, std::function<void(int)> answer) override {
    MessageBoxChooser chosen;
    {
      std::lock_guard<std::mutex> lock(mutex);
      shown.push_back(request);
      chosen = chooser;
    }
    if (chosen) {
      chosen(request, std::move(answer));
    } else {
      headless->present(request, std::move(answer));
    }
  }
  std::mutex mutex;
  MessageBoxChooser chooser;
  std::vector<MessageBoxRequest> shown;
  std::shared_ptr<MessageBoxAnswerer> headless = makeHeadlessMessageBoxAnswerer();
};

// The fake, installed by each control (a display started since may have put its own in place).
ScriptedMessageBoxes& boxes() {
  static auto* b = new std::shared_ptr<ScriptedMessageBoxes>(std::make_shared<ScriptedMessageBoxes>());
  setMessageBoxAnswerer(*b);
  return **b;
}

}  // namespace

void setMessageBoxChooser(MessageBoxChooser chooser) {
  ScriptedMessageBoxes& b = boxes();
  std::lock_guard<std::mutex> lock(b.mutex);
  b.chooser = std::move(chooser);
}

std::vector<MessageBoxRequest> messageBoxes() {
  ScriptedMessageBoxes& b = boxes();
  std::lock_guard<std::mutex> lock(b.mutex);
  return b.shown;
}

void clearMessageBoxes() {
  ScriptedMessageBoxes& b = boxes();
  std::lock_guard<std::mutex> lock(b.mutex);
  b.shown.clear();
}

void setOwnerEnabler(std::function<bool(HWND hwnd, bool enabled)> enabler) {
  detail::setOwnerEnabler(std::move(enabler));
}

}  // namespace desk::test

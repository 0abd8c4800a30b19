// Steps run one after another inside whatever loop pumps the thread (a modal menu's, a message
// box's): each step posts the next when it has run, so input a step injects comes before the next
// step. The steps run on a message-only window of the thread that made the script.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "desk/window/message.h"
#include "desk/window/window.h"

namespace pel::test {

class StepScript {
 public:
  StepScript() {
    static const bool registered = [] {
      desk::WNDCLASSEX wc;
      wc.lpfnWndProc = &StepScript::proc;
      wc.lpszClassName = u"PelTestStepScript";
      desk::RegisterClassEx(&wc);
      return true;
    }();
    (void)registered;
    hwnd_ = desk::CreateWindowEx(0, u"PelTestStepScript", u"", 0, 0, 0, 0, 0, desk::HWND_MESSAGE,
                                 nullptr, nullptr, this);
  }
  ~StepScript() { desk::DestroyWindow(hwnd_); }
  StepScript(const StepScript&) = delete;
  StepScript& operator=(const StepScript&) = delete;

  void run(std::vector<std::function<void()>> steps) {
    steps_ = std::move(steps);
    next_ = 0;
    postNext();
  }
  bool finished() const { return next_ >= steps_.size(); }

 private:
  static constexpr desk::UINT kStep = 0x8001;  // WM_APP + 1

  void postNext() {
    if (next_ < steps_.size()) desk::PostMessage(hwnd_, kStep, 0, 0);
  }
  static desk::LRESULT proc(desk::HWND h, desk::UINT m, desk::WPARAM w, desk::LPARAM l) {
    if (m == desk::WM_NCCREATE) {
      auto* cs = reinterpret_cast<desk::CREATESTRUCT*>(l);
      desk::SetWindowLongPtr(h, desk::GWLP_USERDATA, reinterpret_cast<desk::LONG_PTR>(cs->lpCreateParams));
      return 1;
    }
    if (m == kStep) {
      auto* self = reinterpret_cast<StepScript*>(desk::GetWindowLongPtr(h, desk::GWLP_USERDATA));
      if (self && self->next_ < self->steps_.size()) {
        auto step = self->steps_[self->next_++];
        step();
        self->postNext();
      }
      return 0;
    }
    return desk::DefWindowProc(h, m, w, l);
  }

  desk::HWND hwnd_ = nullptr;
  std::vector<std::function<void()>> steps_;
  size_t next_ = 0;
};

}  // namespace pel::test

/*
 * Turns a message box call into a request, hands it to the installed answerer and pumps a nested
 * loop until an answer ends it. MessageBoxA converts its strings and goes through MessageBoxW,
 * which does the work. The answerer sits in one process-wide slot behind a mutex, and each box
 * takes its own share of it. The owner is disabled before the request is presented and restored by
 * a destructor, whichever way the function returns.
 */
#include "desk/window/msgbox.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "desk/detail/codec.h"
#include "desk/detail/owner_enabling.h"
#include "desk/window/nested_loop.h"
#include "desk/window/thread.h"

namespace desk {

namespace {

std::mutex& answererMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<MessageBoxAnswerer>& answererSlot() {
  static std::shared_ptr<MessageBoxAnswerer> slot;
  return slot;
}

// Answers from inside present(), so the loop has already ended when MessageBoxW runs it.
class HeadlessAnswerer final : public MessageBoxAnswerer {
 public:
  void present(const MessageBoxRequest& request, std::function<void(int)> answer) override {
    std::fprintf(stderr, "%s: %s\n", detail::utf16ToUtf8(request.caption).c_str(),
                 detail::utf16ToUtf8(request.text).c_str());
    answer(request.defaultButton);
  }
};

bool buttonsOf(UINT type, std::vector<int>& buttons) {
  switch (type & MB_TYPEMASK) {
    case MB_OK: buttons = {IDOK}; return true;
    case MB_OKCANCEL: buttons = {IDOK, IDCANCEL}; return true;
    case MB_ABORTRETRYIGNORE: buttons = {IDABORT, IDRETRY, IDIGNORE}; return true;
    case MB_YESNOCANCEL: buttons = {IDYES, IDNO, IDCANCEL}; return true;
    case MB_YESNO: buttons = {IDYES, IDNO}; return true;
    case MB_RETRYCANCEL: buttons = {IDRETRY, IDCANCEL}; return true;
    case MB_CANCELTRYCONTINUE: buttons = {IDCANCEL, IDTRYAGAIN, IDCONTINUE}; return true;
    default: return false;
  }
}

// Gives the result for a box closed by a quit: a Yes/No box, which has no Cancel, gives 0.
int escapeAnswer(const MessageBoxRequest& r) {
  for (int b : r.buttons) {
    if (b == IDCANCEL) return IDCANCEL;
  }
  return r.buttons.size() == 1 && r.buttons[0] == IDOK ? IDOK : 0;
}

// Enables the owner again when the box goes, however it goes.
class OwnerDisabled {
 public:
  explicit OwnerDisabled(HWND owner) : owner_(owner) {
    if (owner_) wasDisabled_ = detail::setOwnerEnabled(owner_, false);
  }
  ~OwnerDisabled() {
    // An owner that was already disabled stays so, as when an outer box has disabled it: the inner
    // one must not enable it early.
    if (owner_ && !wasDisabled_) detail::setOwnerEnabled(owner_, true);
  }
  OwnerDisabled(const OwnerDisabled&) = delete;
  OwnerDisabled& operator=(const OwnerDisabled&) = delete;

 private:
  HWND owner_;
  bool wasDisabled_ = false;
};

}  // namespace

std::shared_ptr<MessageBoxAnswerer> makeHeadlessMessageBoxAnswerer() {
  return std::make_shared<HeadlessAnswerer>();
}

// A box already up keeps the answerer it took; the new one serves later boxes.
void setMessageBoxAnswerer(std::shared_ptr<MessageBoxAnswerer> answerer) {
  std::lock_guard<std::mutex> lock(answererMutex());
  answererSlot() = std::move(answerer);
}

int MessageBoxW(HWND owner, const char16_t* text, const char16_t* caption, UINT type) {
  MessageBoxRequest request;
  if (!buttonsOf(type, request.buttons)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  request.owner = owner;
  request.text = std::u16string(detail::wideView(text));
  request.caption = caption ? std::u16string(caption) : std::u16string(u"Error");
  request.type = type;
  // The default button's index is in bits 8 to 11: MB_DEFBUTTON2 is 0x100 and gives 1. An index
  // past the end falls back to the first button, so MB_YESNO with MB_DEFBUTTON3 gives IDYES.
  const size_t defaultIndex = (type & MB_DEFMASK) >> 8;
  request.defaultButton =
      request.buttons[defaultIndex < request.buttons.size() ? defaultIndex : 0];
  request.threadId = GetCurrentThreadId();
  std::shared_ptr<MessageBoxAnswerer> answerer;
  {
    std::lock_guard<std::mutex> lock(answererMutex());
    // Copied so that the mutex is not held while the answerer presents the box.
    answerer = answererSlot();
  }
  if (!answerer) answerer = makeHeadlessMessageBoxAnswerer();

  OwnerDisabled disabled(owner);
  // The loop outlives every answer: a late answer from another thread finds it still there.
  auto loop = std::make_shared<NestedLoop>();
  const std::vector<int> buttons = request.buttons;
  const int fallback = request.defaultButton;
  // Captures by value, since an answer may come after this function has returned, when `request`
  // is gone.
  auto answer = [loop, buttons, fallback](int id) {
    bool known = false;
    for (int b : buttons) known = known || b == id;
    loop->end(known ? id : fallback);
  };
  answerer->present(request, answer);
  const LRESULT result = loop->run(0);
  if (loop->quitReceived()) return escapeAnswer(request);
  return static_cast<int>(result);
}

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) {
  const std::u16string wideText = detail::utf8ToUtf16(detail::narrowView(text));
  const std::u16string wideCaption = detail::utf8ToUtf16(detail::narrowView(caption));
  // A null caption is passed on as null, so that MessageBoxW puts in its default and not an empty
  // caption.
  return MessageBoxW(owner, wideText.c_str(), caption ? wideCaption.c_str() : nullptr, type);
}

}  // namespace desk

// The dialogs' scripted presenter, and a window painted and composed into one image.
#include <functional>
#include <memory>

#include "desk/testing/test_services.h"
#include "desk/window/dialog.h"

namespace desk::test {
namespace {

class ScriptedDialogs final : public DialogPresenter {
 public:
  explicit ScriptedDialogs(std::function<void(HWND)> script) : script_(std::move(script)) {}
  void present(HWND dialog) override { script_(dialog); }

 private:
  std::function<void(HWND)> script_;
};

// Invalidating first gives UpdateWindow something to paint, and it paints before returning, parent
// ahead of children. A hidden child is skipped with its whole subtree; the root itself is not
// checked.
void paintTree(HWND hwnd) {
  InvalidateRect(hwnd, nullptr, 1);
  UpdateWindow(hwnd);
  for (HWND c = GetWindow(hwnd, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    if (IsWindowVisible(c)) paintTree(c);
  }
}

}  // namespace

void setDialogScript(std::function<void(HWND dialog)> script) {
  // An empty script must give a null presenter, since calling an empty std::function throws.
  setDialogPresenter(script ? std::make_shared<ScriptedDialogs>(std::move(script)) : nullptr);
}

gfx::Bitmap renderWindow(HWND hwnd) {
  RECT rc;
  // A client rectangle starts at 0,0, so right and bottom are its width and height.
  if (!GetClientRect(hwnd, &rc) || rc.right <= 0 || rc.bottom <= 0) return gfx::Bitmap();
  paintTree(hwnd);
  std::optional<gfx::Bitmap> out = paintedClientArea(hwnd);
  return out ? std::move(*out) : gfx::Bitmap();
}

}  // namespace desk::test

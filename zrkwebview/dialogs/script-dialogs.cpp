/*
 * Turns a page's alert, confirm or prompt into a native modal dialog, and the dialog's result
 * vector back into a ScriptDialogAnswer. Options are first cut out of the message text, then the
 * dialog object is filled from them and shown, and its window is found by looking at the thread's
 * list of open dialogs. The completion given to each dialog checks the result's size and types
 * before reading it, then answers through one shared callback that empties itself on first use. A
 * beforeunload takes none of these steps and is refused before the function returns.
 */
#include "zrkwebview/dialogs/script-dialogs.h"

#include <any>
#include <memory>

#include "desk/window/attributes.h"
#include "desk/window/dialog.h"
#include "desk/window/window.h"
#include "zrkwebview/app/app-paths.h"
#include "zrkwebview/dialogs/modal-dialogs.h"
#include "zrkwebview/util/timers.h"

namespace zrk {

using namespace desk;

namespace {

// For key OK, the text [OK=][OK="Go"] first matches at 0, where start and close are both 4, so the
// search resumes at 1. The second tag starts at 5, its value runs from 9 to 13, and Go is returned
// without its quotes.
std::optional<std::string> findOption(const std::string& message, const std::string& key) {
  const std::string open = "[" + key + "=";
  size_t from = 0;
  for (;;) {
    const size_t at = message.find(open, from);
    if (at == std::string::npos) return std::nullopt;
    const size_t start = at + open.size();
    const size_t close = message.find(']', start);
    // No "]" after this tag means none after any later one either.
    if (close == std::string::npos) return std::nullopt;
    if (close > start) {
      std::string value = message.substr(start, close - start);
      if (!value.empty() && value.front() == '"') value.erase(0, 1);
      // A value that was a lone quote is empty by now, so emptiness is tested again before back().
      // The option then counts as present with an empty text.
      if (!value.empty() && value.back() == '"') value.pop_back();
      return value;
    }
    from = at + 1;  // "[KEY=]" is no option: look further
  }
}

std::string defaultTitle() {
  std::string name = productName();
  return name.empty() ? executableName(false) : name;
}

// Keeps the dialog alive until its completion has run, and answers once.
template <typename D>
HWND showOwned(std::shared_ptr<D> dialog, HWND owner, int dark,
               std::function<void(const std::vector<std::any>&)> completion) {
  HWND before = nullptr;
  const std::vector<HWND> open = detail::threadDialogs();
  if (!open.empty()) before = open.back();
  dialog->show(owner, [dialog, completion](const std::vector<std::any>& r) { completion(r); },
               dark);
  const std::vector<HWND> now = detail::threadDialogs();
  // The new dialog is taken to be the last in the thread's list. If the last entry is the same as
  // before the call, no dialog is open for this request and null is returned.
  HWND made = now.empty() ? nullptr : now.back();
  return made != before ? made : nullptr;
}

// The type is tested first because any_cast throws on a mismatch. An empty vector, as a cancelled
// alert gives, reads as false.
bool firstIsTrue(const std::vector<std::any>& r) {
  return !r.empty() && r[0].type() == typeid(bool) && std::any_cast<bool>(r[0]);
}

}  // namespace

std::map<std::string, std::string> parseDialogOptions(const std::string& message,
                                                       const std::vector<std::string>& keys) {
  std::map<std::string, std::string> options;
  for (const std::string& key : keys) {
    if (std::optional<std::string> value = findOption(message, key)) options[key] = *value;
  }
  std::string shown = message;
  // Without a recognised key, a "]:" is the page's own text and stays. With keys OK and TITLE,
  // "[OK=Yes][TITLE=Ask]:Sure?" has its "]:" at 18, so the text from 20 on, "Sure?", is shown.
  if (!options.empty()) {
    const size_t split = message.find("]:");
    if (split != std::string::npos) shown = message.substr(split + 2);
  }
  options["message"] = shown;
  return options;
}

HWND presentScriptDialog(HWND browserWindow, ScriptDialogKind kind, const std::string& message,
                         const std::optional<std::string>& defaultText,
                         std::function<void(const ScriptDialogAnswer&)> done) {
  // Copies of `finish` travel into the dialog's completion. They share this one function object,
  // so emptying it through one copy empties it for all.
  auto answer = std::make_shared<std::function<void(const ScriptDialogAnswer&)>>(std::move(done));
  auto finish = [answer](const ScriptDialogAnswer& a) {
    // Moved out and cleared before the call, so a second answer, even one made from inside `done`,
    // finds nothing to run.
    auto f = std::move(*answer);
    *answer = nullptr;
    if (f) f(a);
  };
  if (kind == ScriptDialogKind::BeforeUnload) {
    finish(ScriptDialogAnswer{});
    return nullptr;
  }
  // The dialog belongs to the top-level window, not the browser's child window.
  HWND owner = browserWindow ? GetAncestor(browserWindow, GA_ROOT) : nullptr;
  // Falls back to the given window when no root was found. With no window at all the owner stays
  // null and the look is light.
  if (owner == nullptr) owner = browserWindow;
  BOOL darkValue = 0;
  const int dark = owner && DwmGetWindowAttribute(owner, DWMWA_USE_IMMERSIVE_DARK_MODE, &darkValue,
                                                  sizeof darkValue) == S_OK &&
                           darkValue == 1
                       ? 1
                       : 0;
  switch (kind) {
    case ScriptDialogKind::Prompt: {
      auto o = parseDialogOptions(message, {"OK", "CANCEL", "TITLE"});
      // The prompt's text goes in as promptText, the third argument; the general message stays
      // empty.
      auto d = std::make_shared<TextInputDialog>(o.count("TITLE") ? o["TITLE"] : defaultTitle(),
                                                 "", o["message"], defaultText.value_or(""),
                                                 false);
      if (o.count("CANCEL")) d->secondButtonText = o["CANCEL"];
      if (o.count("OK")) d->defaultButtonText = o["OK"];
      return showOwned(d, owner, dark, [finish](const std::vector<std::any>& r) {
        ScriptDialogAnswer a;
        // A cancel leaves `text` unset, while accepting an empty field gives an empty string, so
        // the two stay distinguishable.
        if (firstIsTrue(r) && r.size() > 1 && r[1].type() == typeid(std::string)) {
          a.accept = true;
          a.text = std::any_cast<std::string>(r[1]);
        }
        finish(a);
      });
    }
    case ScriptDialogKind::Confirm: {
      auto o = parseDialogOptions(message, {"OK", "CANCEL", "TITLE", "DEFAULT"});
      auto d = std::make_shared<ConfirmDialog>(o.count("TITLE") ? o["TITLE"] : defaultTitle(),
                                               o["message"]);
      if (o.count("CANCEL")) d->secondButtonText = o["CANCEL"];
      if (o.count("OK")) d->defaultButtonText = o["OK"];
      // "[DEFAULT=CANCEL]": Enter answers the second button (a question whose first answer
      // loses something).
      if (o.count("DEFAULT") && o["DEFAULT"] == "CANCEL") d->defaultButton = IDCANCEL;
      return showOwned(d, owner, dark, [finish](const std::vector<std::any>& r) {
        finish(ScriptDialogAnswer{firstIsTrue(r), std::nullopt});
      });
    }
    case ScriptDialogKind::Alert:
    default: {
      auto o = parseDialogOptions(message, {"CLOSE", "TITLE", "ALTER", "ALTER_ONCE", "ALTER_CMD"});
      // Only the presence of ALTER_ONCE counts, so "[ALTER_ONCE=0]" also closes on the alternate
      // button.
      auto d = std::make_shared<AlertDialog>(o.count("TITLE") ? o["TITLE"] : defaultTitle(),
                                             o["message"], static_cast<int>(wmAlertAlternate()),
                                             o.count("ALTER_ONCE") > 0);
      if (o.count("ALTER")) d->alternateButtonText = o["ALTER"];
      if (o.count("ALTER_CMD")) d->alternateCommand = o["ALTER_CMD"];
      // [CLOSE=""] is present but empty once its quotes are gone; the button then keeps its
      // standard text.
      if (o.count("CLOSE") && !o["CLOSE"].empty()) d->defaultButtonText = o["CLOSE"];
      // An alert is never accepted: its answer only resumes the page.
      return showOwned(d, owner, dark,
                       [finish](const std::vector<std::any>&) { finish(ScriptDialogAnswer{}); });
    }
  }
}

}  // namespace zrk

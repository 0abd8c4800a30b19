// The chooser in place, the system's choice and the headless chooser.
#include "desk/services/choosers/chooser.h"

#include <mutex>
#include <utility>

#include "desk/detail/codec.h"
#include "desk/services/choosers/gtk_chooser.h"
#include "desk/services/choosers/portal_chooser.h"
#include "desk/services/sysinfo.h"
#include "desk/services/system_dialog_frame.h"

namespace desk::choosers {

namespace {

// Routes each system dialog to whoever answers it. chooser() returns the replacement put in place
// by setChooser, else the shared SystemChoice, which holds no chooser itself: on every answer it
// asks current(), which reads the state in choice(). setChoosersOnScreen flips that state and
// drops the earlier pick, so the next answer picks again through pickChooser. Apart from this, two
// callbacks under parentsMutex map a window to its X parent and give the keyboard back to an
// owner.
class HeadlessChooser final : public Chooser {
 public:
  Ending answerFileDialog(HWND, const FileDialogRecord& dialog,
                          Reply<FileDialogAnswer> reply) override {
    detail::systemDialogUnanswered(dialog.save ? "save dialog" : "open dialog",
                                   fileDialogCaption(dialog));
    // The default answer is sent before returning, so no request is left to take down and the
    // ending is null.
    reply(FileDialogAnswer{});
    return nullptr;
  }
  Ending answerFolderBrowser(HWND, const std::u16string& prompt,
                             Reply<FolderAnswer> reply) override {
    detail::systemDialogUnanswered("folder browser", prompt);
    reply(FolderAnswer{});
    return nullptr;
  }
  void answerFontChooser(HWND, const FontChooserRecord& chooser,
                         Reply<desk::FontAnswer> reply) override {
    detail::systemDialogUnanswered("font chooser",
                                   std::u16string(detail::wideView(chooser.initial.lfFaceName)));
    reply(desk::FontAnswer{});
  }
};

// What the display backend says, and the chooser picked while it runs.
struct Choice {
  // Guards the fields below; it is not recursive, so nothing called while it is held may come back
  // through choice().
  std::mutex mutex;
  bool onScreen = false;
  std::shared_ptr<Chooser> picked;
  std::shared_ptr<Chooser> headless = makeHeadlessChooser();
  std::shared_ptr<Chooser> set;  // put in place by setChooser
};

// Allocated once and never freed, so it stays usable while other statics are destroyed at exit.
Choice& choice() {
  static Choice* c = new Choice;
  return *c;
}

// Guards both callbacks, the one in parents() and the one in ownerReturn().
std::mutex parentsMutex;
std::function<unsigned long(HWND)>& parents() {
  static auto* lookup = new std::function<unsigned long(HWND)>;
  return *lookup;
}

// The system's choice: headless without the display backend; with it, the desktop's chooser,
// picked by the first answer (the portal's check is a bus round trip, and GTK belongs to the
// thread that first asks for it: not whoever creates a dialog or lists fonts).
class SystemChoice final : public Chooser {
 public:
  Ending answerFileDialog(HWND window, const FileDialogRecord& dialog,
                          Reply<FileDialogAnswer> reply) override {
    return current()->answerFileDialog(window, dialog, std::move(reply));
  }
  Ending answerFolderBrowser(HWND browser, const std::u16string& prompt,
                             Reply<FolderAnswer> reply) override {
    return current()->answerFolderBrowser(browser, prompt, std::move(reply));
  }
  void answerFontChooser(HWND window, const FontChooserRecord& chooser,
                         Reply<desk::FontAnswer> reply) override {
    current()->answerFontChooser(window, chooser, std::move(reply));
  }

 private:
  // Returns a shared_ptr by value: the caller's copy keeps the chooser alive through its call even
  // if setChoosersOnScreen resets the pick meanwhile. The lock is held while picking, so two first
  // answers at once make one pick.
  static std::shared_ptr<Chooser> current() {
    Choice& c = choice();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.onScreen) return c.headless;
    // An empty string is still a value, so the portal on the session bus is tried; nullopt would
    // skip it.
    if (!c.picked) c.picked = pickChooser(std::string());
    return c.picked;
  }
};

}  // namespace

std::function<void(HWND)>& ownerReturn() {
  static std::function<void(HWND)> giveBack;
  return giveBack;
}

void setOwnerReturn(std::function<void(HWND)> giveBack) {
  std::lock_guard<std::mutex> lock(parentsMutex);
  ownerReturn() = std::move(giveBack);
}

// The callback is copied under the lock and called after it is released, so it can itself call
// setOwnerReturn without deadlock.
void returnToOwner(HWND hwnd) {
  std::function<void(HWND)> giveBack;
  {
    std::lock_guard<std::mutex> lock(parentsMutex);
    giveBack = ownerReturn();
  }
  if (hwnd && giveBack) giveBack(hwnd);
}

void setParentWindows(std::function<unsigned long(HWND)> lookup) {
  std::lock_guard<std::mutex> lock(parentsMutex);
  parents() = std::move(lookup);
}

unsigned long parentWindowOf(HWND hwnd) {
  std::function<unsigned long(HWND)> lookup;
  {
    std::lock_guard<std::mutex> lock(parentsMutex);
    lookup = parents();
  }
  // Zero for a null window or when no lookup is set.
  return hwnd && lookup ? lookup(hwnd) : 0;
}

std::vector<std::string> Chooser::fontFamilies() { return desk::fontFamilies(); }

std::shared_ptr<Chooser> chooser() {
  {
    Choice& c = choice();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.set) return c.set;
  }
  return systemChooser();
}

std::shared_ptr<Chooser> setChooser(std::shared_ptr<Chooser> replacement) {
  Choice& c = choice();
  std::lock_guard<std::mutex> lock(c.mutex);
  // After the swap the parameter holds the previous chooser, which is returned for the caller to
  // restore.
  std::swap(c.set, replacement);
  return replacement;
}

std::shared_ptr<Chooser> systemChooser() {
  static const std::shared_ptr<Chooser> system = std::make_shared<SystemChoice>();
  return system;
}

std::shared_ptr<Chooser> pickChooser(const std::optional<std::string>& portalBus) {
  if (portalBus) {
    std::string error;
    auto portal = PortalFileChooser::connect(*portalBus, error);
    // This connection only probes; the portal chooser gets just the address and connects again for
    // each dialog.
    if (portal && portal->available()) return makePortalChooser(*portalBus);
  }
  // The first call ties GTK to the calling thread; from another thread it is false and the pick
  // falls to headless.
  if (gtkAvailable()) return makeGtkChooser();
  return makeHeadlessChooser();
}

std::shared_ptr<Chooser> makeHeadlessChooser() { return std::make_shared<HeadlessChooser>(); }

}  // namespace desk::choosers

namespace desk {

void setChoosersOnScreen(bool onScreen) {
  choosers::Choice& c = choosers::choice();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.onScreen = onScreen;
  // Picked anew for each run of the backend.
  c.picked.reset();
}

}  // namespace desk

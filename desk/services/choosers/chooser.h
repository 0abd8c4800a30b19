// Who answers the system dialogs (desk/services/system_dialogs.h): the desktop's file-chooser
// portal, GTK's choosers, nobody (headless), or in tests a scripted stand-in (desk/testing/). The
// dialogs build their windows, hold their owners and run their loops themselves; a chooser only
// answers, on the dialog's thread inside its loop, at once or later.
//
// The program's chooser is chosen once the display backend runs, by the first dialog it answers:
// the portal when one answers on the session bus (fonts still go to GTK, the portal has no font
// chooser), else GTK when it can show windows, else headless. Without the display backend it is
// headless: a dialog writes its title to standard error and is cancelled.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk/services/system_dialogs.h"
#include "desk/types.h"

namespace desk::choosers {

// How a chooser hands its answer to the dialog: exactly once, on the dialog's thread before the
// answering call returns, or later from any thread.
template <typename Answer>
using Reply = std::function<void(Answer)>;
// Called by the dialog when it ends, answered or not (null: nothing to do): a chooser still
// showing takes itself down.
using Ending = std::function<void()>;

class Chooser {
 public:
  virtual ~Chooser() = default;

  // -- file dialogs --
  // False: creating a file dialog fails (REGDB_E_CLASSNOTREG).
  virtual bool fileDialogsAvailable() { return true; }
  // Told of each file dialog as it is shown, before it is answered.
  virtual void fileDialogShown(const FileDialogRecord&) {}
  // Answers the file dialog told `dialog`, whose modal window is `window`.
  virtual Ending answerFileDialog(HWND window, const FileDialogRecord& dialog,
                                  Reply<FileDialogAnswer> reply) = 0;

  // -- folder browser --
  // Told of each browser once its window is made.
  virtual void folderBrowserMade(HWND) {}
  // Answers the browser: `prompt` is the description its caller gave; its window holds what the
  // caller's callback made of it (title, OK label, check boxes, selection).
  virtual Ending answerFolderBrowser(HWND browser, const std::u16string& prompt,
                                     Reply<FolderAnswer> reply) = 0;

  // -- font chooser --
  // Told of each font chooser as it is asked (the result names it), then again once its controls
  // and hook are set up.
  virtual size_t fontChooserShown(const FontChooserRecord&) { return 0; }
  virtual void fontChooserSetUp(size_t, const FontChooserRecord&) {}
  // Answers before it returns (a chooser shown out of this process has no fonts).
  virtual void answerFontChooser(HWND window, const FontChooserRecord& chooser,
                                 Reply<desk::FontAnswer> reply) = 0;
  // The families EnumFontFamiliesExW lists: the installed ones.
  virtual std::vector<std::string> fontFamilies();
};

// The X window that shows `hwnd`'s top-level window on the display, the choosers' parent (0 when
// none shows). The display backend sets where it is read while it runs; null takes it away.
void setParentWindows(std::function<unsigned long(HWND)> lookup);
unsigned long parentWindowOf(HWND hwnd);

// Gives the keyboard back to `hwnd`'s window on the display once a dialog shown over it has ended
// (the display backend sets how while it runs; null: nothing to do). The window manager would
// otherwise give it to whichever window it saw last.
void setOwnerReturn(std::function<void(HWND)> giveBack);
void returnToOwner(HWND hwnd);

// The chooser the system dialogs ask: the one set below, else the system's.
std::shared_ptr<Chooser> chooser();
// Puts a chooser in place (tests: their scripted one); null goes back to the system's. Returns
// the one set before (null: none was).
std::shared_ptr<Chooser> setChooser(std::shared_ptr<Chooser> replacement);
// The system's choice described above, whatever was set: it picks on its first answer.
std::shared_ptr<Chooser> systemChooser();

// Picks the desktop's chooser now: the portal on the bus at `portalBus` ("": the session bus;
// nullopt: no portal) when one answers there, else GTK when it can show windows, else headless.
std::shared_ptr<Chooser> pickChooser(const std::optional<std::string>& portalBus);
// The portal's chooser: each dialog connects anew and goes to GTK (else headless) when the portal
// is gone by then; fonts always do.
std::shared_ptr<Chooser> makePortalChooser(const std::string& portalBus);
// GTK's choosers, on the thread GTK belongs to; headless on another thread or without a display.
std::shared_ptr<Chooser> makeGtkChooser();
// Nobody: each dialog writes its kind and title to standard error and is cancelled.
std::shared_ptr<Chooser> makeHeadlessChooser();

}  // namespace desk::choosers

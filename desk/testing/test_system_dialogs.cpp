// The system dialogs' scripted chooser: the test's scripts, the records of what was shown, a
// failing file-dialog creation, the font families, and the chooser that answers what no script
// does (the system's, or the desktop's on a bus the test names).
#include <memory>
#include <mutex>

#include "desk/services/choosers/chooser.h"
#include "desk/services/system_dialogs.h"
#include "desk/testing/test_services.h"
#include "desk/window/window.h"

namespace desk::test {
namespace {

// Records the dialogs shown and answers them from the test's scripts, or passes them on. The mutex
// guards the fields and is not recursive: it is released before a script or a reply runs, so a
// script can itself call controls such as fileDialogs(), which lock it again.
class ScriptedChooser final : public choosers::Chooser {
 public:
  bool fileDialogsAvailable() override {
    std::lock_guard<std::mutex> lock(mutex);
    return !failFileCreation;
  }
  void fileDialogShown(const FileDialogRecord& dialog) override {
    std::lock_guard<std::mutex> lock(mutex);
    shownFiles.push_back(dialog);
  }
  choosers::Ending answerFileDialog(HWND window, const FileDialogRecord& dialog,
                                    choosers::Reply<FileDialogAnswer> reply) override {
    std::function<FileDialogAnswer(const FileDialogRecord&)> script;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // A copy is taken so that the call below runs without the lock and is unharmed if the test
      // replaces the script meanwhile.
      script = file;
    }
    if (!script) return passOn()->answerFileDialog(window, dialog, std::move(reply));
    // The script runs on the calling thread and the reply is given before this returns, so the
    // ending returned is null.
    reply(script(dialog));
    return nullptr;
  }
  void folderBrowserMade(HWND browser) override {
    std::lock_guard<std::mutex> lock(mutex);
    lastBrowser = browser;
  }
  choosers::Ending answerFolderBrowser(HWND browser, const std::u16string& prompt,
                                       choosers::Reply<FolderAnswer> reply) override {
    std::function<FolderAnswer(HWND)> script;
    {
      std::lock_guard<std::mutex> lock(mutex);
      script = folder;
    }
    if (!script) return passOn()->answerFolderBrowser(browser, prompt, std::move(reply));
    reply(script(browser));
    return nullptr;
  }
  size_t fontChooserShown(const FontChooserRecord& chooser) override {
    std::lock_guard<std::mutex> lock(mutex);
    shownFonts.push_back(chooser);
    // The index is what fontChooserSetUp later uses to replace this record: the first chooser gets
    // 0, the second 1.
    return shownFonts.size() - 1;
  }
  void fontChooserSetUp(size_t which, const FontChooserRecord& chooser) override {
    std::lock_guard<std::mutex> lock(mutex);
    // An index past the end, as when a reset has emptied the records, is ignored.
    if (which < shownFonts.size()) shownFonts[which] = chooser;
  }
  void answerFontChooser(HWND window, const FontChooserRecord& chooser,
                         choosers::Reply<desk::FontAnswer> reply) override {
    std::function<FontAnswer(const FontChooserRecord&)> script;
    {
      std::lock_guard<std::mutex> lock(mutex);
      script = font;
    }
    if (!script) return passOn()->answerFontChooser(window, chooser, std::move(reply));
    reply(script(chooser));
  }
  std::vector<std::string> fontFamilies() override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (families) return *families;
    }
    // Goes to the base class and not to passOn(), so useRealChoosers does not change where the
    // families come from.
    return Chooser::fontFamilies();
  }

  // Who answers what no script does: the system's chooser, or with useRealChoosers the
  // desktop's, picked by the first dialog that needs it.
  std::shared_ptr<choosers::Chooser> passOn() {
    // Taken here, so callers must have released the mutex before they call passOn().
    std::lock_guard<std::mutex> lock(mutex);
    if (!realBus) return choosers::systemChooser();
    if (!real) {
      // realBus has three cases: unset was handled above, empty becomes nullopt so that no bus is
      // named, and other text is passed as the bus. The choice is kept in real until
      // useRealChoosers or a reset drops it.
      real = choosers::pickChooser(realBus->empty() ? std::nullopt : std::optional<std::string>(*realBus));
    }
    return real;
  }

  std::mutex mutex;
  std::function<FileDialogAnswer(const FileDialogRecord&)> file;
  std::function<FolderAnswer(HWND)> folder;
  std::function<FontAnswer(const FontChooserRecord&)> font;
  bool failFileCreation = false;
  std::vector<FileDialogRecord> shownFiles;
  std::vector<FontChooserRecord> shownFonts;
  std::optional<std::vector<std::string>> families;
  HWND lastBrowser = nullptr;
  std::optional<std::string> realBus;
  std::shared_ptr<choosers::Chooser> real;
};

// The script, installed by each control.
ScriptedChooser& scripted() {
  static auto* s = new std::shared_ptr<ScriptedChooser>(std::make_shared<ScriptedChooser>());
  // Done on every call, reads such as fileDialogs() included, so the script takes over again if
  // another chooser was installed in between.
  choosers::setChooser(*s);
  return **s;
}

}  // namespace

void setFileDialogScript(std::function<FileDialogAnswer(const FileDialogRecord&)> script) {
  ScriptedChooser& s = scripted();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.file = std::move(script);
}

std::vector<FileDialogRecord> fileDialogs() {
  ScriptedChooser& s = scripted();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.shownFiles;
}

void failFileDialogCreation(bool fail) {
  ScriptedChooser& s = scripted();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failFileCreation = fail;
}

void setFolderBrowserScript(std::function<FolderAnswer(HWND)> script) {
  ScriptedChooser& s = scripted();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.folder = std::move(script);
}

HWND lastFolderBrowser() {
  ScriptedChooser& s = scripted();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Null until a browser has been made since the last reset.
  return s.lastBrowser;
}

bool clickControl(HWND parent, int id) {
  HWND c = GetDlgItem(parent, id);
  if (c == nullptr) return false;
  // SendMessage returns only when the click has been handled, so its direct effects are there when
  // this returns. The result true says only that the control was found.
  SendMessage(c, BM_CLICK, 0, 0);
  return true;
}

void setFontChooserScript(std::function<FontAnswer(const FontChooserRecord&)> script) {
  ScriptedChooser& s = scripted();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.font = std::move(script);
}

std::vector<FontChooserRecord> fontChoosers() {
  ScriptedChooser& s = scripted();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.shownFonts;
}

void setFontFamilies(std::optional<std::vector<std::string>> families) {
  ScriptedChooser& s = scripted();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.families = std::move(families);
}

void useRealChoosers(std::optional<std::string> portalBus) {
  ScriptedChooser& s = scripted();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.realBus = std::move(portalBus);
  // Drops the chooser picked for an earlier bus; otherwise passOn() would go on using it.
  s.real.reset();
}

// The scripted chooser stays installed; with its scripts and bus gone it passes dialogs on to the
// system's chooser.
void resetSystemDialogs() {
  {
    ScriptedChooser& s = scripted();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.file = nullptr;
    s.folder = nullptr;
    s.font = nullptr;
    s.failFileCreation = false;
    s.shownFiles.clear();
    s.shownFonts.clear();
    s.families.reset();
    s.lastBrowser = nullptr;
    s.realBus.reset();
    s.real.reset();
  }
  // Stands after the block so that the mutex is free by then.
  forgetOwnerHolds();
}

}  // namespace desk::test

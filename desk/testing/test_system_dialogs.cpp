// The system dialogs' scripted answerer: the test's scripts, the records of what was shown, a
// failing file-dialog creation, the font families and the road to the real choosers.
#include <memory>
#include <mutex>

#include "desk/services/system_dialogs.h"
#include "desk/testing/test_services.h"
#include "desk/window/window.h"

namespace desk::test {
namespace {

class ScriptedSystemDialogs final : public SystemDialogScript {
 public:
  bool fileDialogsAvailable() override {
    std::lock_guard<std::mutex> lock(mutex);
    return !failFileCreation;
  }
  void fileDialogShown(const FileDialogRecord& dialog) override {
    std::lock_guard<std::mutex> lock(mutex);
    shownFiles.push_back(dialog);
  }
  std::optional<FileDialogAnswer> answerFileDialog(const FileDialogRecord& dialog) override {
    std::function<FileDialogAnswer(const FileDialogRecord&)> script;
    {
      std::lock_guard<std::mutex> lock(mutex);
      script = file;
    }
    if (!script) return std::nullopt;
    return script(dialog);
  }
  void folderBrowserMade(HWND browser) override {
    std::lock_guard<std::mutex> lock(mutex);
    lastBrowser = browser;
  }
  std::optional<FolderAnswer> answerFolderBrowser(HWND browser) override {
    std::function<FolderAnswer(HWND)> script;
    {
      std::lock_guard<std::mutex> lock(mutex);
      script = folder;
    }
    if (!script) return std::nullopt;
    return script(browser);
  }
  size_t fontChooserShown(const FontChooserRecord& chooser) override {
    std::lock_guard<std::mutex> lock(mutex);
    shownFonts.push_back(chooser);
    return shownFonts.size() - 1;
  }
  void fontChooserSetUp(size_t which, const FontChooserRecord& chooser) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (which < shownFonts.size()) shownFonts[which] = chooser;
  }
  std::optional<FontAnswer> answerFontChooser(const FontChooserRecord& chooser) override {
    std::function<FontAnswer(const FontChooserRecord&)> script;
    {
      std::lock_guard<std::mutex> lock(mutex);
      script = font;
    }
    if (!script) return std::nullopt;
    return script(chooser);
  }
  std::optional<std::vector<std::string>> fontFamilies() override {
    std::lock_guard<std::mutex> lock(mutex);
    return families;
  }
  std::optional<std::string> realChoosers() override {
    std::lock_guard<std::mutex> lock(mutex);
    return realBus;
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
};

// The script, installed by each control.
ScriptedSystemDialogs& scripted() {
  static auto* s = new std::shared_ptr<ScriptedSystemDialogs>(std::make_shared<ScriptedSystemDialogs>());
  setSystemDialogScript(*s);
  return **s;
}

}  // namespace

void setFileDialogScript(std::function<FileDialogAnswer(const FileDialogRecord&)> script) {
  ScriptedSystemDialogs& s = scripted();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.file = std::move(script);
}

std::vector<FileDialogRecord> fileDialogs() {
  ScriptedSystemDialogs& s = scripted();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.shownFiles;
}

void failFileDialogCreation(bool fail) {
  ScriptedSystemDialogs& s = scripted();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failFileCreation = fail;
}

void setFolderBrowserScript(std::function<FolderAnswer(HWND)> script) {
  ScriptedSystemDialogs& s = scripted();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.folder = std::move(script);
}

HWND lastFolderBrowser() {
  ScriptedSystemDialogs& s = scripted();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.lastBrowser;
}

bool clickControl(HWND parent, int id) {
  HWND c = GetDlgItem(parent, id);
  if (c == nullptr) return false;
  SendMessage(c, BM_CLICK, 0, 0);
  return true;
}

void setFontChooserScript(std::function<FontAnswer(const FontChooserRecord&)> script) {
  ScriptedSystemDialogs& s = scripted();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.font = std::move(script);
}

std::vector<FontChooserRecord> fontChoosers() {
  ScriptedSystemDialogs& s = scripted();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.shownFonts;
}

void setFontFamilies(std::optional<std::vector<std::string>> families) {
  ScriptedSystemDialogs& s = scripted();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.families = std::move(families);
}

void useRealChoosers(std::optional<std::string> portalBus) {
  ScriptedSystemDialogs& s = scripted();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.realBus = std::move(portalBus);
}

void resetSystemDialogs() {
  {
    ScriptedSystemDialogs& s = scripted();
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
  }
  forgetOwnerHolds();
}

}  // namespace desk::test

// The desktop's choosers behind the chooser interface: the portal's and GTK's. What a dialog was
// told goes to them one to one (desk/services/choosers/request.h) and their answers come back as
// the dialogs' own.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>

#include "desk/detail/codec.h"
#include "desk/errors.h"
#include "desk/services/choosers/chooser.h"
#include "desk/services/choosers/gtk_chooser.h"
#include "desk/services/choosers/portal_chooser.h"
#include "desk/services/system_dialog_frame.h"
#include "desk/window/dialog.h"
#include "desk/window/gdi.h"
#include "desk/window/window.h"
#include "vesk/utf.h"

namespace desk::choosers {

namespace {

using desk::detail::utf16ToUtf8;
using desk::detail::utf8ToUtf16;

// A pattern list as globs: "*.*", all files to the system's dialog, is "*" to a chooser here.
std::vector<std::string> globsOf(const std::string& patterns) {
  std::vector<std::string> globs;
  size_t start = 0;
  while (start <= patterns.size()) {
    size_t end = patterns.find(';', start);
    if (end == std::string::npos) end = patterns.size();
    std::string glob = patterns.substr(start, end - start);
    if (glob == "*.*") glob = "*";
    if (!glob.empty()) globs.push_back(std::move(glob));
    start = end + 1;
  }
  return globs;
}

// The window that asked: the owner of the dialog's modal window.
unsigned long parentOf(HWND dialog) {
  HWND owner = dialog ? GetWindow(dialog, GW_OWNER) : nullptr;
  return parentWindowOf(owner);
}

FileRequest fileRequestOf(const FileDialogRecord& record, HWND window) {
  FileRequest request;
  request.parentWindow = parentWindowOf(record.owner);
  if (request.parentWindow == 0) request.parentWindow = parentOf(window);
  request.save = record.save;
  request.directory = (record.options & FOS_PICKFOLDERS) != 0;
  request.multiple = !record.save && (record.options & FOS_ALLOWMULTISELECT) != 0;
  request.confirmOverwrite = (record.options & FOS_OVERWRITEPROMPT) != 0;
  request.title = utf16ToUtf8(fileDialogCaption(record));
  request.acceptLabel = utf16ToUtf8(record.okLabel);
  // Paths are page text here, the names' bytes to the chooser (vesk/utf.h); a suggested name is
  // shown to the person, who may keep or change it.
  request.currentFolder = Vesk::utf::textToBytes(utf16ToUtf8(record.folder));
  request.currentName = Vesk::utf::displayText(utf16ToUtf8(record.fileName));
  for (const auto& [name, patterns] : record.fileTypes) {
    request.filters.push_back(FileFilter{utf16ToUtf8(name), globsOf(utf16ToUtf8(patterns))});
  }
  if (record.fileTypeIndex >= 1 && record.fileTypeIndex <= request.filters.size()) {
    request.currentFilter = record.fileTypeIndex - 1;
  }
  for (const FileDialogCheckBox& box : record.checkBoxes) {
    request.choices.push_back(CheckChoice{std::to_string(box.id), utf16ToUtf8(box.label), box.checked});
  }
  return request;
}

std::u16string textOfWindow(HWND hwnd) {
  if (hwnd == nullptr) return std::u16string();
  std::u16string buffer(static_cast<size_t>(GetWindowTextLength(hwnd)) + 1, u'\0');
  const int n = GetWindowText(hwnd, buffer.data(), static_cast<int>(buffer.size()));
  buffer.resize(static_cast<size_t>(std::max(n, 0)));
  return buffer;
}

// The chooser is told what the callback made of the browser.
FileRequest folderRequestOf(HWND browser) {
  FileRequest request;
  request.parentWindow = parentOf(browser);
  request.directory = true;
  request.title = utf16ToUtf8(textOfWindow(browser));
  request.acceptLabel = utf16ToUtf8(textOfWindow(GetDlgItem(browser, IDOK)));
  request.currentFolder =
      Vesk::utf::textToBytes(utf16ToUtf8(detail::systemDialogSelection(browser)));
  for (HWND box : detail::browserCheckBoxes(browser)) {
    request.choices.push_back(CheckChoice{std::to_string(GetDlgCtrlID(box)),
                                          utf16ToUtf8(textOfWindow(box)),
                                          SendMessage(box, BM_GETCHECK, 0, 0) == BST_CHECKED});
  }
  return request;
}

// The chooser's final check states by the dialog's numeric ids.
template <typename Id>
std::map<Id, bool> checksOf(const FileAnswer& answer) {
  std::map<Id, bool> checks;
  for (const auto& [id, state] : answer.choices) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(id.c_str(), &end, 10);
    if (end != id.c_str() && *end == '\0') checks[static_cast<Id>(number)] = state;
  }
  return checks;
}

FileDialogAnswer fileAnswerOf(const FileAnswer& chosen) {
  FileDialogAnswer answer;
  switch (chosen.outcome) {
    case Outcome::Chosen:
      answer.kind = FileDialogAnswer::Kind::Choose;
      // A name that is no UTF-8 reaches the page as its escaped text, never as U+FFFD.
      for (const std::string& path : chosen.paths) {
        answer.paths.push_back(Vesk::utf::bytesToText(path));
      }
      answer.unreadable = chosen.notLocal;
      answer.checks = checksOf<DWORD>(chosen);
      break;
    case Outcome::Failed:
      answer.kind = FileDialogAnswer::Kind::Fail;
      break;
    default:
      answer.kind = FileDialogAnswer::Kind::Cancel;
  }
  return answer;
}

// A folder without a local path is no choice the browser can give.
FolderAnswer folderAnswerOf(const FileAnswer& chosen) {
  FolderAnswer answer;
  answer.checks = checksOf<int>(chosen);
  if (chosen.outcome == Outcome::Chosen && !chosen.paths.empty() && !chosen.notLocal.count(0)) {
    answer.choose = true;
    answer.path = Vesk::utf::bytesToText(chosen.paths.front());
  } else if (chosen.outcome == Outcome::Failed) {
    answer.lastError = ERROR_NOT_ENOUGH_MEMORY;
  }
  return answer;
}

FileDialogAnswer failedFileAnswer() {
  FileDialogAnswer answer;
  answer.kind = FileDialogAnswer::Kind::Fail;
  return answer;
}

FolderAnswer failedFolderAnswer() {
  FolderAnswer answer;
  answer.lastError = ERROR_NOT_ENOUGH_MEMORY;
  return answer;
}

// GTK's choosers run modally inside the dialog's loop, on its thread, serving its queue meanwhile.
class GtkChooser final : public Chooser {
 public:
  Ending answerFileDialog(HWND window, const FileDialogRecord& dialog,
                          Reply<FileDialogAnswer> reply) override {
    if (!gtkAvailable()) return headless_->answerFileDialog(window, dialog, std::move(reply));
    auto pump = detail::systemDialogPump(window);
    reply(pump ? fileAnswerOf(runGtkFileChooser(fileRequestOf(dialog, window), pump))
               : failedFileAnswer());
    return nullptr;
  }

  Ending answerFolderBrowser(HWND browser, const std::u16string& prompt,
                             Reply<FolderAnswer> reply) override {
    if (!gtkAvailable()) return headless_->answerFolderBrowser(browser, prompt, std::move(reply));
    auto pump = detail::systemDialogPump(browser);
    reply(pump ? folderAnswerOf(runGtkFileChooser(folderRequestOf(browser), pump))
               : failedFolderAnswer());
    return nullptr;
  }

  // Started from the chooser's initial font; the choice replaces the face, size, weight and
  // slant, and everything else the caller set stays.
  void answerFontChooser(HWND window, const FontChooserRecord& chooser,
                         Reply<desk::FontAnswer> reply) override {
    if (!gtkAvailable()) return headless_->answerFontChooser(window, chooser, std::move(reply));
    desk::FontAnswer answer;
    auto pump = detail::systemDialogPump(window);
    if (!pump) {
      answer.kind = desk::FontAnswer::Kind::Fail;
      return reply(answer);
    }
    HDC dc = GetDC(nullptr);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(nullptr, dc);
    const LOGFONTW& initial = chooser.initial;
    FontRequest request;
    request.parentWindow = parentOf(window);
    request.face = utf16ToUtf8(detail::wideView(initial.lfFaceName));
    const int height = initial.lfHeight < 0 ? -initial.lfHeight : initial.lfHeight;
    request.points = height != 0 && dpi > 0 ? MulDiv(height, 72, dpi) : 12;
    request.weight = initial.lfWeight > 0 ? static_cast<int>(initial.lfWeight) : 400;
    request.italic = initial.lfItalic != 0;
    const choosers::FontAnswer chosen = runGtkFontChooser("Font", request, pump);
    if (chosen.outcome == Outcome::Failed) {
      answer.kind = desk::FontAnswer::Kind::Fail;
      return reply(answer);
    }
    if (chosen.outcome != Outcome::Chosen) return reply(answer);
    LOGFONTW font = initial;
    const std::u16string face = utf8ToUtf16(chosen.face);
    // The face field holds 31 units and the terminator; a surrogate pair is never split.
    const size_t n = Vesk::utf::unitsWithin(face, 31);
    std::fill(std::begin(font.lfFaceName), std::end(font.lfFaceName), u'\0');
    std::memcpy(font.lfFaceName, face.data(), n * sizeof(char16_t));
    font.lfHeight = -MulDiv(chosen.points, dpi > 0 ? dpi : 96, 72);
    font.lfWeight = chosen.weight;
    font.lfItalic = chosen.italic ? 1 : 0;
    answer.kind = desk::FontAnswer::Kind::Choose;
    answer.font = font;
    reply(answer);
  }

 private:
  std::shared_ptr<Chooser> headless_ = makeHeadlessChooser();
};

// The portal shows its chooser out of this process and answers on its connection's thread; the
// dialog's loop runs meanwhile.
class PortalChooser final : public Chooser {
 public:
  explicit PortalChooser(std::string bus) : bus_(std::move(bus)) {}

  Ending answerFileDialog(HWND window, const FileDialogRecord& dialog,
                          Reply<FileDialogAnswer> reply) override {
    auto portal = connect();
    if (!portal) return gtk_->answerFileDialog(window, dialog, std::move(reply));
    return start(portal, fileRequestOf(dialog, window),
                 [reply](const FileAnswer& chosen) { reply(fileAnswerOf(chosen)); });
  }

  Ending answerFolderBrowser(HWND browser, const std::u16string& prompt,
                             Reply<FolderAnswer> reply) override {
    auto portal = connect();
    if (!portal) return gtk_->answerFolderBrowser(browser, prompt, std::move(reply));
    return start(portal, folderRequestOf(browser),
                 [reply](const FileAnswer& chosen) { reply(folderAnswerOf(chosen)); });
  }

  void answerFontChooser(HWND window, const FontChooserRecord& chooser,
                         Reply<desk::FontAnswer> reply) override {
    gtk_->answerFontChooser(window, chooser, std::move(reply));
  }

 private:
  // A connection of the dialog's own, while the portal still answers.
  std::shared_ptr<PortalFileChooser> connect() const {
    std::string error;
    auto portal = PortalFileChooser::connect(bus_, error);
    return portal && portal->available() ? portal : nullptr;
  }

  // Ends the request when the dialog ends, however it ends: a portal still showing its chooser is
  // asked to take it down, and the connection goes.
  static Ending start(std::shared_ptr<PortalFileChooser> portal, const FileRequest& request,
                      std::function<void(const FileAnswer&)> done) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    const bool started = portal->start(request, [answered, done](FileAnswer chosen) {
      answered->store(true);
      done(chosen);
    });
    if (!started) {
      FileAnswer failed;
      failed.outcome = Outcome::Failed;
      failed.error = "a request is already under way";
      answered->store(true);
      done(failed);
    }
    return [portal, answered]() mutable {
      if (!answered->load()) portal->close();
      portal.reset();
    };
  }

  std::string bus_;
  std::shared_ptr<Chooser> gtk_ = makeGtkChooser();
};

}  // namespace

std::shared_ptr<Chooser> makePortalChooser(const std::string& portalBus) {
  return std::make_shared<PortalChooser>(portalBus);
}

std::shared_ptr<Chooser> makeGtkChooser() { return std::make_shared<GtkChooser>(); }

}  // namespace desk::choosers

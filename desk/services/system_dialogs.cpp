/*
 * Runs the file dialogs and the folder browser as modal windows whose answers come from a chooser
 * object. A call builds a dialog window, disables its owner and posts kPresent to it; handling
 * that message asks the chooser, which replies at once or later from any thread through kAnswered.
 * Either way the outcome ends the nested loop, and the caller turns it into an HRESULT or an item
 * list. The maps of running dialogs and held owners share one mutex, which is released before
 * window functions or chooser calls are made.
 */
#include "desk/services/system_dialogs.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

#include "desk/detail/codec.h"
#include "desk/detail/owner_enabling.h"
#include "desk/errors.h"
#include "desk/services/choosers/chooser.h"
#include "desk/services/folders.h"
#include "desk/services/sysinfo.h"
#include "desk/services/system_dialog_frame.h"
#include "desk/window/dialog.h"
#include "desk/window/message.h"
#include "desk/window/nested_loop.h"
#include "desk/window/thread.h"
#include "desk/window/window.h"
#include "vesk/utf.h"

namespace desk {

// The item list the shell functions hand out (desk/services/shell.cpp makes the same): the UTF-8 path and
// its terminator in one malloc'd block, freed with CoTaskMemFree or ILFree.
struct ITEMIDLIST {
  // Declared with one element, but the block is allocated as long as the path needs, so sizeof
  // says nothing about the length.
  char path[1];
};

namespace {

using detail::utf16ToUtf8;
using detail::utf8ToUtf16;
using detail::wideView;
using detail::kAnswered;
using detail::kCancelled;
using detail::kConfirmed;
using detail::kFailed;
using detail::kPending;
using detail::kPresent;

// Guards both owners() and modals(). It is not recursive, so code that may send messages or come
// back into this file has to run after it is released.
std::mutex& stateMutex() {
  static std::mutex m;
  return m;
}

struct Owners {
  std::map<HWND, std::pair<int, bool>> holds;  // owner: holds, whether it was disabled before
};

Owners& owners() {
  static Owners s;
  return s;
}

// ---- the modal frame every system dialog runs in ----

const char16_t kDialogClass[] = u"DeskSystemDialog";
const char16_t kHostClass[] = u"SHBrowseForFolder ShellNameSpace Control";
const char16_t kTreeClass[] = u"SysTreeView32";

// The state of one running dialog, found by its window. runModal and the map both hold it, and
// modalOf hands out a further reference, so it outlives a handler that is still using it.
struct Modal {
  std::shared_ptr<NestedLoop> loop;
  std::function<LRESULT(HWND)> present;
  // Set by askChooser when the presentation starts; without it kAnswered ends the dialog as
  // cancelled.
  std::function<LRESULT(HWND)> answered;
  std::u16string selection;  // BFFM_SETSELECTIONW
};

std::map<HWND, std::shared_ptr<Modal>>& modals() {
  static std::map<HWND, std::shared_ptr<Modal>> m;
  return m;
}

std::shared_ptr<Modal> modalOf(HWND hwnd) {
  std::lock_guard<std::mutex> lock(stateMutex());
  auto it = modals().find(hwnd);
  return it == modals().end() ? nullptr : it->second;
}

LRESULT dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case kPresent: {
      auto modal = modalOf(hwnd);
      // The dialog may have been closed between the posting of kPresent and its arrival; the
      // chooser is then not asked at all.
      if (!modal || modal->loop->ended()) return 0;
      LRESULT result = kFailed;
      try {
        result = modal->present ? modal->present(hwnd) : kCancelled;
      } catch (...) {
        result = kFailed;
      }
      // With kPending the loop keeps running and the window stays up until kAnswered or a close
      // ends it.
      if (result != kPending) modal->loop->end(result);
      return 0;
    }
    case kAnswered: {
      auto modal = modalOf(hwnd);
      if (!modal || modal->loop->ended()) return 0;
      LRESULT result = kFailed;
      try {
        result = modal->answered ? modal->answered(hwnd) : kCancelled;
      } catch (...) {
        result = kFailed;
      }
      modal->loop->end(result);
      return 0;
    }
    case BFFM_SETSELECTIONW: {
      auto modal = modalOf(hwnd);
      // Only the form with a path string (wParam not zero) is recorded. The text is copied, so the
      // sender may free its own afterwards.
      if (modal && wParam && lParam) {
        modal->selection = std::u16string(wideView(reinterpret_cast<const char16_t*>(lParam)));
      }
      return 0;
    }
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY: {
      // Closed from outside (or with its owner): the dialog ends as cancelled.
      if (auto modal = modalOf(hwnd)) modal->loop->end(kCancelled);
      return 0;
    }
    default:
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

LRESULT plainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProc(hwnd, message, wParam, lParam);
}

// call_once lets dialogs on several threads start together while the classes are registered once.
// The host and tree classes have default behaviour only; they give the folder browser's child
// windows their class names.
void registerClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerDialogClasses();
    for (auto [name, proc] : {std::pair{kDialogClass, &dialogProc},
                              std::pair{kHostClass, &plainProc}, std::pair{kTreeClass, &plainProc}}) {
      WNDCLASSEX wc;
      wc.lpfnWndProc = proc;
      wc.lpszClassName = name;
      RegisterClassEx(&wc);
    }
  });
}

HWND child(HWND parent, const char16_t* cls, const char16_t* text, int id, int x, int y, int w,
           int h, DWORD style = 0) {
  // For a child window the menu argument carries the control id, which is what GetDlgCtrlID
  // returns later. The id is widened through intptr_t to the size of a pointer.
  return CreateWindowEx(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent,
                        reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
}

// Ties one hold on the owner to a scope, so the early return after a failed post and an exception
// from `setup` release it as well. A null owner is left alone.
struct OwnerHold {
  explicit OwnerHold(HWND owner) : owner(owner) {
    if (owner) holdOwner(owner);
  }
  ~OwnerHold() {
    if (owner) releaseOwner(owner);
  }
  HWND owner;
};

// Makes the dialog window, lets `setup` build on it, holds the owner and runs the loop until the
// presentation answers or the window goes. kConfirmed, kCancelled or kFailed.
LRESULT runModal(HWND owner, const std::u16string& caption, int width, int height,
                 const std::function<void(HWND)>& setup, std::function<LRESULT(HWND)> present,
                 HWND* made = nullptr) {
  registerClasses();
  HWND hwnd = CreateWindowEx(0, kDialogClass, caption.c_str(), WS_POPUP | WS_CAPTION, 0, 0, width,
                             height, owner && IsWindow(owner) ? owner : nullptr, nullptr, nullptr,
                             nullptr);
  if (hwnd == nullptr) return kFailed;
  if (made) *made = hwnd;
  // Once the dialog has gone and its owner takes input again, the owner has the keyboard, here
  // and on the display (ended last: after the two below).
  struct GiveBack {
    HWND owner;
    ~GiveBack() {
      // A nested dialog may leave the owner disabled because an outer one still holds it; focus is
      // then not moved to it.
      if (!owner || !IsWindow(owner) || !IsWindowVisible(owner) || !IsWindowEnabled(owner)) return;
      SetForegroundWindow(owner);
      choosers::returnToOwner(owner);
    }
  } giveBack{owner && IsWindow(owner) ? owner : nullptr};
  auto modal = std::make_shared<Modal>();
  modal->loop = std::make_shared<NestedLoop>();
  modal->present = std::move(present);
  {
    std::lock_guard<std::mutex> lock(stateMutex());
    // Registered before `setup` runs, because a browse callback called from there may already send
    // BFFM_SETSELECTIONW, which would find no dialog otherwise.
    modals()[hwnd] = modal;
  }
  struct Cleanup {
    HWND hwnd;
    ~Cleanup() {
      // The window goes before the map entry, since WM_DESTROY still looks the dialog up, and
      // before the lock is taken, since that lookup takes the same mutex. The cancel that
      // WM_DESTROY reports changes nothing for the caller: the result has been read by then.
      if (IsWindow(hwnd)) DestroyWindow(hwnd);
      std::lock_guard<std::mutex> lock(stateMutex());
      modals().erase(hwnd);
    }
  } cleanup{hwnd};
  // Declared last and so undone first: the owner is released before the dialog window is
  // destroyed, and both are done when GiveBack checks whether the owner is enabled.
  OwnerHold hold(owner && IsWindow(owner) ? owner : nullptr);
  if (setup) setup(hwnd);
  ShowWindow(hwnd, SW_SHOWNORMAL);
  // The presentation is posted rather than called, so it runs inside the loop and a chooser that
  // answers later finds the loop already serving messages.
  if (!PostMessage(hwnd, kPresent, 0, 0)) return kFailed;
  const LRESULT result = modal->loop->run(kCancelled);
  // A WM_QUIT seen by the loop outweighs an answer: the dialog counts as cancelled even if it was
  // confirmed.
  return modal->loop->quitReceived() ? kCancelled : result;
}

void headless(const char* kind, const std::u16string& title) {
  std::fprintf(stderr, "%s: %s (no answer: cancelled)\n", kind, utf16ToUtf8(title).c_str());
}

std::u16string text(const char16_t* s) { return std::u16string(wideView(s)); }

// ---- asking the chooser ----

// What the dialog calls when it ends; the chooser's part of one dialog.
struct AskingEnd {
  // The chooser's way to take down what it started; it may be empty, and EndAsking then does
  // nothing.
  choosers::Ending ending;
};

// One dialog's answer from its chooser: given before the chooser's call returned, or later from
// any thread (kAnswered then fetches it on the dialog's thread).
template <typename Answer>
struct Asking : AskingEnd {
  std::mutex mutex;
  bool returned = false;  // the chooser's call has returned: a later answer is posted
  std::optional<Answer> answer;
};

template <typename Answer>
choosers::Reply<Answer> replyTo(HWND dialog, const std::shared_ptr<Asking<Answer>>& asking) {
  // The reply owns a reference to `asking`, so a chooser that answers long after the dialog has
  // ended still writes to live memory. The window handle is used only for the post.
  return [dialog, asking](Answer answer) {
    bool post = false;
    {
      std::lock_guard<std::mutex> lock(asking->mutex);
      if (asking->answer) return;  // the first answer counts
      asking->answer = std::move(answer);
      // `returned` is read under the same lock that askChooser sets it under. An answer is
      // therefore either picked up by askChooser directly or announced by a post, never both and
      // never neither.
      post = asking->returned;
    }
    // Fails only when the dialog has already gone.
    if (post) PostMessage(dialog, kAnswered, 0, 0);
  };
}

// Asks `ask` (the chooser's call, given the reply) for the dialog's answer: `finish` gives the
// dialog's outcome from it, now or once kAnswered brings it (kPending meanwhile).
template <typename Answer>
LRESULT askChooser(HWND dialog, const std::shared_ptr<Asking<Answer>>& asking,
                   const std::function<choosers::Ending(choosers::Reply<Answer>)>& ask,
                   std::function<LRESULT(const Answer&)> finish) {
  auto modal = modalOf(dialog);
  if (!modal) return kFailed;
  // Runs on the dialog's thread when kAnswered arrives. `finish` may refer to locals of the
  // function that called runModal, which are still there because that call does not return before
  // the loop ends.
  modal->answered = [asking, finish](HWND) -> LRESULT {
    std::optional<Answer> answer;
    {
      std::lock_guard<std::mutex> lock(asking->mutex);
      answer = asking->answer;
    }
    return answer ? finish(*answer) : kFailed;
  };
  asking->ending = ask(replyTo(dialog, asking));
  std::optional<Answer> answer;
  {
    std::lock_guard<std::mutex> lock(asking->mutex);
    asking->returned = true;
    answer = asking->answer;
  }
  // An answer given during `ask` ends the dialog without a kAnswered message. Otherwise kPending
  // leaves the loop running.
  return answer ? finish(*answer) : kPending;
}

// Ends the chooser's part when the dialog ends, however it ends.
struct EndAsking {
  std::shared_ptr<AskingEnd> asking;
  ~EndAsking() {
    if (!asking->ending) return;
    // A chooser taken down answers a dialog that is gone: its failed post must not replace the
    // error the dialog leaves its caller.
    const DWORD error = GetLastError();
    // Moved out before the call, so the stored ending is empty if anything looks at it while it
    // runs.
    choosers::Ending ending = std::move(asking->ending);
    ending();
    SetLastError(error);
  }
};

// Serves the thread's queue while GTK has the chooser; false once the dialog must end (closed
// from outside, or a WM_QUIT, which is posted again for the enclosing loop).
std::function<bool()> queuePump(const std::shared_ptr<NestedLoop>& loop) {
  // The lambda shares ownership of the loop, so it can still be called after the dialog has gone
  // and then returns false. The end is checked before each message because the one just dispatched
  // may have closed the dialog.
  return [loop] {
    MSG msg;
    while (!loop->ended() && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        return false;
      }
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
    return !loop->ended();
  };
}

// The check boxes a browse callback put on the browser.
std::vector<HWND> checkBoxesOf(HWND browser) {
  std::vector<HWND> boxes;
  EnumChildWindows(
      browser,
      [](HWND hwnd, LPARAM data) -> BOOL {
        char16_t name[16] = {};
        GetClassName(hwnd, name, 16);
        std::u16string cls(name);
        // Class names compare without regard to case, so "Button" and "BUTTON" must both match.
        // Upper-casing ASCII letters is enough for this name.
        for (char16_t& c : cls) {
          if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        }
        const LONG_PTR style = GetWindowLongPtr(hwnd, GWL_STYLE);
        // The low four bits of the style hold the kind of button; the other bits, such as
        // WS_VISIBLE, must not take part in the comparison.
        if (cls == u"BUTTON" && (style & 0xF) == static_cast<LONG_PTR>(BS_AUTOCHECKBOX)) {
          reinterpret_cast<std::vector<HWND>*>(data)->push_back(hwnd);
        }
        return 1;
      },
      reinterpret_cast<LPARAM>(&boxes));
  return boxes;
}

}  // namespace

namespace detail {

LRESULT runSystemDialog(HWND owner, const std::u16string& caption, int width, int height,
                        const std::function<void(HWND)>& setup,
                        std::function<LRESULT(HWND)> present) {
  return runModal(owner, caption, width, height, setup, std::move(present));
}

HWND systemDialogChild(HWND parent, const char16_t* cls, const char16_t* text, int id, int x,
                       int y, int w, int h) {
  return child(parent, cls, text, id, x, y, w, h);
}

void systemDialogUnanswered(const char* kind, const std::u16string& title) {
  headless(kind, title);
}

std::function<bool()> systemDialogPump(HWND dialog) {
  auto modal = modalOf(dialog);
  if (!modal) return nullptr;
  return queuePump(modal->loop);
}

std::u16string systemDialogSelection(HWND browser) {
  auto modal = modalOf(browser);
  // Set on the browser's thread, which asks.
  return modal ? modal->selection : std::u16string();
}

std::vector<HWND> browserCheckBoxes(HWND browser) { return checkBoxesOf(browser); }

}  // namespace detail

// ---- owners ----

int holdOwner(HWND owner) {
  if (owner == nullptr) return 0;
  bool first = false;
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(stateMutex());
    auto& entry = owners().holds[owner];
    first = entry.first == 0;
    count = ++entry.first;
  }
  if (first) {
    // Called without the lock, so message handling that it sets off can use the functions here.
    // The earlier state is kept because an owner that was already disabled must stay so after the
    // last release.
    const bool wasDisabled = detail::setOwnerEnabled(owner, false);
    std::lock_guard<std::mutex> lock(stateMutex());
    owners().holds[owner].second = wasDisabled;
  }
  return count;
}

int releaseOwner(HWND owner) {
  if (owner == nullptr) return 0;
  bool enable = false;
  int left = 0;
  {
    std::lock_guard<std::mutex> lock(stateMutex());
    auto it = owners().holds.find(owner);
    // A release without a matching hold changes nothing, so the count does not go below zero.
    if (it == owners().holds.end()) return 0;
    left = --it->second.first;
    if (left <= 0) {
      enable = !it->second.second;
      owners().holds.erase(it);
    }
  }
  // The owner may have been destroyed during the dialog, hence the check before it is enabled.
  if (enable && IsWindow(owner)) detail::setOwnerEnabled(owner, true);
  return left;
}

int ownerHolds(HWND owner) {
  std::lock_guard<std::mutex> lock(stateMutex());
  // Looked up with find, because operator[] would add an entry for a window that was merely asked
  // about.
  auto it = owners().holds.find(owner);
  return it == owners().holds.end() ? 0 : it->second.first;
}

// ---- file dialogs ----

HRESULT ShellItem::GetDisplayName(SIGDN kind, std::u16string* name) const {
  if (name == nullptr) return E_POINTER;
  // Path text is the one form supported. An item the chooser marked unreadable fails here, and
  // `name` is left as it was.
  if (kind != SIGDN_FILESYSPATH || !readable_) return E_FAIL;
  *name = path_;
  return S_OK;
}

HRESULT SHCreateItemFromParsingName(const char16_t* path, void*, std::shared_ptr<ShellItem>* item) {
  if (item == nullptr) return E_POINTER;
  // Cleared first, so after a failure the caller does not hold an item from an earlier call.
  item->reset();
  // The path is page text: a name that is no UTF-8 stands in it escaped (vesk/utf.h).
  const std::string p = Vesk::utf::textToBytes(utf16ToUtf8(wideView(path)));
  struct stat st;
  if (p.empty() || stat(p.c_str(), &st) != 0) return static_cast<HRESULT>(0x80070002);
  *item = std::make_shared<ShellItem>(text(path));
  return S_OK;
}

FileDialog::FileDialog(bool save) {
  record_.save = save;
  // Starting options: a save dialog asks before overwriting, an open dialog demands an existing
  // file, and both demand an existing path. SetOptions replaces them all, so a caller who wants to
  // add a flag combines it with what GetOptions gives.
  record_.options = save ? FOS_OVERWRITEPROMPT | FOS_PATHMUSTEXIST
                         : FOS_PATHMUSTEXIST | FOS_FILEMUSTEXIST;
}

HRESULT FileDialog::SetOptions(DWORD options) {
  record_.options = options;
  return S_OK;
}
HRESULT FileDialog::GetOptions(DWORD* options) const {
  if (options == nullptr) return E_POINTER;
  *options = record_.options;
  return S_OK;
}
HRESULT FileDialog::SetFileName(const char16_t* name) {
  record_.fileName = text(name);
  return S_OK;
}
HRESULT FileDialog::SetFolder(const ShellItem* folder) {
  if (folder == nullptr) return E_INVALIDARG;
  std::u16string path;
  // An item without a readable path is refused, and the folder set earlier stays.
  if (FAILED(folder->GetDisplayName(SIGDN_FILESYSPATH, &path))) return E_INVALIDARG;
  record_.folder = path;
  return S_OK;
}
HRESULT FileDialog::SetTitle(const char16_t* title) {
  record_.title = text(title);
  return S_OK;
}
HRESULT FileDialog::SetOkButtonLabel(const char16_t* label) {
  record_.okLabel = text(label);
  return S_OK;
}
HRESULT FileDialog::SetFileTypes(UINT count, const COMDLG_FILTERSPEC* types) {
  if (count == 0 || types == nullptr) return E_INVALIDARG;
  // Only once, as the system dialog allows.
  if (!record_.fileTypes.empty()) return E_FAIL;
  for (UINT i = 0; i < count; ++i) record_.fileTypes.emplace_back(text(types[i].pszName), text(types[i].pszSpec));
  return S_OK;
}
HRESULT FileDialog::SetFileTypeIndex(UINT index) {
  // The index counts from 1 and needs SetFileTypes first: with three types 1 to 3 are accepted, 0
  // and 4 are not, and with no types every index is refused.
  if (index == 0 || index > record_.fileTypes.size()) return E_INVALIDARG;
  record_.fileTypeIndex = index;
  return S_OK;
}
HRESULT FileDialog::SetDefaultExtension(const char16_t* extension) {
  record_.defaultExtension = text(extension);
  return S_OK;
}
HRESULT FileDialog::StartVisualGroup(DWORD id, const char16_t*) {
  if (record_.groupOpen) return E_FAIL;
  // The id stays recorded after EndVisualGroup, so AddCheckButton goes on refusing it for a box; 0
  // there stands for no group.
  record_.groupId = id;
  record_.groupOpen = true;
  return S_OK;
}
HRESULT FileDialog::EndVisualGroup() {
  if (!record_.groupOpen) return E_FAIL;
  record_.groupOpen = false;
  return S_OK;
}
HRESULT FileDialog::AddCheckButton(DWORD id, const char16_t* label, BOOL checked) {
  if (id == record_.groupId && record_.groupId != 0) return E_INVALIDARG;
  for (const auto& box : record_.checkBoxes) {
    if (box.id == id) return E_INVALIDARG;
  }
  record_.checkBoxes.push_back(FileDialogCheckBox{id, text(label), checked != 0});
  // The initial state is also the final one until a confirmed Show changes it, so
  // GetCheckButtonState answers before the dialog is shown and after a cancel.
  finalChecks_[id] = checked != 0;
  return S_OK;
}
HRESULT FileDialog::GetCheckButtonState(DWORD id, BOOL* checked) const {
  if (checked == nullptr) return E_POINTER;
  auto it = finalChecks_.find(id);
  if (it == finalChecks_.end()) return E_INVALIDARG;
  *checked = it->second ? 1 : 0;
  return S_OK;
}

std::u16string fileDialogCaption(const FileDialogRecord& dialog) {
  if (!dialog.title.empty()) return dialog.title;
  return dialog.save ? u"Save As" : u"Open";
}

HRESULT FileDialog::Show(HWND owner) {
  record_.owner = owner;
  record_.shown = true;
  // Cleared at the start, so after a cancelled or failed Show the results of an earlier one cannot
  // be read.
  results_.clear();
  const auto answerer = choosers::chooser();
  answerer->fileDialogShown(record_);
  FileDialogAnswer answer;
  auto asking = std::make_shared<Asking<FileDialogAnswer>>();
  // Made before runModal and so run after it: the chooser's part is ended when the dialog window
  // has already gone.
  EndAsking end{asking};
  const LRESULT outcome =
      runModal(owner, fileDialogCaption(record_), 640, 480, nullptr, [&](HWND dialog) -> LRESULT {
        return askChooser<FileDialogAnswer>(
            dialog, asking,
            [&](choosers::Reply<FileDialogAnswer> reply) {
              return answerer->answerFileDialog(dialog, record_, std::move(reply));
            },
            [&](const FileDialogAnswer& given) -> LRESULT {
              answer = given;
              switch (answer.kind) {
                case FileDialogAnswer::Kind::Choose: return kConfirmed;
                case FileDialogAnswer::Kind::Fail: return kFailed;
                default: return kCancelled;
              }
            });
      });
  if (outcome == kFailed) {
    // kFailed also comes from runModal itself, when the window could not be made or the
    // presentation threw. Without a failing code from the chooser the result is E_FAIL.
    return answer.kind == FileDialogAnswer::Kind::Fail && FAILED(answer.failure)
               ? answer.failure
               : E_FAIL;
  }
  if (outcome != kConfirmed) return HRESULT_CANCELLED;
  for (const auto& [id, state] : answer.checks) {
    // Ids that AddCheckButton did not register are ignored, so an answer cannot add boxes.
    if (finalChecks_.count(id)) finalChecks_[id] = state;
  }
  resultsFail_ = answer.resultsFail;
  for (size_t i = 0; i < answer.paths.size(); ++i) {
    results_.push_back(
        std::make_shared<ShellItem>(utf8ToUtf16(answer.paths[i]), answer.unreadable.count(i) == 0));
  }
  return S_OK;
}

HRESULT FileDialog::GetResult(std::shared_ptr<ShellItem>* item) const {
  if (item == nullptr) return E_POINTER;
  // A confirmed answer without paths still makes Show succeed; the missing result is reported
  // here.
  if (resultsFail_ || results_.empty()) return E_FAIL;
  *item = results_.front();
  return S_OK;
}

HRESULT FileDialog::GetResults(std::vector<std::shared_ptr<ShellItem>>* items) const {
  if (items == nullptr) return E_POINTER;
  // A save dialog has a single result, to be fetched with GetResult; the list is refused for it.
  if (resultsFail_ || record_.save || results_.empty()) return E_FAIL;
  *items = results_;
  return S_OK;
}

HRESULT createFileDialog(bool save, std::unique_ptr<FileDialog>* dialog) {
  if (dialog == nullptr) return E_POINTER;
  dialog->reset();
  if (!choosers::chooser()->fileDialogsAvailable()) return REGDB_E_CLASSNOTREG;
  *dialog = std::make_unique<FileDialog>(save);
  return S_OK;
}

// ---- folder browser ----

namespace {

ITEMIDLIST* makeItemList(const std::string& path) {
  // The extra byte is for the terminator, which the copy from c_str() includes; an empty path
  // still gives a block of one byte.
  auto* block = static_cast<ITEMIDLIST*>(std::malloc(path.size() + 1));
  if (block == nullptr) return nullptr;
  std::memcpy(block->path, path.c_str(), path.size() + 1);
  return block;
}

}  // namespace

ITEMIDLIST* SHBrowseForFolderW(BROWSEINFOW* info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const auto answerer = choosers::chooser();
  FolderAnswer answer;
  const std::u16string prompt = text(info->lpszTitle);
  auto setup = [&](HWND browser) {
    answerer->folderBrowserMade(browser);
    child(browser, u"Static", prompt.c_str(), kFolderDescriptionId, 12, 12, 396, 32);
    HWND host = child(browser, kHostClass, u"", 0x3744, 12, 52, 396, 380);
    child(host, kTreeClass, u"", 0x3741, 0, 0, 396, 380);
    child(browser, u"Button", u"OK", IDOK, 236, 450, 80, 26, BS_DEFPUSHBUTTON);
    child(browser, u"Button", u"Cancel", IDCANCEL, 324, 450, 80, 26);
    // Called when all the controls exist, so the callback can find them, set a selection or add
    // check boxes of its own.
    if (info->lpfn) info->lpfn(browser, BFFM_INITIALIZED, 0, info->lParam);
  };
  auto asking = std::make_shared<Asking<FolderAnswer>>();
  EndAsking end{asking};
  const LRESULT outcome =
      runModal(info->hwndOwner, u"Browse For Folder", 420, 520, setup, [&](HWND browser) -> LRESULT {
        return askChooser<FolderAnswer>(
            browser, asking,
            [&](choosers::Reply<FolderAnswer> reply) {
              return answerer->answerFolderBrowser(browser, prompt, std::move(reply));
            },
            [&, browser](const FolderAnswer& given) -> LRESULT {
              // The boxes the person changed are clicked, so the browser's owner sees them as a
              // person's clicks on the browser would show.
              for (HWND box : checkBoxesOf(browser)) {
                auto it = given.checks.find(GetDlgCtrlID(box));
                const bool checked = SendMessage(box, BM_GETCHECK, 0, 0) == BST_CHECKED;
                // BM_CLICK toggles the box, so one that already has the wanted state must be left
                // alone. Boxes the answer does not mention keep their state. This happens before
                // the outcome is returned, while the browser window still exists, and for a
                // cancelled answer too.
                if (it != given.checks.end() && it->second != checked) {
                  SendMessage(box, BM_CLICK, 0, 0);
                }
              }
              answer = given;
              return answer.choose ? kConfirmed : kCancelled;
            });
      });
  if (outcome == kConfirmed) {
    ITEMIDLIST* list = makeItemList(answer.path);
    SetLastError(list ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY);
    return list;
  }
  // A failure without a code of its own is reported as lack of memory; otherwise the chooser's
  // code is passed on, for a cancel as well.
  SetLastError(outcome == kFailed && answer.lastError == 0 ? ERROR_NOT_ENOUGH_MEMORY
                                                           : answer.lastError);
  return nullptr;
}

BOOL SHGetPathFromIDListEx(const ITEMIDLIST* list, char16_t* path, DWORD length, int) {
  if (list == nullptr || path == nullptr || length == 0) return 0;
  const std::u16string wide = utf8ToUtf16(list->path);
  // `length` includes the terminator: "/tmp" needs 5 units, so with 4 the buffer gets an empty
  // string and the result is 0. A path is not cut to fit.
  if (wide.empty() || wide.size() + 1 > length) {
    path[0] = 0;
    return 0;
  }
  std::memcpy(path, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  return 1;
}

BOOL SHGetPathFromIDListW(const ITEMIDLIST* list, char16_t* path) {
  // No length is passed in, so the caller's buffer must have room for MAX_PATH units.
  return SHGetPathFromIDListEx(list, path, MAX_PATH, 0);
}

// ---- owners ----

void forgetOwnerHolds() {
  std::lock_guard<std::mutex> lock(stateMutex());
  // Drops the counts without enabling any window; a releaseOwner that comes later finds no entry
  // and leaves its owner as it is.
  owners().holds.clear();
}

}  // namespace desk

// The layer's system dialogs without the framework: owner holds across nested dialogs, the
// headless default, windows closed from outside, choosers that answer later from another thread,
// item-list paths and the font enumeration.
#include "desk/services/system_dialogs.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desk/services/choosers/chooser.h"
#include "desk/services/folders.h"
#include "desk/testing/test.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "desk/window/window.h"
#include "support/owner_window.h"

// fontconfig keeps its configuration, loaded on first use, for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

namespace dt = desk::test;

class SystemDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    dt::reset();
    owner = pel::test::makeOwnerWindow();
  }
  void TearDown() override { dt::reset(); }
  desk::HWND owner = nullptr;
};

TEST_F(SystemDialogs, NestedDialogsKeepTheOwnerDisabledUntilTheLastEnds) {
  bool enabledAfterInner = true;
  int holdsInside = 0;
  dt::setFontChooserScript([&](const dt::FontChooserRecord&) {
    holdsInside = desk::ownerHolds(owner);
    return dt::FontAnswer{};
  });
  dt::setFileDialogScript([&](const desk::FileDialogRecord&) {
    desk::LOGFONTW font;
    desk::CHOOSEFONTW choice;
    choice.hwndOwner = owner;
    choice.lpLogFont = &font;
    EXPECT_EQ(desk::ChooseFontW(&choice), 0);
    enabledAfterInner = desk::IsWindowEnabled(owner);
    return dt::FileDialogAnswer{};
  });
  std::unique_ptr<desk::FileDialog> dialog;
  ASSERT_EQ(desk::createFileDialog(false, &dialog), desk::S_OK);
  EXPECT_EQ(dialog->Show(owner), desk::HRESULT_CANCELLED);
  EXPECT_EQ(holdsInside, 2);
  EXPECT_FALSE(enabledAfterInner);
  EXPECT_TRUE(desk::IsWindowEnabled(owner));
  EXPECT_EQ(desk::ownerHolds(owner), 0);

  // An owner that was disabled before stays disabled.
  desk::EnableWindow(owner, 0);
  EXPECT_EQ(dialog->Show(owner), desk::HRESULT_CANCELLED);
  EXPECT_FALSE(desk::IsWindowEnabled(owner));
}

// Whatever became active while a chooser was shown, its owner has the keyboard once it ends, on
// the display too.
TEST_F(SystemDialogs, TheOwnerHasTheKeyboardAgainWhenTheDialogEnds) {
  desk::HWND other = pel::test::makeOwnerWindow(500, 0);
  std::vector<desk::HWND> givenBack;
  desk::choosers::setOwnerReturn([&](desk::HWND hwnd) { givenBack.push_back(hwnd); });
  dt::setFolderBrowserScript([&](desk::HWND) {
    // The person went to another window meanwhile (the desktop's chooser is no window of ours).
    desk::SetForegroundWindow(other);
    dt::FolderAnswer answer;
    answer.choose = true;
    answer.path = "/tmp";
    return answer;
  });
  desk::BROWSEINFOW info{};
  info.hwndOwner = owner;
  desk::ITEMIDLIST* list = desk::SHBrowseForFolderW(&info);
  ASSERT_NE(list, nullptr);
  desk::CoTaskMemFree(list);
  EXPECT_EQ(desk::GetForegroundWindow(), owner);
  EXPECT_EQ(givenBack, std::vector<desk::HWND>{owner});
  desk::choosers::setOwnerReturn(nullptr);
  desk::DestroyWindow(other);
}

TEST_F(SystemDialogs, UnscriptedDialogsCancelAndSaySo) {
  testing::internal::CaptureStderr();
  std::unique_ptr<desk::FileDialog> dialog;
  ASSERT_EQ(desk::createFileDialog(true, &dialog), desk::S_OK);
  dialog->SetTitle(u"Export");
  EXPECT_EQ(dialog->Show(owner), desk::HRESULT_CANCELLED);
  desk::BROWSEINFOW info;
  info.hwndOwner = owner;
  info.lpszTitle = u"Pick a folder";
  desk::SetLastError(5);
  EXPECT_EQ(desk::SHBrowseForFolderW(&info), nullptr);
  EXPECT_EQ(desk::GetLastError(), 0u);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("Export"), std::string::npos);
  EXPECT_NE(said.find("Pick a folder"), std::string::npos);
  EXPECT_TRUE(desk::IsWindowEnabled(owner));
}

TEST_F(SystemDialogs, TheOwnerDestroyedMeanwhileEndsTheDialogAsCancelled) {
  dt::setFolderBrowserScript([&](desk::HWND) {
    desk::DestroyWindow(owner);
    return dt::FolderAnswer{true, "/tmp", 0};
  });
  desk::BROWSEINFOW info;
  info.hwndOwner = owner;
  EXPECT_EQ(desk::SHBrowseForFolderW(&info), nullptr);
  EXPECT_FALSE(desk::IsWindow(dt::lastFolderBrowser()));
  EXPECT_EQ(desk::ownerHolds(owner), 0);
}

// A chooser put in place through the seam the program's own go through, answering like the
// portal: from a thread of its own, or (with no answer set) never, until the dialog is closed.
// Its ending leaves a last error behind, as a failed post to the gone dialog would.
class LateChooser final : public desk::choosers::Chooser {
 public:
  ~LateChooser() override {
    for (std::thread& t : threads) t.join();
  }
  desk::choosers::Ending answerFileDialog(desk::HWND window, const desk::FileDialogRecord&,
                                          desk::choosers::Reply<desk::FileDialogAnswer> reply) override {
    return later(window, fileAnswer, std::move(reply), heldFile);
  }
  desk::choosers::Ending answerFolderBrowser(desk::HWND browser, const std::u16string&,
                                             desk::choosers::Reply<desk::FolderAnswer> reply) override {
    return later(browser, folderAnswer, std::move(reply), heldFolder);
  }
  void answerFontChooser(desk::HWND, const desk::FontChooserRecord&,
                         desk::choosers::Reply<desk::FontAnswer> reply) override {
    reply(desk::FontAnswer{});
  }

  std::optional<desk::FileDialogAnswer> fileAnswer;
  std::optional<desk::FolderAnswer> folderAnswer;
  desk::choosers::Reply<desk::FileDialogAnswer> heldFile;
  desk::choosers::Reply<desk::FolderAnswer> heldFolder;
  std::atomic<int> endings{0};
  std::vector<std::thread> threads;

 private:
  template <typename Answer>
  desk::choosers::Ending later(desk::HWND window, const std::optional<Answer>& answer,
                               desk::choosers::Reply<Answer> reply,
                               desk::choosers::Reply<Answer>& held) {
    if (answer) {
      threads.emplace_back([reply, a = *answer] { reply(a); });
    } else {
      held = reply;
      desk::PostMessage(window, desk::WM_CLOSE, 0, 0);
    }
    return [this] {
      ++endings;
      desk::SetLastError(1234);
    };
  }
};

TEST_F(SystemDialogs, AChooserAnsweringFromAnotherThreadOrNeverEndsTheDialogOnce) {
  auto chooser = std::make_shared<LateChooser>();
  desk::choosers::setChooser(chooser);

  // Answered from another thread: the dialog takes the answer, its boxes and paths.
  desk::FileDialogAnswer chosen;
  chosen.kind = desk::FileDialogAnswer::Kind::Choose;
  chosen.paths = {"/tmp/a.png", "/tmp/b.png"};
  chosen.checks = {{7, true}};
  chooser->fileAnswer = chosen;
  std::unique_ptr<desk::FileDialog> dialog;
  ASSERT_EQ(desk::createFileDialog(false, &dialog), desk::S_OK);
  ASSERT_EQ(dialog->AddCheckButton(7, u"Keep", 0), desk::S_OK);
  ASSERT_EQ(dialog->Show(owner), desk::S_OK);
  std::vector<std::shared_ptr<desk::ShellItem>> items;
  ASSERT_EQ(dialog->GetResults(&items), desk::S_OK);
  ASSERT_EQ(items.size(), 2u);
  std::u16string path;
  EXPECT_EQ(items[1]->GetDisplayName(desk::SIGDN_FILESYSPATH, &path), desk::S_OK);
  EXPECT_EQ(path, u"/tmp/b.png");
  desk::BOOL checked = 0;
  EXPECT_EQ(dialog->GetCheckButtonState(7, &checked), desk::S_OK);
  EXPECT_EQ(checked, 1);
  EXPECT_EQ(chooser->endings, 1);

  desk::FolderAnswer folder;
  folder.choose = true;
  folder.path = "/srv";
  chooser->folderAnswer = folder;
  desk::BROWSEINFOW info;
  info.hwndOwner = owner;
  desk::ITEMIDLIST* list = desk::SHBrowseForFolderW(&info);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(desk::GetLastError(), 0u);
  char16_t buffer[desk::MAX_PATH];
  EXPECT_TRUE(desk::SHGetPathFromIDListW(list, buffer));
  EXPECT_EQ(std::u16string(buffer), u"/srv");
  desk::CoTaskMemFree(list);
  EXPECT_EQ(chooser->endings, 2);

  // Never answered: closed from outside, the dialogs end as cancelled, the chooser is told once,
  // what its ending leaves does not replace the browser's last error, and an answer after the end
  // goes nowhere.
  chooser->fileAnswer.reset();
  chooser->folderAnswer.reset();
  EXPECT_EQ(dialog->Show(owner), desk::HRESULT_CANCELLED);
  EXPECT_EQ(chooser->endings, 3);
  desk::SetLastError(5);
  EXPECT_EQ(desk::SHBrowseForFolderW(&info), nullptr);
  EXPECT_EQ(desk::GetLastError(), 0u);
  EXPECT_EQ(chooser->endings, 4);
  ASSERT_TRUE(chooser->heldFile && chooser->heldFolder);
  chooser->heldFile(chosen);
  chooser->heldFolder(folder);
  EXPECT_EQ(desk::ownerHolds(owner), 0);
  EXPECT_TRUE(desk::IsWindowEnabled(owner));

  desk::choosers::setChooser(nullptr);
}

TEST_F(SystemDialogs, ItemListPathsFitTheirBuffers) {
  const std::string longPath = "/tmp/" + std::string(300, 'y');
  dt::setFolderBrowserScript([&](desk::HWND) { return dt::FolderAnswer{true, longPath, 0}; });
  desk::BROWSEINFOW info;
  desk::ITEMIDLIST* list = desk::SHBrowseForFolderW(&info);
  ASSERT_NE(list, nullptr);
  std::vector<char16_t> small(260, u'#');
  EXPECT_EQ(desk::SHGetPathFromIDListW(list, small.data()), 0);
  EXPECT_EQ(small[0], 0);
  std::vector<char16_t> big(4097, 0);
  EXPECT_EQ(desk::SHGetPathFromIDListEx(list, big.data(), 4097, 0), 1);
  EXPECT_EQ(std::u16string(big.data()).size(), longPath.size());
  desk::CoTaskMemFree(list);
}

int collect(const desk::LOGFONTW* font, const desk::TEXTMETRICW*, desk::DWORD, desk::LPARAM data) {
  auto* names = reinterpret_cast<std::vector<std::u16string>*>(data);
  names->push_back(font->lfFaceName);
  return names->size() < 2 ? 1 : 0;
}

TEST_F(SystemDialogs, FontEnumerationStopsWhenAskedAndNeverSplitsACharacter) {
  // 30 units, then a character outside the basic plane across units 31 and 32.
  dt::setFontFamilies(std::vector<std::string>{std::string(30, 'a') + "\xF0\x9F\x98\x80",
                                               "Second", "Third"});
  std::vector<std::u16string> names;
  desk::LOGFONTW filter;
  EXPECT_EQ(desk::EnumFontFamiliesExW(nullptr, &filter, collect,
                                      reinterpret_cast<desk::LPARAM>(&names), 0),
            0);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], std::u16string(30, u'a'));
  EXPECT_EQ(names[1], u"Second");

  // The installed fonts (the build installs DejaVu).
  dt::setFontFamilies(std::nullopt);
  std::vector<std::u16string> all;
  desk::EnumFontFamiliesExW(nullptr, &filter,
                            [](const desk::LOGFONTW* f, const desk::TEXTMETRICW*, desk::DWORD,
                               desk::LPARAM data) {
                              reinterpret_cast<std::vector<std::u16string>*>(data)->push_back(
                                  f->lfFaceName);
                              return 1;
                            },
                            reinterpret_cast<desk::LPARAM>(&all), 0);
  EXPECT_NE(std::find(all.begin(), all.end(), u"DejaVu Sans"), all.end());
}

}  // namespace

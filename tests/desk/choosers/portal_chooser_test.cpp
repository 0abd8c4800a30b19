// The system dialogs sent to the desktop's file-chooser portal: a fake portal of ours on a private
// bus answers them (or holds them open), and the dialogs must carry their settings to it one to
// one, turn its answer back into items and check-box states, and keep the owner disabled exactly
// while the portal has the request.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desk/services/choosers/chooser.h"
#include "desk/services/choosers/portal_chooser.h"
#include "desk/window/dialog.h"
#include "desk/errors.h"
#include "desk/services/folders.h"
#include "desk/window/thread.h"
#include "desk/window/message.h"
#include "desk/services/shell.h"
#include "desk/services/system_dialogs.h"
#include "desk/testing/test.h"
#include "desk/window/window.h"
#include "fake_portal.h"
#include "support/owner_window.h"
#include "support/private_bus.h"
#include "vesk/utf.h"

// GLib's type system and GIO keep their registrations for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this hook by its fixed name, hence extern "C". Each newline-ended leak:
  // entry drops the reports whose allocation stack has a frame matching that text, here one of
  // four libraries.
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libfontconfig.so\n";
}

namespace {

namespace dt = desk::test;
namespace fs = std::filesystem;
using pel::test::FakePortal;

// Widens byte by byte without decoding, which is right for ASCII only, so the tests that use it
// count on a temporary folder with an ASCII path. The test with odd names goes through
// Vesk::utf::fromUtf8 instead.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Each test gets its own bus, fake portal and owner window. A test sets the answer with
// answerWith, runs a dialog to its end, then reads what was asked from calls().
class PortalChooser : public ::testing::Test {
 protected:
  void SetUp() override {
    // No display: GTK is never the fallback in this process.
    ::unsetenv("DISPLAY");
    // A fatal failure in SetUp skips the test body, but TearDown still runs, so TearDown has to
    // cope with a portal that was never made.
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    portal = std::make_unique<FakePortal>(bus.address());
    ASSERT_TRUE(portal->ready());
    dt::reset();
    dt::useRealChoosers(bus.address());
    owner = pel::test::makeOwnerWindow();
    // The process id keeps test processes that run at the same time from sharing the folder and
    // removing it under each other.
    folder = fs::temp_directory_path() / ("pel-portal-" + std::to_string(::getpid()));
    fs::create_directories(folder);
  }
  void TearDown() override {
    dt::reset();
    // The portal goes here while its bus is still there; the bus itself ends with the fixture
    // object, after TearDown.
    portal.reset();
    fs::remove_all(folder);
  }

  // Declared before the portal, since members are destroyed in reverse order and the portal is a
  // client of this bus.
  pel::test::PrivateBus bus;
  std::unique_ptr<FakePortal> portal;
  desk::HWND owner = nullptr;
  fs::path folder;
};

// Sets each kind of setting once, shows the dialog against a canned answer, then checks three
// things in turn: the results, the owner's state, and the request as the portal received it.
TEST_F(PortalChooser, OpenCarriesEverySettingAndReturnsTheChosenFilesAndBoxes) {
  FakePortal::Answer answer;
  // The %20 has to come back as a space. Neither file is created here, so the items must follow
  // from the URIs alone, even with FOS_FILEMUSTEXIST set below.
  answer.uris = {"file://" + folder.string() + "/a%20b.png", "file:///srv/c.jpg"};
  // The ids are the check buttons' numbers as decimal text. Both states are the opposite of what
  // the dialog starts with below, so a dialog that ignored the answer would fail.
  answer.choices = {{"1001", "false"}, {"1002", "true"}};
  int holdsMeanwhile = -1;
  // The hook runs when the portal has the request, thus while Show is still waiting. The start
  // value of -1 tells a hook that never ran from a count of 0.
  portal->answerWith(answer, [&](const FakePortal::Call&) { holdsMeanwhile = desk::ownerHolds(owner); });

  std::unique_ptr<desk::FileDialog> dialog;
  ASSERT_EQ(desk::createFileDialog(false, &dialog), desk::S_OK);
  dialog->SetOptions(desk::FOS_PATHMUSTEXIST | desk::FOS_FILEMUSTEXIST | desk::FOS_ALLOWMULTISELECT);
  dialog->SetTitle(u"Pick pictures");
  // The underscore has to reach accept_label unchanged.
  dialog->SetOkButtonLabel(u"_Take");
  std::shared_ptr<desk::ShellItem> item;
  ASSERT_EQ(desk::SHCreateItemFromParsingName(u16(folder.string()).c_str(), nullptr, &item), desk::S_OK);
  dialog->SetFolder(item.get());
  // The semicolon list becomes one portal pattern per part, and "*.*" becomes "*", because as a
  // plain glob it would miss names without a dot.
  const desk::COMDLG_FILTERSPEC types[] = {{u"Pictures", u"*.png;*.jpg"}, {u"All", u"*.*"}};
  dialog->SetFileTypes(2, types);
  // File type indexes count from 1, so 2 is "All", which current_filter must then name.
  dialog->SetFileTypeIndex(2);
  // The group only wraps the two check buttons; the expected choices below hold the buttons and no
  // trace of the group.
  dialog->StartVisualGroup(1000, u"");
  dialog->AddCheckButton(1001, u"Keep folders", 1);
  dialog->AddCheckButton(1002, u"Read only", 0);
  dialog->EndVisualGroup();

  ASSERT_EQ(dialog->Show(owner), desk::S_OK);
  std::vector<std::shared_ptr<desk::ShellItem>> items;
  ASSERT_EQ(dialog->GetResults(&items), desk::S_OK);
  ASSERT_EQ(items.size(), 2u);
  std::u16string path;
  ASSERT_EQ(items[0]->GetDisplayName(desk::SIGDN_FILESYSPATH, &path), desk::S_OK);
  EXPECT_EQ(path, u16(folder.string() + "/a b.png"));
  ASSERT_EQ(items[1]->GetDisplayName(desk::SIGDN_FILESYSPATH, &path), desk::S_OK);
  EXPECT_EQ(path, u"/srv/c.jpg");
  // Starts at 2, neither state, so that a call that leaves it unwritten cannot pass for an answer.
  desk::BOOL checked = 2;
  ASSERT_EQ(dialog->GetCheckButtonState(1001, &checked), desk::S_OK);
  EXPECT_EQ(checked, 0);
  ASSERT_EQ(dialog->GetCheckButtonState(1002, &checked), desk::S_OK);
  EXPECT_EQ(checked, 1);

  // One hold while the portal had the request, and none after Show: the owner is enabled again
  // before the caller goes on.
  EXPECT_EQ(holdsMeanwhile, 1);
  EXPECT_TRUE(desk::IsWindowEnabled(owner));
  EXPECT_EQ(desk::ownerHolds(owner), 0);

  const auto calls = portal->calls();
  ASSERT_EQ(calls.size(), 1u);
  const FakePortal::Call& call = calls[0];
  EXPECT_EQ(call.method, "OpenFile");
  EXPECT_EQ(call.title, "Pick pictures");
  EXPECT_EQ(call.parentWindow, "");
  // The whole map is compared, so an extra option fails as surely as a missing one. The values are
  // GVariant text, which spells out a type such as uint32 only on an array's first element.
  std::map<std::string, std::string> expected = {
      {"accept_label", "'_Take'"},
      {"modal", "true"},
      {"multiple", "true"},
      {"filters", "[('Pictures', [(uint32 0, '*.png'), (0, '*.jpg')]), ('All', [(0, '*')])]"},
      {"current_filter", "('All', [(uint32 0, '*')])"},
      {"choices", "[('1001', 'Keep folders', @a(ss) [], 'true'), ('1002', 'Read only', [], 'false')]"},
      {"current_folder", "b'" + folder.string() + "'"},
  };
  // The token is chosen by the dialog's side and cannot be known here, so it is copied from the
  // call. If it was not sent, the "?" entry makes the comparison fail.
  expected["handle_token"] = call.options.count("handle_token") ? call.options.at("handle_token") : "?";
  EXPECT_EQ(call.options, expected);
  EXPECT_NE(call.handle.find("/org/freedesktop/portal/desktop/request/"), std::string::npos);
}

// The options that do not apply must be absent, not sent as false or empty, which is why the
// checks at the end count keys.
TEST_F(PortalChooser, SaveSendsTheNameAndFolderAndNothingOnlyOpenHas) {
  FakePortal::Answer answer;
  answer.uris = {"file:///home/me/out.png"};
  portal->answerWith(answer);
  std::unique_ptr<desk::FileDialog> dialog;
  ASSERT_EQ(desk::createFileDialog(true, &dialog), desk::S_OK);
  dialog->SetOptions(desk::FOS_OVERWRITEPROMPT);
  dialog->SetFileName(u"out.png");
  ASSERT_EQ(dialog->Show(owner), desk::S_OK);
  std::shared_ptr<desk::ShellItem> item;
  ASSERT_EQ(dialog->GetResult(&item), desk::S_OK);
  std::u16string path;
  ASSERT_EQ(item->GetDisplayName(desk::SIGDN_FILESYSPATH, &path), desk::S_OK);
  EXPECT_EQ(path, u"/home/me/out.png");
  const auto calls = portal->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "SaveFile");
  // No title given: the dialog's own caption.
  EXPECT_EQ(calls[0].title, "Save As");
  EXPECT_EQ(calls[0].options.count("current_name"), 1u);
  EXPECT_EQ(calls[0].options.at("current_name"), "'out.png'");
  EXPECT_EQ(calls[0].options.count("multiple"), 0u);
  EXPECT_EQ(calls[0].options.count("directory"), 0u);
  EXPECT_EQ(calls[0].options.count("filters"), 0u);
}

// The dialogs' paths are page text: a name that is no UTF-8 stands in it escaped (each stray byte
// b as U+EF00 + b, vesk/utf.h). The chooser gets the folder's bytes, and the page the chosen
// file's text, never its U+FFFD twin.
TEST_F(PortalChooser, NamesThatAreNoUtf8GoAsTheirBytesAndComeBackAsTheirText) {
  // A lone E9 byte starts a UTF-8 sequence that never goes on, so this folder name cannot be
  // decoded.
  const fs::path odd = folder / "caf\xE9";
  fs::create_directories(odd);
  FakePortal::Answer answer;
  // The raw last byte is cut off and written as %E9, since a URI carries such bytes
  // percent-escaped. The file name gets a stray FF in the same way.
  answer.uris = {"file://" + odd.string().substr(0, odd.string().size() - 1) + "%E9/x%FF.png"};
  portal->answerWith(answer);
  std::unique_ptr<desk::FileDialog> dialog;
  ASSERT_EQ(desk::createFileDialog(false, &dialog), desk::S_OK);
  // EE BF A9 is the UTF-8 form of U+EFE9, that is U+EF00 + E9, so this is the text by which a page
  // would name the folder made above.
  const std::u16string oddText = Vesk::utf::fromUtf8(folder.string() + "/caf\xEE\xBF\xA9");
  std::shared_ptr<desk::ShellItem> item;
  ASSERT_EQ(desk::SHCreateItemFromParsingName(oddText.c_str(), nullptr, &item), desk::S_OK);
  dialog->SetFolder(item.get());
  ASSERT_EQ(dialog->Show(owner), desk::S_OK);
  std::vector<std::shared_ptr<desk::ShellItem>> items;
  ASSERT_EQ(dialog->GetResults(&items), desk::S_OK);
  ASSERT_EQ(items.size(), 1u);
  std::u16string path;
  ASSERT_EQ(items[0]->GetDisplayName(desk::SIGDN_FILESYSPATH, &path), desk::S_OK);
  // The stray FF comes back as U+EFFF, which is U+EF00 + FF.
  EXPECT_EQ(path, oddText + u"/x\uEFFF.png");
  const auto calls = portal->calls();
  ASSERT_EQ(calls.size(), 1u);
  // GVariant prints the byte in octal: 351 is 3*64 + 5*8 + 1 = 233, or E9. The folder thus went
  // out as its real byte, not as the three bytes of the escape.
  EXPECT_EQ(calls[0].options.at("current_folder"), "b'" + folder.string() + "/caf\\351'");
}

// Covers the endings without a result first, then a successful answer in which one location has no
// local path.
TEST_F(PortalChooser, EndingsOtherThanAChoice) {
  struct Case {
    const char* name;
    uint32_t response;
    std::vector<std::string> uris;
    desk::HRESULT show;
  };
  // Response 1 must surface as a cancel and 2 as a failure, so that a caller can tell a person's
  // choice from a broken chooser.
  const Case cases[] = {
      {"cancelled", 1, {}, desk::HRESULT_CANCELLED},
      {"ended by the portal", 2, {}, desk::E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePortal::Answer answer;
    answer.response = c.response;
    answer.uris = c.uris;
    portal->answerWith(answer);
    std::unique_ptr<desk::FileDialog> dialog;
    ASSERT_EQ(desk::createFileDialog(false, &dialog), desk::S_OK);
    EXPECT_EQ(dialog->Show(owner), c.show);
    std::vector<std::shared_ptr<desk::ShellItem>> items;
    // After a Show that did not succeed there are no results to fetch, and the owner must be
    // released on this path too.
    EXPECT_NE(dialog->GetResults(&items), desk::S_OK);
    EXPECT_TRUE(desk::IsWindowEnabled(owner));
    EXPECT_EQ(desk::ownerHolds(owner), 0);
  }

  // A location without a local path comes back as an item without a file-system path.
  FakePortal::Answer remote;
  // The remote location comes first to show that it keeps its place: there are still two items,
  // and only its file-system path is refused.
  remote.uris = {"sftp://host/a.png", "file:///tmp/b.png"};
  portal->answerWith(remote);
  std::unique_ptr<desk::FileDialog> dialog;
  ASSERT_EQ(desk::createFileDialog(false, &dialog), desk::S_OK);
  ASSERT_EQ(dialog->Show(owner), desk::S_OK);
  std::vector<std::shared_ptr<desk::ShellItem>> items;
  ASSERT_EQ(dialog->GetResults(&items), desk::S_OK);
  ASSERT_EQ(items.size(), 2u);
  std::u16string path;
  EXPECT_NE(items[0]->GetDisplayName(desk::SIGDN_FILESYSPATH, &path), desk::S_OK);
  EXPECT_EQ(items[1]->GetDisplayName(desk::SIGDN_FILESYSPATH, &path), desk::S_OK);
}

// The portal never answers here, so Show can return only because the owner went away, and it must
// then tell the portal to drop the request.
TEST_F(PortalChooser, AnOwnerClosedWhileThePortalShowsClosesTheRequest) {
  FakePortal::Answer hold;
  hold.hold = true;
  // The owner goes while the portal has the request, as a person closing the window would.
  portal->answerWith(hold, [&](const FakePortal::Call&) {
    // Posting returns at once and leaves the closing to the owner's own message handling during
    // Show. The handle is read when the hook runs, so the folder browser's request below closes
    // the second window.
    desk::PostMessage(owner, desk::WM_CLOSE, 0, 0);
  });
  std::unique_ptr<desk::FileDialog> dialog;
  ASSERT_EQ(desk::createFileDialog(false, &dialog), desk::S_OK);
  EXPECT_EQ(dialog->Show(owner), desk::HRESULT_CANCELLED);
  EXPECT_FALSE(desk::IsWindow(owner));
  EXPECT_EQ(desk::ownerHolds(owner), 0);
  // The close travels over the bus and may arrive after Show has returned, so the test waits
  // before it reads closed(). The number is a running total, hence 2 for the folder browser.
  ASSERT_TRUE(portal->waitForClosed(1));
  const auto calls = portal->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(portal->closed(), std::vector<std::string>{calls[0].handle});

  // The same for the folder browser, which leaves no error behind.
  owner = pel::test::makeOwnerWindow();
  desk::BROWSEINFOW info;
  info.hwndOwner = owner;
  // A stale error is planted first, so the 0 below proves that the call cleared it.
  desk::SetLastError(5);
  EXPECT_EQ(desk::SHBrowseForFolderW(&info), nullptr);
  EXPECT_EQ(desk::GetLastError(), 0u);
  EXPECT_FALSE(desk::IsWindow(owner));
  ASSERT_TRUE(portal->waitForClosed(2));
  EXPECT_EQ(portal->calls().size(), 2u);
}

// The browse callback's work (title, selection, button label, a check box) reaches the portal as a
// folder request; the box the person changed is clicked on the browser.
struct BrowseSetup {
  // Reached through BROWSEINFOW's lParam, then the callback's data, then the subclass's data, so
  // it has to outlive the browser.
  int clicks = 0;
};

// Subclass procedure on the browser window, which gets its children's WM_COMMAND. Comparing the
// whole wParam takes in the high word too: it is 0 for a plain click (BN_CLICKED), with the box's
// id in the low word.
desk::LRESULT countClicks(desk::HWND hwnd, desk::UINT message, desk::WPARAM wParam,
                          desk::LPARAM lParam, desk::UINT_PTR, desk::DWORD_PTR data) {
  if (message == desk::WM_COMMAND && wParam == 0x9000) ++reinterpret_cast<BrowseSetup*>(data)->clicks;
  return desk::DefSubclassProc(hwnd, message, wParam, lParam);
}

// Acts once, when the browser says it is ready; other notifications get 0.
int browseCallback(desk::HWND browser, desk::UINT message, desk::LPARAM, desk::LPARAM data) {
  if (message != desk::BFFM_INITIALIZED) return 0;
  desk::SetWindowText(browser, u"Where to?");
  // The wParam of 1 says that lParam is a path string and not an item list.
  desk::SendMessage(browser, desk::BFFM_SETSELECTIONW, 1, reinterpret_cast<desk::LPARAM>(u"/srv"));
  desk::SetWindowText(desk::GetDlgItem(browser, desk::IDOK), u"Use");
  // A child window takes its id through the menu argument. 0x9000 is 36864 in decimal, the id
  // under which the box appears among the portal's choices.
  desk::CreateWindowEx(0, u"BUTTON", u"Recurse", desk::WS_CHILD | desk::WS_VISIBLE | desk::BS_AUTOCHECKBOX,
                       0, 0, 100, 20, browser, reinterpret_cast<desk::HMENU>(static_cast<intptr_t>(0x9000)),
                       nullptr, nullptr);
  desk::SetWindowSubclass(browser, countClicks, 7, static_cast<desk::DWORD_PTR>(data));
  return 0;
}

// The portal's answer turns on a box that started off, so the browser must see exactly one click
// before the call returns.
TEST_F(PortalChooser, FolderBrowserAsksForADirectory) {
  FakePortal::Answer answer;
  answer.uris = {"file:///srv/photos"};
  answer.choices = {{"36864", "true"}};
  portal->answerWith(answer);
  BrowseSetup setup;
  desk::BROWSEINFOW info;
  info.hwndOwner = owner;
  info.lpfn = browseCallback;
  info.lParam = reinterpret_cast<desk::LPARAM>(&setup);
  desk::ITEMIDLIST* list = desk::SHBrowseForFolderW(&info);
  ASSERT_NE(list, nullptr);
  std::vector<char16_t> path(4097, 0);
  ASSERT_EQ(desk::SHGetPathFromIDListEx(list, path.data(), 4097, 0), 1);
  EXPECT_EQ(std::u16string(path.data()), u"/srv/photos");
  // The item list belongs to the caller, who frees it once the path has been copied out.
  desk::CoTaskMemFree(list);
  EXPECT_EQ(setup.clicks, 1);

  const auto calls = portal->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "OpenFile");
  EXPECT_EQ(calls[0].title, "Where to?");
  EXPECT_EQ(calls[0].options.at("directory"), "true");
  // Unlike the save dialog, the folder request does send this option, as false.
  EXPECT_EQ(calls[0].options.at("multiple"), "false");
  EXPECT_EQ(calls[0].options.at("accept_label"), "'Use'");
  EXPECT_EQ(calls[0].options.at("current_folder"), "b'/srv'");
  EXPECT_EQ(calls[0].options.at("choices"), "[('36864', 'Recurse', @a(ss) [], 'false')]");

  // Cancelled: no item list and no pending error.
  FakePortal::Answer cancel;
  cancel.response = 1;
  portal->answerWith(cancel);
  // The same callback sets the browser up again, so the counter goes back to 0 first; a cancelled
  // request must click nothing.
  setup.clicks = 0;
  desk::SetLastError(5);
  EXPECT_EQ(desk::SHBrowseForFolderW(&info), nullptr);
  EXPECT_EQ(desk::GetLastError(), 0u);
  EXPECT_EQ(setup.clicks, 0);
  EXPECT_TRUE(desk::IsWindowEnabled(owner));
}

// On a display the portal is told which window asked (as it names an X11 window), so that its
// chooser shows over that window: the open and save dialogs' owner, the folder browser's.
TEST_F(PortalChooser, ThePortalIsToldTheWindowThatAsked) {
  // Stands in for the display's lookup from a window to its X11 id. It knows the owner alone and
  // gives 0 for other windows.
  desk::choosers::setParentWindows([this](desk::HWND hwnd) -> unsigned long { return hwnd == owner ? 0x3a00007 : 0; });
  FakePortal::Answer cancel;
  cancel.response = 1;
  portal->answerWith(cancel);
  for (bool save : {false, true}) {
    std::unique_ptr<desk::FileDialog> dialog;
    ASSERT_EQ(desk::createFileDialog(save, &dialog), desk::S_OK);
    EXPECT_EQ(dialog->Show(owner), desk::HRESULT_CANCELLED);
  }
  desk::BROWSEINFOW info;
  info.hwndOwner = owner;
  EXPECT_EQ(desk::SHBrowseForFolderW(&info), nullptr);
  // A dialog without an owner names none.
  std::unique_ptr<desk::FileDialog> unowned;
  ASSERT_EQ(desk::createFileDialog(false, &unowned), desk::S_OK);
  EXPECT_EQ(unowned->Show(nullptr), desk::HRESULT_CANCELLED);
  // The lookup captures the fixture, so it is taken out before the fixture goes.
  desk::choosers::setParentWindows(nullptr);

  const auto calls = portal->calls();
  ASSERT_EQ(calls.size(), 4u);
  // Calls 0 to 2 are open, save and folder browser, in the order shown above. The id is written in
  // lower-case hex without a 0x.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(calls[i].parentWindow, "x11:3a00007") << calls[i].method << " " << i;
  EXPECT_EQ(calls[3].parentWindow, "");
}

// With neither portal nor display the dialog must end as a cancel, name itself on stderr and leave
// the owner enabled, rather than hang.
TEST_F(PortalChooser, WithoutAPortalOnTheBusNoChooserAnswersWithoutADisplay) {
  portal.reset();  // the bus stays, nobody owns the portal's name
  testing::internal::CaptureStderr();
  std::unique_ptr<desk::FileDialog> dialog;
  ASSERT_EQ(desk::createFileDialog(false, &dialog), desk::S_OK);
  dialog->SetTitle(u"Nobody home");
  EXPECT_EQ(dialog->Show(owner), desk::HRESULT_CANCELLED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Nobody home"), std::string::npos);
  EXPECT_TRUE(desk::IsWindowEnabled(owner));

  std::string error;
  // Two failures are kept apart: a bus that cannot be reached gives no chooser and an error text,
  // while a bus without the portal gives a chooser that says it is not available.
  EXPECT_EQ(desk::choosers::PortalFileChooser::connect("unix:path=/nonexistent/bus", error), nullptr);
  EXPECT_FALSE(error.empty());
  auto chooser = desk::choosers::PortalFileChooser::connect(bus.address(), error);
  ASSERT_NE(chooser, nullptr);
  EXPECT_FALSE(chooser->available());
}

// The portal is still on the bus, so its empty call list shows that the dialog never went there;
// it was recorded in fileDialogs() instead.
TEST_F(PortalChooser, HeadlessWithoutTheSwitchKeepsTheRecordedStandIns) {
  dt::useRealChoosers(std::nullopt);
  testing::internal::CaptureStderr();
  std::unique_ptr<desk::FileDialog> dialog;
  ASSERT_EQ(desk::createFileDialog(false, &dialog), desk::S_OK);
  EXPECT_EQ(dialog->Show(owner), desk::HRESULT_CANCELLED);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(portal->calls().empty());
  EXPECT_EQ(dt::fileDialogs().size(), 1u);
}

}  // namespace

// The "dialog" plugin through its invoke, the main queue and a webview that records what the page
// receives, with the platform layer's system dialogs answered by the test controller: the command
// table and its errors, callback ids, the file, folder, font and alert dialogs, and the owner's
// enabled state on every path.
#include "zrkwebview/http-plugins/dialog/dialog-plugin.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desk/window/dialog.h"
#include "desk/window/msgbox.h"
#include "desk/services/system_dialogs.h"
#include "desk/testing/test.h"
#include "desk/window/window.h"
#include "libdispatch/src/dispatch.h"
#include "support/fake_webview.h"
#include "support/owner_window.h"
#include "support/plugin_reply.h"
#include "vesk/utf.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/dialogs/modal-dialogs.h"
#include "zrkwebview/http-plugins/dialog/dialog-impl.h"
#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/window/window.h"

// fontconfig keeps its configuration, loaded on first use, for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using json = nlohmann::json;
using zrk::plugin::DialogPlugin;
namespace dt = desk::test;
using FileAnswer = dt::FileDialogAnswer;

// Returns what follows the first occurrence of the marker, or an empty string without one. The
// callers hand the result to std::stoul, which stops at the first character that is not a digit,
// so the rest of the script need not be cut off; on an empty string it throws.
std::string after(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  return at == std::string::npos ? std::string() : text.substr(at + marker.size());
}

// A callback of 0 means that the command named none. `data` starts as null, which is also what a
// cancelled dialog delivers.
struct Delivery {
  uint32_t callback = 0;
  json data;
};

// A webview that takes every parked value as the page would and keeps it.
class RecordingWebview : public pel::test::FakeWebview {
 public:
  using FakeWebview::FakeWebview;
  // Plays the page's part: it reads the callback id and the channel id out of the script, fetches
  // the value parked under that channel, and then lets the base class carry on. It depends on the
  // exact spelling of the two markers, so a change to the generated script has to be made here
  // too.
  int evaluateScript(const std::string& script, zrk::EvalCompletion completion, bool flag) override {
    Delivery d;
    d.callback = static_cast<uint32_t>(std::stoul(after(script, "window['_' + ")));
    json value;
    // If nothing is parked under the id, the delivery is still recorded, with null data.
    if (takeChannelData(static_cast<uint32_t>(std::stoul(after(script, "'zrk-channel-id': '"))),
                        value, true)) {
      d.data = value;
    }
    {
      // The lock ends with this block, before the base class runs. The mutex is not recursive, so
      // code reached from there can call deliveries() without a deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      deliveries_.push_back(std::move(d));
    }
    return FakeWebview::evaluateScript(script, std::move(completion), flag);
  }
  // Returns a copy taken under the lock, so a test can walk through it while further values
  // arrive.
  std::vector<Delivery> deliveries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
  }

 private:
  std::mutex mutex_;
  std::vector<Delivery> deliveries_;
};

// A framework window whose native handle is a layer window the test made.
class OwnerWindow : public zrk::Window {
 public:
  // Public and changeable because some tests destroy the native window and put a new one in its
  // place.
  desk::HWND handle = nullptr;
  desk::HWND nativeHandle() override { return handle; }
};

using Reply = pel::test::PluginReply;

class DialogPluginTest : public ::testing::Test {
 protected:
  // The order matters: the test controller is reset before the native window is made, and the
  // framework window has its handle and label before it is registered and given to the webview.
  void SetUp() override {
    dispatch_init();
    dt::reset();
    owner = pel::test::makeOwnerWindow(100, 100, 800, 600);
    ASSERT_NE(owner, nullptr);
    window = std::make_shared<OwnerWindow>();
    window->handle = owner;
    // The alert tests name this label in their "window" option.
    window->setLabel("main");
    // Registration is what lets an alert find the window by its label; an unknown label is
    // answered with "Window not found".
    zrk::App::instance()->addWindow(window, true);
    // Ties the webview to the window, and so to the owner that dialogs get when the options name
    // none.
    webview = std::make_shared<RecordingWebview>("page", window.get());
  }
  void TearDown() override {
    // The App instance outlives the fixture, so the window has to be taken out of it before the
    // next test adds another "main".
    zrk::App::instance()->removeAllWindows();
    dt::reset();
  }

  // The plugin is static and shared by the tests of this fixture, while the webview belongs to the
  // current one. Without a webview the plugin gets null, which is the case of a command with
  // nobody to report to.
  Reply call(const std::string& command, const json& payload, bool withWebview = true) {
    static DialogPlugin plugin;
    auto result = plugin.invoke(command, withWebview ? webview.get() : nullptr, nullptr, nullptr,
                                payload);
    return pel::test::replyOf(result);
  }

  // Runs the command, expects the immediate `true`, pumps until one value arrives and returns it.
  Delivery outcome(const std::string& command, const json& payload) {
    // Counted before the call, so a test can run several commands and still tell which value is
    // new.
    const size_t before = webview->deliveries().size();
    const Reply reply = call(command, payload);
    EXPECT_EQ(reply.body, "true");
    EXPECT_EQ(reply.mime, "application/json");
    EXPECT_TRUE(dt::pumpUntil([&] { return webview->deliveries().size() > before; }));
    // A further pump after the value has arrived gives a wrongly repeated one the chance to show
    // up before the count is checked.
    dt::pump();
    auto all = webview->deliveries();
    EXPECT_EQ(all.size(), before + 1) << "exactly one value per command";
    // After a timeout there may be no delivery at all; the default one then avoids reading the
    // back of an empty vector.
    return all.empty() ? Delivery{} : all.back();
  }

  desk::HWND owner = nullptr;
  std::shared_ptr<OwnerWindow> window;
  std::shared_ptr<RecordingWebview> webview;
};

// ---- the command table, its errors and the callback id ----

TEST_F(DialogPluginTest, CommandsAnswerAtOnceAndAlertLabelsAreChecked) {
  // The table shows that the window label is checked differently: "choose_font" accepts an unknown
  // label and goes on, while "alert" refuses a label that is missing, empty, not a string or
  // unknown.
  struct Case {
    std::string command;
    json payload;
    int status;  // 0: an empty response (the plugin handler's 420)
    std::string text;
  };
  const std::vector<Case> cases = {
      {"nope", json::object(), 0, ""},
      {"open_file", json::object(), 200, ""},
      {"save_file", json::object(), 200, ""},
      {"choose_folder", json::object(), 200, ""},
      {"choose_font", json{{"window", "missing"}}, 200, ""},
      {"alert", json::object(), 400, "Missing window label in options."},
      {"alert", json{{"window", ""}}, 400, "Missing window label in options."},
      {"alert", json{{"window", 7}}, 400, "Missing window label in options."},
      {"alert", json{{"window", "nowhere"}}, 400, "Window not found: nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.payload.dump());
    const Reply r = call(c.command, c.payload);
    if (c.status == 0) {
      EXPECT_TRUE(r.none);
      continue;
    }
    ASSERT_FALSE(r.none);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "true");
      EXPECT_EQ(r.mime, "application/json");
    } else {
      EXPECT_EQ(r.message, c.text);
    }
  }
  // The four accepted commands each deliver once (unscripted dialogs cancel); the failed alerts
  // post nothing.
  EXPECT_TRUE(dt::pumpUntil([&] { return webview->deliveries().size() >= 4; }));
  dt::pump();
  // The four are open_file, save_file, choose_folder and choose_font. A fifth value would mean
  // that a refused alert had reported to the page as well.
  EXPECT_EQ(webview->deliveries().size(), 4u);
  for (const Delivery& d : webview->deliveries()) EXPECT_TRUE(d.data.is_null());
  EXPECT_TRUE(desk::IsWindowEnabled(owner));
}

// Fractions are cut, so 12.7 gives 12, and 4294967295 is the largest id that fits in 32 bits. One
// more, a negative number, NaN, a string or options that are not an object give 0, the id for no
// callback. This is the helper alone: for -1, the "choose_font" command answers 400, as a later
// test shows.
TEST(DialogCallbackId, PageNumbersAreCutAndBadOnesCountAsAbsent) {
  const std::vector<std::pair<json, uint32_t>> cases = {
      {json::object(), 0},
      {json{{"handler", 12}}, 12},
      {json{{"handler", 12.7}}, 12},
      {json{{"handler", "12"}}, 0},
      {json{{"handler", -1}}, 0},
      {json{{"handler", -0.5}}, 0},
      {json{{"handler", 1e30}}, 0},
      {json{{"handler", 4294967295u}}, 4294967295u},
      {json{{"handler", 4294967296u}}, 0},
      {json{{"handler", std::numeric_limits<double>::quiet_NaN()}}, 0},
      {json::array({1}), 0},
  };
  for (const auto& [options, id] : cases) {
    EXPECT_EQ(zrk::plugin::callbackIdOf(options), id) << options.dump();
  }
}

// The same cut as above, followed through the whole command to the script that the page would run.
TEST_F(DialogPluginTest, OutcomeGoesToTheNamedCallback) {
  const Delivery d = outcome("open_file", json{{"handler", 12.7}});
  EXPECT_EQ(d.callback, 12u);
  EXPECT_TRUE(d.data.is_null());
}

TEST_F(DialogPluginTest, WithoutAWebviewTheForegroundWindowOwnsAndNothingIsSent) {
  // Without a webview there is no window to take the owner from, so the test makes its window the
  // foreground one and expects that to be used.
  desk::SetForegroundWindow(owner);
  std::vector<desk::FileDialogRecord> seen;
  // The script runs later, while the queue is pumped, and captures by reference, so `seen` has to
  // live until the pumping below is over.
  dt::setFileDialogScript([&](const desk::FileDialogRecord& r) {
    seen.push_back(r);
    return FileAnswer{};
  });
  const Reply r = call("open_file", json{{"handler", 3}}, false);
  EXPECT_EQ(r.body, "true");
  EXPECT_TRUE(dt::pumpUntil([&] { return !seen.empty(); }));
  dt::pump();
  EXPECT_EQ(seen[0].owner, owner);
  // The command named callback 3, yet the fixture's webview must stay without a value because it
  // was not passed along.
  EXPECT_TRUE(webview->deliveries().empty());
}

// ---- file dialogs ----

TEST(FileFilterParsing, NamesAndPatternLists) {
  // An extension becomes "*." plus its text, the patterns are joined with semicolons, and a lone
  // "*" becomes "*.*". An element that is not a string adds no pattern but leaves a semicolon at
  // the end, wherever it stands in these rows. Without a string name or without "extensions" both
  // fields stay empty, while an "extensions" of the wrong type keeps the name.
  struct Case {
    json filter;
    std::string name;
    std::string patterns;
  };
  const std::vector<Case> cases = {
      {json{{"name", "Images"}, {"extensions", {"png", "jpg"}}}, "Images", "*.png;*.jpg"},
      {json{{"name", "All"}, {"extensions", "*"}}, "All", "*.*"},
      {json{{"name", "Odd"}, {"extensions", {"png", 3}}}, "Odd", "*.png;"},
      {json{{"name", "Skip"}, {"extensions", {3, "png"}}}, "Skip", "*.png;"},
      {json{{"name", "Nothing"}}, "", ""},
      {json{{"extensions", "png"}}, "", ""},
      {json{{"name", 5}, {"extensions", "png"}}, "", ""},
      {json{{"name", "Number"}, {"extensions", 5}}, "Number", ""},
      {json("png"), "", ""},
  };
  for (const Case& c : cases) {
    const zrk::plugin::FileFilter f = zrk::plugin::parseFileFilter(c.filter);
    EXPECT_EQ(f.name, c.name) << c.filter.dump();
    EXPECT_EQ(f.patterns, c.patterns) << c.filter.dump();
  }
}

TEST_F(DialogPluginTest, OpenDialogReturnsTheChosenFilesAndKeepsTheOwnerDisabledMeanwhile) {
  // Starts as true, so the later check for false also proves that the script ran.
  bool ownerEnabledMeanwhile = true;
  dt::setFileDialogScript([&](const desk::FileDialogRecord&) {
    ownerEnabledMeanwhile = desk::IsWindowEnabled(owner);
    FileAnswer a;
    a.kind = FileAnswer::Kind::Choose;
    a.paths = {"/tmp/a.png"};
    return a;
  });
  Delivery d = outcome("open_file", json{{"title", "Pick"}, {"buttonLabel", "Take"},
                                          {"suggestFileName", "x.png"}, {"defaultPath", "/tmp"}});
  // An open dialog reports its path as an array even for one file, and "values" is null because no
  // "options" were given.
  EXPECT_EQ(d.data, (json{{"path", {"/tmp/a.png"}}, {"values", nullptr}}));
  EXPECT_FALSE(ownerEnabledMeanwhile);
  EXPECT_TRUE(desk::IsWindowEnabled(owner));
  // The records are numbered from the controller's reset in SetUp, so at(0) is this test's first
  // dialog.
  const auto r = dt::fileDialogs().at(0);
  EXPECT_FALSE(r.save);
  EXPECT_EQ(r.owner, owner);
  EXPECT_EQ(r.options, 0x1800u);
  EXPECT_EQ(r.title, u"Pick");
  EXPECT_EQ(r.okLabel, u"Take");
  EXPECT_EQ(r.fileName, u"x.png");
  EXPECT_EQ(r.folder, u"/tmp");

  // Three files with "multiple"; an item without a file-system path is left out.
  dt::setFileDialogScript([](const desk::FileDialogRecord&) {
    FileAnswer a;
    a.kind = FileAnswer::Kind::Choose;
    a.paths = {"/tmp/1", "/tmp/2", "/tmp/3", "virtual:item"};
    // Counts from zero, so 3 marks the fourth entry, "virtual:item", as the one without a readable
    // path.
    a.unreadable = {3};
    return a;
  });
  d = outcome("open_file", json{{"multiple", true}, {"defaultPath", "/no/such/folder"}});
  EXPECT_EQ(d.data["path"], (json{"/tmp/1", "/tmp/2", "/tmp/3"}));
  // 0x1A00 is the 0x1800 of the single choice plus 0x200, the bit that "multiple" adds.
  EXPECT_EQ(dt::fileDialogs().at(1).options, 0x1A00u);
  // The folder asked for does not exist, so none is set. The existing "/tmp" above was passed on.
  EXPECT_TRUE(dt::fileDialogs().at(1).folder.empty());
  // "multiple" as a string counts as absent.
  outcome("open_file", json{{"multiple", "true"}});
  EXPECT_EQ(dt::fileDialogs().at(2).options, 0x1800u);
}

// The "action" option decides between saving and opening, not the command's name: "open_file" with
// "save" gives a save dialog, and "save_file" without an action gives an open one.
TEST_F(DialogPluginTest, SaveDialogOffersTheFiltersAndSelectsTheDefaultExtensionsType) {
  dt::setFileDialogScript([](const desk::FileDialogRecord&) {
    FileAnswer a;
    a.kind = FileAnswer::Kind::Choose;
    a.paths = {"/tmp/out.png"};
    return a;
  });
  const json filters = {{{"name", "PNG"}, {"extensions", {"png"}}},
                        {{"name", "JPEG"}, {"extensions", {"jpg", "jpeg"}}},
                        {{"name", "Broken"}}};
  Delivery d = outcome("open_file", json{{"action", "save"}, {"defext", "png"}, {"filters", filters}});
  // A save dialog reports one string, not an array, and has no "values" entry.
  EXPECT_EQ(d.data, (json{{"path", "/tmp/out.png"}}));
  auto r = dt::fileDialogs().at(0);
  EXPECT_TRUE(r.save);
  EXPECT_EQ(r.options, 0x2u);
  // The third filter has no extensions and is left out, so two of three remain.
  ASSERT_EQ(r.fileTypes.size(), 2u);
  EXPECT_EQ(r.fileTypes[0], (std::pair<std::u16string, std::u16string>{u"PNG", u"*.png"}));
  EXPECT_EQ(r.fileTypes[1], (std::pair<std::u16string, std::u16string>{u"JPEG", u"*.jpg;*.jpeg"}));
  // The index counts from 1: "png" is found in the first filter. Further down "jpeg", the second
  // extension of the second filter, gives 2, and 0 means that no type was selected.
  EXPECT_EQ(r.fileTypeIndex, 1u);
  EXPECT_EQ(r.defaultExtension, u"png");

  // "save_file" without "action" is an open dialog; "defext" there selects without defaulting.
  d = outcome("save_file", json{{"defext", "jpeg"}, {"filters", filters}});
  r = dt::fileDialogs().at(1);
  EXPECT_FALSE(r.save);
  EXPECT_EQ(r.fileTypeIndex, 2u);
  EXPECT_TRUE(r.defaultExtension.empty());
  EXPECT_EQ(d.data["path"], (json{"/tmp/out.png"}));

  // One filter object; "defext" matching none leaves the selection alone.
  outcome("save_file", json{{"defext", "gif"}, {"filters", {{"name", "All"}, {"extensions", "*"}}}});
  r = dt::fileDialogs().at(2);
  ASSERT_EQ(r.fileTypes.size(), 1u);
  EXPECT_EQ(r.fileTypes[0].second, u"*.*");
  EXPECT_EQ(r.fileTypeIndex, 0u);
}

TEST_F(DialogPluginTest, CheckBoxesAreReportedWithTheirFinalStates) {
  dt::setFileDialogScript([](const desk::FileDialogRecord& r) {
    FileAnswer a;
    a.kind = FileAnswer::Kind::Choose;
    a.paths = {"/tmp/a"};
    // Plays a user who unticks the first box. The id is taken from the record, so the script does
    // not depend on how ids are handed out. The second box is not mentioned and keeps its initial
    // state.
    a.checks = {{r.checkBoxes.at(0).id, false}};
    return a;
  });
  const json options = {{{"variable", "keep"}, {"text", "Keep"}, {"value", true}},
                        {{"variable", "strip"}, {"text", "Strip metadata"}},
                        {{"variable", ""}, {"text", "skipped"}},
                        "not an object"};
  const Delivery d = outcome("open_file", json{{"options", options}});
  // "keep" started ticked and is reported as false; "strip" has no "value" and so started
  // unticked. The entry with an empty variable and the one that is not an object get neither a box
  // nor a value.
  EXPECT_EQ(d.data["values"], (json{{"keep", false}, {"strip", false}}));
  const auto r = dt::fileDialogs().at(0);
  // The group takes 1000 and the first box 1001, so the group and its boxes do not share an id.
  EXPECT_EQ(r.groupId, 1000u);
  ASSERT_EQ(r.checkBoxes.size(), 2u);
  EXPECT_EQ(r.checkBoxes[0].id, 1001u);
  EXPECT_EQ(r.checkBoxes[0].label, u"Keep");
  EXPECT_TRUE(r.checkBoxes[0].checked);
  EXPECT_NE(r.checkBoxes[1].id, r.checkBoxes[0].id);
  EXPECT_FALSE(r.checkBoxes[1].checked);
}

// Whichever way a dialog ends without a usable result, the page gets exactly one null and an owner
// that still exists is enabled again. Each case runs as an open and as a save dialog.
TEST_F(DialogPluginTest, FailuresAndCancelsDeliverNullAndFreeTheOwner) {
  struct Case {
    const char* name;
    // Called after the controller's reset in the loop below, so that the reset does not undo what
    // a case has arranged.
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"cancel", [] { dt::setFileDialogScript([](const desk::FileDialogRecord&) { return FileAnswer{}; }); }},
      {"show fails",
       [] {
         dt::setFileDialogScript([](const desk::FileDialogRecord&) {
           FileAnswer a;
           a.kind = FileAnswer::Kind::Fail;
           return a;
         });
       }},
      {"results unreadable",
       [] {
         dt::setFileDialogScript([](const desk::FileDialogRecord&) {
           FileAnswer a;
           a.kind = FileAnswer::Kind::Choose;
           a.paths = {"/tmp/a"};
           a.resultsFail = true;
           return a;
         });
       }},
      {"creation fails", [] { dt::failFileDialogCreation(true); }},
      {"closed from outside",
       [this] {
         dt::setFileDialogScript([this](const desk::FileDialogRecord&) {
           desk::DestroyWindow(owner);  // owned windows go with their owner
           FileAnswer a;
           a.kind = FileAnswer::Kind::Choose;
           a.paths = {"/tmp/late"};
           return a;
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* action : {"open", "save"}) {
      // Clears what the previous pass set up, such as the failing creation, which would otherwise
      // carry over into the next case.
      dt::reset();
      // A new window for each pass, because the last case destroys its owner. The framework window
      // must be given the new handle too, or the dialogs would be opened on the old one.
      owner = pel::test::makeOwnerWindow(100, 100, 800, 600);
      window->handle = owner;
      c.arrange();
      const Delivery d = outcome("open_file", json{{"action", action}, {"handler", 5}});
      EXPECT_TRUE(d.data.is_null()) << action << ": " << d.data.dump();
      // The last case has destroyed the owner by now, and then there is no enabled state left to
      // check.
      if (desk::IsWindow(owner)) {
        EXPECT_TRUE(desk::IsWindowEnabled(owner));
      }
    }
  }
}

// A system dialog must not hold up the main queue. The block is queued after the command has
// returned, and the script reads the flag at the moment the dialog is about to answer, so a
// stalled queue would leave the flag false.
TEST_F(DialogPluginTest, MainQueueWorkPostedMeanwhileRunsBeforeTheDialogAnswers) {
  std::atomic<bool> ran{false};
  bool ranBeforeAnswer = false;
  dt::setFileDialogScript([&](const desk::FileDialogRecord&) {
    ranBeforeAnswer = ran.load();
    return FileAnswer{};
  });
  call("open_file", json::object());
  dispatch_async(dispatch_get_main_queue(), [&] { ran = true; });
  EXPECT_TRUE(dt::pumpUntil([&] { return !webview->deliveries().empty(); }));
  EXPECT_TRUE(ranBeforeAnswer);
}

// ---- folder dialog ----

struct BoxPlace {
  // The control id of the box, from 0x9000 upwards in the order of the options.
  int id;
  desk::RECT rect;  // in the browser's client coordinates
  bool checked;
};

// GetWindowRect gives screen coordinates. A null source window means the screen, and the rectangle
// is passed as two points, so both corners move into the parent's client area in one call.
desk::RECT clientRect(desk::HWND hwnd, desk::HWND parent) {
  desk::RECT r{};
  desk::GetWindowRect(hwnd, &r);
  desk::MapWindowPoints(nullptr, parent, reinterpret_cast<desk::POINT*>(&r), 2);
  return r;
}

// Opens the browser twice: first without options, to learn where the tree host normally sits, and
// then with three boxes, to compare the new positions with the old. Measuring first keeps fixed
// pixel positions of the browser out of the test.
TEST_F(DialogPluginTest, FolderBrowserLaysOutOptionBoxesAboveTheTreeAndRecordsClicks) {
  desk::RECT hostBefore{};
  int lineHeight = 0;
  std::vector<BoxPlace> boxes;
  desk::RECT hostAfter{};
  std::u16string caption, okText;
  bool lineVisible = true;
  // Where the unchanged browser puts its tree host.
  {
    dt::setFolderBrowserScript([&](desk::HWND browser) {
      desk::HWND host = desk::FindWindowEx(browser, nullptr, u"SHBrowseForFolder ShellNameSpace Control", nullptr);
      hostBefore = clientRect(host, browser);
      return dt::FolderAnswer{};
    });
    EXPECT_TRUE(outcome("choose_folder", json{{"description", "Pick one"}}).data.is_null());
  }
  dt::setFolderBrowserScript([&](desk::HWND browser) {
    desk::HWND line = desk::GetDlgItem(browser, desk::kFolderDescriptionId);
    lineVisible = desk::IsWindowVisible(line);
    desk::RECT lr{};
    desk::GetWindowRect(line, &lr);
    // Taken from the description line, which is hidden in this run but still has its size; the
    // boxes start as far above the old tree as this line is high.
    lineHeight = lr.bottom - lr.top;
    desk::HWND host = desk::FindWindowEx(browser, nullptr, u"SHBrowseForFolder ShellNameSpace Control", nullptr);
    hostAfter = clientRect(host, browser);
    for (int id = 0x9000; id < 0x9003; ++id) {
      desk::HWND box = desk::GetDlgItem(browser, id);
      // A missing box is passed over here, and the check for three boxes below then stops the test
      // before they are indexed.
      if (box) boxes.push_back({id, clientRect(box, browser), desk::IsDlgButtonChecked(browser, id) != 0});
    }
    char16_t text[64] = {};
    desk::GetWindowText(browser, text, 64);
    caption = text;
    desk::GetWindowText(desk::GetDlgItem(browser, desk::IDOK), text, 64);
    okText = text;
    // Two clicks tick the second box and untick it again, while the single click on 0x9002 leaves
    // the third one ticked. The result therefore has to follow the clicks and not merely note that
    // there were some.
    dt::clickControl(browser, 0x9001);
    dt::clickControl(browser, 0x9001);
    dt::clickControl(browser, 0x9002);
    return dt::FolderAnswer{true, "/tmp/chosen", 0};
  });
  const json options = {{{"variable", "a"}, {"text", "First"}, {"value", true}},
                        {{"variable", "b"}, {"text", "Second"}},
                        {{"variable", "c"}, {"text", ""}},
                        {{"variable", "a"}, {"text", "Duplicate"}, {"value", false}}};
  const Delivery d = outcome("choose_folder", json{{"title", "Where"}, {"buttonLabel", "Use"},
                                                   {"options", json{options[0], options[1], options[2]}}});
  // "a" keeps its initial tick, "b" is back where it began, and "c" was ticked by the click. An
  // empty text does not cost an entry its box; in the file dialog above it was the empty variable
  // that did.
  EXPECT_EQ(d.data, (json{{"path", "/tmp/chosen"}, {"values", {{"a", true}, {"b", false}, {"c", true}}}}));
  EXPECT_EQ(caption, u"Where");
  EXPECT_EQ(okText, u"Use");
  EXPECT_FALSE(lineVisible);
  ASSERT_GT(lineHeight, 0);
  const int top2 = hostBefore.top - lineHeight;
  ASSERT_EQ(boxes.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // A box is 20 high and the next begins 28 further down, which leaves a gap of 8.
    EXPECT_EQ(boxes[i].rect.top, top2 + 28 * i) << i;
    EXPECT_EQ(boxes[i].rect.bottom - boxes[i].rect.top, 20);
    EXPECT_EQ(boxes[i].rect.left, hostBefore.left);
    EXPECT_EQ(boxes[i].rect.right, hostBefore.right);
  }
  EXPECT_TRUE(boxes[0].checked);
  EXPECT_FALSE(boxes[1].checked);
  // 92 is three steps of 28 plus 8. The third box ends at top2 + 76, so the tree begins 16 below
  // it. The bottom edge stays in place, which means the tree gets shorter.
  EXPECT_EQ(hostAfter.top, top2 + 92);
  EXPECT_EQ(hostAfter.bottom, hostBefore.bottom);
  EXPECT_TRUE(desk::IsWindowEnabled(owner));

  // The first of two entries with the same variable counts.
  dt::setFolderBrowserScript([](desk::HWND) { return dt::FolderAnswer{true, "/tmp", 0}; });
  // Both entries use "a", the first with true and the second with false, so the true in the result
  // comes from the first.
  EXPECT_EQ(outcome("choose_folder", json{{"options", json{options[0], options[3]}}}).data["values"],
            (json{{"a", true}}));
}

// A plain cancel gives null, but a cancel that comes with a system error code gives an object with
// just an "error" text. An empty options array counts as no options, so the result has no "values"
// entry.
TEST_F(DialogPluginTest, FolderBrowserEndings) {
  struct Case {
    const char* name;
    json options;
    dt::FolderAnswer answer;
    std::function<void(const json&)> check;
  };
  // 5 + 300 + 7 makes 312 characters, well past a 260-unit path buffer, so a cut would show in the
  // comparison.
  std::string longPath = "/tmp/";
  longPath.append(300, 'x').append("/folder");
  const std::vector<Case> cases = {
      {"cancel", json::object(), {false, "", 0}, [](const json& v) { EXPECT_TRUE(v.is_null()); }},
      {"cancel with a system error", json::object(), {false, "", 2},
       [](const json& v) {
         ASSERT_TRUE(v.is_object());
         ASSERT_EQ(v.size(), 1u);
         const std::string text = v.at("error").get<std::string>();
         EXPECT_GT(text.size(), 4u);
         // The text ends in the code in parentheses. The length check before it makes sure that a
         // message stands in front of the code, and also keeps the substr start from wrapping
         // around.
         EXPECT_EQ(text.substr(text.size() - 4), " (2)");
       }},
      {"empty options array", json{{"options", json::array()}}, {true, "/tmp", 0},
       [](const json& v) { EXPECT_EQ(v, (json{{"path", "/tmp"}})); }},
      {"a path past 260 units", json::object(), {true, longPath, 0},
       [&](const json& v) { EXPECT_EQ(v, (json{{"path", longPath}})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dt::setFolderBrowserScript([&](desk::HWND) { return c.answer; });
    c.check(outcome("choose_folder", c.options).data);
    EXPECT_TRUE(desk::IsWindowEnabled(owner));
  }
}

// ---- font dialog ----

dt::FontAnswer keep() {
  // Accepts the dialog without setting a font or colour, so the result is made from the values the
  // chooser started with.
  dt::FontAnswer a;
  a.kind = dt::FontAnswer::Kind::Choose;
  return a;
}

TEST_F(DialogPluginTest, FontChooserStartsFromTheOptionsAndReportsTheChoice) {
  // The order counts: "DejaVu" comes before the longer names, and so it is reported below as the
  // family of "DejaVu Sans Mono".
  dt::setFontFamilies(std::vector<std::string>{"Sans", "DejaVu", "DejaVu Sans", "DejaVu Sans Mono"});
  dt::setFontChooserScript([](const desk::test::FontChooserRecord&) { return keep(); });

  Delivery d = outcome("choose_font", json::object());
  auto r = dt::fontChoosers().at(0);
  EXPECT_EQ(r.owner, owner);
  EXPECT_EQ(r.flags, 0x149u);  // screen fonts, from the LOGFONT, effects, hooked
  // A size in points becomes a height of size times 4/3, negated: 12 gives -16. Further down 10.9
  // is first cut to 10, and 13.33 then becomes -13. On the way back a height of -32 is 24 points.
  EXPECT_EQ(r.initial.lfHeight, -16);
  EXPECT_EQ(r.initial.lfWeight, 400);
  EXPECT_TRUE(r.hooked);
  // Without "canChangeColor" the colour controls are hidden and the result has no "color" entry.
  EXPECT_FALSE(r.colorLabelVisible);
  EXPECT_FALSE(r.colorBoxVisible);
  EXPECT_EQ(d.data, (json{{"name", ""}, {"family", ""}, {"size", 12}, {"weight", 400},
                          {"bold", false}, {"italic", false}, {"underline", false},
                          {"strikeOut", false}}));

  // Colour (0xRRGGBB in, the platform's 0xBBGGRR to the chooser, 0xFFRRGGBB out), weight over
  // bold, a cut size, the family of a face whose name begins with an installed one.
  d = outcome("choose_font", json{{"fontName", "DejaVu Sans Mono"}, {"fontSize", 10.9},
                                  {"fontWeight", 600}, {"fontBold", true}, {"fontItalic", true},
                                  {"canChangeColor", true}, {"color", 255}});
  r = dt::fontChoosers().at(1);
  // The flags from above without 0x8, the bit for the hook. With the colour controls left visible,
  // no hook is installed.
  EXPECT_EQ(r.flags, 0x141u);
  EXPECT_FALSE(r.hooked);
  EXPECT_TRUE(r.colorBoxVisible);
  // 255 is 0x0000FF, pure blue, which has its byte at the other end in the chooser's order. It
  // comes back as 0xFF0000FF, blue again with a full top byte.
  EXPECT_EQ(r.initialColor, 0xFF0000u);
  EXPECT_EQ(r.initial.lfHeight, -13);
  EXPECT_EQ(std::u16string(r.initial.lfFaceName), u"DejaVu Sans Mono");
  EXPECT_EQ(d.data["name"], "DejaVu Sans Mono");
  EXPECT_EQ(d.data["family"], "DejaVu");
  EXPECT_EQ(d.data["size"], 10);
  EXPECT_EQ(d.data["weight"], 600);
  // The weight of 600 overrides "fontBold" and does not count as bold itself; the 700 chosen
  // further down does.
  EXPECT_EQ(d.data["bold"], false);
  EXPECT_EQ(d.data["italic"], true);
  EXPECT_EQ(d.data["color"], 0xFF0000FFu);

  // The user's choice wins over the initial values.
  dt::setFontChooserScript([](const desk::test::FontChooserRecord&) {
    dt::FontAnswer a = keep();
    desk::LOGFONTW f;
    f.lfHeight = -32;
    f.lfWeight = 700;
    std::u16string face = u"Sans";
    std::copy(face.begin(), face.end(), f.lfFaceName);
    a.font = f;
    // Green sits in the middle byte, so it looks the same in both colour orders and gains just the
    // top byte in the result.
    a.color = 0x00FF00;
    return a;
  });
  d = outcome("choose_font", json{{"canChangeColor", true}});
  EXPECT_EQ(d.data["name"], "Sans");
  EXPECT_EQ(d.data["family"], "Sans");
  EXPECT_EQ(d.data["size"], 24);
  EXPECT_EQ(d.data["bold"], true);
  EXPECT_EQ(d.data["color"], 0xFF00FF00u);
}

TEST_F(DialogPluginTest, FontNumbersOutOfRangeCountAsAbsentAndFaceNamesAreCutWhole) {
  // A default answer cancels the chooser. The results are null, and the test looks at the initial
  // values the chooser was given.
  dt::setFontChooserScript([](const desk::test::FontChooserRecord&) { return dt::FontAnswer{}; });
  // A face name has room for 32 units including its end, so 31 of the 40 letters remain. In the
  // other name, unit 31 would be the first half of a pair, and the cut falls before it, at 30.
  const std::string forty(40, 'F');
  // 30 units, then a character outside the basic plane (a surrogate pair at units 31 and 32).
  const std::string pair = std::string(30, 'P') + "\xF0\x9F\x98\x80" + "tail";
  const std::vector<std::pair<json, std::pair<int, std::u16string>>> cases = {
      {json{{"fontSize", -5}, {"fontWeight", -3}, {"fontName", forty}},
       {-16, std::u16string(31, u'F')}},
      {json{{"fontSize", 1e18}, {"fontWeight", 5000}, {"fontName", pair}},
       {-16, std::u16string(30, u'P')}},
      {json{{"fontSize", "20"}, {"color", "-1"}, {"canChangeColor", true}}, {-16, u""}},
  };
  for (const auto& [options, expected] : cases) {
    SCOPED_TRACE(options.dump());
    EXPECT_TRUE(outcome("choose_font", options).data.is_null());
    const auto r = dt::fontChoosers().back();
    EXPECT_EQ(r.initial.lfHeight, expected.first);
    EXPECT_EQ(r.initial.lfWeight, 400);
    EXPECT_EQ(std::u16string(r.initial.lfFaceName), expected.second);
    // The one row with a colour gives it as the string "-1", which is ignored, so the initial
    // colour stays 0 and does not become white.
    EXPECT_EQ(r.initialColor, 0u);
  }
  // A colour keeps its low 24 bits (-1 is white); a number beyond 64 bits is refused by name
  // before any chooser shows, as is a callback id beyond 32 bits.
  outcome("choose_font", json{{"color", -1}, {"canChangeColor", true}});
  EXPECT_EQ(dt::fontChoosers().back().initialColor, 0xFFFFFFu);
  // Remembered so that the refused calls below can be shown not to have opened another chooser.
  const size_t shown = dt::fontChoosers().size();
  // Compare with the table above: a size of 1e18 fits in 64 bits and merely falls back to the
  // default, while 1e30 does not fit and the command is refused at once.
  for (const auto& [options, key] : std::vector<std::pair<json, std::string>>{
           {json{{"fontSize", 1e30}}, "fontSize"},
           {json{{"handler", -1}}, "handler"},
           {json{{"handler", 4294967296.0}}, "handler"}}) {
    const Reply r = call("choose_font", options);
    EXPECT_EQ(r.status, 400) << options.dump();
    EXPECT_EQ(r.text, "Number out of range: \"" + key + "\"") << options.dump();
  }
  EXPECT_EQ(dt::fontChoosers().size(), shown);
}

// An installed name that begins the face is taken as its family, and the search goes on until the
// exact face turns up. With "Arial" before "Arial Black" the family is "Arial" after two visits;
// in the reverse order the exact name comes first and ends the search after one. Case matters, so
// "arial" is no prefix of "Arial Narrow". Without any match the family stays empty.
TEST(FontFamilySearch, TheFirstPrefixInEnumerationOrderStopsAtTheExactFace) {
  struct Case {
    std::vector<std::u16string> fonts;
    std::u16string face;
    std::u16string family;
    size_t visited;
  };
  const std::vector<Case> cases = {
      {{u"Arial", u"Arial Black", u"Courier"}, u"Arial Black", u"Arial", 2},
      {{u"Arial Black", u"Arial", u"Courier"}, u"Arial Black", u"Arial Black", 1},
      {{u"Courier", u"Times"}, u"Arial", u"", 2},
      {{u"arial", u"Arial Narrow"}, u"Arial Narrow", u"Arial Narrow", 2},
  };
  for (const Case& c : cases) {
    zrk::plugin::FontFamilyLookup lookup;
    lookup.face = c.face;
    size_t visited = 0;
    for (const auto& name : c.fonts) {
      desk::LOGFONTW f;
      std::copy(name.begin(), name.end(), f.lfFaceName);
      ++visited;
      // The loop stands in for the platform's font enumeration: the lookup travels through the
      // LPARAM, and a return of 0 ends the walk. The visit is counted before the call, so the name
      // that stops it is included.
      if (zrk::plugin::fontFamilyEnumProc(&f, nullptr, 4, reinterpret_cast<desk::LPARAM>(&lookup)) == 0) break;
    }
    EXPECT_EQ(lookup.family, c.family);
    EXPECT_EQ(visited, c.visited);
  }
}

// ---- alert ----

// Presses these control ids, in order, on each alert that opens (none: the alert stays open).
void pressOnAlerts(std::vector<int> ids, std::vector<desk::HWND>* opened = nullptr) {
  // The ids are captured by value because the script runs after this function has returned.
  // `opened` is a bare pointer, so the caller's vector has to outlive the alerts.
  desk::test::setDialogScript([ids, opened](desk::HWND dialog) {
    if (opened) opened->push_back(dialog);
    for (int id : ids) {
      // An earlier press may have closed the alert, and the ids left over are then dropped.
      if (!desk::IsWindow(dialog)) break;
      if (id == zrk::kSuppressId) {
        // Sets the tick directly instead of clicking, and goes on to the button that ends the
        // alert.
        desk::CheckDlgButton(dialog, id, desk::BST_CHECKED);
        continue;
      }
      dt::clickControl(dialog, id);
    }
  });
}

// The default button reports 0, cancel 1 and the alternate 2, while a custom button reports its
// distance from kCustomButtonBase. With "once" false the alternate button leaves the alert open:
// two presses change nothing, and the OK that follows reports 0.
TEST_F(DialogPluginTest, AlertButtonsAndSuppression) {
  struct Case {
    const char* name;
    json options;
    std::vector<int> presses;
    json expected;
  };
  const std::vector<Case> cases = {
      {"default button", json{{"title", "T"}, {"message", "M"}}, {desk::IDOK},
       json{{"button", 0}, {"suppression", false}}},
      {"cancel button", json{{"okButton", "OK"}, {"cancelButton", "Cancel"}}, {desk::IDCANCEL},
       json{{"button", 1}, {"suppression", false}}},
      {"alternate closing", json{{"alterButton", "More"}, {"alterCmd", "more"}, {"once", true}},
       {zrk::kAlternateId}, json{{"button", 2}, {"suppression", false}}},
      {"alternate staying", json{{"alterButton", "More"}, {"once", false}},
       {zrk::kAlternateId, zrk::kAlternateId, desk::IDOK}, json{{"button", 0}, {"suppression", false}}},
      {"custom buttons", json{{"buttons", {"a", "b", 3, "c"}}, {"cancelButton", "ignored"}},
       {zrk::kCustomButtonBase + 2}, json{{"button", 2}, {"suppression", false}}},
      {"suppression ticked",
       json{{"showSuppression", true}, {"suppressionTitle", "Don't ask"}, {"buttonsLayout", "horz"}},
       {zrk::kSuppressId, desk::IDOK}, json{{"button", 0}, {"suppression", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pressOnAlerts(c.presses);
    json options = c.options;
    // Added here so that the rows hold just what they are about; an alert without a window label
    // would be refused.
    options["window"] = "main";
    options["handler"] = 9;
    const Delivery d = outcome("alert", options);
    EXPECT_EQ(d.callback, 9u);
    EXPECT_EQ(d.data, c.expected);
    EXPECT_TRUE(desk::IsWindowEnabled(owner));
    // The count of dialogs on the owner must return to zero, or the next dialog would not enable
    // it again when it ends.
    EXPECT_EQ(zrk::openDialogsOf(owner), 0);
  }
}

TEST_F(DialogPluginTest, AlertFailuresReachThePageOnce) {
  // A layout that is not a string: the JSON type error as an "error" object, no dialog.
  std::vector<desk::HWND> opened;
  pressOnAlerts({desk::IDOK}, &opened);
  Delivery d = outcome("alert", json{{"window", "main"}, {"buttons", {"a"}}, {"buttonsLayout", 3}});
  ASSERT_TRUE(d.data.is_object());
  // The JSON library's own message is passed on to the page, so this text is tied to its wording.
  EXPECT_NE(d.data.value("error", "").find("type must be string, but is number"), std::string::npos);
  EXPECT_TRUE(opened.empty());

  // The owner closed before the UI task ran: null, nothing shown.
  EXPECT_EQ(call("alert", json{{"window", "main"}}).body, "true");
  // Nothing has been pumped since the call, so the alert's task is still waiting when its owner
  // disappears.
  desk::DestroyWindow(owner);
  // Two, because the delivery from the first half of the test is still in the list.
  EXPECT_TRUE(dt::pumpUntil([&] { return webview->deliveries().size() == 2; }));
  EXPECT_TRUE(webview->deliveries().back().data.is_null());
  EXPECT_TRUE(opened.empty());
}

// Two dialogs share one owner, and whichever ends first must not enable it. Both orders are tried,
// and in both the second dialog is opened from inside the first one's script.
TEST_F(DialogPluginTest, AnOwnerStaysDisabledUntilItsLastDialogEnds) {
  // An alert opens on the owner while a file dialog holds it; the file dialog ends first.
  std::vector<desk::HWND> alerts;
  // No ids to press, so the alert stays open until the test clicks it by hand.
  pressOnAlerts({}, &alerts);
  bool enabledAfterFileDialog = true;
  dt::setFileDialogScript([&](const desk::FileDialogRecord&) {
    EXPECT_EQ(call("alert", json{{"window", "main"}, {"handler", 2}}).body, "true");
    // Pumps from within the running script, because the alert has to be open before the file
    // dialog is allowed to end.
    EXPECT_TRUE(dt::pumpUntil([&] { return !alerts.empty(); }));
    return FileAnswer{};
  });
  call("open_file", json{{"handler", 1}});
  EXPECT_TRUE(dt::pumpUntil([&] { return webview->deliveries().size() == 1; }));
  // Read between the two endings, when one value has arrived and the alert is still up.
  enabledAfterFileDialog = desk::IsWindowEnabled(owner);
  EXPECT_FALSE(enabledAfterFileDialog) << "the alert is still open";
  ASSERT_EQ(alerts.size(), 1u);
  dt::clickControl(alerts[0], desk::IDOK);
  EXPECT_TRUE(dt::pumpUntil([&] { return webview->deliveries().size() == 2; }));
  EXPECT_TRUE(desk::IsWindowEnabled(owner));

  // And the other way round: the alert ends while the font chooser is still open.
  alerts.clear();
  bool enabledAfterAlert = true;
  dt::setFontChooserScript([&](const desk::test::FontChooserRecord&) {
    call("alert", json{{"window", "main"}, {"handler", 4}});
    EXPECT_TRUE(dt::pumpUntil([&] { return !alerts.empty(); }));
    dt::clickControl(alerts[0], desk::IDOK);
    // Three are the two values of the first half and this alert's. The font chooser's own value,
    // the fourth, cannot come before its script returns.
    EXPECT_TRUE(dt::pumpUntil([&] { return webview->deliveries().size() == 3; }));
    enabledAfterAlert = desk::IsWindowEnabled(owner);
    return dt::FontAnswer{};
  });
  call("choose_font", json{{"handler", 3}});
  EXPECT_TRUE(dt::pumpUntil([&] { return webview->deliveries().size() == 4; }));
  EXPECT_FALSE(enabledAfterAlert) << "the font chooser is still open";
  EXPECT_TRUE(desk::IsWindowEnabled(owner));
}

TEST_F(DialogPluginTest, AnOwnerClosedBeforeTheTaskLeavesTheDialogUnowned) {
  std::vector<desk::HWND> owners;
  dt::setFontChooserScript([&](const desk::test::FontChooserRecord& r) {
    owners.push_back(r.owner);
    return keep();
  });
  EXPECT_EQ(call("choose_font", json::object()).body, "true");
  // Destroyed after the command was accepted but before its task runs. Unlike an alert, which then
  // gives up with null, the font chooser is shown without an owner and its choice is still
  // delivered.
  desk::DestroyWindow(owner);
  EXPECT_TRUE(dt::pumpUntil([&] { return webview->deliveries().size() == 1; }));
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0], nullptr);
  EXPECT_TRUE(webview->deliveries()[0].data.is_object());
}

// The first value is the button and the second the suppression state. No values at all give null.
// A button that is not an int becomes -1, and a missing second value counts as false.
TEST(AlertResult, ValuesByType) {
  EXPECT_TRUE(zrk::plugin::alertResultOf({}).is_null());
  EXPECT_EQ(zrk::plugin::alertResultOf({std::any(2), std::any(true)}),
            (json{{"button", 2}, {"suppression", true}}));
  EXPECT_EQ(zrk::plugin::alertResultOf({std::any(std::string("x"))}),
            (json{{"button", -1}, {"suppression", false}}));
}

}  // namespace

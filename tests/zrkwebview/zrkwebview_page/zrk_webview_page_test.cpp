// The engine webview's page-facing parts on the fake engine: the page's mouse reports, drop zones
// on the content window, script dialogs answered through the dialog script, and printing with the
// fake spooler.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "desk/window/dialog.h"
#include "desk/window/dragdrop.h"
#include "desk/window/message.h"
#include "desk/services/spooler.h"
#include "desk/testing/test_spooler.h"
#include "desk/testing/test.h"
#include "desk/web/fake_engine.h"
#include "desk/window/window.h"
#include "libdispatch/src/dispatch.h"
#include "support/pump.h"
#include "support/webview_fixtures.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/dialogs/modal-dialogs.h"
#include "zrkwebview/app/event-dispatcher.h"
#include "zrkwebview/webview/webview-delegate.h"
#include "zrkwebview/webview/zrk-webview.h"
#include "zrkwebview/window/window.h"

using namespace std::chrono_literals;
using desk::web::FakeCall;
using desk::web::FakeEngine;
using desk::web::FakeWebview;
namespace web = desk::web;
namespace fs = std::filesystem;

namespace zrk {
// Tests how the webview deals with its page, using a fake engine that runs in the test's own
// process. SetUp joins a real top-level window, the webview and a recording delegate, then keeps
// the engine's side of the webview in fake. Tests act through webview (commands, printing) or
// through fake (messages, navigations, dialogs), pump the loop, and read what was recorded in
// posted(), app(), the delegate, the spooler or outcomes(). The lists in posted() and app()
// outlive a test, so SetUp empties them once creation is over.
constexpr int kIdOk = 1, kIdCancel = 2;
}

namespace {

// The limit turns an answer that never comes into a failed assertion instead of a hang.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  return pel::test::pumpUntil(done, limit);
}
// A fixed wait, for checks that nothing, or nothing more, happens.
void pump() { pel::test::pumpFor(30ms); }

using RecordingApp = pel::test::EventRecordingApp;
using pel::test::TestWindow;
RecordingApp& app() { return RecordingApp::instance(); }

// Keeps the messages that the webview hands on, so a mouse report it deals with itself must not
// show up here.
class RecordingDelegate : public zrk::Webview2Delegate {
 public:
  using Webview2Delegate::Webview2Delegate;
  void onWebMessage(const std::string& message) override { messages.push_back(message); }
  // Left empty so that this delegate adds no scripts of its own to the fake page.
  void injectScripts() override {}
  std::vector<std::string> messages;
};

// The top-level window: records the mouse messages posted to it.
std::vector<std::pair<desk::UINT, desk::LPARAM>>& posted() {
  // A static list, because topProc is a plain function and cannot reach the fixture.
  static std::vector<std::pair<desk::UINT, desk::LPARAM>> list;
  return list;
}
desk::LRESULT topProc(desk::HWND h, desk::UINT m, desk::WPARAM w, desk::LPARAM l) {
  // Recording does not consume the message; it still goes on to the default handling.
  if (m >= desk::WM_MOUSEMOVE && m <= desk::WM_RBUTTONUP) posted().emplace_back(m, l);
  return desk::DefWindowProc(h, m, w, l);
}

// The outcomes sent to page callbacks: (callback id, outcome).
std::vector<std::pair<uint32_t, nlohmann::json>> outcomes(zrk::ZrkWebview& webview, FakeWebview& fake) {
  // Rebuilds the outcomes from the scripts run in the page. Each such script names the stored data
  // and the callback: one with 'zrk-channel-id': '12' and window['_' + 5] yields callback 5 with
  // the data stored under 12.
  std::vector<std::pair<uint32_t, nlohmann::json>> out;
  for (const std::string& script : fake.executedScripts()) {
    const std::string idTag = "'zrk-channel-id': '", cbTag = "window['_' + ";
    size_t i = script.find(idTag), c = script.find(cbTag);
    // Scripts without both marks have nothing to do with outcomes and are passed over.
    if (i == std::string::npos || c == std::string::npos) continue;
    // stoul stops at the first character that is not a digit, so whatever follows the number does
    // no harm.
    uint32_t dataId = static_cast<uint32_t>(std::stoul(script.substr(i + idTag.size())));
    uint32_t cb = static_cast<uint32_t>(std::stoul(script.substr(c + cbTag.size())));
    nlohmann::json data;
    // The false leaves the data in place. Tests call this again and again while waiting and count
    // on earlier outcomes still being listed.
    if (webview.takeChannelData(dataId, data, false)) out.emplace_back(cb, data);
  }
  return out;
}

class ZrkWebviewPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before the first test uses the app, so that the recording one is made.
    zrk::App::setFactory([] { return std::make_shared<RecordingApp>(); });
    dispatch_init();
    desk::WNDCLASSEX wc;
    wc.lpfnWndProc = topProc;
    wc.lpszClassName = u"ZrkPageTestTop";
    // Registered once for the suite; SetUp then makes a window of this class by name for each
    // test.
    desk::RegisterClassEx(&wc);
  }
  void SetUp() override {
    engine = FakeEngine::create();
    // The engine has to be in place before create(), which makes its page through it.
    zrk::setWebEngine(engine);
    top = desk::CreateWindowEx(0, u"ZrkPageTestTop", u"top", desk::WS_POPUP | desk::WS_VISIBLE, 0, 0, 800, 600,
                               nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(top, nullptr);
    window = std::make_shared<TestWindow>();
    window->setDelegate(&domains);
    // Posted mouse messages, drops and dialog ownership all depend on this handle.
    window->setNative(top);
    webview = zrk::ZrkWebview::make("page", window.get());
    delegate = std::make_shared<RecordingDelegate>(window, webview);
    webview->setDelegate(delegate);
    bool done = false, ok = false;
    webview->create({}, [&](zrk::Webview*, bool r) { done = true, ok = r; });
    ASSERT_TRUE(pumpUntil([&] { return done; }));
    ASSERT_TRUE(ok);
    // Read only after creation is known to have worked, as back() needs a list that is not empty;
    // the last entry is the webview just made.
    fake = engine->webviews().back();
    // Cleared after creation, so that nothing recorded while setting up counts as a test's result.
    posted().clear();
    app().emitted.clear();
    app().servedBy.clear();
    spooler = std::make_shared<desk::test::FakeSpooler>();
    desk::test::setSpooler(spooler);
    const char* t = getenv("TMPDIR");
    // The process id keeps test runs going on at the same time out of each other's folder. An
    // empty TMPDIR counts as unset.
    folder = fs::path(t && *t ? t : "/tmp") / ("zrk-page-" + std::to_string(getpid()));
    fs::create_directories(folder);
  }
  void TearDown() override {
    // The dialog script holds references to locals of the finished test body, so it goes before
    // anything below can open or answer a dialog.
    desk::test::setDialogScript(nullptr);
    desk::test::setSpooler(nullptr);
    if (webview) webview->close();
    // Lets the work queued by close() run while the top window and the engine still exist.
    pump();
    window->setNative(nullptr);
    desk::DestroyWindow(top);
    zrk::setWebEngine(nullptr);
    // With an error code, a failed cleanup does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  // The leading :: is needed because this member hides the free function of the same name.
  std::vector<std::pair<uint32_t, nlohmann::json>> outcomes() { return ::outcomes(*webview, *fake); }

  pel::test::TestDomains domains{"zrk.test"};
  std::shared_ptr<FakeEngine> engine;
  desk::HWND top = nullptr;
  std::shared_ptr<TestWindow> window;
  std::shared_ptr<zrk::ZrkWebview> webview;
  std::shared_ptr<RecordingDelegate> delegate;
  std::shared_ptr<FakeWebview> fake;
  std::shared_ptr<desk::test::FakeSpooler> spooler;
  fs::path folder;
};

// --- mouse messages

TEST_F(ZrkWebviewPageTest, MouseReportsArePostedToTheWindowAndEverythingElseGoesToTheDelegate) {
  // One message and where it should end up. The y goes in the high word and x in the low word, so
  // x 10, y 20 gives 20 * 65536 + 10 = 1310730. Fractions are cut, not rounded: 5.9 becomes 5. An
  // x of -1 becomes 0xFFFF and leaves y alone. An unknown mouse type is swallowed, neither posted
  // nor handed on, while a report without y is treated as an ordinary message and goes to the
  // delegate.
  struct Case {
    std::string message;
    desk::UINT posts;  // 0: nothing posted
    desk::LPARAM lParam;
    bool toDelegate;
  } cases[] = {
      {R"({"type":"mouse-ldown","x":10,"y":20})", desk::WM_LBUTTONDOWN, 20 * 65536 + 10, false},
      {R"({"type":"mouse-move","x":5.9,"y":7})", desk::WM_MOUSEMOVE, 7 * 65536 + 5, false},
      {R"({"type":"mouse-rup","x":1,"y":2})", desk::WM_RBUTTONUP, 2 * 65536 + 1, false},
      // A negative coordinate keeps to its own word.
      {R"({"type":"mouse-lup","x":-1,"y":3})", desk::WM_LBUTTONUP, 3 * 65536 + 0xFFFF, false},
      {R"({"type":"mouse-dblclick","x":1,"y":2})", 0, 0, false},
      {R"({"type":"mouse-ldown","x":1})", 0, 0, true},
      {"plain text", 0, 0, true},
      {R"({"id":1,"data":{}})", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    posted().clear();
    delegate->messages.clear();
    fake->raiseWebMessageString(c.message);
    // Covers both results: a posted message needs the loop to reach topProc, and an unwanted one
    // gets time to show up.
    pump();
    if (c.posts != 0) {
      ASSERT_EQ(posted().size(), 1u);
      EXPECT_EQ(posted()[0].first, c.posts);
      EXPECT_EQ(posted()[0].second, c.lParam);
    } else {
      EXPECT_TRUE(posted().empty());
    }
    EXPECT_EQ(delegate->messages, c.toDelegate ? std::vector<std::string>{c.message} : std::vector<std::string>{});
  }
}

// --- drop zones

TEST_F(ZrkWebviewPageTest, ZonesFromCommandsTakeDropsOnTheContentWindowUntilANavigation) {
  const fs::path png = folder / "a.png", txt = folder / "b.txt";
  std::ofstream(png) << "png";
  std::ofstream(txt) << "txt";
  webview->runCommand("add_dropzone", nlohmann::json{{"id", "pics"}, {"filter", {{"exts", {"png"}}}}});
  // A bare string is an id without filter or selector, so this zone takes files of any type at any
  // point.
  webview->runCommand("add_dropzone", nlohmann::json("all"));
  // Adding an id again never changes its zone.
  webview->runCommand("add_dropzone", nlohmann::json{{"id", "pics"}, {"selector", "#x"}});
  auto zones = webview->dropTarget()->zones();
  ASSERT_EQ(zones.size(), 2u);
  // Still empty, so the second "pics" command with its selector changed nothing.
  EXPECT_EQ(zones[0].selector, "");

  window->scale = 1.5;
  // The point is divided by the scale and cut: 300 / 1.5 = 200 and 151 / 1.5 = 100.67, which
  // becomes 100. Both zones match, "pics" by extension and "all" without a filter, and are listed
  // in the order added.
  auto out = desk::test::dragFiles({png.string()}, desk::POINT{300, 151}, true);
  EXPECT_EQ(out.effect, desk::DROPEFFECT_COPY);
  ASSERT_EQ(app().emitted.size(), 1u);
  EXPECT_EQ(app().emitted[0], "zrk://dropzone page Webview {\"paths\":[\"" + png.string() +
                                  "\"],\"targets\":[\"pics\",\"all\"],\"x\":200,\"y\":100}");
  // Meant for this webview's page alone.
  EXPECT_EQ(app().servedBy[0], webview.get());

  // "remove" takes a zone away; a text file now finds only "all".
  webview->runCommand("remove_dropzone", nlohmann::json{{"id", "all"}});
  // Only "pics" is left, and its filter takes png alone, so the text file is refused while still
  // hovering.
  EXPECT_EQ(desk::test::dragFiles({txt.string()}, desk::POINT{10, 10}, true).hoverEffect, desk::DROPEFFECT_NONE);
  // A non-string extension is the caller's error, and adds nothing.
  EXPECT_THROW(webview->runCommand("add_dropzone", nlohmann::json{{"id", "bad"}, {"filter", {{"exts", {1}}}}}),
               nlohmann::json::exception);
  // The count is unchanged by the command that threw.
  EXPECT_EQ(webview->dropTarget()->zones().size(), 1u);

  // A new document starts without zones (and without the page's drop listeners).
  zrk::EventDispatcher::instance().listen(7, "zrk://dropzone", "Webview", "page");
  // The start of a navigation is enough; no new content has to load before the zones and listeners
  // go.
  fake->raiseNavigationStarting("https://zrk.test/next.w");
  pump();
  EXPECT_TRUE(webview->dropTarget()->zones().empty());
  bool listening = false;
  // The callback runs for each matching listener, so the flag stays false only when there is none.
  zrk::EventDispatcher::instance().forEachListener("zrk://dropzone", "page", "Webview",
                                                   [&](const auto&) { listening = true; });
  EXPECT_FALSE(listening);
  EXPECT_EQ(desk::test::dragFiles({png.string()}, desk::POINT{10, 10}, false).hoverEffect, desk::DROPEFFECT_NONE);
}

TEST_F(ZrkWebviewPageTest, ASelectorZoneAsksThePageWithTheScaledPointAndTheSelectorQuoted) {
  const fs::path png = folder / "a.png";
  std::ofstream(png) << "png";
  std::vector<std::string> asked;
  std::string answer = "true";
  // The runner stands in for the page. It returns answer by reference to the local, so changing
  // that string later changes what the page says.
  fake->setScriptRunner([&](const std::string& script) {
    asked.push_back(script);
    return answer;
  });
  webview->runCommand("add_dropzone", nlohmann::json{{"id", "z"}, {"selector", "a[title='x']"}});
  window->scale = 2.0;
  // 101 / 2 = 50.5 and 51 / 2 = 25.5 are cut to 50 and 25 before the page is asked.
  auto out = desk::test::dragFiles({png.string()}, desk::POINT{101, 51}, true);
  EXPECT_EQ(out.effect, desk::DROPEFFECT_COPY);
  ASSERT_FALSE(asked.empty());
  // The selector goes into the script as a double-quoted string, so its own single quotes cannot
  // end it early.
  EXPECT_NE(asked.back().find("__testHtmlElementAtPoint(50, 25, \"a[title='x']\");"), std::string::npos)
      << asked.back();
  answer = "false";
  app().emitted.clear();
  // The same drop again, with the page now saying that the element is not under the point: no
  // effect and no event.
  out = desk::test::dragFiles({png.string()}, desk::POINT{101, 51}, true);
  EXPECT_EQ(out.hoverEffect, desk::DROPEFFECT_NONE);
  EXPECT_TRUE(app().emitted.empty());
  // Closing the webview takes its drop target off the window.
  webview->close();
  pump();
  // A null window means that the drag found no drop target at all, which is more than a refusal by
  // one.
  EXPECT_EQ(desk::test::dragFiles({png.string()}, desk::POINT{10, 10}, false).window, nullptr);
}

// --- script dialogs

TEST_F(ZrkWebviewPageTest, ScriptDialogsAreShownOwnedByTheTopWindowAndAnswerThePage) {
  using D = web::FakeDialogRecord::State;
  // What one dialog showed, read while it was open. ownerEnabled starts as true so that only a
  // real reading can make it false.
  struct Seen {
    std::u16string caption, message, ok;
    bool ownerEnabled = true;
  };
  std::vector<Seen> seen;
  // The user: reads the dialog, types into a prompt, then presses the button given.
  int button = zrk::kIdOk;
  desk::test::setDialogScript([&](desk::HWND d) {
    Seen s;
    char16_t buffer[256] = {};
    desk::GetWindowText(d, buffer, 256);
    s.caption = buffer;
    desk::GetDlgItemTextW(d, zrk::kMessageId, buffer, 256);
    s.message = buffer;
    desk::GetDlgItemTextW(d, zrk::kIdOk, buffer, 256);
    s.ok = buffer;
    s.ownerEnabled = desk::IsWindowEnabled(top);
    seen.push_back(s);
    // Only a prompt has the text field, so its presence tells the kinds apart. Nothing is typed
    // when the cancel button is due.
    if (desk::GetDlgItem(d, zrk::kAlternateId) && button == zrk::kIdOk) {
      desk::SetDlgItemTextW(d, zrk::kAlternateId, u"typed");
    }
    // Posted and not sent, so this callback returns before the dialog handles its button.
    desk::PostMessage(d, desk::WM_COMMAND, static_cast<desk::WPARAM>(button), 0);
  });
  // The bracketed parts set the caption and the button labels; the text after the colon is the
  // message.
  auto confirm = fake->raiseScriptDialog(web::ScriptDialogKind::confirm, "[TITLE=Delete][OK=Yes][CANCEL=No]:Sure?");
  ASSERT_TRUE(pumpUntil([&] { return confirm->state() != D::pending; }));
  EXPECT_EQ(confirm->state(), D::accepted);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].caption, u"Delete");
  EXPECT_EQ(seen[0].message, u"Sure?");
  EXPECT_EQ(seen[0].ok, u"Yes");
  EXPECT_FALSE(seen[0].ownerEnabled) << "the top-level window waits for the dialog";
  // The owner must be enabled again once the dialog is gone, or the window would stay dead to
  // input.
  EXPECT_TRUE(desk::IsWindowEnabled(top));

  auto prompt = fake->raiseScriptDialog(web::ScriptDialogKind::prompt, "Name?", "Ann");
  ASSERT_TRUE(pumpUntil([&] { return prompt->state() != D::pending; }));
  EXPECT_EQ(prompt->state(), D::accepted);
  // The typed text replaces the suggested "Ann".
  EXPECT_EQ(prompt->text(), "typed");

  button = zrk::kIdCancel;
  auto cancelled = fake->raiseScriptDialog(web::ScriptDialogKind::prompt, "Name?", "Ann");
  ASSERT_TRUE(pumpUntil([&] { return cancelled->state() != D::pending; }));
  EXPECT_EQ(cancelled->state(), D::dismissed);

  // An alert only resumes the page; a beforeunload is refused without a dialog.
  button = zrk::kIdOk;
  auto alert = fake->raiseScriptDialog(web::ScriptDialogKind::alert, "Saved");
  auto leave = fake->raiseScriptDialog(web::ScriptDialogKind::beforeunload, "");
  // Both are raised before waiting, so the unanswered alert does not keep the beforeunload from
  // being settled.
  ASSERT_TRUE(pumpUntil([&] { return alert->state() != D::pending && leave->state() != D::pending; }));
  EXPECT_EQ(alert->state(), D::dismissed);
  EXPECT_EQ(leave->state(), D::dismissed);
  // Confirm, two prompts and the alert make four; the beforeunload opened nothing.
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(ZrkWebviewPageTest, AnOpenDialogIsAnsweredWhenTheWebviewNavigatesOrCloses) {
  using D = web::FakeDialogRecord::State;
  std::vector<desk::HWND> open;
  // The handles are kept to check later that the windows are destroyed.
  desk::test::setDialogScript([&](desk::HWND d) { open.push_back(d); });  // nobody answers
  auto first = fake->raiseScriptDialog(web::ScriptDialogKind::confirm, "one");
  ASSERT_TRUE(pumpUntil([&] { return open.size() == 1; }));
  EXPECT_FALSE(desk::IsWindowEnabled(top));
  // The document that asked is going away, so its dialog is dismissed and closed without the user.
  fake->raiseNavigationStarting("https://zrk.test/other.w");
  ASSERT_TRUE(pumpUntil([&] { return first->state() != D::pending; }));
  EXPECT_EQ(first->state(), D::dismissed);
  EXPECT_FALSE(desk::IsWindow(open[0]));
  EXPECT_TRUE(desk::IsWindowEnabled(top));

  auto second = fake->raiseScriptDialog(web::ScriptDialogKind::prompt, "two");
  ASSERT_TRUE(pumpUntil([&] { return open.size() == 2; }));
  webview->close();
  ASSERT_TRUE(pumpUntil([&] { return second->state() != D::pending; }));
  // After a close any end state will do except accepted, as nobody pressed OK.
  EXPECT_NE(second->state(), D::accepted);
  EXPECT_FALSE(desk::IsWindow(open[1]));
  EXPECT_TRUE(desk::IsWindowEnabled(top));
}

// --- printing

TEST_F(ZrkWebviewPageTest, PrintOptionsBecomeThePdfSettingsAndOneOutcomeReachesTheHandler) {
  const fs::path pdf = folder / "out.pdf";
  // Sizes and margins come in millimetres, lose their fraction, and are then turned into inches:
  // 297.9 is cut to 297 and divided by 25.4, a margin of 254 gives exactly 10, and 12.9 counts as
  // 12. Orientation 1 means landscape. With a pdfFile given, the printer name has no effect.
  webview->print({{"handler", 5}, {"paperWidth", 210}, {"paperHeight", 297.9}, {"marginLeft", 254},
                  {"marginTop", 12.9}, {"orientation", 1}, {"scaleFactor", 0.5}, {"drawHeaderAndFooter", true},
                  {"header", "<T>"}, {"footer", "u"}, {"printer", "ignored"}, {"pdfFile", pdf.string()}});
  ASSERT_TRUE(pumpUntil([&] { return !outcomes().empty(); }));
  // The whole list is compared, so a second outcome for the same handler would fail here too.
  EXPECT_EQ(outcomes(), (std::vector<std::pair<uint32_t, nlohmann::json>>{{5, {{"result", true}}}}));
  EXPECT_TRUE(fs::exists(pdf));
  auto prints = fake->pdfPrints();
  ASSERT_EQ(prints.size(), 1u);
  const web::PdfSettings& s = prints[0].first;
  EXPECT_DOUBLE_EQ(s.paperWidth, 210 / 25.4);
  EXPECT_DOUBLE_EQ(s.paperHeight, 297 / 25.4);
  EXPECT_DOUBLE_EQ(s.marginLeft, 10.0);
  EXPECT_DOUBLE_EQ(s.marginTop, 12 / 25.4);
  EXPECT_TRUE(s.landscape);
  EXPECT_DOUBLE_EQ(s.scale, 0.5);
  EXPECT_TRUE(s.displayHeaderFooter);
  EXPECT_EQ(s.headerTitle, "<T>");
  EXPECT_TRUE(spooler->jobs().empty()) << "a PDF never goes to a printer";
  // The header text reaches the browser escaped.
  EXPECT_EQ(web::pdfHeaderTemplate("<T>").find("<T>"), std::string::npos);
}

TEST_F(ZrkWebviewPageTest, PrintOutcomes) {
  spooler->setPrinter({"office", desk::PrinterState::Kind::Idle, true});
  spooler->setPrinter({"stopped", desk::PrinterState::Kind::Stopped, true});
  spooler->setPrinter({"refusing", desk::PrinterState::Kind::Idle, false});
  spooler->setDefaultPrinter("office");
  const nlohmann::json a4 = {{"paperWidth", 210}, {"paperHeight", 297}};
  // Lays a case's options over the A4 size. with({}) passes a null value, on which update() would
  // throw, hence the check for an object.
  auto with = [&](nlohmann::json extra) {
    nlohmann::json o = a4;
    if (extra.is_object()) o.update(extra);
    return o;
  };
  const std::string pdf = (folder / "p.pdf").string();
  // Each case arms one failure in before and names the full answer expected. In this table code 1
  // is a refused scale or print call, 2 missing or invalid arguments, 3 an unavailable printer, 4
  // a cancelled job and 5 a print that failed.
  struct Case {
    const char* name;
    nlohmann::json options;
    std::function<void()> before;
    nlohmann::json outcome;
  } cases[] = {
      {"missing height", {{"paperWidth", 210}}, nullptr, {{"result", false}, {"error", {{"code", 2}, {"message", "Paper size missed."}}}}},
      {"bad scale", with({{"scaleFactor", 3}}), nullptr, {{"result", false}, {"error", {{"code", 1}, {"message", "Failed to put_ScaleFactor"}}}}},
      {"call refused", with({{"pdfFile", pdf}}), [&] { engine->failNext(FakeCall::printToPdf); },
       {{"result", false}, {"error", {{"code", 1}, {"message", "Failed to call \"Print\" to pdf"}}}}},
      {"pdf fails", with({{"pdfFile", pdf}}), [&] { fake->setPrintResult(web::Result::failed); },
       {{"result", false}, {"error", {{"code", 5}, {"message", "Failed to print to pdf."}}}}},
      {"invalid", with({{"pdfFile", pdf}}), [&] { fake->setPrintResult(web::Result::invalidArgument); },
       {{"result", false}, {"error", {{"code", 2}, {"message", "Invalid arguments."}}}}},
      {"unknown printer", with({{"printer", "nowhere"}}), nullptr, {{"result", false}, {"error", {{"code", 3}, {"message", "Printer is unavailable."}}}}},
      {"stopped printer", with({{"printer", "stopped"}}), nullptr, {{"result", false}, {"error", {{"code", 3}, {"message", "Printer is unavailable."}}}}},
      {"refusing printer", with({{"printer", "refusing"}}), nullptr, {{"result", false}, {"error", {{"code", 3}, {"message", "Printer is unavailable."}}}}},
      {"refused job", with({}), [&] { spooler->refuseJobs("no"); }, {{"result", false}, {"error", {{"code", 5}, {"message", "Failed to print"}}}}},
      {"cancelled job", with({}), [&] { spooler->setNewJobState(desk::JobState::Cancelled); },
       {{"result", false}, {"error", {{"code", 4}, {"message", "Aborted."}}}}},
  };
  // Handlers count up from 101, so handler - 100 is the number of cases run and also of outcomes
  // expected so far.
  uint32_t handler = 100;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the result an earlier case may have set. It has to come before c.before(), which may
    // set a new one.
    fake->setPrintResult(web::Result::ok);
    if (c.before) c.before();
    nlohmann::json o = c.options;
    o["handler"] = ++handler;
    webview->print(o);
    ASSERT_TRUE(pumpUntil([&] { return outcomes().size() == handler - 100; }));
    // Gives a wrong second outcome time to arrive before the exact count is checked.
    pump();
    auto all = outcomes();
    ASSERT_EQ(all.size(), handler - 100u) << "exactly one outcome";
    EXPECT_EQ(all.back().first, handler);
    EXPECT_EQ(all.back().second, c.outcome);
    // Puts the spooler back to working order, or the refused job would make the next case fail for
    // the wrong reason.
    spooler->setNewJobState(desk::JobState::Completed);
    spooler->acceptJobs();
  }
  // The cases with a pdfFile share one path, so a single check after the loop covers them.
  EXPECT_FALSE(fs::exists(pdf)) << "a failed PDF leaves nothing";
}

TEST_F(ZrkWebviewPageTest, APrinterGetsTheJobWithItsCopiesOnceItFinishes) {
  spooler->setPrinter({"office", desk::PrinterState::Kind::Idle, true});
  spooler->setPrinter({"lab", desk::PrinterState::Kind::Idle, true});
  spooler->setDefaultPrinter("office");
  // Holds the job in progress until the test finishes it by hand.
  spooler->setNewJobState(desk::JobState::Processing);
  webview->print({{"handler", 9}, {"paperWidth", 210}, {"paperHeight", 297}, {"printer", "lab"}, {"copies", 2},
                  {"colorMode", 2}});
  ASSERT_TRUE(pumpUntil([&] { return !spooler->jobs().empty(); }));
  pump();
  EXPECT_TRUE(outcomes().empty()) << "no outcome while the job prints";
  auto job = spooler->jobs()[0];
  // The printer named in the options wins over the default "office".
  EXPECT_EQ(job.printer, "lab");
  EXPECT_EQ(job.copies, 2);
  EXPECT_EQ(job.colorMode, 2);
  EXPECT_EQ(job.paperWidthMm, 210);
  EXPECT_EQ(spooler->defaultPrinter(), "office") << "the user's default printer stays";
  EXPECT_FALSE(fs::exists(job.pdfPath)) << "the spooler keeps its own copy";
  // Jobs are numbered from 1 here, so this is the job at index 0 above.
  spooler->setJobState(1, desk::JobState::Completed);
  ASSERT_TRUE(pumpUntil([&] { return !outcomes().empty(); }));
  EXPECT_EQ(outcomes(), (std::vector<std::pair<uint32_t, nlohmann::json>>{{9, {{"result", true}}}}));
  // Without a handler nothing is sent; before the page exists the answer is code 1.
  webview->print({{"paperWidth", 1}, {"paperHeight", 1}, {"pdfFile", (folder / "x.pdf").string()}});
  pump();
  // Still only the outcome for handler 9, as the print without a handler added none.
  EXPECT_EQ(outcomes().size(), 1u);
}

}  // namespace

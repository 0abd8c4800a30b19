// Drops and keys as a person gives them, in the real program and Chromium on a private X server
// with a window manager: another program (written here) drags files over XDND onto each window.
// On the main window a folder is shown (also one dragged with the display's pointer, and one
// dropped at once, as a GTK program's drag let go where it jumped to) and a picture opened; on
// the editor a picture is opened for editing, after a question when edits are unsaved; on the
// print window that picture is printed instead, and the print window keeps nothing in the
// thumbnail cache; the viewer shows it. The keyboard's own Ctrl+A, Enter and Escape reach the
// editor and its boxes; Escape closes the print window, unless the open list of one of its selects
// has it; and each window's title names its file and what the window is for.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_helpers.h"
#include "desk/testing/test_services.h"
#include "desk/x11/xvfb_server.h"
#include "src/startup.h"
#include "src/thumbnail-cache.h"

// Xlib's macros come last.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "desk/x11/xdnd_source.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using pel::test::evaluate;
using pel::test::kState;
using pel::test::waitForValue;

std::string output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// A browser window on the screen: its X window and its place.
struct Shown {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// The viewable window titled `title` exactly, as xwininfo lists the screen's windows.
std::optional<Shown> windowTitled(const std::string& title) {
  std::istringstream tree(output("xwininfo -root -tree"));
  static const std::regex row(
      R"re(^\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)[-+]+\d+[-+]+\d+\s+\+(-?\d+)\+(-?\d+)\s*$)re");
  for (std::string line; std::getline(tree, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row) || m[2] != title) continue;
    if (output("xwininfo -id " + m[1].str()).find("IsViewable") == std::string::npos) continue;
    return Shown{std::stoul(m[1], nullptr, 16), std::stoi(m[5]), std::stoi(m[6]), std::stoi(m[3]), std::stoi(m[4])};
  }
  return std::nullopt;
}

// Waits for the window titled `title` to be on the screen.
std::optional<Shown> awaitWindow(const std::string& title, std::chrono::seconds limit = 30s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (auto w = windowTitled(title)) return w;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// The shown windows at the top of the screen's tree that have no name: Chromium shows the open
// list of a select in one of those.
std::vector<std::string> unnamedShown() {
  std::istringstream tree(output("xwininfo -root -children"));
  static const std::regex row(R"re(^\s*(0x[0-9a-f]+) \(has no name\): .*$)re");
  std::vector<std::string> shown;
  for (std::string line; std::getline(tree, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row) && output("xwininfo -id " + m[1].str()).find("IsViewable") != std::string::npos) {
      shown.push_back(m[1]);
    }
  }
  return shown;
}

// The middle of what the 1280x800 screen shows of a window's page (below its drawn title bar).
std::pair<int, int> middleOf(const Shown& w) {
  const int bottom = std::min(w.y + w.height, 800);
  return {w.x + w.width / 2, (std::max(w.y, 0) + 120 + bottom) / 2};
}

// Another program drags `files` onto the window titled `title` (once it shows) and drops them
// there; whether the window took them.
bool dropOn(const std::string& display, const std::string& title, const std::vector<std::string>& files) {
  auto w = awaitWindow(title, 20s);
  if (!w || files.empty()) return false;
  pel_test::XdndSource source;
  source.display = display;
  source.path = files.front();
  source.more.assign(files.begin() + 1, files.end());
  const auto [x, y] = middleOf(*w);
  return source.drag(w->id, x, y, [] { std::this_thread::sleep_for(5ms); }) && source.accepted && source.finished;
}

// How another program's drag of one file is made: with the display's pointer from a window beside
// the target (at the screen's right edge), the target found under the pointer as a file manager's
// drag finds it; or as a GTK program's drag that jumps onto the window and is let go there at
// once: one position, the drop only when the window's answer to it took the file.
enum class Drag { withPointer, atOnce };

// One file dropped on the window titled `title` (once it shows) by a drag made `how`; whether the
// window took it.
bool dropOneOn(const std::string& display, const std::string& title, const std::string& file, Drag how) {
  auto w = awaitWindow(title, 20s);
  if (!w) return false;
  pel_test::XdndSource source;
  source.display = display;
  source.path = file;
  const auto [x, y] = middleOf(*w);
  const auto pump = [] { std::this_thread::sleep_for(5ms); };
  const bool ended =
      how == Drag::withPointer ? source.dragWithPointer(1270, y, x, y, pump) : source.dropAtOnce(w->id, x, y, pump);
  std::fprintf(stderr, "%s drop of %s at %d,%d on 0x%lx: ended %d, asked %d, accepted %d, finished %d\n",
               how == Drag::withPointer ? "pointer" : "at once", file.c_str(), x, y, w->id, ended, source.asked,
               source.accepted, source.finished);
  return ended && source.accepted && source.finished;
}

// The keyboard and the mouse of the display (XTest), as a person's.
struct Hands {
  Display* d = nullptr;
  explicit Hands(const std::string& display) : d(XOpenDisplay(display.c_str())) {}
  ~Hands() {
    if (d) XCloseDisplay(d);
  }
  void click(int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
  }
  // Brings a window to the front with the keyboard, as a task bar does (_NET_ACTIVE_WINDOW).
  void activate(unsigned long window) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
  }
  void key(KeySym key, KeySym modifier = NoSymbol) {
    const KeyCode m = modifier == NoSymbol ? 0 : XKeysymToKeycode(d, modifier);
    const KeyCode k = XKeysymToKeycode(d, key);
    if (m) XTestFakeKeyEvent(d, m, True, CurrentTime);
    XTestFakeKeyEvent(d, k, True, CurrentTime);
    XTestFakeKeyEvent(d, k, False, CurrentTime);
    if (m) XTestFakeKeyEvent(d, m, False, CurrentTime);
    XFlush(d);
  }
};

std::string key(const std::string& name, const std::string& extra = "") {
  return "document.dispatchEvent(new KeyboardEvent('keydown', {key: '" + name + "'" + extra + "})); 1";
}

TEST(StartupPagesDisplay, DropsReachEveryWindowAndTheEditorTakesTheKeyboard) {
  pel_test::XvfbServer server;
  std::string error;
  ASSERT_TRUE(server.start(error) && server.startWindowManager(error)) << error;
  ::setenv("DISPLAY", server.display().c_str(), 1);
  ::unsetenv("PELMORA_HEADLESS");
  std::string folder = "/tmp/pel-drops-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
  ThumbCache::reset();
  const std::string pics = folder + "/pics", other = folder + "/other";
  fs::create_directories(pics + "/sub folder");
  fs::create_directories(other);
  pel::test::makePicture(pics + "/a.png", 300, 200);
  pel::test::makePicture(pics + "/b.png", 200, 300);
  pel::test::makePicture(pics + "/sub folder/c.png", 40, 40);
  // Never shown in the folder browser: only the print window asks for its picture.
  const std::string printed = other + "/print me.png";
  pel::test::makePicture(printed, 500, 400);
  const std::string saved = other + "/saved.jpg";

  std::string step = "main ready";
  std::string folderShown, opened, viewerFile, editorOpened, ctrlA, resized, escaped, asked, keptFile, editedFile,
      savedState, printOpened, printTitle, printFile, printEscapesSeen, printAfterEscape;
  bool printListShown = false, printListClosed = false, printKeptByList = false, printClosed = false;
  std::string viewedFile, folderShownAgain;
  std::string folderAtOnce, openedAtOnce, fileAtOnce, viewedAtOnce;
  bool droppedFolderAtOnce = false, droppedPictureAtOnce = false, droppedViewAtOnce = false;
  bool droppedWithPointer = false;
  bool droppedFolder = false, droppedPictures = false, droppedKept = false, droppedEdited = false,
       droppedPrint = false, droppedView = false;
  std::optional<Shown> viewerWindow, editorWindow, printWindow;
  std::thread driver([&] {
    const auto deadline = std::chrono::steady_clock::now() + 220s;
    auto left = [&] {
      return std::max(std::chrono::seconds(1),
                      std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()));
    };
    auto at = [&](const char* name) {
      step = name;
      std::fprintf(stderr, "drive: %s\n", name);
    };
    const std::string display = server.display();
    Hands hands(display);
    const std::string shown =
        waitForValue("document.body && document.body.dataset.folder || ''", {json(pics).dump().c_str()}, left());
    if (shown != json(pics).dump() || !awaitWindow("Pelmora")) {
      std::fprintf(stderr, "the main window showed %s; the screen's windows:\n%s\n", shown.c_str(),
                   output("xwininfo -root -tree").c_str());
      zrk::App::instance()->quit(0);
      return;
    }
    // The choosers answer as the test says, whoever would answer them on this display.
    desk::test::setFileDialogScript([&](const desk::FileDialogRecord&) {
      desk::test::FileDialogAnswer answer;
      answer.kind = desk::test::FileDialogAnswer::Kind::Choose;
      answer.paths = {saved};
      return answer;
    });

    // The main window: a folder dropped is shown; pictures dropped open the first in a viewer.
    at("a folder dropped on the main window");
    droppedFolder = dropOn(display, "Pelmora", {pics + "/sub folder"});
    folderShown = waitForValue("document.body.dataset.folder", {json(pics + "/sub folder").dump().c_str()}, 20s);
    // The same with the pointer, as from a file manager's window: the pictures' folder again.
    at("a folder dragged with the pointer onto the main window");
    droppedWithPointer = dropOneOn(display, "Pelmora", pics, Drag::withPointer);
    folderShownAgain = waitForValue("document.body.dataset.folder", {json(pics).dump().c_str()}, 20s);
    at("pictures dropped on the main window");
    droppedPictures = dropOn(display, "Pelmora", {pics + "/b.png", pics + "/a.png"});
    opened = waitForValue("document.body.dataset.opened || ''", {"\"viewer_1\""}, 20s);
    viewerFile = waitForValue("document.body && document.body.dataset.state === 'loaded' && document.body.dataset.file || ''",
                              {json(pics + "/b.png").dump().c_str()}, left(), "viewer_1");
    viewerWindow = awaitWindow("b.png - Pelmora");

    // The editor of the same file, from the viewer (E): a title of its own, and the keyboard.
    at("the editor");
    evaluate(key("e"), "viewer_1");
    editorOpened = waitForValue("document.body.dataset.opened || ''", {"\"editor_2\""}, 20s, "viewer_1");
    waitForValue(kState, {"\"loaded\""}, left(), "editor_2");
    editorWindow = awaitWindow("Edit b.png - Pelmora");
    if (editorWindow) {
      const auto [x, y] = middleOf(*editorWindow);
      hands.click(x, y);
      waitForValue("document.hasFocus()", {"true"}, 10s, "editor_2");
      at("Ctrl+A in the editor");
      hands.key(XK_a, XK_Control_L);
      // The key has come once the page has seen a later one (Shift alone does nothing).
      evaluate("window.seenKeys = []; document.addEventListener('keydown', e => seenKeys.push(e.key)); 1", "editor_2");
      hands.key(XK_Shift_L);
      waitForValue("seenKeys.includes('Shift')", {"true"}, 10s, "editor_2");
      ctrlA = evaluate("getSelection().type", "editor_2");
      // Enter in the Resize box resizes.
      at("Enter in the Resize box");
      evaluate("document.getElementById('resize').click(); document.getElementById('resizeWidth').value = '100'; 1",
               "editor_2");
      waitForValue("document.getElementById('resizeDialog').open", {"true"}, 10s, "editor_2");
      hands.key(XK_Return);
      resized = waitForValue("document.body.dataset.size || ''", {"\"100x150\""}, 10s, "editor_2");
      // Escape cancels it.
      at("Escape in the Resize box");
      evaluate("document.getElementById('resize').click(); document.getElementById('resizeWidth').value = '50'; 1",
               "editor_2");
      waitForValue("document.getElementById('resizeDialog').open", {"true"}, 10s, "editor_2");
      hands.key(XK_Escape);
      waitForValue("document.getElementById('resizeDialog').open", {"false"}, 10s, "editor_2");
      escaped = evaluate("document.body.dataset.size", "editor_2");

      // A picture dropped on the editor while its edits are unsaved: asked first; kept editing.
      at("a picture dropped on an unsaved editor");
      evaluate("window.asked = []; window.confirm = (m) => { asked.push(m); return false; }; 1", "editor_2");
      droppedKept = dropOn(display, "Edit b.png* - Pelmora", {pics + "/a.png"});
      waitForValue("asked.length > 0", {"true"}, 10s, "editor_2");
      asked = evaluate("asked.length ? asked[0] : ''", "editor_2");
      keptFile = evaluate("Pelmora.fileFromAddress(location.href)", "editor_2");
      // Agreed: the dropped picture is edited in this window.
      evaluate("window.confirm = () => true; 1", "editor_2");
      droppedEdited = dropOn(display, "Edit b.png* - Pelmora", {pics + "/sub folder", pics + "/a.png"});
      editedFile = waitForValue("document.body && document.body.dataset.state === 'loaded' &&"
                                " Pelmora.fileFromAddress(location.href) || ''",
                                {json(pics + "/a.png").dump().c_str()}, 30s, "editor_2");
      // Save as: Enter in the box of the format's options saves.
      at("Enter in the options box");
      evaluate("document.getElementById('saveAs').click(); 1", "editor_2");
      waitForValue("document.getElementById('optionsDialog').open", {"true"}, 20s, "editor_2");
      hands.key(XK_Return);
      savedState = waitForValue(kState, {"\"saved\"", "\"error\""}, 60s, "editor_2");
    }

    // The print window of the viewer's picture: another picture dropped is printed instead.
    at("the print window");
    evaluate(key("p", ", ctrlKey: true"), "viewer_1");
    printOpened = waitForValue("document.body.dataset.opened || ''", {"\"print_3\""}, 20s, "viewer_1");
    waitForValue(kState, {"\"loaded\""}, left(), "print_3");
    printWindow = awaitWindow("Print b.png - Pelmora");
    at("a picture dropped on the print window");
    droppedPrint = dropOn(display, "Print b.png - Pelmora", {printed});
    printFile = waitForValue("document.body.dataset.state === 'loaded' && document.body.dataset.file || ''",
                             {json(printed).dump().c_str()}, 30s, "print_3");
    printTitle = awaitWindow("Print print me.png - Pelmora") ? "on screen" : "not on screen";

    // Escape in the print window: with the paper's list open the list has it, and the window
    // stays; then it closes the window as its close button does.
    if (auto w = awaitWindow("Print print me.png - Pelmora")) {
      at("Escape in the print window's open list");
      hands.activate(w->id);
      waitForValue("document.hasFocus()", {"true"}, 20s, "print_3");
      evaluate("window.seenKeys = []; document.addEventListener('keydown', e => seenKeys.push(e.key)); 1", "print_3");
      const json paper = json::parse(evaluate("(() => { const r = document.getElementById('paper')"
                                              ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];"
                                              " })()", "print_3"), nullptr, false);
      const auto before = unnamedShown();
      if (paper.is_array() && paper.size() == 2) {
        hands.click(w->x + paper[0].get<int>(), w->y + paper[1].get<int>());
      }
      const auto opened = [&] { return unnamedShown().size() > before.size(); };
      for (auto until = std::chrono::steady_clock::now() + 10s; !opened() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
      }
      printListShown = opened();
      hands.key(XK_Escape);
      for (auto until = std::chrono::steady_clock::now() + 10s; opened() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
      }
      printListClosed = !opened();
      // The Escape has been taken once the page has seen a later key (Shift alone does nothing).
      hands.key(XK_Shift_L);
      waitForValue("seenKeys.includes('Shift')", {"true"}, 10s, "print_3");
      printEscapesSeen = evaluate("seenKeys.filter(k => k === 'Escape').length", "print_3");
      printKeptByList = windowTitled("Print print me.png - Pelmora").has_value();
      at("Escape in the print window");
      hands.key(XK_Escape);
      for (auto until = std::chrono::steady_clock::now() + 20s;
           windowTitled("Print print me.png - Pelmora") && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
      }
      printClosed = !windowTitled("Print print me.png - Pelmora");
      printAfterEscape = evaluate("1", "print_3");  // "" once the program has no such window
    }

    // The viewer, in front again: a picture dropped there is shown.
    at("a picture dropped on the viewer");
    if (viewerWindow) hands.activate(viewerWindow->id);
    waitForValue("document.hasFocus()", {"true"}, 20s, "viewer_1");
    droppedView = dropOn(display, "b.png - Pelmora", {pics + "/a.png"});
    viewedFile = waitForValue("document.body && document.body.dataset.state === 'loaded' && document.body.dataset.file"
                              " || ''", {json(pics + "/a.png").dump().c_str()}, 30s, "viewer_1");

    // Drags that jump onto a window and are let go at once: the window's answer to the one
    // position they tell takes the files. On the main window a folder is shown and a picture
    // opened in a viewer of its own; on the viewer a picture is shown.
    at("a folder dropped at once on the main window");
    droppedFolderAtOnce = dropOneOn(display, "Pelmora", pics + "/sub folder", Drag::atOnce);
    folderAtOnce = waitForValue("document.body.dataset.folder", {json(pics + "/sub folder").dump().c_str()}, 20s);
    at("a picture dropped at once on the main window");
    droppedPictureAtOnce = dropOneOn(display, "Pelmora", pics + "/sub folder/c.png", Drag::atOnce);
    openedAtOnce = waitForValue("document.body.dataset.opened || ''", {"\"viewer_4\""}, 20s);
    fileAtOnce = waitForValue("document.body && document.body.dataset.state === 'loaded' && document.body.dataset.file || ''",
                              {json(pics + "/sub folder/c.png").dump().c_str()}, 30s, "viewer_4");
    at("a picture dropped at once on the viewer");
    droppedViewAtOnce = dropOneOn(display, "a.png - Pelmora", pics + "/b.png", Drag::atOnce);
    viewedAtOnce = waitForValue("document.body && document.body.dataset.state === 'loaded' && document.body.dataset.file"
                                " || ''", {json(pics + "/b.png").dump().c_str()}, 30s, "viewer_1");
    at("done");
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", pics}, pel::test::PagesRead::ThisCommandLine);
  driver.join();
  desk::test::setFileDialogScript(nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(step, "done");

  // The main window.
  EXPECT_TRUE(droppedFolder) << "the main window did not take the folder";
  EXPECT_EQ(folderShown, json(pics + "/sub folder").dump());
  EXPECT_TRUE(droppedWithPointer) << "the main window did not take the folder dragged with the pointer";
  EXPECT_EQ(folderShownAgain, json(pics).dump());
  EXPECT_TRUE(droppedPictures) << "the main window did not take the pictures";
  EXPECT_EQ(opened, "\"viewer_1\"");
  EXPECT_EQ(viewerFile, json(pics + "/b.png").dump());
  // The viewer and the editor of one file, and its print window, tell apart.
  EXPECT_TRUE(viewerWindow) << "no window titled \"b.png - Pelmora\"";
  EXPECT_EQ(editorOpened, "\"editor_2\"");
  EXPECT_TRUE(editorWindow) << "no window titled \"Edit b.png - Pelmora\"";
  EXPECT_TRUE(printWindow) << "no window titled \"Print b.png - Pelmora\"";
  // The editor's keys: Ctrl+A selects nothing; Enter takes a box's default button, Escape cancels.
  EXPECT_TRUE(ctrlA == "\"None\"" || ctrlA == "\"Caret\"") << "Ctrl+A selected the page: " << ctrlA;
  EXPECT_EQ(resized, "\"100x150\"");
  EXPECT_EQ(escaped, "\"100x150\"");
  // A picture dropped on the editor: asked while unsaved, then edited in its place.
  EXPECT_TRUE(droppedKept);
  EXPECT_EQ(asked, json("[TITLE=Pelmora][OK=Open without saving][CANCEL=Keep editing][DEFAULT=CANCEL]:The changes to b.png are not "
                        "saved. Open a.png without saving them?").dump());
  EXPECT_EQ(keptFile, json(pics + "/b.png").dump());
  EXPECT_TRUE(droppedEdited);
  EXPECT_EQ(editedFile, json(pics + "/a.png").dump());
  EXPECT_EQ(savedState, "\"saved\"");
  EXPECT_TRUE(fs::exists(saved));
  // The print window: the dropped picture printed instead, under its own title.
  EXPECT_EQ(printOpened, "\"print_3\"");
  EXPECT_TRUE(droppedPrint) << "the print window did not take the picture";
  EXPECT_EQ(printFile, json(printed).dump());
  EXPECT_EQ(printTitle, "on screen");
  // Escape: the open list's alone, then the window's.
  EXPECT_TRUE(printListShown) << "the paper's list did not open";
  EXPECT_TRUE(printListClosed) << "Escape did not close the open list";
  EXPECT_EQ(printEscapesSeen, "0") << "the page heard the Escape that closed its list";
  EXPECT_TRUE(printKeptByList) << "the Escape that closed the list closed the window";
  EXPECT_TRUE(printClosed) << "Escape did not close the print window";
  EXPECT_EQ(printAfterEscape, "") << "the program still has the print window";
  // Its picture (1000 pixels and more) was made for it alone: the cache holds the browser's
  // thumbnails only.
  // The folder browser's thumbnails of b.png are smaller than the picture the print window made.
  for (const int32_t option : {1, 3}) {
    EXPECT_FALSE(ThumbCache::get(printed, 1, 1, option)) << "the print window's picture was kept in the thumbnail cache";
    EXPECT_FALSE(ThumbCache::get(pics + "/b.png", 200, 300, option))
        << "the print window's picture was kept in the thumbnail cache";
  }

  // The viewer.
  EXPECT_TRUE(droppedView) << "the viewer did not take the picture";
  EXPECT_EQ(viewedFile, json(pics + "/a.png").dump());

  // Dropped at once.
  EXPECT_TRUE(droppedFolderAtOnce) << "the main window did not take the folder dropped at once";
  EXPECT_EQ(folderAtOnce, json(pics + "/sub folder").dump());
  EXPECT_TRUE(droppedPictureAtOnce) << "the main window did not take the picture dropped at once";
  EXPECT_EQ(openedAtOnce, "\"viewer_4\"");
  EXPECT_EQ(fileAtOnce, json(pics + "/sub folder/c.png").dump());
  EXPECT_TRUE(droppedViewAtOnce) << "the viewer did not take the picture dropped at once";
  EXPECT_EQ(viewedAtOnce, json(pics + "/b.png").dump());

  if (auto env = zrk::currentWebEnvironment()) env->close();
  ThumbCache::reset();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace

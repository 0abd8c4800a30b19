// The viewer as a person uses it, in the real program and Chromium on a private X server with a
// window manager: the program shows the photo it starts on before the browser's window, where and
// as the page then shows it, and goes when the page's window shows it; the properties show a photo's camera, the wheel and a double-click zoom about
// the pointer, F11 makes the window cover the screen, full screen for the window manager, and Escape
// undoes it, as the window manager does (the page then follows its window out of full screen),
// Ctrl+C and Ctrl+Shift+C put the picture and its path on the clipboard (read back by xclip), T
// finds the text of a picture, Delete moves the file to the trash and shows the next one, and
// nothing the viewer shows is kept in the thumbnail cache.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_helpers.h"
#include "desk/x11/xvfb_server.h"
#include "src/codec-library.h"
#include "src/startup.h"
#include "src/thumbnail-cache.h"

// Xlib's macros come last.
#include <X11/Xlib.h>

namespace {

using namespace pel::test::pages;

// Whether the window named `title` covers the whole 1280x800 screen, as a fullscreen window does
// (the program makes it borderless and as large as its monitor).
std::string seenWindows;  // the windows of that title last seen, for the failure messages
bool coversScreen(const std::string& title) {
  std::istringstream tree(commandOutput("xwininfo -root -tree"));
  seenWindows.clear();
  for (std::string line; std::getline(tree, line);) {
    if (line.find("\"" + title + "\"") == std::string::npos) continue;
    seenWindows += line + "\n";
    if (line.find(" 1280x800+0+0 ") != std::string::npos) return true;
  }
  return false;
}

// Whether the window manager holds the window named `title` full screen (_NET_WM_STATE_FULLSCREEN,
// read by xprop).
bool fullScreenForWindowManager(const std::string& title) {
  std::istringstream tree(commandOutput("xwininfo -root -tree"));
  for (std::string line; std::getline(tree, line);) {
    if (line.find("\"" + title + "\"") == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    if (commandOutput("xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN") != std::string::npos) return true;
  }
  return false;
}

// The window manager takes the window `id` out of full screen, as its own key does (the request a
// pager sends it).
void leaveFullScreenByWindowManager(const std::string& id) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = std::stoul(id, nullptr, 16);
  e.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 0;  // remove
  e.xclient.data.l[1] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False));
  e.xclient.data.l[3] = 2;  // from a pager
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XCloseDisplay(d);
}

// A window of the display: its id, whether this process made it (not the browser), and its place
// on the screen.
struct ShownWindow {
  std::string id;
  bool ours = false;
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;
};

std::vector<ShownWindow> windowsNamed(const std::string& title) {
  std::vector<ShownWindow> found;
  std::istringstream tree(commandOutput("xwininfo -root -tree"));
  for (std::string line; std::getline(tree, line);) {
    if (line.find("\"" + title + "\"") == std::string::npos) continue;
    ShownWindow w;
    std::istringstream words(line);
    words >> w.id;
    // "... 1024x800+0+0  +128+0": the size, then the place on the root.
    static const std::regex place(R"((\d+)x(\d+)[-+]+\d+[-+]+\d+\s+\+(-?\d+)\+(-?\d+)\s*$)");
    std::smatch m;
    if (!std::regex_search(line, m, place)) continue;
    w.width = std::stoi(m[1]), w.height = std::stoi(m[2]), w.x = std::stoi(m[3]), w.y = std::stoi(m[4]);
    w.ours = commandOutput("xprop -id " + w.id + " _NET_WM_PID").find("= " + std::to_string(::getpid())) != std::string::npos;
    w.viewable = commandOutput("xwininfo -id " + w.id).find("IsViewable") != std::string::npos;
    found.push_back(w);
  }
  return found;
}

// The place of the browser's window named `title` on the screen ("x,y wxh"), empty if none shows.
std::string browserPlace(const std::string& title) {
  for (const ShownWindow& w : windowsNamed(title)) {
    if (!w.ours && w.viewable) {
      return std::to_string(w.x) + "," + std::to_string(w.y) + " " + std::to_string(w.width) + "x" +
             std::to_string(w.height);
    }
  }
  return "";
}

// The screen's pixels (1280x800, RGB).
std::string screenShot() { return commandOutput("import -window root -depth 8 rgb:-"); }

// Where the picture lies in the screen's area x, y, w x h: the box of what is neither the page's
// bars' grey nor its stage's backdrop ("x y w h").
std::string pictureIn(const std::string& shot, int x0, int y0, int w, int h) {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  for (int y = std::max(y0, 0); y < std::min(y0 + h, 800); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x0 + w, 1280); ++x) {
      const size_t i = (static_cast<size_t>(y) * 1280 + x) * 3;
      if (i + 2 >= shot.size()) continue;
      const auto r = static_cast<unsigned char>(shot[i]), g = static_cast<unsigned char>(shot[i + 1]),
                 b = static_cast<unsigned char>(shot[i + 2]);
      const bool page = (r == 235 && g == 235 && b == 235) || (r == 38 && g == 38 && b == 38);
      if (page) continue;
      left = std::min(left, x), top = std::min(top, y), right = std::max(right, x), bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return "none";
  return std::to_string(left) + " " + std::to_string(top) + " " + std::to_string(right - left + 1) + " " +
         std::to_string(bottom - top + 1);
}

// A w by h photo with a gradient, and a camera named in its metadata.
void photo(const std::string& path, int w, int h) {
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &pixels[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<unsigned char>(x * 255 / w);
      p[1] = static_cast<unsigned char>(y * 255 / h);
      p[2] = 128;
    }
  const std::string spec = json{{"width", w}, {"height", h}, {"nchannels", 3}, {"format", "uint8"},
                                {"attributes", {{"Make", "Pelmora"}, {"Model", "Test Cam 7"}}}}.dump();
  auto& codec = zrk::CodecLibrary::instance();
  ASSERT_TRUE(codec.outputImage(path.c_str(), spec.c_str(), pixels.data(), static_cast<int32_t>(pixels.size()), "{}"))
      << codec.getLastError();
}

// Where the picture's point under (x, y) of the stage lies in the picture, as fractions.
const char* const kUnder =
    "((x, y) => { const s = document.getElementById('stage').getBoundingClientRect();"
    " const r = document.getElementById('image').getBoundingClientRect();"
    " return [(s.left + x - r.left) / r.width, (s.top + y - r.top) / r.height]; })";

std::string key(const std::string& name, const std::string& extra = "") {
  return "document.body.dataset.state = 'keyed'; document.dispatchEvent(new KeyboardEvent('keydown', {key: '" +
         name + "'" + extra + "})); 1";
}

TEST(StartupViewerDisplay, PropertiesZoomFullscreenClipboardTextAndTrash) {
  pel_test::XvfbServer server;
  std::string error;
  ASSERT_TRUE(server.start(error) && server.startWindowManager(error)) << error;
  // On the display, not headless as the other tests are.
  ::setenv("DISPLAY", server.display().c_str(), 1);
  ::unsetenv("PELMORA_HEADLESS");
  std::string folder = "/tmp/pel-vd-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
  ThumbCache::reset();
  const std::string pics = folder + "/pics";
  fs::create_directory(pics);
  const std::string cam = pics + "/1 cam.jpg";
  photo(cam, 2400, 1800);
  const std::string text = pics + "/2 text.png";
  const std::string render = "/usr/bin/convert -size 800x110 xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
                             " -pointsize 40 -fill black -annotate +30+70 'HELLO 123' " + shellQuoted(text);
  ASSERT_EQ(std::system(render.c_str()), 0);
  photo(pics + "/3 last.jpg", 300, 200);

  std::string title, position, properties, fitted, zoomed, wheelBefore, wheelAfter, doubled, doubledScale;
  bool fullscreen = false, restored = false, managedFull = false, managedLeft = false, fullAgain = false;
  std::string placeBefore, placeAfter;  // the browser window's place before F11 and after Escape
  std::string managerLeft, titleBarAfterManager;
  std::string copied, targets, clipPath, clipImage, ocr, afterDelete, afterDeletePosition;
  // The start's picture, shown by the program itself while the browser starts: its window and the
  // screen then; the page's window, its stage and the screen once the page shows the photo.
  ShownWindow first, page;
  std::string firstShot, pageShot, stage;
  bool firstGone = false;
  std::thread driver([&] {
    const std::string name = "1 cam.jpg - Pelmora";
    for (auto until = std::chrono::steady_clock::now() + 60s; firstShot.empty() && std::chrono::steady_clock::now() < until;) {
      for (const ShownWindow& w : windowsNamed(name)) {
        if (w.ours && w.viewable) first = w, firstShot = screenShot();
      }
      if (firstShot.empty()) std::this_thread::sleep_for(20ms);
    }
    waitForValue(kState, {"\"loaded\"", "\"error\""}, 90s);
    for (auto until = std::chrono::steady_clock::now() + 20s; !firstGone && std::chrono::steady_clock::now() < until;) {
      firstGone = true;
      for (const ShownWindow& w : windowsNamed(name)) {
        if (w.ours) firstGone = false;
        else page = w;
      }
      if (!firstGone) std::this_thread::sleep_for(50ms);
    }
    stage = evaluate("(() => { const s = document.getElementById('stage').getBoundingClientRect();"
                     " return [s.left, s.top, s.width, s.height].map(Math.round).join(' '); })()");
    std::this_thread::sleep_for(300ms);  // the page's window drawn whole
    pageShot = screenShot();
    title = evaluate("document.title");
    position = evaluate("document.getElementById('position').textContent");
    // Properties: the camera of the photo's metadata.
    evaluate(key("i"));
    properties = waitForValue("document.querySelector('#properties table').textContent.includes('Test Cam 7')", {"true"}, 20s);
    evaluate(key("i"));
    // The wheel zooms about the pointer: the picture's point under it stays there.
    fitted = evaluate("document.body.dataset.scale");
    wheelBefore = evaluate(std::string(kUnder) + "(300, 200)");
    evaluate("(() => { const s = document.getElementById('stage').getBoundingClientRect();"
             " document.getElementById('stage').dispatchEvent(new WheelEvent('wheel', {deltaY: -300,"
             " clientX: s.left + 300, clientY: s.top + 200, bubbles: true, cancelable: true})); return 1; })()");
    zoomed = evaluate("document.body.dataset.scale");
    wheelAfter = evaluate(std::string(kUnder) + "(300, 200)");
    // Fitted again (0), then a double-click: 1:1 about the point clicked.
    evaluate(key("0"));
    const std::string before = evaluate(std::string(kUnder) + "(200, 150)");
    evaluate("(() => { const s = document.getElementById('stage').getBoundingClientRect();"
             " document.getElementById('stage').dispatchEvent(new MouseEvent('dblclick', {"
             " clientX: s.left + 200, clientY: s.top + 150, bubbles: true})); return 1; })()");
    doubledScale = evaluate("document.body.dataset.scale");
    doubled = before + " " + evaluate(std::string(kUnder) + "(200, 150)");
    evaluate(key("0"));
    // F11, then Escape: full screen, then back where the window was.
    placeBefore = browserPlace("1 cam.jpg - Pelmora");
    evaluate(key("F11"));
    waitForValue("document.body.dataset.fullscreen || ''", {"\"1\""}, 20s);
    for (int i = 0; i < 100 && !fullscreen; ++i) {
      fullscreen = coversScreen("1 cam.jpg - Pelmora");
      if (!fullscreen) std::this_thread::sleep_for(100ms);
    }
    for (int i = 0; i < 100 && !managedFull; ++i) {
      managedFull = fullScreenForWindowManager("1 cam.jpg - Pelmora");
      if (!managedFull) std::this_thread::sleep_for(100ms);
    }
    evaluate(key("Escape"));
    waitForValue("document.body.dataset.fullscreen || ''", {"\"\""}, 20s);
    for (int i = 0; i < 100 && !restored; ++i) {
      placeAfter = browserPlace("1 cam.jpg - Pelmora");
      restored = !placeBefore.empty() && placeAfter == placeBefore;
      if (!restored) std::this_thread::sleep_for(100ms);
    }
    for (int i = 0; i < 100 && !managedLeft; ++i) {
      managedLeft = !fullScreenForWindowManager("1 cam.jpg - Pelmora");
      if (!managedLeft) std::this_thread::sleep_for(100ms);
    }
    // F11 again, and the window manager takes the window out of full screen: the page leaves its
    // full-screen look with it (its title bar back), and F11 makes the window full screen again.
    evaluate(key("F11"));
    waitForValue("document.body.dataset.fullscreen || ''", {"\"1\""}, 20s);
    for (int i = 0; i < 100 && !fullScreenForWindowManager("1 cam.jpg - Pelmora"); ++i) std::this_thread::sleep_for(100ms);
    for (const ShownWindow& w : windowsNamed("1 cam.jpg - Pelmora")) {
      if (!w.ours) leaveFullScreenByWindowManager(w.id);
    }
    managerLeft = waitForValue("document.body.dataset.fullscreen || ''", {"\"\""}, 20s);
    titleBarAfterManager = evaluate("getComputedStyle(document.querySelector('.tools')).display !== 'none'");
    for (int i = 0; i < 100 && coversScreen("1 cam.jpg - Pelmora"); ++i) std::this_thread::sleep_for(100ms);
    evaluate(key("F11"));
    waitForValue("document.body.dataset.fullscreen || ''", {"\"1\""}, 20s);
    for (int i = 0; i < 100 && !fullAgain; ++i) {
      fullAgain = coversScreen("1 cam.jpg - Pelmora");
      if (!fullAgain) std::this_thread::sleep_for(100ms);
    }
    evaluate(key("Escape"));
    waitForValue("document.body.dataset.fullscreen || ''", {"\"\""}, 20s);
    for (int i = 0; i < 100 && coversScreen("1 cam.jpg - Pelmora"); ++i) std::this_thread::sleep_for(100ms);
    // Ctrl+Shift+C: the path; Ctrl+C: the picture.
    evaluate(key("C", ", ctrlKey: true, shiftKey: true"));
    waitForValue("document.getElementById('status').textContent", {"\"The path was copied.\""}, 20s);
    clipPath = commandOutput("timeout 10 xclip -selection clipboard -o");
    evaluate(key("c", ", ctrlKey: true"));
    copied = waitForValue("document.getElementById('status').textContent",
                          {"\"The picture was copied.\""}, 60s);
    targets = commandOutput("timeout 10 xclip -selection clipboard -t TARGETS -o");
    commandOutput("timeout 20 xclip -selection clipboard -t image/png -o > " + shellQuoted(folder + "/clip.png"));
    // The next picture: its text found.
    evaluate(key("ArrowRight"));
    waitForValue(kState, {"\"loaded\"", "\"error\""}, 30s);
    evaluate(key("t"));
    ocr = waitForValue("document.body.dataset.ocr && document.querySelectorAll('.ocr-line').length > 0"
                       " && document.body.dataset.ocr || ''", {"\"HELLO 123\""}, 120s);
    // Delete, answered yes: to the trash, and on to the next.
    evaluate("window.confirm = () => true; 1");
    evaluate(key("Delete"));
    afterDelete = waitForValue("document.body.dataset.state === 'loaded' && document.body.dataset.file || ''",
                               {json(pics + "/3 last.jpg").dump().c_str()}, 30s);
    afterDeletePosition = evaluate("document.getElementById('position').textContent");
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", "-view", cam});
  driver.join();
  EXPECT_EQ(code, 0);

  // The start's picture showed in the page window's place, the photo where the page then shows
  // it (the edges of a picture scaled by two renderers may differ by a pixel), and went.
  ASSERT_FALSE(firstShot.empty()) << "the program showed no picture of its own before the page's";
  EXPECT_TRUE(firstGone) << "the start's picture stayed after the page showed the photo";
  EXPECT_EQ(first.x, page.x);
  EXPECT_EQ(first.y, page.y);
  EXPECT_EQ(first.width, page.width);
  EXPECT_EQ(first.height, page.height);
  {
    int sx = 0, sy = 0, sw = 0, sh = 0;
    ASSERT_EQ(std::sscanf(json::parse(stage).get<std::string>().c_str(), "%d %d %d %d", &sx, &sy, &sw, &sh), 4) << stage;
    const std::string before = pictureIn(firstShot, page.x + sx, page.y + sy, sw, sh);
    const std::string after = pictureIn(pageShot, page.x + sx, page.y + sy, sw, sh);
    int b[4] = {}, a[4] = {};
    ASSERT_EQ(std::sscanf(before.c_str(), "%d %d %d %d", &b[0], &b[1], &b[2], &b[3]), 4) << before;
    ASSERT_EQ(std::sscanf(after.c_str(), "%d %d %d %d", &a[0], &a[1], &a[2], &a[3]), 4) << after;
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(b[i], a[i], 1) << "start's picture " << before << ", page's " << after;
  }
  EXPECT_EQ(title, "\"1 cam.jpg - Pelmora\"");
  EXPECT_EQ(position, "\"1 / 3\"");
  EXPECT_EQ(properties, "true");
  // Zoomed in by the wheel, the point under the pointer kept.
  EXPECT_GT(std::stod(json::parse(zoomed).get<std::string>()), std::stod(json::parse(fitted).get<std::string>()));
  const json b = json::parse(wheelBefore), a = json::parse(wheelAfter);
  EXPECT_NEAR(b[0].get<double>(), a[0].get<double>(), 0.01) << wheelBefore << " " << wheelAfter;
  EXPECT_NEAR(b[1].get<double>(), a[1].get<double>(), 0.01) << wheelBefore << " " << wheelAfter;
  EXPECT_EQ(doubledScale, "\"1\"");
  {
    std::istringstream two(doubled);
    std::string first, second;
    two >> first >> second;
    const json f = json::parse(first), s = json::parse(second);
    EXPECT_NEAR(f[0].get<double>(), s[0].get<double>(), 0.01) << doubled;
    EXPECT_NEAR(f[1].get<double>(), s[1].get<double>(), 0.01) << doubled;
  }
  EXPECT_TRUE(fullscreen) << seenWindows;
  EXPECT_TRUE(managedFull) << "no _NET_WM_STATE_FULLSCREEN after F11";
  EXPECT_TRUE(restored) << "before F11 " << placeBefore << ", after Escape " << placeAfter;
  EXPECT_TRUE(managedLeft) << "_NET_WM_STATE_FULLSCREEN stayed after Escape";
  EXPECT_EQ(managerLeft, "\"\"") << "the page kept its full-screen look after the window manager left full screen";
  EXPECT_EQ(titleBarAfterManager, "true");
  EXPECT_TRUE(fullAgain) << "F11 after the window manager left full screen: " << seenWindows;
  EXPECT_EQ(clipPath, cam);
  EXPECT_EQ(copied, "\"The picture was copied.\"");
  EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
  {
    auto& codec = zrk::CodecLibrary::instance();
    int32_t length = 0;
    const std::string clip = folder + "/clip.png";
    char* info = codec.getImageInfo(clip.c_str(), &length, 0, 0);
    ASSERT_NE(info, nullptr) << "no picture on the clipboard";
    const json i = json::parse(std::string(info, static_cast<size_t>(length)));
    codec.freeResource(info);
    EXPECT_EQ(i["width"], 2400);
    EXPECT_EQ(i["height"], 1800);
  }
  EXPECT_EQ(ocr, "\"HELLO 123\"");
  EXPECT_EQ(afterDelete, json(pics + "/3 last.jpg").dump());
  EXPECT_EQ(afterDeletePosition, "\"2 / 2\"");
  EXPECT_FALSE(fs::exists(text));
  EXPECT_TRUE(fs::exists(folder + "/data/Trash/files/2 text.png"));
  // Nothing the viewer showed was kept in the thumbnail cache.
  for (const std::string& shown : {cam, pics + "/3 last.jpg"}) EXPECT_FALSE(ThumbCache::get(shown, 1, 1, 1)) << shown;

  if (auto env = zrk::currentWebEnvironment()) env->close();
  ThumbCache::reset();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace

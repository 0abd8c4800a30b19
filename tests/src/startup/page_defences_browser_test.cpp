// The pages' defences in the real program and Chromium, started as `pelmora FOLDER`: a frame of the
// program's other origin put into a page does not run, and an HTML page or an SVG of the disk
// served through "/localfile" reaches a window only as a download (the SVG still shows as a
// picture); names with a right-to-left override or a newline show them visibly in the grid, the
// viewer and its title, the status line and the tooltips, while Copy path copies the exact path;
// no page leaves a tooltip to the browser (a window of its own, which shows as an empty black box
// for a frame): its own shows on hover; and a drag over recognised lines selects the words it
// passes over.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "browser_helpers.h"
#include "src/resource-bundle.h"
#include "src/thumbnail-cache.h"
#include "zrkwebview/app/app.h"

namespace {

using namespace pel::test::pages;

// What a page hears: messages posted to it and what its policy blocked, in order.
const char* const kListen =
    "window.__heard = []; addEventListener('message', e => __heard.push(String(e.data)));"
    " document.addEventListener('securitypolicyviolation', e => __heard.push('blocked ' +"
    " e.effectiveDirective)); 1";

// The headers the page receives with a file of the disk, as the pages address it: its type, and
// what keeps it from running in a window.
const char* const kHeaders =
    "(path => { fetch(Pelmora.baseUrl() + '/localfile?path=' + encodeURIComponent(path)).then(r =>"
    " __heard.push(JSON.stringify(['content-type', 'content-disposition', 'x-content-type-options',"
    " 'content-security-policy'].map(h => r.headers.get(h))))); return 1; })";

// What a page leaves to the browser's own tooltips: its elements with a "title" attribute.
const char* const kTitled =
    "JSON.stringify([...document.querySelectorAll('[title]')].map(e => e.id || e.className || e.tagName))";

// The pointer come to rest on the element `selector` at its middle; the page's tooltip once shown:
// its text, and whether it lies within the window.
std::string hover(const std::string& selector) {
  return "(() => { const el = document.querySelector(" + json(selector).dump() + "), r = el.getBoundingClientRect();"
         " el.dispatchEvent(new PointerEvent('pointerover', {bubbles: true, pointerType: 'mouse',"
         " clientX: r.left + r.width / 2, clientY: r.top + r.height / 2})); return 1; })()";
}
const char* const kTip =
    "(() => { const t = document.querySelector('.tip'); if (!t || t.hidden) return ''; const r = t.getBoundingClientRect();"
    " return JSON.stringify([t.textContent, r.left >= 0 && r.top >= 0 && r.right <= innerWidth &&"
    " r.bottom <= innerHeight && r.width > 0]); })()";
const char* const kTipGone =
    "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Shift'}));"
    " document.querySelector('.tip').hidden ? 'gone' : 'shown'";

// Four recognised lines of a 400 x 300 picture, given to the page in place of the recognizer's.
const char* const kFakeRecognizer =
    "(() => { const real = Pelmora.plugin; Pelmora.plugin = (name, command, payload) => {"
    " if (name !== 'ocr') return real(name, command, payload);"
    " if (command === 'is_supported') return Promise.resolve(true);"
    " return Promise.resolve(["
    "  {text: 'The quick brown fox', bounds: {x: 20, y: 20, width: 300, height: 30}},"
    "  {text: 'jumps over the lazy dog', bounds: {x: 20, y: 60, width: 340, height: 34}},"
    "  {text: 'and runs far away', bounds: {x: 40, y: 100, width: 260, height: 30}},"
    "  {text: 'into the woods.', bounds: {x: 20, y: 140, width: 240, height: 30}}]); }; return 1; })()";

// A drag with the mouse from word `w0` of line `l0` to word `w1` of line `l1`, in small steps whose
// height wavers by a third of a line's height; the text a copy of the selection then takes.
std::string drag(int l0, int w0, int l1, int w1) {
  return "(() => { const lines = [...document.querySelectorAll('.ocr-line')];"
         " const at = (l, w) => { const el = lines[l], t = el.firstChild, r = document.createRange();"
         "  const words = [...el.textContent.matchAll(/\\S+/g)], m = words[w];"
         "  r.setStart(t, m.index); r.setEnd(t, m.index + m[0].length); const b = r.getBoundingClientRect();"
         "  return [b.left + b.width / 2, b.top + b.height / 2, el.getBoundingClientRect().height]; };"
         " const [x0, y0, h] = at(" + std::to_string(l0) + ", " + std::to_string(w0) + "),"
         " [x1, y1] = at(" + std::to_string(l1) + ", " + std::to_string(w1) + ");"
         " const send = (type, x, y, target) => (target || document.elementFromPoint(x, y) || document)"
         "  .dispatchEvent(new MouseEvent(type, {bubbles: true, cancelable: true, clientX: x, clientY: y,"
         "  button: 0, buttons: type === 'mouseup' ? 0 : 1, detail: 1}));"
         " send('mousedown', x0, y0, lines[" + std::to_string(l0) + "]);"
         " for (let i = 1; i <= 20; ++i) send('mousemove', x0 + (x1 - x0) * i / 20,"
         "  y0 + (y1 - y0) * i / 20 + (i % 2 ? h : -h) / 3);"
         " send('mouseup', x1, y1); const data = new DataTransfer();"
         " document.dispatchEvent(new ClipboardEvent('copy', {clipboardData: data, bubbles: true, cancelable: true}));"
         " return data.getData('text/plain'); })()";
}

TEST(StartupPageDefences, ForeignFramesAndFilesOfTheDiskDoNotRunNamesShowAsTheyAreAndDragsSelectWords) {
  std::string folder = "/tmp/pel-defences-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
  ThumbCache::reset();
  const std::string pics = folder + "/pics", disk = folder + "/disk";
  fs::create_directories(pics);
  fs::create_directories(disk);
  const std::string overridden = pics + "/cat\u202Egnp.png";  // read raw: "catgnp.png" with its end turned
  const std::string newline = pics + "/two\nlines.png";
  pel::test::makePicture(overridden, 400, 300);
  pel::test::makePicture(newline, 60, 40);
  // Files of the disk that would say so in their window's title if they ran.
  { std::ofstream(disk + "/evil.html") << "<!doctype html><script>document.title = 'evil ran'</script>"; }
  {
    std::ofstream(disk + "/evil.svg")
        << "<svg xmlns='http://www.w3.org/2000/svg' width='30' height='20'>"
           "<rect width='30' height='20' fill='red'/><script>document.title = 'evil ran'</script></svg>";
  }

  const std::string htmlExpected =
      json(json::array({"text/html", "attachment", "nosniff", "sandbox"}).dump()).dump();
  std::string step = "listed", foreign, svgShown, captions, title, caption, copied, alongLine, acrossLines,
      htmlHeaders, titled, buttonTip, tipGone, cellTip, opened, viewerTitled, viewerTip;
  std::thread driver([&] {
    auto at = [&](const char* name) {
      step = name;
      std::fprintf(stderr, "drive: %s\n", name);
    };
    waitForValue("document.body && document.body.dataset.folder || ''", {json(pics).dump().c_str()}, 90s);
    // A page of the tests' own (put once the program has loaded its bundle), without the program's
    // policy, that says when it runs.
    BundleStore::put("tests/probe.w", "<!doctype html><script>top.postMessage('probe ran', '*')</script>");

    at("a frame of the other origin");
    evaluate(kListen);
    evaluate("(() => { const f = document.createElement('iframe'); f.src = 'https://' +"
             " (location.hostname === 'pelma' ? '.pelma' : 'pelma') + '/tests/probe.w';"
             " document.body.appendChild(f); return 1; })()");
    foreign = waitForValue("__heard.filter(h => h === 'probe ran' || h === 'blocked frame-src').join()",
                           {"\"blocked frame-src\"", "\"probe ran\""}, 30s);

    at("an SVG of the disk as a picture");
    evaluate("(() => { const img = new Image(); img.onload = () => __heard.push('svg ' + img.naturalWidth);"
             " img.onerror = () => __heard.push('svg failed'); img.src = Pelmora.baseUrl() + '/localfile?path=' +"
             " encodeURIComponent(" + json(disk + "/evil.svg").dump() + "); return 1; })()");
    svgShown = waitForValue("__heard.filter(h => h.startsWith('svg')).join()", {"\"svg 30\"", "\"svg failed\""}, 30s);

    at("names in the grid");
    waitForValue("Pelmora.browser.grid.items.length", {"2"}, 20s);
    captions = evaluate("JSON.stringify([...document.querySelectorAll('.cell')]"
                        ".sort((a, b) => a.dataset.index - b.dataset.index)"
                        ".map(c => [c.querySelector('.name').textContent, c.querySelector('.name').dir, c.dataset.tip]))");

    at("tooltips in the grid");
    titled = evaluate(kTitled);
    evaluate(hover("#up .icon"));
    buttonTip = waitForValue(kTip, {json(json::array({"The folder above (Backspace, Alt+Up)", true}).dump()).dump().c_str()}, 20s);
    tipGone = evaluate(kTipGone);
    evaluate(hover(".cell[data-index='0'] .thumb"));
    cellTip = waitForValue(kTip, {json(json::array({"cat<U+202E>gnp.png", true}).dump()).dump().c_str()}, 20s);

    at("the viewer");
    evaluate("Pelmora.browser.openPath(" + json(overridden).dump() + "); 1");
    waitForValue("document.body.dataset.opened || ''", {"\"viewer_1\""}, 20s);
    waitForValue(kState, {"\"loaded\""}, 60s, "viewer_1");
    opened = waitForValue("document.getElementById('status').textContent",
                          {json("Opened cat<U+202E>gnp.png.").dump().c_str()}, 20s);
    title = evaluate("document.title", "viewer_1");
    viewerTitled = evaluate(kTitled, "viewer_1");
    evaluate(hover("#zoomIn"), "viewer_1");
    viewerTip = waitForValue(kTip, {json(json::array({"Zoom in (+)", true}).dump()).dump().c_str()}, 20s, "viewer_1");
    caption = evaluate("JSON.stringify([document.getElementById('name').textContent,"
                       " document.getElementById('name').dir])", "viewer_1");
    evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'C', ctrlKey: true, shiftKey: true})); 1",
             "viewer_1");
    waitForValue("document.getElementById('status').textContent", {"\"The path was copied.\""}, 20s, "viewer_1");
    evaluate("Pelmora.plugin('clipboard', 'get_text', {}).then(t => document.body.dataset.clip = t.text); 1",
             "viewer_1");
    copied = waitForValue("document.body.dataset.clip !== undefined ? document.body.dataset.clip : ''",
                          {json(overridden).dump().c_str()}, 20s, "viewer_1");

    at("recognised lines");
    evaluate(kFakeRecognizer, "viewer_1");
    evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: 't'})); 1", "viewer_1");
    waitForValue("document.querySelectorAll('.ocr-line').length", {"4"}, 20s, "viewer_1");
    alongLine = evaluate(drag(2, 1, 2, 3), "viewer_1");
    acrossLines = evaluate(drag(0, 1, 2, 1), "viewer_1");

    at("files of the disk in a window");
    evaluate("__heard = []; 1");
    evaluate(std::string(kHeaders) + "(" + json(disk + "/evil.html").dump() + ")");
    htmlHeaders = waitForValue("__heard.join()", {htmlExpected.c_str()}, 20s);
    at("done");
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", pics}, pel::test::PagesRead::ThisCommandLine);
  driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(step, "done");

  // The program's other origin may not be framed: the policy blocks it before it runs.
  EXPECT_EQ(foreign, "\"blocked frame-src\"");
  // An SVG of the disk shows as a picture; an HTML page reaches a window only as a download,
  // sandboxed, its type taken as it stands. (Chromium tells a page nothing when a navigation
  // becomes a download: no load, no navigation error, so the window's side is not waited for.)
  EXPECT_EQ(svgShown, "\"svg 30\"");
  EXPECT_EQ(htmlHeaders, htmlExpected);

  // Each name shows its overridden and its newline; its direction is its own.
  EXPECT_EQ(captions, json(json::array({json::array({"cat<U+202E>gnp.png", "auto", "cat<U+202E>gnp.png"}),
                                        json::array({"two<U+000A>lines.png", "auto", "two<U+000A>lines.png"})})
                               .dump())
                          .dump());
  EXPECT_EQ(title, json("cat<U+202E>gnp.png - Pelmora").dump());
  EXPECT_EQ(caption, json(json::array({"cat<U+202E>gnp.png", "auto"}).dump()).dump());
  // The browser's status line names the file opened as the caption does.
  EXPECT_EQ(opened, json("Opened cat<U+202E>gnp.png.").dump());

  // No page leaves a tooltip to the browser; the page's own shows the button's words, or the
  // picture's name, within the window, and goes at a key.
  EXPECT_EQ(titled, json("[]").dump());
  EXPECT_EQ(viewerTitled, json("[]").dump());
  EXPECT_EQ(buttonTip, json(json::array({"The folder above (Backspace, Alt+Up)", true}).dump()).dump());
  EXPECT_EQ(tipGone, json("gone").dump());
  EXPECT_EQ(cellTip, json(json::array({"cat<U+202E>gnp.png", true}).dump()).dump());
  EXPECT_EQ(viewerTip, json(json::array({"Zoom in (+)", true}).dump()).dump());
  // Copy path copies the path itself.
  EXPECT_EQ(copied, json(overridden).dump());

  // Along the third line from its second word: that line's words; from the first line's second
  // word down to the third line's second: the lines between whole.
  EXPECT_EQ(alongLine, json("runs far away").dump());
  EXPECT_EQ(acrossLines, json("quick brown fox\njumps over the lazy dog\nand runs").dump());

  if (auto env = zrk::currentWebEnvironment()) env->close();
  ThumbCache::reset();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace

// The smaller things a person meets, in the real program and Chromium, started as `pelmora
// FOLDER`: the folder lists its pictures and not the files that only share a picture's extension;
// the batch takes Enter in its options and on its result (which reaches nothing behind the box)
// and offers the format chosen last; the viewer's properties give the date taken as the
// page's locale writes dates, and a recognized line's text lies over its words; the editor opens
// another picture (Open…) and shows its folder (Folder); files opened in the viewer and the
// editor are among the recent ones.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_helpers.h"
#include "desk/testing/test_services.h"
#include "src/codec-library.h"
#include "src/startup.h"
#include "src/thumbnail-cache.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using pel::test::evaluate;
using pel::test::kState;
using pel::test::waitForValue;

const char* const kNames = "JSON.stringify([...document.querySelectorAll('.cell')]"
                           ".sort((a, b) => a.dataset.index - b.dataset.index)"
                           ".map(c => c.querySelector('.name').textContent))";
constexpr char kDialogState[] = "(document.getElementById('pelmora-convert') || {dataset: {}}).dataset.state || ''";

// A photo taken at 07:08:09 on 6 May 2024, as its camera wrote it.
void datedPhoto(const std::string& path) {
  const int w = 120, h = 80;
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 3, 90);
  const std::string spec = json{{"width", w}, {"height", h}, {"nchannels", 3}, {"format", "uint8"},
                                {"attributes", {{"Exif:DateTimeOriginal", "2024:05:06 07:08:09"}}}}.dump();
  auto& codec = zrk::CodecLibrary::instance();
  ASSERT_TRUE(codec.outputImage(path.c_str(), spec.c_str(), pixels.data(), static_cast<int32_t>(pixels.size()), "{}"))
      << codec.getLastError();
}

// The recent files as the settings hold them, read in the page of `label`.
std::string recentFiles(const std::string& label) {
  evaluate("window.__recent = null; Pelmora.plugin('defaults', 'get', {key: 'recentFiles', type: 'string'})"
           ".then(t => { window.__recent = t; }); 1", label);
  waitForValue("window.__recent !== null", {"true"}, 20s, label);
  return evaluate("window.__recent", label);
}

// Recognized lines the page is given in place of the recognizer's (its words' boxes in the
// picture's pixels): a short text over a wide box and a long one over a narrow box.
const char* const kFakeRecognizer =
    "(() => { const real = Pelmora.plugin; Pelmora.plugin = (name, command, payload) => {"
    " if (name !== 'ocr') return real(name, command, payload);"
    " if (command === 'is_supported') return Promise.resolve(true);"
    " return Promise.resolve(["
    "  {text: 'HI', bounds: {x: 10, y: 10, width: 100, height: 20}},"
    "  {text: 'a much longer line of words', bounds: {x: 10, y: 40, width: 60, height: 12}}]); }; return 1; })()";

// For each line laid over the picture: the width its text's selection covers, and its box's
// width on the screen, as "text:covered/box".
const char* const kLineFit =
    "(() => { const image = document.getElementById('image');"
    " const k = image.getBoundingClientRect().width / Number(document.body.dataset.width);"
    " return [...document.querySelectorAll('.ocr-line')].map(el => {"
    "  const range = document.createRange(); range.selectNodeContents(el);"
    "  const covered = range.getBoundingClientRect().width;"
    "  return el.textContent + ':' + Math.round(covered) + '/' + Math.round(JSON.parse(el.dataset.bounds).width * k); })"
    " .join(' '); })()";

// Enter pressed as a person presses it at `target` (a script giving an element).
std::string enterAt(const std::string& target) {
  return "(" + target + ").dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true})); 1";
}

TEST(StartupPagesWork, ListingBatchFormatDateTakenTextRecentAndTheEditorsOpenAndFolder) {
  std::string folder = "/tmp/pel-work-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
  ThumbCache::reset();
  const std::string pics = folder + "/pics", out = folder + "/out";
  fs::create_directories(pics);
  fs::create_directories(out);
  pel::test::makePicture(pics + "/a.png", 60, 40);
  pel::test::makePicture(pics + "/b.png", 40, 60);
  datedPhoto(pics + "/photo.jpg");
  { std::ofstream(pics + "/prod.env") << "SECRET=1\n"; }   // a person's settings
  { std::ofstream(pics + "/raw.rgba") << "not a picture"; }
  // Open… in the editor chooses b.png.
  desk::test::setFileDialogScript([&](const desk::FileDialogRecord&) {
    desk::test::FileDialogAnswer answer;
    answer.kind = desk::test::FileDialogAnswer::Kind::Choose;
    answer.paths = {pics + "/b.png"};
    return answer;
  });

  std::string step = "main ready";
  std::string closedByEnter, openedBehind;
  std::string names, converted, offered, dateTaken, dateExpected, lines, opened, editorFile, editorTitle,
      recentAfterEditor, browserOpened, browserFolder, browserSelected;
  std::thread driver([&] {
    const auto deadline = std::chrono::steady_clock::now() + 200s;
    auto left = [&] {
      return std::max(std::chrono::seconds(1),
                      std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()));
    };
    auto at = [&](const char* name) {
      step = name;
      std::fprintf(stderr, "drive: %s\n", name);
    };
    waitForValue("document.body && document.body.dataset.folder || ''", {json(pics).dump().c_str()}, left());
    at("the folder's pictures");
    names = waitForValue(kNames, {json(json::array({"a.png", "b.png", "photo.jpg"}).dump()).dump().c_str()}, 20s);

    // The batch: TIFF chosen, Enter in its options converts; then offered first the next time.
    at("the batch's format");
    evaluate("import('./convert.js').then(m => m.openConvert({ paths: [" + json(pics + "/a.png").dump() + "], folder: " +
             json(out).dump() + " })); 1");
    waitForValue(kDialogState, {"\"ready\""}, 60s);
    evaluate("(() => { const d = document.getElementById('pelmora-convert'); const f = d.querySelector('.format');"
             " f.value = 'tiff'; f.dispatchEvent(new Event('change')); return 1; })()");
    waitForValue("!!document.querySelector('#pelmora-convert .options select')", {"true"}, 20s);
    evaluate(enterAt("document.querySelector('#pelmora-convert .options select')"));
    converted = waitForValue(kDialogState, {"\"finished\""}, 60s);
    // Enter on the result closes the box, and reaches nothing behind it.
    at("Enter on the batch's result");
    evaluate(enterAt("document.activeElement"));
    closedByEnter = waitForValue("!document.getElementById('pelmora-convert')", {"true"}, 20s);
    openedBehind = evaluate("document.body.dataset.opened || ''");
    evaluate("import('./convert.js').then(m => m.openConvert({ paths: [" + json(pics + "/b.png").dump() + "], folder: " +
             json(out).dump() + " })); 1");
    waitForValue(kDialogState, {"\"ready\""}, 60s);
    offered = evaluate("document.querySelector('#pelmora-convert .format').value");
    evaluate("document.querySelector('#pelmora-convert .close').click(); 1");

    // The viewer: the date taken in the page's locale; recognized lines over their words.
    at("the viewer");
    evaluate("Pelmora.browser.openPath(" + json(pics + "/photo.jpg").dump() + "); 1");
    opened = waitForValue("document.body.dataset.opened || ''", {"\"viewer_1\""}, 20s);
    waitForValue(kState, {"\"loaded\""}, left(), "viewer_1");
    evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'i'})); 1", "viewer_1");
    const std::string dateRow = "[...document.querySelectorAll('#properties tr')].filter(r => r.cells[0].textContent"
                                " === 'Date taken').map(r => r.cells[1].textContent)";
    waitForValue(dateRow + ".length", {"1"}, 20s, "viewer_1");
    dateTaken = evaluate(dateRow + ".join('')", "viewer_1");
    dateExpected = evaluate("new Date(2024, 4, 6, 7, 8, 9).toLocaleString(undefined, {dateStyle: 'medium',"
                            " timeStyle: 'medium'})", "viewer_1");
    at("recognized lines");
    evaluate(kFakeRecognizer, "viewer_1");
    evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: 't'})); 1", "viewer_1");
    waitForValue("document.querySelectorAll('.ocr-line').length", {"2"}, 20s, "viewer_1");
    lines = evaluate(kLineFit, "viewer_1");

    // The editor of the photo: Open… edits b.png in its place; Folder shows b.png in its folder.
    at("the editor");
    evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'e'})); 1", "viewer_1");
    waitForValue("document.body.dataset.opened || ''", {"\"editor_2\""}, 20s, "viewer_1");
    waitForValue(kState, {"\"loaded\""}, left(), "editor_2");
    evaluate("document.getElementById('open').click(); 1", "editor_2");
    editorFile = waitForValue("document.body && document.body.dataset.state === 'loaded' &&"
                              " Pelmora.fileFromAddress(location.href) || ''",
                              {json(pics + "/b.png").dump().c_str()}, 30s, "editor_2");
    editorTitle = evaluate("document.title", "editor_2");
    recentAfterEditor = recentFiles("mainwindow");
    at("the editor's folder");
    evaluate("document.getElementById('folder').click(); 1", "editor_2");
    browserOpened = waitForValue("document.body.dataset.opened || ''", {"\"browser_3\""}, 20s, "editor_2");
    browserFolder = waitForValue("document.body && document.body.dataset.state === 'ready' &&"
                                 " document.body.dataset.folder || ''", {json(pics).dump().c_str()}, 30s, "browser_3");
    browserSelected = evaluate("JSON.stringify(Pelmora.browser.grid.selectedPaths())", "browser_3");
    at("done");
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", pics}, pel::test::PagesRead::ThisCommandLine);
  driver.join();
  desk::test::setFileDialogScript(nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(step, "done");

  // Neither a person's .env file nor a file that is no SGI picture is listed.
  EXPECT_EQ(names, json(json::array({"a.png", "b.png", "photo.jpg"}).dump()).dump());
  EXPECT_EQ(converted, "\"finished\"");
  EXPECT_TRUE(fs::exists(out + "/a.tif"));
  EXPECT_EQ(closedByEnter, "true");
  EXPECT_EQ(openedBehind, "\"\"") << "Enter on the result box reached the folder behind it";
  EXPECT_EQ(offered, "\"tiff\"");
  EXPECT_EQ(opened, "\"viewer_1\"");
  EXPECT_EQ(dateTaken, dateExpected);
  EXPECT_NE(dateTaken.find("2024"), std::string::npos) << dateTaken;
  EXPECT_EQ(dateTaken.find("2024:05:06"), std::string::npos) << dateTaken;
  // Each line's selection covers its box, whatever its text's own width at that size.
  {
    std::istringstream each(json::parse(lines).get<std::string>());
    int seen = 0;
    for (std::string line; std::getline(each, line, ' ');) {
      const size_t colon = line.rfind(':'), slash = line.rfind('/');
      if (colon == std::string::npos || slash == std::string::npos || slash < colon) continue;
      ++seen;
      EXPECT_NEAR(std::stod(line.substr(colon + 1, slash - colon - 1)), std::stod(line.substr(slash + 1)), 2) << lines;
    }
    EXPECT_EQ(seen, 2) << lines;
  }
  // The editor: another picture opened in its place, under its title; its folder in a browser
  // window with the picture selected.
  EXPECT_EQ(editorFile, json(pics + "/b.png").dump());
  EXPECT_EQ(editorTitle, json("Edit b.png - Pelmora").dump());
  EXPECT_EQ(browserOpened, "\"browser_3\"");
  EXPECT_EQ(browserFolder, json(pics).dump());
  EXPECT_EQ(browserSelected, json(json::array({pics + "/b.png"}).dump()).dump());
  // Recent: the file the editor opened, the file the viewer opened, newest first.
  ASSERT_FALSE(recentAfterEditor.empty());
  const json recent = json::parse(json::parse(recentAfterEditor).get<std::string>());
  ASSERT_GE(recent.size(), 2u) << recent.dump();
  EXPECT_EQ(recent[0], pics + "/b.png");
  EXPECT_EQ(recent[1], pics + "/photo.jpg");

  if (auto env = zrk::currentWebEnvironment()) env->close();
  ThumbCache::reset();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace

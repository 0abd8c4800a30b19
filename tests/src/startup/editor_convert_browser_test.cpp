// Converting many pictures at once (pages/convert.js, opened from the editor's page as the
// folder browser opens it) in the real Chromium: a batch with a damaged file converts the others
// and lists it in words; resized to fit with the aspect kept; an existing file answered "keep
// both" gets "name (1).webp" and stays as it was; a batch cancelled while it runs stops its
// conversions and leaves only whole files behind, its progress counting the ones written; x.jpg and
// x.png converted to PNG beside themselves, answered "replace", each give their own picture, also
// when the folder is chosen through a link to it, and x.png and X.PNG beside x.jpg are each
// replaced in place.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_helpers.h"
#include "editor_pictures.h"
#include "src/startup.h"

namespace {

using namespace pel::test::pages;

constexpr char kDialogState[] = "(document.getElementById('pelmora-convert') || {dataset: {}}).dataset.state || ''";

// Opens the conversion of `paths` into `folder`; the outcome lands in window.__outcome.
std::string openConvert(const std::vector<std::string>& paths, const std::string& folder) {
  return "import('./convert.js').then(m => { window.__outcome = null; m.openConvert({ paths: " + json(paths).dump() +
         ", folder: " + json(folder).dump() + " }).then(o => { window.__outcome = o; }); }); 1";
}

// Chooses `format`, fitting `box` (0: no resize), and starts.
std::string setUpAndStart(int box, const std::string& format = "webp") {
  std::string s = "(() => { const d = document.getElementById('pelmora-convert');"
                  " const f = d.querySelector('.format'); f.value = '" + format + "'; f.dispatchEvent(new Event('change'));";
  if (box > 0) {
    s += " d.querySelector('.resize').checked = true; d.querySelector('.width').value = '" + std::to_string(box) +
         "'; d.querySelector('.height').value = '" + std::to_string(box) + "';";
  }
  return s + " d.querySelector('.start').click(); return 1; })()";
}

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

TEST(StartupConvertBrowser, ConvertsTheRestListsTheDamagedKeepsBothAndCancels) {
  std::string folder = "/tmp/pel-batch-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  const std::string in = folder + "/in", out = folder + "/out", many = folder + "/many", self = folder + "/self";
  fs::create_directories(self);
  // Two pictures of one stem, told apart by their shapes.
  pel::test::makeTestPicture(self + "/x.jpg", 64, 32, 0, R"({"quality":90})");
  pel::test::makeTestPicture(self + "/x.png", 32, 64, 1);
  const std::vector<unsigned char> xJpg = pel::test::pictureRgba(self + "/x.jpg");
  const std::vector<unsigned char> xPng = pel::test::pictureRgba(self + "/x.png");
  // The same two in a folder chosen through a link to it, and two PNGs whose names differ only in
  // case beside a JPEG of their stem.
  const std::string pair = folder + "/pair", linked = folder + "/linked", cased = folder + "/cased";
  fs::create_directories(pair);
  fs::create_directory_symlink(pair, linked);
  fs::copy_file(self + "/x.jpg", pair + "/x.jpg");
  fs::copy_file(self + "/x.png", pair + "/x.png");
  fs::create_directories(cased);
  fs::copy_file(self + "/x.jpg", cased + "/x.jpg");
  fs::copy_file(self + "/x.png", cased + "/x.png");
  pel::test::makeTestPicture(cased + "/X.PNG", 48, 40, 0);
  const std::vector<unsigned char> bigXPng = pel::test::pictureRgba(cased + "/X.PNG");
  fs::create_directories(in);
  fs::create_directories(out);
  fs::create_directories(many);
  pel::test::makeTestPicture(in + "/a.jpg", 80, 40, 0, R"({"quality":90})");
  pel::test::makeTestPicture(in + "/b.png", 40, 80, 0);
  pel::test::makeTestPicture(in + "/c.tif", 30, 30, 0);
  { std::ofstream(in + "/broken.jpg") << "\xFF\xD8\xFF\xE0 this is not the rest of a picture"; }
  { std::ofstream(out + "/a.webp") << "already here"; }
  // Enough large pictures that Cancel comes while they are converted.
  std::vector<std::string> large;
  pel::test::makeTestPicture(in + "/large 0.jpg", 2400, 1600, 1, R"({"quality":90})");
  large.push_back(in + "/large 0.jpg");
  for (int i = 1; i < 24; ++i) {
    large.push_back(in + "/large " + std::to_string(i) + ".jpg");
    fs::copy_file(large[0], large.back());
  }

  std::string firstState, firstDone, outcome, failures, result, cancelState, cancelOutcome, cancelCount, cancelResult;
  std::set<std::string> afterCancel;
  std::string selfState, selfOutcome;
  std::string linkedQuestion, linkedOutcome, casedQuestion, casedOutcome;
  std::thread driver([&] {
    waitForValue(kState, {"\"loaded\"", "\"error\""});
    evaluate(openConvert({in + "/a.jpg", in + "/b.png", in + "/broken.jpg", in + "/c.tif"}, out));
    waitForValue(kDialogState, {"\"ready\""}, 60s);
    evaluate(setUpAndStart(50));
    firstState = waitForValue(kDialogState, {"\"exists\""}, 60s);
    evaluate("document.querySelector('#pelmora-convert .keepBoth').click(); 1");
    firstDone = waitForValue(kDialogState, {"\"finished\"", "\"cancelled\""}, 120s);
    failures = evaluate("Array.from(document.querySelectorAll('#pelmora-convert .failures li')).map(l => l.textContent)");
    result = evaluate("document.querySelector('#pelmora-convert .result').textContent");
    evaluate("document.querySelector('#pelmora-convert .done').click(); 1");
    outcome = waitForValue("JSON.stringify(window.__outcome && [window.__outcome.converted, window.__outcome.skipped,"
                           " window.__outcome.failed.length, window.__outcome.cancelled])",
                           {"\"[3,0,1,false]\""}, 30s);

    // The large batch, cancelled once the first picture is written.
    evaluate(openConvert(large, many));
    waitForValue(kDialogState, {"\"ready\""}, 60s);
    evaluate(setUpAndStart(0));
    waitForValue("document.getElementById('pelmora-convert').dataset.done >= '1'", {"true"}, 180s);
    evaluate("document.querySelector('#pelmora-convert .stop').click(); 1");
    cancelState = waitForValue(kDialogState, {"\"cancelled\""}, 120s);
    cancelCount = json::parse(evaluate("document.querySelector('#pelmora-convert .count').textContent")).get<std::string>();
    cancelResult = json::parse(evaluate("document.querySelector('#pelmora-convert .result').textContent")).get<std::string>();
    // Every conversion has answered: what is in the folder now is all that will ever be.
    afterCancel = namesIn(many);
    evaluate("document.querySelector('#pelmora-convert .done').click(); 1");
    cancelOutcome = waitForValue("JSON.stringify(window.__outcome && [window.__outcome.cancelled,"
                                 " window.__outcome.failed.length])",
                                 {"\"[true,0]\""}, 30s);

    // x.jpg and x.png to PNG into their own folder, replacing what is there.
    evaluate(openConvert({self + "/x.jpg", self + "/x.png"}, self));
    waitForValue(kDialogState, {"\"ready\""}, 60s);
    evaluate(setUpAndStart(0, "png"));
    selfState = waitForValue(kDialogState, {"\"exists\""}, 60s);
    evaluate("document.querySelector('#pelmora-convert .replace').click(); 1");
    waitForValue(kDialogState, {"\"finished\"", "\"cancelled\""}, 120s);
    evaluate("document.querySelector('#pelmora-convert .done').click(); 1");
    selfOutcome = waitForValue("JSON.stringify(window.__outcome && [window.__outcome.converted,"
                               " window.__outcome.failed.length])",
                               {"\"[2,0]\""}, 30s);

    // The same into their folder through a link to it, and the names in two cases, replacing.
    const auto replaceAll = [&](const std::vector<std::string>& paths, const std::string& into, std::string& question,
                                std::string& done) {
      evaluate(openConvert(paths, into));
      waitForValue(kDialogState, {"\"ready\""}, 60s);
      evaluate(setUpAndStart(0, "png"));
      waitForValue(kDialogState, {"\"exists\""}, 60s);
      question = json::parse(evaluate("document.querySelector('#pelmora-convert .existsText').textContent")).get<std::string>();
      evaluate("document.querySelector('#pelmora-convert .replace').click(); 1");
      waitForValue(kDialogState, {"\"finished\"", "\"cancelled\""}, 120s);
      evaluate("document.querySelector('#pelmora-convert .done').click(); 1");
      const std::string all = "\"[" + std::to_string(paths.size()) + ",0]\"";
      done = waitForValue("JSON.stringify(window.__outcome && [window.__outcome.converted,"
                          " window.__outcome.failed.length])",
                          {all.c_str()}, 30s);
    };
    replaceAll({pair + "/x.jpg", pair + "/x.png"}, linked, linkedQuestion, linkedOutcome);
    replaceAll({cased + "/x.jpg", cased + "/x.png", cased + "/X.PNG"}, cased, casedQuestion, casedOutcome);
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", "-edit", in + "/a.jpg"});
  driver.join();
  EXPECT_EQ(code, 0);

  EXPECT_EQ(firstState, "\"exists\"");
  EXPECT_EQ(firstDone, "\"finished\"");
  EXPECT_EQ(outcome, "\"[3,0,1,false]\"") << result;
  // The damaged file is listed in words, the others are written, resized to fit 50 x 50.
  EXPECT_EQ(failures, json(json::array({"broken.jpg is damaged (it ends early)."})).dump());
  EXPECT_EQ(result, json("3 pictures converted, 1 could not be converted.").dump());
  EXPECT_EQ(namesIn(out), (std::set<std::string>{"a.webp", "a (1).webp", "b.webp", "c.webp"}));
  EXPECT_EQ(pel::test::fileBytes(out + "/a.webp"), "already here");
  for (const auto& [name, w, h] : {std::tuple{"a (1).webp", 50, 25}, {"b.webp", 25, 50}, {"c.webp", 30, 30}}) {
    const json info = pel::test::pictureInfo(out + "/" + name);
    EXPECT_EQ(info.value("format", ""), "webp") << name;
    EXPECT_EQ(info.value("width", 0), w) << name;
    EXPECT_EQ(info.value("height", 0), h) << name;
  }

  // Cancelled: fewer than all written, each of them whole, nothing half-written beside them.
  EXPECT_EQ(cancelState, "\"cancelled\"");
  EXPECT_EQ(cancelOutcome, "\"[true,0]\"");
  EXPECT_GE(afterCancel.size(), 1u);
  EXPECT_LT(afterCancel.size(), large.size());
  for (const std::string& name : afterCancel) {
    EXPECT_EQ(name.substr(0, 6), "large ") << name;
    EXPECT_EQ(fs::path(name).extension(), ".webp") << name;
    EXPECT_EQ(pel::test::pictureInfo(many + "/" + name).value("width", 0), 2400) << name;
  }
  EXPECT_EQ(namesIn(many), afterCancel);
  // The progress agrees with the words: it counts the pictures written, not the ones stopped.
  const std::string written = std::to_string(afterCancel.size());
  EXPECT_EQ(cancelCount, written + " / " + std::to_string(large.size())) << cancelResult;
  EXPECT_EQ(cancelResult.substr(0, written.size() + 1), written + " ") << cancelCount;

  // x.png is its own file's name: it keeps it and its own picture; x.jpg's is numbered.
  EXPECT_EQ(selfState, "\"exists\"");
  EXPECT_EQ(selfOutcome, "\"[2,0]\"");
  EXPECT_EQ(namesIn(self), (std::set<std::string>{"x.jpg", "x.png", "x (1).png"}));
  for (const auto& [name, w, h] : {std::tuple{"x.png", 32, 64}, {"x (1).png", 64, 32}}) {
    const json info = pel::test::pictureInfo(self + "/" + name);
    EXPECT_EQ(info.value("format", ""), "png") << name;
    EXPECT_EQ(info.value("width", 0), w) << name;
    EXPECT_EQ(info.value("height", 0), h) << name;
  }
  EXPECT_TRUE(pel::test::pictureRgba(self + "/x.png") == xPng) << "x.png does not hold its own picture";
  EXPECT_TRUE(pel::test::pictureRgba(self + "/x (1).png") == xJpg) << "x (1).png does not hold x.jpg's picture";

  // Through the link x.png is still the file it is: the same outcome, pixel for pixel.
  EXPECT_EQ(linkedQuestion.substr(0, 24), "1 picture already exists") << linkedQuestion;
  EXPECT_EQ(linkedOutcome, "\"[2,0]\"");
  EXPECT_EQ(namesIn(pair), (std::set<std::string>{"x.jpg", "x.png", "x (1).png"}));
  EXPECT_TRUE(pel::test::pictureRgba(pair + "/x.png") == xPng) << "x.png does not hold its own picture";
  EXPECT_TRUE(pel::test::pictureRgba(pair + "/x (1).png") == xJpg) << "x (1).png does not hold x.jpg's picture";
  EXPECT_TRUE(fs::is_symlink(linked));
  // x.png and X.PNG are two files, each asked about and replaced in place under its own name.
  EXPECT_EQ(casedQuestion.substr(0, 25), "2 pictures already exist ") << casedQuestion;
  EXPECT_EQ(casedOutcome, "\"[3,0]\"");
  EXPECT_EQ(namesIn(cased), (std::set<std::string>{"x.jpg", "x.png", "X.PNG", "x (1).png"}));
  for (const auto& [name, picture] : {std::pair{"x.png", &xPng}, {"X.PNG", &bigXPng}, {"x (1).png", &xJpg}}) {
    EXPECT_EQ(pel::test::pictureInfo(cased + "/" + name).value("format", ""), "png") << name;
    EXPECT_TRUE(pel::test::pictureRgba(cased + "/" + name) == *picture) << name << " does not hold its picture";
  }

  if (auto env = zrk::currentWebEnvironment()) env->close();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace

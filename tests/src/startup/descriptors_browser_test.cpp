// The program's descriptors in the real Chromium: after a session that opens what the program
// opens (the browser and a page, the loopback server carrying a large body each way, a folder's
// thumbnail and its cache, the clipboard, the settings, the log, a file a page keeps open, a
// database, a spawned child), every descriptor the program holds is close-on-exec, so no program
// it starts can take one; and the browser holds nothing of the program's but its DevTools pipe.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_helpers.h"
#include "src/startup.h"

namespace {

using namespace pel::test::pages;

// The descriptors of a process (this one: "self") and what each is, as /proc names it.
std::map<int, std::string> descriptorsOf(const std::string& process) {
  std::map<int, std::string> out;
  const std::string folder = "/proc/" + process + "/fd";
  DIR* open = ::opendir(folder.c_str());
  if (open == nullptr) return out;
  const int own = process == "self" ? ::dirfd(open) : -1;
  while (const dirent* entry = ::readdir(open)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == own) continue;
    char target[4096];
    const ssize_t n = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target);
    out[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
  }
  ::closedir(open);
  return out;
}

// Whether the descriptor's flags (/proc/self/fdinfo) hold O_CLOEXEC; true for one closed since.
bool closeOnExec(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("flags:", 0) == 0) return (std::strtol(line.c_str() + 6, nullptr, 8) & O_CLOEXEC) != 0;
  }
  return true;
}

// The browser the program started: the child that talks to it over the DevTools pipe.
int browserProcess() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(std::min(line.size(), line.rfind(')') + 1)));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid()) continue;
    std::ifstream command(entry.path() / "cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(command)), std::istreambuf_iterator<char>());
    if (text.find("--remote-debugging-pipe") != std::string::npos) return std::stoi(name);
  }
  return 0;
}

// Runs in the main page: each thing a page makes the program open, its outcome in
// window.__session ({"failed": reason} at the first that fails).
const char* const kSession = R"JS(
window.__session = null;
(async () => {
  const I = __zrk_internals__.invoke;
  const enc = (o) => btoa(String.fromCharCode(...new TextEncoder().encode(JSON.stringify(o))));
  const out = {};
  // A body and a reply too large for the browser's own messages: the loopback server's road.
  const big = new Uint8Array(6 << 20);
  for (let i = 0; i < big.length; i++) big[i] = (i * 7) & 255;
  await I('plugin:fs|write_file', big, {headers: {'zrk-payload-options': enc({path: BIG, options: {}})}});
  out.read = (await I('plugin:fs|read_file', {path: BIG})).byteLength;
  await I('plugin:clipboard|set_text', {text: 'pelmora'});
  out.clipboard = (await I('plugin:clipboard|get_text', {})).text;
  await I('plugin:defaults|set', {key: 'descriptors', type: 'string', value: 'kept'});
  out.setting = await I('plugin:defaults|get', {key: 'descriptors', type: 'string'});
  out.file = await I('plugin:fs|open', {path: BIG, mode: 1});
  out.database = await I('plugin:sqlite|open', {path: DATABASE});
  await I('plugin:logging|log', {level: 1, message: 'a record that opens the log'});
  const channel = '__channel__:' + __zrk_internals__.makeCallback(() => {}, false);
  out.child = await I('plugin:shell|spawn', {program: '/bin/cat', onEvent: channel});
  return out;
})().then(out => { window.__session = out; }, e => { window.__session = {failed: String(e)}; });
1
)JS";

TEST(StartupDescriptorsBrowser, EveryDescriptorOfTheProgramIsCloseOnExec) {
  std::string folder = "/tmp/pel-fds-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  const std::string pics = folder + "/pics";
  fs::create_directory(pics);
  pel::test::makePicture(pics + "/one.png", 120, 80);
  const std::string big = folder + "/big.bin";
  const std::string database = folder + "/pages.db";
  // Whatever this process held before the program started (the test's own, or handed down by
  // whoever started it) is not the program's.
  const std::map<int, std::string> before = descriptorsOf("self");

  std::string loaded, thumbs, session, log;
  std::vector<std::string> open;
  std::vector<std::string> browserHolds;
  int browser = 0;
  std::thread driver([&] {
    loaded = waitForValue("document.body.dataset.folder || ''", {json(pics).dump().c_str()}, 90s);
    thumbs = waitForValue("document.body.dataset.thumbs || ''", {"\"1\""}, 30s);
    std::string script = kSession;
    script.insert(0, "var BIG = " + json(big).dump() + ", DATABASE = " + json(database).dump() + ";\n");
    evaluate(script);
    waitForValue("window.__session !== null", {"true"}, 60s);
    session = evaluate("window.__session");
    // The log is written by a thread of its own: its file is there once the record is.
    for (int i = 0; i < 500 && log.empty(); ++i) {
      for (const auto& entry : fs::recursive_directory_iterator(folder + "/data")) {
        if (entry.path().filename() == "log.txt" && entry.file_size() > 0) log = entry.path();
      }
      if (log.empty()) std::this_thread::sleep_for(10ms);
    }

    const std::map<int, std::string> ours = descriptorsOf("self");
    std::set<std::string> shared;
    for (const auto& [fd, what] : ours) {
      const auto was = before.find(fd);
      if (fd < 3 || (was != before.end() && was->second == what)) continue;
      if (!closeOnExec(fd)) open.push_back(std::to_string(fd) + " " + what);
      if (what.rfind("pipe:", 0) == 0 || what.rfind("socket:", 0) == 0) shared.insert(what);
    }
    browser = browserProcess();
    for (const auto& [fd, what] : descriptorsOf(std::to_string(browser))) {
      if (shared.count(what) && fd != 3 && fd != 4) browserHolds.push_back(std::to_string(fd) + " " + what);
    }
    const json child = json::parse(session).value("child", json());
    if (child.is_number()) evaluate("__zrk_internals__.invoke('plugin:shell|kill', {pid: " + child.dump() + "}); 1");
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", pics}, pel::test::PagesRead::ThisCommandLine);
  driver.join();
  EXPECT_EQ(code, 0);

  ASSERT_EQ(loaded, json(pics).dump());
  EXPECT_EQ(thumbs, "\"1\"");
  const json done = json::parse(session.empty() ? "{}" : session);
  ASSERT_FALSE(done.contains("failed")) << session;
  EXPECT_EQ(done.value("read", 0), 6 << 20);
  EXPECT_EQ(done.value("clipboard", ""), "pelmora");
  EXPECT_EQ(done.value("setting", ""), "kept");
  EXPECT_TRUE(done.value("database", false));
  EXPECT_FALSE(log.empty()) << "no log was written";
  EXPECT_TRUE(open.empty()) << "without close-on-exec:\n" << ::testing::PrintToString(open);
  EXPECT_NE(browser, 0);
  EXPECT_TRUE(browserHolds.empty()) << "the browser holds:\n" << ::testing::PrintToString(browserHolds);

  if (auto env = zrk::currentWebEnvironment()) env->close();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace

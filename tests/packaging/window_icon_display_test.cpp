// The built program on a private X server with a window manager: its window carries the
// program's own icon, every size of it, as the taskbar and the window switcher read it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/desk/x11/xvfb_server.h"

// Xlib's macros come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/desk/x11/x_properties.h"

namespace {

namespace fs = std::filesystem;

bool waitFor(const std::function<bool()>& done, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A 2 x 2 24-bit BMP.
void writeBmp(const fs::path& path) {
  static const unsigned char bmp[] = {
      'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0,
      0, 0, 0, 0, 16, 0, 0, 0, 19, 11, 0, 0, 19, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      200, 100, 30, 200, 100, 30, 0, 0, 200, 100, 30, 200, 100, 30, 0, 0};
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bmp), sizeof bmp);
}

// The windows the window manager lists.
std::vector<Window> clientList(Display* d) {
  std::vector<Window> out;
  for (long id : pel_test::longsProperty(d, DefaultRootWindow(d), "_NET_CLIENT_LIST"))
    out.push_back(static_cast<Window>(id));
  return out;
}

std::string windowClass(Display* d, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return {};
  std::string out = std::string(hint.res_name ? hint.res_name : "") + "/" + (hint.res_class ? hint.res_class : "");
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

// The sizes of the pictures in a _NET_WM_ICON value ("16x16", ...); empty when it is malformed.
std::vector<std::string> iconSizes(const std::vector<long>& icon) {
  std::vector<std::string> sizes;
  size_t at = 0;
  while (at + 2 <= icon.size()) {
    const long w = icon[at], h = icon[at + 1];
    if (w <= 0 || h <= 0 || at + 2 + static_cast<size_t>(w * h) > icon.size()) return {};
    sizes.push_back(std::to_string(w) + "x" + std::to_string(h));
    at += 2 + static_cast<size_t>(w * h);
  }
  return at == icon.size() ? sizes : std::vector<std::string>{};
}

TEST(WindowIconOnDisplay, TheProgramsWindowCarriesItsIconInEverySize) {
  pel_test::XvfbServer server;
  std::string error;
  ASSERT_TRUE(server.start(error, "1280x800x24")) << error;
  ASSERT_TRUE(server.startWindowManager(error)) << error;
  Display* display = XOpenDisplay(server.display().c_str());
  ASSERT_NE(display, nullptr);

  // Under /tmp whatever TMPDIR says: the single-instance socket's path must stay short.
  char made[] = "/tmp/pel-window-icon-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const fs::path folder = made;
  for (const char* sub : {"run", "data", "config", "cache"}) fs::create_directories(folder / sub);
  fs::permissions(folder / "run", fs::perms::owner_all);
  const fs::path picture = folder / "two by two.bmp";
  writeBmp(picture);
  const fs::path log = folder / "program.log";

  const pid_t program = ::fork();
  if (program == 0) {
    ::setenv("DISPLAY", server.display().c_str(), 1);
    ::unsetenv("PELMORA_HEADLESS");
    ::setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(PEL_PELMORA, PEL_PELMORA, "-view", picture.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(program, 0);

  // The program's window: its class, then its icon once the window has been dressed. The browser
  // gives its windows an icon of its own first; the program's replaces it.
  const std::vector<std::string> wanted{"16x16", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"};
  std::vector<std::string> seen;
  const bool found = waitFor([&] {
    for (Window w : clientList(display)) {
      if (windowClass(display, w) != "pelmora/Pelmora") continue;
      seen = iconSizes(pel_test::longsProperty(display, w, "_NET_WM_ICON"));
      if (seen == wanted) return true;
    }
    return false;
  }, 90000);
  std::string shown;
  for (const auto& s : seen) shown += s + " ";
  EXPECT_TRUE(found) << "icon sizes seen: " << shown << "\n" << readAll(log);

  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  XCloseDisplay(display);
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace

// GTK's choosers on a desktop without a session bus (a bare X server, a remote display, a kiosk):
// a chooser shown and answered there writes nothing to standard error, starts no bus of its own
// (no dbus-launch), keeps its settings in a file of the user's, and leaves the environment of
// whatever the program starts afterwards as it was. A process of its own: GTK opens its display,
// and GIO picks where settings go, once per process.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desk/display/backend.h"
#include "desk/services/system_dialogs.h"
#include "desk/testing/test.h"
#include "desk/window/message.h"
#include "desk/window/window.h"
#include "tests/desk/x11/wm_requests.h"
#include "tests/desk/x11/x_properties.h"
#include "tests/desk/x11/xvfb_server.h"

// Xlib's macros come last.
#include <X11/Xlib.h>

// What GTK, GLib and the font stack load once and keep for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\n"
         "leak:libpangocairo-1.0.so\nleak:libharfbuzz.so\nleak:libcairo.so\nleak:libX11.so\n"
         "leak:libgdk_pixbuf-2.0.so\nleak:libepoxy.so\nleak:libatk-1.0.so\nleak:libatk-bridge-2.0.so\n"
         "leak:librsvg-2.so\nleak:libxkbcommon.so\nleak:libdconf.so\nleak:libdbus-1.so\n";
}

namespace {

namespace dt = desk::test;
namespace fs = std::filesystem;

pel_test::XvfbServer* server = nullptr;
fs::path home;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A desktop as a person without a session bus has it: a display, their own folders, no bus
// address, no bus socket in the runtime folder, nothing that quietens GTK or picks its settings'
// store. A `dbus-launch` first on the PATH notes each start of a bus on demand.
class DesktopWithoutBus : public ::testing::Environment {
 public:
  void SetUp() override {
    static pel_test::XvfbServer xvfb;
    std::string error;
    ASSERT_TRUE(xvfb.start(error)) << error;
    server = &xvfb;
    home = fs::temp_directory_path() / ("pel-nobus-" + std::to_string(::getpid()));
    fs::remove_all(home);
    for (const char* sub : {"config", "data", "cache", "runtime", "bin"}) fs::create_directories(home / sub);
    fs::permissions(home / "runtime", fs::perms::owner_all);
    const fs::path launcher = home / "bin" / "dbus-launch";
    std::ofstream(launcher) << "#!/bin/sh\necho \"$@\" >> '" << (home / "dbus-launch-ran").string() << "'\nexit 1\n";
    fs::permissions(launcher, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ((home / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "GSETTINGS_BACKEND", "NO_AT_BRIDGE", "GTK_USE_PORTAL",
                             "AT_SPI_BUS_ADDRESS"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override { fs::remove_all(home); }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new DesktopWithoutBus);

bool waitFor(const std::function<bool()>& done, int ms = 30000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return true;
}

// The person, on a thread of their own with their own connection: closes the top-level window
// titled `title` once it shows (the window manager's close, a cancel). False when none came.
bool closeWhenShown(const std::string& title) {
  Display* d = XOpenDisplay(server->display().c_str());
  if (d == nullptr) return false;
  Window found = 0;
  const bool shown = waitFor([&] {
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, root, &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && found == 0; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
            pel_test::textProperty(d, children[i], "_NET_WM_NAME") == title) {
          found = children[i];
        }
      }
      if (children != nullptr) XFree(children);
    }
    return found != 0;
  });
  if (shown) {
    pel_test::askToClose(d, found);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return shown;
}

desk::HWND makeOwner() {
  desk::WNDCLASSEX wc;
  wc.lpfnWndProc = desk::DefWindowProc;
  wc.lpszClassName = u"QuietChooserOwner";
  desk::RegisterClassEx(&wc);
  return desk::CreateWindowEx(0, u"QuietChooserOwner", u"Editor", desk::WS_OVERLAPPEDWINDOW | desk::WS_VISIBLE, 100,
                              100, 800, 600, nullptr, nullptr, nullptr, nullptr);
}

// The program's road: the display backend runs, the first dialog picks the desktop's chooser
// (no portal without a bus: GTK's), and the person closes each chooser (a cancel), each kind twice
// (the second time GTK is loaded and the choosers' settings are stored).
TEST(GtkChooserWithoutBus, ShownAndAnsweredItPrintsNothingStartsNoBusAndKeepsItsSettings) {
  ASSERT_NE(server, nullptr);
  dt::reset();
  dt::useRealChoosers(std::nullopt);
  std::string error;
  ASSERT_TRUE(desk::display::startBackend(desk::display::chooseBackend(server->display().c_str(), nullptr), error))
      << error;
  const desk::HWND owner = makeOwner();
  struct Case {
    const char* title;
    std::function<void()> ask;  // on this thread, until the chooser is closed
  };
  auto fileDialog = [owner](bool save, const char16_t* title) {
    std::unique_ptr<desk::FileDialog> dialog;
    ASSERT_EQ(desk::createFileDialog(save, &dialog), desk::S_OK);
    dialog->SetTitle(title);
    EXPECT_EQ(dialog->Show(owner), desk::HRESULT_CANCELLED);
  };
  const Case cases[] = {
      {"Export", [&] { fileDialog(true, u"Export"); }},
      {"Import", [&] { fileDialog(false, u"Import"); }},
      {"Browse For Folder",
       [owner] {
         desk::BROWSEINFOW info;
         info.hwndOwner = owner;
         EXPECT_EQ(desk::SHBrowseForFolderW(&info), nullptr);
       }},
      {"Font",
       [owner] {
         desk::LOGFONTW font;
         const std::u16string face = u"DejaVu Sans";
         std::copy(face.begin(), face.end(), font.lfFaceName);
         font.lfHeight = -16;
         desk::CHOOSEFONTW choice;
         choice.hwndOwner = owner;
         choice.lpLogFont = &font;
         choice.Flags = desk::CF_SCREENFONTS | desk::CF_INITTOLOGFONTSTRUCT;
         EXPECT_EQ(desk::ChooseFontW(&choice), 0);
       }},
  };
  testing::internal::CaptureStderr();
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.title) + ", round " + std::to_string(round + 1));
      std::atomic<bool> shown{false};
      std::thread person([&] { shown = closeWhenShown(c.title); });
      c.ask();
      person.join();
      EXPECT_TRUE(shown) << "no chooser came";
    }
  }
  const std::string said = testing::internal::GetCapturedStderr();
  desk::DestroyWindow(owner);
  desk::display::stopBackend();
  dt::reset();

  EXPECT_EQ(said, "") << "standard error held this";
  EXPECT_FALSE(fs::exists(home / "dbus-launch-ran")) << "a bus was started: " << readAll(home / "dbus-launch-ran");
  // The choosers' own settings (their size, their last view) in the user's settings file.
  const std::string stored = readAll(home / "config" / "glib-2.0" / "settings" / "keyfile");
  EXPECT_NE(stored.find("[org/gtk/settings/file-chooser]"), std::string::npos) << stored;
  // Nothing the program starts from now on sees a setting made for GTK alone.
  EXPECT_EQ(std::getenv("GSETTINGS_BACKEND"), nullptr);
  EXPECT_EQ(std::getenv("NO_AT_BRIDGE"), nullptr);
  EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
}

}  // namespace

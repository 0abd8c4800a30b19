// The windows the platform layer draws itself (message boxes, dialogs) carry the program's icon
// on the display when they have none of their own, every size of it; menus carry none.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desk/display/program_icon.h"
#include "desk/display/x11_connection.h"
#include "desk/display/x11_native_windows.h"
#include "desk/gfx/bitmap.h"
#include "desk/testing/test.h"
#include "desk/window/message.h"
#include "desk/window/msgbox.h"
#include "desk/window/window.h"
#include "tests/desk/x11/xvfb_server.h"

// Xlib's macros come last.
#include <X11/Xlib.h>

#include "tests/desk/x11/x_properties.h"

namespace {

// Checks on a private X server that a message box with no icon of its own shows the program's icon
// in both sizes given. Two square PNGs are made in memory and set as the program icon, then the
// main thread blocks in MessageBoxW. Meanwhile a second thread polls the display for the box's
// window, copies its _NET_WM_ICON property and closes the box. The values are compared only after
// that thread is joined.
bool waitFor(const std::function<bool()>& done, int ms = 15000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return done();
}

// A square PNG of one colour, as the program's icon pictures come.
std::string squarePng(int side, desk::gfx::Argb colour) {
  // The process id and the side keep parallel runs and the two sizes from sharing a file.
  const std::string path = "/tmp/pel-native-icon-" + std::to_string(::getpid()) + "-" + std::to_string(side) + ".png";
  auto bitmap = desk::gfx::Bitmap::make(side, side, colour);
  if (!bitmap || !bitmap->writePng(path)) return {};
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::remove(path.c_str());
  return bytes.str();
}

TEST(NativeWindowIcon, AMessageBoxCarriesTheProgramsIconInEverySize) {
  pel_test::XvfbServer server;
  std::string error;
  ASSERT_TRUE(server.start(error, "1280x800x24")) << error;
  desk::test::reset();
  Display* look = XOpenDisplay(server.display().c_str());
  ASSERT_NE(look, nullptr);
  auto query = desk::display::X11Connection::open(server.display(), error);
  ASSERT_TRUE(query) << error;
  auto driver = desk::display::X11NativeWindows::start(server.display(), error);
  ASSERT_TRUE(driver) << error;

  // The entries below hold bare pointers into these strings, so the strings must outlive them.
  static const std::string small = squarePng(16, 0xFF336699), large = squarePng(48, 0xFFCC0000);
  ASSERT_FALSE(small.empty() || large.empty());
  const desk::display::EncodedIcon pictures[] = {
      {reinterpret_cast<const unsigned char*>(small.data()), small.size()},
      {reinterpret_cast<const unsigned char*>(large.data()), large.size()}};
  desk::display::setProgramIcon(pictures, 2);

  // Not locked: the thread writes it, and the main thread reads it only after the join.
  std::vector<long> icon;
  std::atomic<bool> found{false};
  std::thread person([&] {
    found = waitFor([&] {
      const desk::display::XWindowId box = query->findWindow(::getpid(), "Icon check");
      if (box == 0) return false;
      icon = pel_test::longsProperty(look, box, "_NET_WM_ICON");
      return !icon.empty();
    });
    // Reached even when the wait timed out, because MessageBoxW holds the main thread until the
    // box closes.
    desk::HWND hwnd = desk::FindWindow(u"#32770", u"Icon check");
    if (hwnd) desk::PostMessage(hwnd, desk::WM_CLOSE, 0, 0);
  });
  desk::MessageBoxW(nullptr, u"Which icon?", u"Icon check", desk::MB_OK);
  person.join();
  // Comes before the assertions, since a failed ASSERT leaves the test at once.
  desk::display::setProgramIcon(nullptr, 0);

  ASSERT_TRUE(found) << "no icon on the box's window";
  // Each picture is its width, its height, then one value a pixel: 258 + 2306 = 2564.
  ASSERT_EQ(icon.size(), 2u + 16 * 16 + 2 + 48 * 48);
  EXPECT_EQ(icon[0], 16);
  EXPECT_EQ(icon[1], 16);
  EXPECT_EQ(static_cast<uint32_t>(icon[2]), 0xFF336699u);
  EXPECT_EQ(icon[2 + 256], 48);
  EXPECT_EQ(icon[3 + 256], 48);
  EXPECT_EQ(static_cast<uint32_t>(icon[4 + 256]), 0xFFCC0000u);

  driver.reset();
  query.reset();
  XCloseDisplay(look);
  desk::test::reset();
}

}  // namespace

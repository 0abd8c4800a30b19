// The display driver's table as the window model calls it, and the one way back in from a display.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "desk/testing/test.h"
#include "desk/window/display_driver.h"
#include "desk/window/display_report.h"
#include "desk/window/message.h"
#include "desk/window/window.h"

using namespace desk;

namespace {

// Writes each entry down as one line: its name, the window's text and what it was given.
class RecordingDriver final : public display::Driver {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  bool has(const std::string& line) {
    for (auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }
  POINT pointer{0, 0};
  bool pointerKnown = false;
  POINT warpedTo{-1, -1};

  void created(const WindowSnapshot& w) override { add("created " + text(w)); }
  void destroyed(const WindowSnapshot& w) override { add("destroyed " + text(w)); }
  void positionChanged(const WindowSnapshot& w, const RECT& before, const RECT& after) override {
    if (before == after) return;  // the client area alone
    add("position " + text(w) + " " + rect(before) + " -> " + rect(after));
  }
  void styleChanged(const WindowSnapshot& w, DWORD style, DWORD) override {
    add("style " + text(w) + ((style & WS_DISABLED) ? " was disabled" : " was enabled") +
        ((w.style & WS_DISABLED) ? " now disabled" : " now enabled"));
  }
  void textChanged(const WindowSnapshot& w) override { add("text " + text(w)); }
  void shown(const WindowSnapshot& w, bool visible) override { add(std::string(visible ? "shown " : "hidden ") + text(w)); }
  void zOrderChanged(HWND, HWND after, bool activate, const std::vector<HWND>&) override {
    add(std::string("zorder ") + (after == HWND_BOTTOM ? "bottom" : after == HWND_TOP ? "top" : "other") +
        (activate ? " activate" : ""));
  }
  void layeredFrameChanged(const WindowSnapshot& w) override { add("layered " + text(w)); }
  void activated(HWND hwnd) override { add("activated " + text(hwnd)); }
  void systemCommand(HWND hwnd, WPARAM command) override {
    add("command " + text(hwnd) + (command == SC_MOVE ? " move" : command == SC_SIZE ? " size" : " other"));
  }
  void captureChanged(HWND hwnd) override { add("capture " + (hwnd ? text(hwnd) : std::string("none"))); }
  bool cursorPosition(POINT& at) override {
    if (!pointerKnown) return false;
    at = pointer;
    return true;
  }
  bool moveCursor(POINT at) override {
    warpedTo = at;
    return true;
  }

 private:
  static std::string text(const WindowSnapshot& w) { return std::string(w.text.begin(), w.text.end()); }
  static std::string text(HWND hwnd) {
    char16_t buffer[64] = {};
    GetWindowText(hwnd, buffer, 64);
    std::u16string t(buffer);
    return std::string(t.begin(), t.end());
  }
  static std::string rect(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
  }
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::vector<UINT> g_seen;
std::vector<WPARAM> g_seenWParam;
LRESULT recordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_SYSCOMMAND || message == WM_MOUSEMOVE || message == WM_CLOSE) {
    g_seen.push_back(message);
    g_seenWParam.push_back(wParam);
  }
  return DefWindowProc(hwnd, message, wParam, lParam);
}

class DisplayDriver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WNDCLASSEX wc;
    wc.lpfnWndProc = recordingProc;
    wc.lpszClassName = u"DriverTestWindow";
    RegisterClassEx(&wc);
  }
  void SetUp() override {
    test::reset();
    g_seen.clear();
    g_seenWParam.clear();
    driver_ = std::make_shared<RecordingDriver>();
    display::setDriver(driver_);
  }
  void TearDown() override {
    display::setDriver(nullptr);
    test::reset();
  }
  HWND make(const char16_t* text, DWORD style = WS_OVERLAPPEDWINDOW) {
    return CreateWindowEx(0, u"DriverTestWindow", text, style, 100, 100, 400, 300, nullptr, nullptr, nullptr,
                          nullptr);
  }
  std::shared_ptr<RecordingDriver> driver_;
};

TEST_F(DisplayDriver, EachChangeReachesItsEntryWithWhatChanged) {
  ASSERT_TRUE(display::driving());
  HWND w = make(u"one");
  ASSERT_NE(w, nullptr);
  // Made before its first message: its text comes with WM_NCCREATE, after.
  EXPECT_TRUE(driver_->has("created "));

  struct Case {
    const char* what;
    std::function<void()> act;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"shown", [&] { ShowWindow(w, SW_SHOW); }, "shown one"},
      {"moved", [&] { SetWindowPos(w, nullptr, 150, 120, 0, 0, SWP_NOSIZE | SWP_NOZORDER); },
       "position one 100,100,500,400 -> 150,120,550,420"},
      {"sized", [&] { SetWindowPos(w, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER); },
       "position one 150,120,550,420 -> 150,120,450,320"},
      {"retitled", [&] { SetWindowText(w, u"two"); }, "text two"},
      {"disabled", [&] { EnableWindow(w, FALSE); }, "style two was enabled now disabled"},
      {"enabled", [&] { EnableWindow(w, TRUE); }, "style two was disabled now enabled"},
      {"to the bottom", [&] { SetWindowPos(w, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE); },
       "zorder bottom"},
      {"brought forward", [&] { SetWindowPos(w, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE); },
       "zorder top activate"},
      {"captured", [&] { SetCapture(w); }, "capture two"},
      {"released", [&] { ReleaseCapture(); }, "capture none"},
      {"keyboard move", [&] { SendMessage(w, WM_SYSCOMMAND, SC_MOVE, 0); }, "command two move"},
      {"keyboard size", [&] { SendMessage(w, WM_SYSCOMMAND, SC_SIZE, 0); }, "command two size"},
      {"hidden", [&] { ShowWindow(w, SW_HIDE); }, "hidden two"},
  };
  for (const Case& c : cases) {
    driver_->clear();
    c.act();
    EXPECT_TRUE(driver_->has(c.line)) << c.what;
  }

  // A second window activated: the entry names it.
  HWND other = make(u"three", WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  driver_->clear();
  SetForegroundWindow(w);
  SetForegroundWindow(other);
  EXPECT_TRUE(driver_->has("activated three"));

  driver_->clear();
  DestroyWindow(w);
  EXPECT_TRUE(driver_->has("destroyed two"));
  // A change that does not move the window says nothing of a position.
  driver_->clear();
  SetWindowText(other, u"four");
  for (auto& line : driver_->lines()) EXPECT_EQ(line.rfind("position", 0), std::string::npos) << line;
}

TEST_F(DisplayDriver, TheNullDriverIsToldNothingAndTheModelKeepsItsCursor) {
  display::setDriver(nullptr);
  EXPECT_FALSE(display::driving());
  HWND w = make(u"one");
  ShowWindow(w, SW_SHOW);
  EXPECT_TRUE(driver_->lines().empty());
  SetCursorPos(40, 50);
  POINT at{};
  GetCursorPos(&at);
  EXPECT_EQ(at.x, 40);
  EXPECT_EQ(at.y, 50);
  EXPECT_EQ(driver_->warpedTo.x, -1);
}

TEST_F(DisplayDriver, ThePointerIsTheDisplaysWhereItCanReadIt) {
  driver_->pointer = POINT{321, 123};
  driver_->pointerKnown = true;
  POINT at{};
  GetCursorPos(&at);
  EXPECT_EQ(at.x, 321);
  EXPECT_EQ(at.y, 123);
  SetCursorPos(10, 20);
  EXPECT_EQ(driver_->warpedTo.x, 10);
  EXPECT_EQ(driver_->warpedTo.y, 20);
  // A display that cannot tell leaves the model's cursor.
  driver_->pointerKnown = false;
  GetCursorPos(&at);
  EXPECT_EQ(at.x, 10);
  EXPECT_EQ(at.y, 20);
}

TEST_F(DisplayDriver, WhatTheDisplayReportsArrivesAsTheWindowsOwnMessages) {
  HWND w = make(u"one", WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  HWND other = make(u"two", WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  ASSERT_EQ(GetForegroundWindow(), other);

  // Moved and sized on the display: the window's rectangle follows.
  EXPECT_TRUE(display::report({display::Report::Kind::Moved, w, {}, RECT{10, 20, 210, 170}}));
  RECT r{};
  GetWindowRect(w, &r);
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.bottom, 170);

  // Minimised on the display: the window procedure gets the system command and minimises.
  EXPECT_TRUE(display::report({display::Report::Kind::Command, w, {}, {}, SC_MINIMIZE}));
  test::pump();
  EXPECT_TRUE(IsIconic(w));
  ASSERT_FALSE(g_seen.empty());
  EXPECT_EQ(g_seen.front(), static_cast<UINT>(WM_SYSCOMMAND));
  EXPECT_EQ(g_seenWParam.front(), static_cast<WPARAM>(SC_MINIMIZE));
  ShowWindow(w, SW_RESTORE);

  // Activated on the display: on its own thread, the window becomes the foreground one; another
  // program's window taking over leaves the program without one.
  EXPECT_TRUE(display::report({display::Report::Kind::Activated, w}));
  test::pump();
  EXPECT_EQ(GetForegroundWindow(), w);
  EXPECT_TRUE(display::report({display::Report::Kind::Deactivated, w}));
  test::pump();
  EXPECT_EQ(GetForegroundWindow(), nullptr);

  // A pointer move while the window holds the mouse: a mouse move with the buttons the display
  // says are down, at the point in its client area.
  g_seen.clear();
  g_seenWParam.clear();
  SetCapture(w);
  display::Report move;
  move.input.kind = InputEvent::Kind::MouseMove;
  move.input.pt = POINT{60, 70};
  move.input.keys = MK_LBUTTON;
  EXPECT_TRUE(display::report(move));
  test::pump();
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0], static_cast<UINT>(WM_MOUSEMOVE));
  EXPECT_EQ(g_seenWParam[0], static_cast<WPARAM>(MK_LBUTTON));
  ReleaseCapture();

  // Closed on the display: the close goes through the window's own close handling.
  g_seen.clear();
  EXPECT_TRUE(display::report({display::Report::Kind::Close, w}));
  test::pump();
  EXPECT_FALSE(IsWindow(w));
  EXPECT_EQ(g_seen, (std::vector<UINT>{WM_SYSCOMMAND, WM_CLOSE}));

  // Nothing receives a report for a window that is gone.
  EXPECT_FALSE(display::report({display::Report::Kind::Command, w, {}, {}, SC_RESTORE}));
}

}  // namespace

/*
 * Checks keyboard accelerators, key names and the message filter of a nested loop. The Keys
 * fixture gives each test a fresh foreground window whose procedure records WM_COMMAND, so a test
 * can translate a hand-made key message and then look at which command arrived. Modifier keys are
 * simulated through test::key, while the key message itself is passed directly and never queued.
 */
#include <vector>

#include <gtest/gtest.h>

#include "desk/testing/test.h"
#include "desk/window/keys.h"
#include "desk/window/message.h"
#include "desk/window/nested_loop.h"
#include "desk/window/window.h"

namespace desk {
namespace {

// The window procedure is a plain function and cannot reach the fixture, so this points at the
// running test's commands_. While it is null, commands are not recorded.
std::vector<WPARAM>* g_commands = nullptr;
LRESULT recordCommands(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_COMMAND && g_commands) g_commands->push_back(w);
  return DefWindowProc(h, m, w, l);
}

class Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset();
    // The fixture is rebuilt for each test, but the static flag keeps class registration to the
    // first SetUp.
    static bool registered = false;
    if (!registered) {
      WNDCLASSEX wc;
      wc.lpfnWndProc = &recordCommands;
      wc.lpszClassName = u"KeysTestWindow";
      RegisterClassEx(&wc);
      registered = true;
    }
    hwnd_ = CreateWindowEx(0, u"KeysTestWindow", u"", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                           100, nullptr, nullptr, nullptr, nullptr);
    SetForegroundWindow(hwnd_);
    g_commands = &commands_;
  }
  void TearDown() override {
    // Cleared before the reset, so a command arriving during cleanup is not recorded.
    g_commands = nullptr;
    test::reset();
  }
  MSG keyDown(int vk, UINT message = WM_KEYDOWN) {
    MSG m;
    m.hwnd = hwnd_;
    m.message = message;
    m.wParam = static_cast<WPARAM>(vk);
    return m;
  }
  HWND hwnd_ = nullptr;
  std::vector<WPARAM> commands_;
};

TEST_F(Keys, AcceleratorTablesMatchKeyAndModifiers) {
  // The two 'S' entries differ only in FSHIFT, so a match that ignored extra modifiers could pick
  // the wrong command.
  const ACCEL entries[] = {
      {FVIRTKEY | FCONTROL, 'S', 1001},
      {FVIRTKEY | FCONTROL | FSHIFT, 'S', 1002},
      {FVIRTKEY, VK_F1, 1003},
      {0, 'q', 1004},  // a character
  };
  HACCEL table = CreateAcceleratorTable(entries, 4);
  ASSERT_TRUE(table);
  EXPECT_EQ(CopyAcceleratorTable(table, nullptr, 0), 4);
  EXPECT_FALSE(CreateAcceleratorTable(entries, 0));

  struct Case {
    std::vector<int> held;
    MSG msg;
    int expected;  // command, 0 for none
  };
  // Modifiers must match exactly: Shift+F1 finds nothing although F1 alone gives 1003. Character
  // entries are case-sensitive, so 'Q' does not match 'q'.
  const Case cases[] = {
      {{VK_CONTROL}, keyDown('S'), 1001},
      {{VK_CONTROL, VK_SHIFT}, keyDown('S'), 1002},
      {{}, keyDown('S'), 0},
      {{VK_CONTROL, VK_MENU}, keyDown('S', WM_SYSKEYDOWN), 0},  // Alt is not in the entry
      {{}, keyDown(VK_F1), 1003},
      {{VK_SHIFT}, keyDown(VK_F1), 0},
      {{}, keyDown('q', WM_CHAR), 1004},
      {{}, keyDown('Q', WM_CHAR), 0},
      {{VK_CONTROL}, keyDown('S', WM_KEYUP), 0},
  };
  for (const Case& c : cases) {
    for (int vk : c.held) test::key(vk, true);
    commands_.clear();
    const int translated = TranslateAccelerator(hwnd_, table, &c.msg);
    // Keys are released before the checks, so no modifier stays held into the next row or after a
    // failed ASSERT leaves the test.
    for (int vk : c.held) test::key(vk, false);
    EXPECT_EQ(translated != 0, c.expected != 0) << c.msg.wParam;
    if (c.expected) {
      ASSERT_EQ(commands_.size(), 1u);
      EXPECT_EQ(LOWORD(commands_[0]), static_cast<UINT>(c.expected));
      // A high word of 1 marks the command as coming from an accelerator.
      EXPECT_EQ(HIWORD(commands_[0]), 1u);
    } else {
      EXPECT_TRUE(commands_.empty());
    }
  }
  EXPECT_TRUE(DestroyAcceleratorTable(table));
  EXPECT_FALSE(DestroyAcceleratorTable(table));
  MSG m = keyDown(VK_F1);
  EXPECT_EQ(TranslateAccelerator(hwnd_, table, &m), 0) << "a destroyed table";
}

TEST(KeyNames, ScanCodesAndNames) {
  struct Case {
    int vk;
    bool extended;
    const char* name;
  };
  const Case cases[] = {
      {'S', false, "S"},        {'7', false, "7"},          {VK_F1, false, "F1"},
      {0x7B, false, "F12"},     {VK_RETURN, false, "Enter"}, {VK_ESCAPE, false, "Esc"},
      {VK_SPACE, false, "Space"}, {VK_LEFT, false, "Num 4"}, {VK_LEFT, true, "Left"},
      {VK_DELETE, true, "Delete"}, {VK_HOME, false, "Num 7"}, {VK_TAB, false, "Tab"},
  };
  for (const Case& c : cases) {
    const UINT scan = MapVirtualKey(c.vk, MAPVK_VK_TO_VSC);
    ASSERT_NE(scan, 0u) << c.name;
    char buffer[64];
    // The scan code goes into bits 16 to 23 and the extended flag into bit 24. For 'S', scan code
    // 0x1F gives 0x1F0000. The flag is what separates "Left" from "Num 4".
    const LONG_PTR lp = (static_cast<LONG_PTR>(scan) << 16) | (c.extended ? LONG_PTR{1} << 24 : 0);
    const int n = GetKeyNameTextA(lp, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.name);
    EXPECT_EQ(n, static_cast<int>(std::string(c.name).size()));
  }
  EXPECT_EQ(MapVirtualKey(0x1F, MAPVK_VSC_TO_VK), static_cast<UINT>('S'));
  EXPECT_EQ(MapVirtualKey(0xE8, MAPVK_VK_TO_VSC), 0u);
  // Room for three characters and the terminator; the returned length leaves the terminator out.
  char small[4];
  EXPECT_EQ(GetKeyNameTextA(LONG_PTR{0x39} << 16, small, sizeof small), 3);
  EXPECT_STREQ(small, "Spa") << "cut to fit";
  // A scan code without a name returns 0 and also empties the buffer, which still held "Spa".
  EXPECT_EQ(GetKeyNameTextA(LONG_PTR{0x7F} << 16, small, sizeof small), 0);
  EXPECT_STREQ(small, "");
}

TEST_F(Keys, NestedLoopFilterSeesMessagesFirst) {
  std::vector<UINT> filtered;
  NestedLoop loop;
  // Returning true swallows a message, while false lets it be dispatched. WM_APP + 2 ends the loop
  // from inside the filter yet returns false, so it still reaches the window before run() returns
  // 7.
  loop.setMessageFilter([&](const MSG& m) {
    filtered.push_back(m.message);
    if (m.message == WM_APP + 2) loop.end(7);
    return m.message == WM_APP + 1;  // handled: never dispatched
  });
  test::clearSpy();
  PostMessage(hwnd_, WM_APP + 1, 0, 0);
  PostMessage(hwnd_, WM_APP + 3, 0, 0);
  PostMessage(hwnd_, WM_APP + 2, 0, 0);
  EXPECT_EQ(loop.run(), 7);
  EXPECT_EQ(filtered, (std::vector<UINT>{WM_APP + 1, WM_APP + 3, WM_APP + 2}));
  auto seen = test::spyMessages(hwnd_, {WM_APP + 1, WM_APP + 2, WM_APP + 3});
  EXPECT_EQ(seen, (std::vector<UINT>{WM_APP + 3, WM_APP + 2}));
}

}  // namespace
}  // namespace desk

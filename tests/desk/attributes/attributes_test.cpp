/*
 * Exercises a Win32-style window layer: frame attributes, capture exclusion, flashing, taskbar
 * progress and icons. The tests set state through the API calls and read it back through the
 * matching getters or through test::windowAttributes, which also shows what has no getter here.
 * Failures are switched on through the test services and have to be switched off again. The icon
 * test compares handle counts at its start and end to find leaks.
 */
#include "desk/window/attributes.h"

#include <gtest/gtest.h>

#include "desk/services/sysinfo.h"
#include "desk/testing/test_services.h"
#include "desk/window/icons.h"
#include "desk/window/thread.h"
#include "desk/window/window.h"

namespace desk {
namespace {

// Each test gets a new window, while the window class is registered once for the whole suite.
class AttributesTest : public ::testing::Test {
 protected:
  // The attributes belong to real windows of the layer: a made-up handle is refused.
  static void SetUpTestSuite() {
    WNDCLASSEX wc;
    wc.lpfnWndProc = DefWindowProc;
    wc.lpszClassName = u"AttributesTestWindow";
    RegisterClassEx(&wc);
  }
  void SetUp() override {
    hwnd_ = CreateWindowEx(0, u"AttributesTestWindow", u"attributes", WS_OVERLAPPEDWINDOW, 10, 10,
                           400, 300, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd_, nullptr);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a failed ASSERT, so a test that stops while a failure is
    // switched on does not pass it to the next one.
    test::forgetWindowAttributes(hwnd_);
    test::failDwm(S_OK);
    test::failTaskbarCreation(false);
    DestroyWindow(hwnd_);
  }
  HWND hwnd_ = nullptr;
};

TEST_F(AttributesTest, DwmAttributesAndFrame) {
  // Starts non-zero so that the 0 expected below proves the getter wrote the value.
  BOOL dark = 0xFF;
  EXPECT_EQ(DwmGetWindowAttribute(hwnd_, DWMWA_USE_IMMERSIVE_DARK_MODE, &dark, 4), S_OK);
  EXPECT_EQ(dark, 0);  // never set: a light frame
  dark = 1;
  EXPECT_EQ(DwmSetWindowAttribute(hwnd_, DWMWA_USE_IMMERSIVE_DARK_MODE, &dark, sizeof dark), S_OK);
  BOOL back = 0;
  EXPECT_EQ(DwmGetWindowAttribute(hwnd_, DWMWA_USE_IMMERSIVE_DARK_MODE, &back, 4), S_OK);
  EXPECT_EQ(back, 1);
  const int round = 2;
  EXPECT_EQ(DwmSetWindowAttribute(hwnd_, DWMWA_WINDOW_CORNER_PREFERENCE, &round, 4), S_OK);
  struct Bad {
    HWND hwnd;
    DWORD attribute;
    DWORD size;
    HRESULT expected;
  };
  // Each row breaks one thing: no window, 2 bytes instead of 4, an unknown attribute. Setter and
  // getter must report the same error for it.
  for (const Bad& b : {Bad{nullptr, DWMWA_USE_IMMERSIVE_DARK_MODE, 4, E_HANDLE},
                       Bad{hwnd_, DWMWA_USE_IMMERSIVE_DARK_MODE, 2, E_INVALIDARG},
                       Bad{hwnd_, 9999, 4, E_INVALIDARG}}) {
    EXPECT_EQ(DwmSetWindowAttribute(b.hwnd, b.attribute, &dark, b.size), b.expected);
    EXPECT_EQ(DwmGetWindowAttribute(b.hwnd, b.attribute, &back, b.size), b.expected);
  }
  MARGINS margins{2, 2, 2, 2};
  EXPECT_EQ(DwmExtendFrameIntoClientArea(hwnd_, &margins), S_OK);

  // Failing calls change nothing.
  test::failDwm(E_FAIL);
  // Differs from the stored 1, so a write that slipped through the failing call would show in the
  // final state; the margins of 9 against the stored 2 work the same way.
  dark = 0;
  EXPECT_EQ(DwmSetWindowAttribute(hwnd_, DWMWA_USE_IMMERSIVE_DARK_MODE, &dark, 4), E_FAIL);
  EXPECT_EQ(DwmGetWindowAttribute(hwnd_, DWMWA_USE_IMMERSIVE_DARK_MODE, &back, 4), E_FAIL);
  MARGINS other{9, 9, 9, 9};
  EXPECT_EQ(DwmExtendFrameIntoClientArea(hwnd_, &other), E_FAIL);

  // Reads the recorded state directly, because the getter itself still fails at this point.
  const auto state = test::windowAttributes(hwnd_);
  EXPECT_EQ(state.dwm.at(DWMWA_USE_IMMERSIVE_DARK_MODE), 1u);
  EXPECT_EQ(state.dwm.at(DWMWA_WINDOW_CORNER_PREFERENCE), 2u);
  ASSERT_TRUE(state.frameMargins);
  EXPECT_EQ(state.frameMargins->cyTopHeight, 2);
}

TEST_F(AttributesTest, CaptureExclusionAndFlashing) {
  DWORD affinity = 7;
  EXPECT_TRUE(GetWindowDisplayAffinity(hwnd_, &affinity));
  EXPECT_EQ(affinity, WDA_NONE);
  EXPECT_TRUE(SetWindowDisplayAffinity(hwnd_, WDA_EXCLUDEFROMCAPTURE));
  // 0x11 is the numeric value of WDA_EXCLUDEFROMCAPTURE.
  EXPECT_EQ(test::windowAttributes(hwnd_).affinity, 0x11u);
  EXPECT_FALSE(SetWindowDisplayAffinity(hwnd_, 5));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(SetWindowDisplayAffinity(hwnd_, WDA_NONE));
  EXPECT_EQ(test::windowAttributes(hwnd_).affinity, 0u);

  struct Step {
    DWORD flags;
    UINT count;
    BOOL returned;  // flashing before the call
    bool flashingAfter;
  };
  // The rows depend on their order, since each call returns the state the previous one left: the
  // first start gives 0, the second 1, the first stop 1 and the repeated stop 0. The large count
  // exceeds a signed 32-bit integer and must come back unchanged.
  const Step steps[] = {
      {FLASHW_ALL | FLASHW_TIMERNOFG, 4294967294u, 0, true},
      {FLASHW_TRAY | FLASHW_TIMERNOFG, 4294967294u, 1, true},
      {FLASHW_STOP, 0, 1, false},
      {FLASHW_STOP, 0, 0, false},
  };
  for (const Step& s : steps) {
    FLASHWINFO info;
    info.hwnd = hwnd_;
    info.dwFlags = s.flags;
    info.uCount = s.count;
    EXPECT_EQ(FlashWindowEx(&info), s.returned);
    const auto state = test::windowAttributes(hwnd_);
    // Has to be an ASSERT: the lines below dereference the optional, which must not be empty.
    ASSERT_EQ(state.flash.has_value(), s.flashingAfter);
    if (s.flashingAfter) {
      EXPECT_EQ(state.flash->flags, s.flags);
      EXPECT_EQ(state.flash->count, s.count);
    }
  }
  // The 64-bit layout: a 4-byte size, 4 bytes of padding, an 8-byte handle, three 4-byte fields
  // and 4 bytes of tail padding make 32.
  EXPECT_EQ(sizeof(FLASHWINFO), 32u);
  FLASHWINFO bad;
  // Any size other than the structure's own is wrong input; 24 is refused although the window is
  // valid.
  bad.cbSize = 24;
  bad.hwnd = hwnd_;
  EXPECT_FALSE(FlashWindowEx(&bad));
}

TEST_F(AttributesTest, TaskbarProgress) {
  ITaskbarList3* list = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                             reinterpret_cast<void**>(&list)),
            S_OK);
  ASSERT_EQ(list->HrInit(), S_OK);
  // A value while no progress shows switches the button to normal progress.
  EXPECT_EQ(list->SetProgressValue(hwnd_, 40, 100), S_OK);
  auto state = test::windowAttributes(hwnd_);
  EXPECT_EQ(state.progressState, TBPF_NORMAL);
  EXPECT_EQ(state.progressCompleted, 40u);
  EXPECT_EQ(list->SetProgressState(hwnd_, TBPF_PAUSED), S_OK);
  EXPECT_EQ(list->SetProgressValue(hwnd_, 250, 100), S_OK);  // more than the total: the total
  // A total of 0 is refused, and so is state 3, which combines two flags (1 and 2). Neither call
  // leaves an entry in the log compared below.
  EXPECT_EQ(list->SetProgressValue(hwnd_, 1, 0), E_INVALIDARG);
  EXPECT_EQ(list->SetProgressState(hwnd_, static_cast<TBPFLAG>(3)), E_INVALIDARG);
  state = test::windowAttributes(hwnd_);
  // A value switches the state only when no progress shows, so the paused state survives the 250
  // of 100, which is stored as 100.
  EXPECT_EQ(state.progressState, TBPF_PAUSED);
  EXPECT_EQ(state.progressCompleted, 100u);
  EXPECT_EQ(list->SetProgressState(hwnd_, TBPF_NOPROGRESS), S_OK);
  state = test::windowAttributes(hwnd_);
  // The switch to normal progress shows in the log as a state change of its own.
  EXPECT_EQ(state.progressLog,
            (std::vector<std::string>{"state 2", "value 40/100", "state 8", "value 100/100", "state 0"}));
  // Release returns the references left, so 0 shows that creation handed out exactly one.
  EXPECT_EQ(list->Release(), 0u);

  test::failTaskbarCreation(true);
  // A non-null start proves that the failing call clears the output pointer.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3, &object),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
  test::failTaskbarCreation(false);
  // Creation works again here, so the error comes from passing a class id where an interface id
  // belongs.
  EXPECT_EQ(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, CLSID_TaskbarList, &object),
            E_NOINTERFACE);
}

TEST_F(AttributesTest, IconsOverBitmapsAndTheExecutablesTable) {
  // Counts are compared with this baseline and not with zero, as handles may exist before the
  // test.
  const size_t iconsBefore = test::liveIconCount();
  const size_t objectsBefore = test::gdiObjectCount();
  auto picture = gfx::Bitmap::make(32, 32, gfx::argb(255, 200, 0, 0));
  ICONINFO info;
  info.hbmColor = createBitmapHandle(*picture);
  HICON icon = CreateIconIndirect(&info);
  ASSERT_NE(icon, nullptr);
  // The source bitmap goes before the pixel is read, which shows that the icon holds its own copy.
  DeleteObject(info.hbmColor);
  EXPECT_EQ(test::liveIconCount(), iconsBefore + 1);
  EXPECT_EQ(iconBitmap(icon)->pixel(3, 3), gfx::argb(255, 200, 0, 0));
  ICONINFO back;
  ASSERT_TRUE(GetIconInfo(icon, &back));
  EXPECT_EQ(bitmapOf(back.hbmColor)->width(), 32);
  // GetIconInfo hands out new bitmaps that the caller owns; keeping either would upset the object
  // count at the end.
  DeleteObject(back.hbmColor);
  DeleteObject(back.hbmMask);
  EXPECT_TRUE(DestroyIcon(icon));
  EXPECT_FALSE(DestroyIcon(icon));
  ICONINFO empty;
  EXPECT_EQ(CreateIconIndirect(&empty), nullptr);

  // No icons in the executable yet: every lookup finds nothing.
  char16_t exe[1024];
  GetModuleFileNameW(nullptr, exe, 1024);
  EXPECT_EQ(LoadImageW(nullptr, MAKEINTRESOURCEW(101), IMAGE_ICON, 32, 32, 0), nullptr);
  // Index -1 asks for the number of icons instead of extracting one.
  EXPECT_EQ(ExtractIconExW(exe, -1, nullptr, nullptr, 0), 0u);
  HICON large = nullptr;
  EXPECT_EQ(ExtractIconExW(exe, 0, &large, nullptr, 1), 0u);
  EXPECT_EQ(large, nullptr);

  setExecutableIcons(executablePath(), {{101, *gfx::Bitmap::make(48, 48, gfx::argb(255, 0, 0, 255))}});
  // The only stored picture is 48 by 48, so the 16-pixel result has to be scaled from it.
  HICON loaded = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(101), IMAGE_ICON, 16, 16, 0));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(iconBitmap(loaded)->width(), 16);
  EXPECT_EQ(iconBitmap(loaded)->pixel(8, 8), gfx::argb(255, 0, 0, 255));
  // A shared load returns the same handle for the same request, and the caller does not own it, so
  // DestroyIcon must refuse it.
  HANDLE shared = LoadImageW(nullptr, MAKEINTRESOURCEW(101), IMAGE_ICON, 32, 32, LR_SHARED);
  EXPECT_EQ(LoadImageW(nullptr, MAKEINTRESOURCEW(101), IMAGE_ICON, 32, 32, LR_SHARED), shared);
  EXPECT_FALSE(DestroyIcon(static_cast<HICON>(shared)));
  EXPECT_EQ(ExtractIconExW(exe, -1, nullptr, nullptr, 0), 1u);
  EXPECT_EQ(ExtractIconExW(exe, 0, &large, nullptr, 1), 1u);
  // Extraction gives the large icon in its stored size of 48, not 32.
  EXPECT_EQ(iconBitmap(large)->width(), 48);
  // A file other than the registered executable has no icons. The call must leave the handle in
  // place, because the next line destroys it.
  EXPECT_EQ(ExtractIconExW(u"/bin/sh", 0, &large, nullptr, 1), 0u);
  EXPECT_TRUE(DestroyIcon(large));
  EXPECT_TRUE(DestroyIcon(loaded));
  EXPECT_NE(LoadIconW(nullptr, IDI_APPLICATION), nullptr);
  // The table belongs to the process and not to the window, and TearDown does not empty it, so the
  // test does.
  setExecutableIcons({}, {});

  EXPECT_EQ(test::liveIconCount(), iconsBefore);
  EXPECT_EQ(test::gdiObjectCount(), objectsBefore);
}

}  // namespace
}  // namespace desk

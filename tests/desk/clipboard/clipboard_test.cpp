/*
 * Checks the clipboard model by its rules: one thread has it open at a time, it takes over what is
 * set, and listeners hear once for each open-to-close cycle that changed it. Data can also be set
 * as a ClipboardPending that a maker fulfils or fails later. Readers wait for it, and a bridge is
 * handed the same object for the desktop. The model's state is shared by the whole process, so the
 * fixture clears it around each test. The last test stands apart and checks text conversion
 * between UTF-8 and UTF-16.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desk/services/clipboard.h"
#include "desk/testing/test.h"
#include "desk/testing/test_services.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "desk/window/window.h"

namespace {

using namespace desk;

// Makes a block of exactly these bytes, with no NUL added. The caller owns it until
// SetClipboardData accepts it.
HGLOBAL blockOf(const std::string& bytes) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
  GlobalUnlock(block);
  return block;
}

// The clipboard outlives a single test, so it is cleared on both sides: before, against what ran
// earlier, and after, for what comes next.
class ClipboardModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset();
    test::resetClipboard();
  }
  void TearDown() override { test::resetClipboard(); }
};

TEST_F(ClipboardModelTest, OneOpenerChangesItAndTheClipboardOwnsWhatIsSet) {
  const size_t blocks = test::liveGlobalBlocks();
  EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);  // not open
  EXPECT_EQ(SetClipboardData(CF_TEXT, blockOf("a")), nullptr);
  ASSERT_EQ(test::liveGlobalBlocks(), blocks + 1);  // a refused block stays the caller's
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_TRUE(OpenClipboard(nullptr));  // the same thread again
  // The opener is a thread, not the process, so a second thread is refused. The last error is kept
  // per thread and must be read inside the lambda.
  std::thread([] {
    EXPECT_FALSE(OpenClipboard(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(EmptyClipboard());
    EXPECT_FALSE(CloseClipboard());
  }).join();

  ASSERT_TRUE(EmptyClipboard());
  HGLOBAL first = blockOf("first");
  EXPECT_EQ(SetClipboardData(CF_TEXT, first), first);
  EXPECT_EQ(SetClipboardData(CF_TEXT, blockOf("second")) != nullptr, true);  // frees the first
  HBITMAP bitmap = CreateCompatibleBitmap(nullptr, 2, 2);
  // Counted with the bitmap already made, so emptying the clipboard has to bring the number down
  // by one.
  const size_t gdiObjects = test::gdiObjectCount();
  EXPECT_EQ(SetClipboardData(CF_BITMAP, bitmap), bitmap);
  // A size of 0 shows that the first block was freed when the second took its place.
  EXPECT_EQ(GlobalSize(first), 0u);
  EXPECT_EQ(test::clipboardBytes(CF_TEXT), "second");
  EXPECT_EQ(CountClipboardFormats(), 2);
  // The walk starts with 0, passes the last format to get the next, and ends when 0 comes back.
  EXPECT_EQ(EnumClipboardFormats(0), CF_TEXT);
  EXPECT_EQ(EnumClipboardFormats(CF_TEXT), CF_BITMAP);
  EXPECT_EQ(EnumClipboardFormats(CF_BITMAP), 0u);
  ASSERT_TRUE(EmptyClipboard());  // frees the block and the bitmap
  EXPECT_EQ(test::gdiObjectCount(), gdiObjects - 1);
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_TEXT));
  EXPECT_TRUE(CloseClipboard());

  // While the clipboard is held this way, even the thread that could open it before is refused.
  test::holdClipboardOpen(true);
  EXPECT_FALSE(OpenClipboard(nullptr));
  test::holdClipboardOpen(false);

  // Registered names: one number per name, ASCII case ignored.
  const UINT html = RegisterClipboardFormatW(u"HTML Format");
  // Registered formats start at 0xC000, clear of the predefined numbers. The wide and narrow
  // functions must share one table of names.
  EXPECT_GE(html, 0xC000u);
  EXPECT_EQ(RegisterClipboardFormatA("html format"), html);
  EXPECT_NE(RegisterClipboardFormatW(u"Other"), html);
  EXPECT_EQ(RegisterClipboardFormatW(u""), 0u);
}

TEST_F(ClipboardModelTest, BlocksMayBeLargerThanAsked) {
  // 2 bytes asked plus 6 of slack make 8. Only the 2 asked for are zeroed, the rest is filled with
  // 0xCD, so code that takes GlobalSize for the length of its data shows up.
  test::setGlobalSlack(6);
  HGLOBAL block = GlobalAlloc(GHND, 2);
  ASSERT_EQ(GlobalSize(block), 8u);
  const auto* p = static_cast<const unsigned char*>(GlobalLock(block));
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(p[2], 0xCD);
  EXPECT_EQ(p[7], 0xCD);
  GlobalUnlock(block);
  EXPECT_EQ(GlobalFree(block), nullptr);
  // GlobalFree returns null on success and the handle itself on failure, so the second call
  // reports that the block is already gone.
  EXPECT_EQ(GlobalFree(block), block);
  EXPECT_EQ(GlobalLock(block), nullptr);
}

// The counter arrives as the creation parameter in WM_NCCREATE. It is kept in a static, so this
// procedure serves one counted window at a time.
LRESULT countingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  static int* updates = nullptr;
  if (message == WM_NCCREATE) {
    updates = static_cast<int*>(reinterpret_cast<const CREATESTRUCT*>(lParam)->lpCreateParams);
  }
  if (message == WM_CLIPBOARDUPDATE && updates) ++*updates;
  return DefWindowProc(hwnd, message, wParam, lParam);
}

TEST_F(ClipboardModelTest, ListenersHearOnceForEachCycleThatChangedIt) {
  WNDCLASS wc;
  wc.lpfnWndProc = &countingProc;
  wc.lpszClassName = u"ClipboardCounter";
  RegisterClass(&wc);
  int updates = 0;
  // A message-only window is never shown but still gets messages sent to it by handle, which is
  // all a listener needs.
  HWND hwnd = CreateWindowEx(0, u"ClipboardCounter", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             nullptr, &updates);
  ASSERT_NE(hwnd, nullptr);
  ASSERT_TRUE(AddClipboardFormatListener(hwnd));
  EXPECT_FALSE(AddClipboardFormatListener(nullptr));

  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  SetClipboardData(CF_TEXT, blockOf("a"));
  // UTF-16LE "a" and its NUL, two bytes each. The length is given because the string would
  // otherwise end at the first zero byte.
  SetClipboardData(CF_UNICODETEXT, blockOf(std::string("a\0\0\0", 4)));
  CloseClipboard();
  test::pump();
  // Emptying and two formats are three changes, but they lie in one open-to-close cycle and so
  // make one message.
  EXPECT_EQ(updates, 1);

  ASSERT_TRUE(OpenClipboard(nullptr));  // a look, no change
  GetClipboardData(CF_TEXT);
  CloseClipboard();
  test::pump();
  EXPECT_EQ(updates, 1);

  test::placeForeign({{CF_TEXT, "b", {}}});
  test::emptyForeign();
  test::pump();
  // Another program's copy and its emptying are two cycles of their own: 1 + 2 = 3.
  EXPECT_EQ(updates, 3);

  ASSERT_TRUE(RemoveClipboardFormatListener(hwnd));
  EXPECT_FALSE(RemoveClipboardFormatListener(hwnd));
  test::emptyForeign();
  test::pump();
  EXPECT_EQ(updates, 3);
  DestroyWindow(hwnd);
}

// The whole block under a format, read by this thread (waiting for data still being made).
std::optional<std::string> readFormat(UINT format) {
  // No value means either that the clipboard could not be opened or that the format gave no block.
  if (!OpenClipboard(nullptr)) return std::nullopt;
  std::optional<std::string> out;
  if (HANDLE data = GetClipboardData(format)) {
    // Takes GlobalSize bytes as they are, so an embedded or final NUL would be kept.
    out = std::string(static_cast<const char*>(GlobalLock(data)), GlobalSize(data));
    GlobalUnlock(data);
  }
  CloseClipboard();
  return out;
}

// A bridge that records what the program publishes and says when a reader has come in (every
// read settles first).
class RecordingBridge final : public ClipboardBridge {
 public:
  void publish(std::vector<ClipboardContent> content) override { published.push_back(std::move(content)); }
  // Runs on the reading thread while the test may be waiting, so the count changes under the mutex
  // before waiters are woken.
  void settle() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++settled;
    changed.notify_all();
  }
  std::optional<std::string> render(uint64_t, UINT) override { return std::nullopt; }
  // The count is checked before sleeping, so a reader that came in earlier is not missed. It only
  // grows, so callers pass the earlier value plus one.
  void waitForSettles(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return settled >= count; });
  }
  std::vector<std::vector<ClipboardContent>> published;
  std::mutex mutex;
  std::condition_variable changed;
  int settled = 0;
};

// The prefix makes it visible in the result that the conversion ran.
const ClipboardConversion kTagged = [](const std::string& bytes) -> std::optional<std::string> {
  return "converted " + bytes;
};

TEST_F(ClipboardModelTest, DataStillBeingMadeIsThereAtOnceAndReadOnceMade) {
  auto bridge = std::make_shared<RecordingBridge>();
  setClipboardBridge(bridge);
  const UINT png = RegisterClipboardFormatW(u"PNG");
  auto made = std::make_shared<ClipboardPending>();
  EXPECT_EQ(SetClipboardPending(png, made), nullptr);  // not open
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  EXPECT_NE(SetClipboardPending(png, made), nullptr);
  // Both formats share one maker: a single fulfil serves PNG as it is and CF_DIB through the
  // conversion.
  EXPECT_NE(SetClipboardPending(CF_DIB, made, kTagged), nullptr);
  EXPECT_EQ(SetClipboardPending(CF_BITMAP, made), nullptr);  // a bitmap is a handle, never bytes
  CloseClipboard();

  // There at once, without a block; the desktop gets the data itself, the converted format left out.
  EXPECT_TRUE(IsClipboardFormatAvailable(png));
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_DIB));
  EXPECT_EQ(test::clipboardFormats(), (std::vector<UINT>{png, CF_DIB}));
  // Looks without waiting; a wait here would never end, since this same thread fulfils the data
  // later.
  EXPECT_EQ(test::clipboardBytes(png), std::nullopt);
  ASSERT_EQ(bridge->published.size(), 1u);
  ASSERT_EQ(bridge->published[0].size(), 1u);
  EXPECT_EQ(bridge->published[0][0].format, png);
  // The bridge gets the very object and no bytes, so the desktop's side can wait on it by itself.
  EXPECT_EQ(bridge->published[0][0].pending, made);
  EXPECT_TRUE(bridge->published[0][0].bytes.empty());

  // A reader that comes before the bytes are made waits for them.
  const int settled = bridge->settled;
  std::optional<std::string> early;
  std::thread reader([&] { early = readFormat(CF_DIB); });
  // Holds the maker back until the reader has come in, so the read really starts before the bytes
  // exist.
  bridge->waitForSettles(settled + 1);
  made->fulfil("bytes");
  reader.join();
  EXPECT_EQ(early, "converted bytes");
  // Kept in blocks from then on; a maker's later word changes nothing.
  made->fail("too late");
  EXPECT_EQ(readFormat(png), "bytes");
  EXPECT_EQ(test::clipboardBytes(CF_DIB), "converted bytes");
  EXPECT_EQ(test::clipboardBytes(png), "bytes");
  EXPECT_FALSE(made->abandoned());
  EXPECT_EQ(made->reason(), "");

  // Bytes that cannot be made, or a conversion that fails, give no block.
  auto broken = std::make_shared<ClipboardPending>();
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  SetClipboardPending(png, broken);
  SetClipboardPending(CF_DIB, broken, [](const std::string&) { return std::optional<std::string>(); });
  CloseClipboard();
  broken->fail("damaged");
  EXPECT_EQ(readFormat(png), std::nullopt);
  // The failed read's error must survive the CloseClipboard inside readFormat.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(broken->reason(), "damaged");
  auto fine = std::make_shared<ClipboardPending>();
  ASSERT_TRUE(OpenClipboard(nullptr));
  // Without EmptyClipboard only CF_DIB is replaced. Here the bytes do arrive, and it is the
  // conversion that gives nothing.
  SetClipboardPending(CF_DIB, fine, [](const std::string&) { return std::optional<std::string>(); });
  CloseClipboard();
  fine->fulfil("x");
  EXPECT_EQ(readFormat(CF_DIB), std::nullopt);
  // Takes the recording bridge out so that later tests do not publish to it.
  setClipboardBridge(nullptr);
}

// The test keeps its own pointer throughout, so being abandoned depends on the clipboard's entries
// and not on the pointer's use count.
TEST_F(ClipboardModelTest, DataStillBeingMadeIsAbandonedOnceNothingHoldsIt) {
  const UINT png = RegisterClipboardFormatW(u"PNG");
  const auto put = [&](std::shared_ptr<ClipboardPending> made) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    SetClipboardPending(png, made);
    SetClipboardPending(CF_DIB, made, kTagged);
    CloseClipboard();
  };
  // Two formats share it: replacing one keeps it, replacing both abandons it.
  auto made = std::make_shared<ClipboardPending>();
  put(made);
  ASSERT_TRUE(OpenClipboard(nullptr));
  SetClipboardData(CF_DIB, blockOf("a bitmap"));
  // PNG still uses it after CF_DIB got a block; only the next replacement drops the last use.
  EXPECT_FALSE(made->abandoned());
  SetClipboardPending(png, std::make_shared<ClipboardPending>());
  EXPECT_TRUE(made->abandoned());
  // Waiting on abandoned data returns null instead of blocking, and a late fulfil leaves no bytes.
  EXPECT_EQ(made->wait(), nullptr);
  CloseClipboard();
  made->fulfil("too late");
  EXPECT_EQ(made->bytes(), nullptr);

  // Emptied by the program, or by another program's copy.
  struct Case {
    const char* what;
    std::function<void()> replace;
  };
  const Case cases[] = {
      {"emptied", [] {
         ASSERT_TRUE(OpenClipboard(nullptr));
         EmptyClipboard();
         CloseClipboard();
       }},
      {"another program's copy", [] { test::placeForeign({{CF_TEXT, "theirs", {}}}); }},
      {"another program's copy while a reader waits", [&] {
         std::optional<std::string> read = std::string("not read");
         // Nothing orders the reader against the foreign copy. If it reads first, its wait is
         // ended; if it comes later, there is no PNG to find. Both give no value.
         std::thread reader([&] { read = readFormat(png); });
         test::placeForeign({{CF_TEXT, "theirs", {}}});
         reader.join();
         EXPECT_EQ(read, std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto pending = std::make_shared<ClipboardPending>();
    bool told = false;
    // Registered before the data is on the clipboard, so being told can only come from the
    // replacement.
    pending->whenDone([&] { told = true; });
    put(pending);
    c.replace();
    EXPECT_TRUE(pending->abandoned());
    EXPECT_TRUE(told);
  }
  // Told at once when it is done already.
  bool told = false;
  made->whenDone([&] { told = true; });
  EXPECT_TRUE(told);
}

TEST(CodePageTest, NarrowPagesAreUtf8) {
  // 2, 3 and 4 bytes of UTF-8, 9 in all, become 1 + 1 + 2 = 4 UTF-16 units, since the last
  // character needs a surrogate pair. With the NUL that makes 5.
  const std::string text = "é€😀";
  for (UINT page : {CP_ACP, CP_OEMCP, CP_UTF8}) {
    SCOPED_TRACE(page);
    // -1: up to and including the NUL.
    EXPECT_EQ(MultiByteToWideChar(page, 0, text.c_str(), -1, nullptr, 0), 5);
    EXPECT_EQ(MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0), 4);
    char16_t wide[4];
    // One unit short gives 0 and an error, not a shortened count.
    EXPECT_EQ(MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), wide, 3), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_EQ(MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), wide, 4), 4);
    EXPECT_EQ(std::u16string(wide, 4), u"é€😀");
    char back[16];
    ASSERT_EQ(WideCharToMultiByte(page, 0, wide, 4, back, sizeof back, nullptr, nullptr),
              static_cast<int>(text.size()));
    // With an explicit length no NUL is written, so the string is built from the known size.
    EXPECT_EQ(std::string(back, text.size()), text);
  }
  // Ill-formed input: replaced, or refused when asked.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xff", 2, nullptr, 0), 2);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xff", 2, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  const char16_t lone[] = {u'a', 0xD800};
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 2, nullptr, 0, nullptr, nullptr), 0);
  // One byte for "a" and three for the U+FFFD that replaces the lone surrogate.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 2, nullptr, 0, nullptr, nullptr), 4);
}

}  // namespace

// The desktop's clipboard against another real X client: xclip on a private Xvfb.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "desk/errors.h"
#include "desk/services/clipboard.h"
#include "desk/window/message.h"
#include "desk/services/clipboard_formats.h"
#include "desk/services/x11_clipboard.h"
#include "desk/testing/test.h"
#include "desk/window/thread.h"
#include "desk/window/window.h"
#include "desk/x11/xvfb_server.h"
#include "support/pump.h"

// Last: its macros (None, Bool ...) would clash with the names above.
#include <X11/Xlib.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using desk::services::RgbaImage;
using desk::services::X11Clipboard;

int updates = 0;

desk::LRESULT counterProc(desk::HWND h, desk::UINT m, desk::WPARAM w, desk::LPARAM l) {
  if (m == desk::WM_CLIPBOARDUPDATE) ++updates;
  return desk::DefWindowProc(h, m, w, l);
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desk::test::reset();
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    X11Clipboard::Options options;
    options.readLimit = 500ms;
    clipboard = X11Clipboard::start(server.display(), error, options);
    ASSERT_TRUE(clipboard) << error;
    desk::setClipboardBridge(clipboard);
    static bool registered = false;
    if (!registered) {
      desk::WNDCLASSEX wc;
      wc.lpfnWndProc = &counterProc;
      wc.lpszClassName = u"X11ClipboardCounter";
      desk::RegisterClassEx(&wc);
      registered = true;
    }
    listener = desk::CreateWindowEx(0, u"X11ClipboardCounter", u"", 0, 0, 0, 0, 0,
                                    desk::HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_TRUE(desk::AddClipboardFormatListener(listener));
    updates = 0;
    folder = std::filesystem::temp_directory_path() /
             ("pel-clip-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    desk::setClipboardBridge(nullptr);
    if (clipboard) clipboard->stop();
    desk::test::resetClipboard();
    std::filesystem::remove_all(folder);
  }

  // Runs xclip on the test's display with these arguments; its standard output (none when it
  // stays behind to serve the clipboard: `capture` false).
  std::string xclip(std::vector<std::string> args, int* status = nullptr, bool capture = true) {
    args.insert(args.begin(), {"xclip", "-selection", "clipboard"});
    // Closed on exec: an xclip started meanwhile from another thread must not keep this pipe
    // open (its reader would wait for that xclip's end).
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    const std::string display = "DISPLAY=" + server.display();
    std::vector<std::string> env = {display};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(capture ? out[1] : devnull, 1);
      // One that stays behind says so when the server goes at the end.
      if (!capture) ::dup2(devnull, 2);
      ::close(out[0]);
      ::close(out[1]);
      ::dup2(devnull, 0);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execvpe("xclip", argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int result = 0;
    ::waitpid(pid, &result, 0);
    if (status != nullptr) *status = result;
    return text;
  }

  // xclip takes the clipboard with the file's bytes as the target (it stays behind to serve them).
  void xclipOwns(const std::string& target, const std::string& bytes) {
    const std::string path = (folder / "in").string();
    std::ofstream(path, std::ios::binary) << bytes;
    const int before = updates;
    xclip({"-i", "-t", target, path}, nullptr, false);
    // The change listener hears it.
    ASSERT_TRUE(pel::test::pumpUntil([&] { return updates > before; }, 10s));
  }

  // The program copies these blocks, and waits until its listener has heard of it: a notice
  // still on its way would stand in for the next program's.
  void setOwn(const std::vector<std::pair<desk::UINT, std::string>>& formats) {
    const int before = updates;
    ASSERT_TRUE(desk::OpenClipboard(nullptr));
    desk::EmptyClipboard();
    for (const auto& [format, bytes] : formats) {
      desk::HGLOBAL block = desk::GlobalAlloc(desk::GHND, bytes.size());
      std::memcpy(desk::GlobalLock(block), bytes.data(), bytes.size());
      desk::GlobalUnlock(block);
      desk::SetClipboardData(format, block);
    }
    desk::CloseClipboard();
    ASSERT_TRUE(pel::test::pumpUntil([&] { return updates > before; }, 10s));
  }

  std::optional<std::string> read(desk::UINT format) {
    if (!desk::OpenClipboard(nullptr)) return std::nullopt;
    std::optional<std::string> out;
    if (desk::HANDLE data = desk::GetClipboardData(format)) {
      const auto* p = static_cast<const char*>(desk::GlobalLock(data));
      out = std::string(p, desk::GlobalSize(data));
      desk::GlobalUnlock(data);
    }
    desk::CloseClipboard();
    return out;
  }

  pel_test::XvfbServer server;
  std::shared_ptr<X11Clipboard> clipboard;
  desk::HWND listener = nullptr;
  std::filesystem::path folder;
};

// A picture whose PNG is over 10 MB (noise does not compress), so both ways go in pieces.
RgbaImage noise(uint32_t width, uint32_t height) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(size_t{4} * width * height);
  std::mt19937 random(7);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = static_cast<uint8_t>(i % 4 == 3 ? 255 : random() & 0xFF);
  }
  return image;
}

TEST_F(X11ClipboardTest, TheProgramsTextAndHtmlReachAnotherProgram) {
  const std::string text = "Gr\u00fc\u00dfe \u2014 \U0001F600 line\nnext";
  const std::string html = "<p>Gr\u00fc\u00dfe <b>bold</b></p>";
  setOwn({{desk::CF_UNICODETEXT, desk::services::unicodeBlockFromUtf8(text)},
          {desk::RegisterClipboardFormatW(u"HTML Format"),
           desk::services::htmlFormatFromHtml(html)}});
  struct Case {
    const char* target;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"UTF8_STRING", text},
      {"text/plain;charset=utf-8", text},
      {"text/plain", text},
      {"STRING", "Gr\xfc\xdf" "e ? ? line\nnext"},
      {"text/html", html},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xclip({"-o", "-t", c.target}), c.expected) << c.target;
  }
  const std::string targets = xclip({"-o", "-t", "TARGETS"});
  for (const char* t : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "STRING", "text/html"}) {
    EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;
  }
  EXPECT_EQ(targets.find("image/png"), std::string::npos);
  // A target the program does not have is refused, not answered with something else.
  int status = 0;
  EXPECT_EQ(xclip({"-o", "-t", "image/png"}, &status), "");
  EXPECT_NE(status, 0);
}

TEST_F(X11ClipboardTest, AnotherProgramsTextAndHtmlReachTheStoreAndItsListeners) {
  const std::string text = "from xclip \u00e9\u4e2d";
  xclipOwns("UTF8_STRING", text);
  EXPECT_TRUE(desk::IsClipboardFormatAvailable(desk::CF_UNICODETEXT));
  EXPECT_FALSE(desk::IsClipboardFormatAvailable(desk::CF_DIB));
  auto unicode = read(desk::CF_UNICODETEXT);
  ASSERT_TRUE(unicode);
  EXPECT_EQ(desk::services::utf8FromUnicodeBlock(*unicode), text);
  auto narrow = read(desk::CF_TEXT);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(*narrow, text + '\0');

  const std::string html = "<i>x &amp; y</i>";
  xclipOwns("text/html", html);
  const desk::UINT htmlFormat = desk::RegisterClipboardFormatW(u"HTML Format");
  EXPECT_FALSE(desk::IsClipboardFormatAvailable(desk::CF_UNICODETEXT));
  auto block = read(htmlFormat);
  ASSERT_TRUE(block);
  EXPECT_EQ(desk::services::htmlFromHtmlFormat(*block), html);

  // The program's own copy is its own again: xclip reads it, and the program's close told the
  // listener once.
  const int before = updates;
  setOwn({{desk::CF_UNICODETEXT, desk::services::unicodeBlockFromUtf8("mine")}});
  pel::test::pumpFor(50ms);
  EXPECT_EQ(updates, before + 1);
  EXPECT_EQ(xclip({"-o", "-t", "UTF8_STRING"}), "mine");
}

TEST_F(X11ClipboardTest, ALargePictureGoesBothWaysInPieces) {
  const RgbaImage image = noise(2100, 1500);
  const std::string png = desk::services::pngFromImage(image);
  ASSERT_GT(png.size(), 10u * 1024 * 1024);

  // Out: the program's bitmap block, as PNG, byte for byte what the program made of it.
  setOwn({{desk::CF_DIBV5, desk::services::dibFromImage(image, true)}});
  const std::string out = xclip({"-o", "-t", "image/png"});
  EXPECT_EQ(out.size(), png.size());
  EXPECT_TRUE(out == png);

  // In: xclip's PNG file becomes the bitmap blocks, pixel for pixel.
  RgbaImage other = noise(2100, 1500);
  for (size_t i = 0; i < other.pixels.size(); i += 4) other.pixels[i] ^= 0x5A;
  const std::string otherPng = desk::services::pngFromImage(other);
  xclipOwns("image/png", otherPng);
  EXPECT_TRUE(desk::IsClipboardFormatAvailable(desk::CF_DIBV5));
  auto dib = read(desk::CF_DIBV5);
  ASSERT_TRUE(dib);
  auto back = desk::services::imageFromDib(*dib, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, other.width);
  EXPECT_EQ(back->height, other.height);
  EXPECT_TRUE(back->pixels == other.pixels);
}

// A BMP file of 24-bit rows (bottom up, each padded to four bytes) of an image.
std::string bmpFile(const RgbaImage& image) {
  const uint32_t row = (image.width * 3 + 3) / 4 * 4;
  std::string out(54, '\0');
  const auto put = [&](size_t at, uint32_t v, int bytes) {
    for (int b = 0; b < bytes; ++b) out[at + b] = static_cast<char>(v >> (8 * b));
  };
  out[0] = 'B';
  out[1] = 'M';
  put(2, 54 + row * image.height, 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, image.width, 4);
  put(22, image.height, 4);
  put(26, 1, 2);
  put(28, 24, 2);
  for (uint32_t y = image.height; y-- > 0;) {
    std::string line(row, '\0');
    for (uint32_t x = 0; x < image.width; ++x) {
      const uint8_t* p = &image.pixels[(size_t{y} * image.width + x) * 4];
      line[x * 3] = static_cast<char>(p[2]);
      line[x * 3 + 1] = static_cast<char>(p[1]);
      line[x * 3 + 2] = static_cast<char>(p[0]);
    }
    out += line;
  }
  return out;
}

// A JPEG file of a 16x16 picture of one colour.
std::string jpegFile(uint8_t r, uint8_t g, uint8_t b) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 16, 16);
  gdk_pixbuf_fill(pixbuf, uint32_t{r} << 24 | uint32_t{g} << 16 | uint32_t{b} << 8 | 0xFF);
  gchar* buffer = nullptr;
  gsize size = 0;
  std::string out;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", nullptr, "quality", "100", nullptr)) {
    out.assign(buffer, size);
    g_free(buffer);
  }
  g_object_unref(pixbuf);
  return out;
}

// Another program's BMP and JPEG pictures and its file lists come in; the program's file list goes
// out as a URI list.
TEST_F(X11ClipboardTest, PicturesOfOtherFormatsAndFileListsGoTheirWays) {
  RgbaImage small;
  small.width = 3;
  small.height = 2;
  small.pixels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                  10, 20, 30, 255, 200, 100, 50, 255, 255, 255, 255, 255};
  const std::string jpeg = jpegFile(0, 0, 250);
  ASSERT_FALSE(jpeg.empty());
  struct Picture {
    const char* target;
    std::string bytes;
    uint32_t width, height;
    // The first pixel, and how far a lossy format may stray from it.
    std::vector<uint8_t> first;
    int tolerance;
  };
  const Picture pictures[] = {
      {"image/bmp", bmpFile(small), 3, 2, {255, 0, 0, 255}, 0},
      {"image/jpeg", jpeg, 16, 16, {0, 0, 250, 255}, 8},
  };
  for (const Picture& p : pictures) {
    SCOPED_TRACE(p.target);
    xclipOwns(p.target, p.bytes);
    EXPECT_TRUE(desk::IsClipboardFormatAvailable(desk::CF_DIBV5));
    auto dib = read(desk::CF_DIBV5);
    ASSERT_TRUE(dib);
    auto back = desk::services::imageFromDib(*dib, true);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, p.width);
    EXPECT_EQ(back->height, p.height);
    ASSERT_GE(back->pixels.size(), 4u);
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(back->pixels[c], p.first[c], p.tolerance) << c;
    if (p.tolerance == 0) {
      EXPECT_EQ(back->pixels, small.pixels);
    }
  }

  const std::string uris = "file:///tmp/a%20b.txt\r\nfile:///c\r\n";
  xclipOwns("text/uri-list", uris);
  EXPECT_TRUE(desk::IsClipboardFormatAvailable(desk::CF_HDROP));
  auto drop = read(desk::CF_HDROP);
  ASSERT_TRUE(drop);
  EXPECT_EQ(desk::services::uriListFromDropFiles(*drop), uris);

  const auto mine = desk::services::dropFilesFromUriList("file:///home/x/%C3%A9t%C3%A9.png\r\n");
  ASSERT_TRUE(mine);
  setOwn({{desk::CF_HDROP, *mine}});
  EXPECT_EQ(xclip({"-o", "-t", "text/uri-list"}), desk::services::uriListFromDropFiles(*mine));
  EXPECT_NE(xclip({"-o", "-t", "TARGETS"}).find("text/uri-list"), std::string::npos);
}

// The program copies a picture still being made (with a caption beside it).
void copyPending(const std::shared_ptr<desk::ClipboardPending>& png) {
  const int before = updates;
  ASSERT_TRUE(desk::OpenClipboard(nullptr));
  desk::EmptyClipboard();
  desk::SetClipboardPending(desk::RegisterClipboardFormatW(u"PNG"), png);
  const std::string caption = desk::services::unicodeBlockFromUtf8("caption");
  desk::HGLOBAL block = desk::GlobalAlloc(desk::GHND, caption.size());
  std::memcpy(desk::GlobalLock(block), caption.data(), caption.size());
  desk::GlobalUnlock(block);
  desk::SetClipboardData(desk::CF_UNICODETEXT, block);
  desk::CloseClipboard();
  ASSERT_TRUE(pel::test::pumpUntil([&] { return updates > before; }, 10s));
}

// A picture still being made when the program copies it: offered at once (as image/png only), a
// request for it answered once it is made while other requests are served meanwhile, refused when
// it cannot be made or when a newer copy replaces it.
TEST_F(X11ClipboardTest, APictureStillBeingMadeIsServedOnceMade) {
  // Made: a PNG over one request's size (in pieces).
  const std::string png = desk::services::pngFromImage(noise(1500, 1000));
  ASSERT_GT(png.size(), 4u * 1024 * 1024);
  auto pngMade = std::make_shared<desk::ClipboardPending>();
  copyPending(pngMade);
  std::string early;
  std::thread reader([&] { early = xclip({"-o", "-t", "image/png"}); });
  // Offered at once, and the rest served while the PNG is still being made.
  const std::string targets = xclip({"-o", "-t", "TARGETS"});
  EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
  EXPECT_EQ(targets.find("image/jpeg"), std::string::npos) << targets;
  EXPECT_EQ(xclip({"-o", "-t", "UTF8_STRING"}), "caption");
  EXPECT_FALSE(pngMade->done());
  pngMade->fulfil(png);
  reader.join();
  EXPECT_EQ(early.size(), png.size());
  EXPECT_TRUE(early == png);
  EXPECT_TRUE(xclip({"-o", "-t", "image/png"}) == png);

  // Made neither way: a request is refused, not left waiting.
  struct Case {
    const char* what;
    std::function<void(desk::ClipboardPending&)> end;
  };
  const Case cases[] = {
      {"cannot be made", [](desk::ClipboardPending& p) { p.fail("damaged"); }},
      {"a newer copy", [&](desk::ClipboardPending&) {
         setOwn({{desk::CF_UNICODETEXT, desk::services::unicodeBlockFromUtf8("newer")}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = std::make_shared<desk::ClipboardPending>();
    copyPending(made);
    int status = 0;
    std::string out = "unread";
    std::thread waiting([&] { out = xclip({"-o", "-t", "image/png"}, &status); });
    EXPECT_NE(xclip({"-o", "-t", "TARGETS"}).find("image/png"), std::string::npos);
    c.end(*made);
    waiting.join();
    EXPECT_EQ(out, "");
    EXPECT_NE(status, 0);
  }
  EXPECT_EQ(xclip({"-o", "-t", "UTF8_STRING"}), "newer");
}

// A picture whose maker never ends (stuck in a read that hangs): a program that asks for it is
// refused after the park limit, not left waiting; the rest is served as ever.
TEST_F(X11ClipboardTest, ARequestForAPictureNeverMadeIsRefusedAfterTheParkLimit) {
  desk::setClipboardBridge(nullptr);
  clipboard->stop();
  X11Clipboard::Options options;
  options.parkLimit = 300ms;
  std::string error;
  clipboard = X11Clipboard::start(server.display(), error, options);
  ASSERT_TRUE(clipboard) << error;
  desk::setClipboardBridge(clipboard);
  auto never = std::make_shared<desk::ClipboardPending>();
  copyPending(never);
  int status = 0;
  EXPECT_EQ(xclip({"-o", "-t", "image/png"}, &status), "");
  EXPECT_NE(status, 0);
  EXPECT_FALSE(never->done());
  EXPECT_EQ(xclip({"-o", "-t", "UTF8_STRING"}), "caption");
}

// Once stopped, the bridge answers at once: a reader that took it just before is not held.
TEST_F(X11ClipboardTest, OnceStoppedEveryCallAnswersAtOnce) {
  xclipOwns("UTF8_STRING", "elsewhere");
  desk::setClipboardBridge(nullptr);
  clipboard->stop();
  desk::SetLastError(0);
  EXPECT_EQ(clipboard->render(1, desk::CF_UNICODETEXT), std::nullopt);
  EXPECT_EQ(desk::GetLastError(), desk::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(clipboard->keptAtExit());
  clipboard->settle();
  clipboard->publish({});
  clipboard->stop();
}

TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersTimesOutCleanly) {
  // A client that takes the clipboard and never reads its events.
  Display* silent = XOpenDisplay(server.display().c_str());
  ASSERT_NE(silent, nullptr);
  const Window window = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
  const int before = updates;
  XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), window, CurrentTime);
  XSync(silent, False);
  ASSERT_TRUE(pel::test::pumpUntil([&] { return updates > before; }, 10s));
  EXPECT_FALSE(desk::IsClipboardFormatAvailable(desk::CF_UNICODETEXT));
  EXPECT_TRUE(desk::clipboardOwnerUnresponsive());
  EXPECT_FALSE(read(desk::CF_UNICODETEXT));

  // The next owner is heard as ever.
  xclipOwns("UTF8_STRING", "after");
  EXPECT_FALSE(desk::clipboardOwnerUnresponsive());
  auto unicode = read(desk::CF_UNICODETEXT);
  ASSERT_TRUE(unicode);
  EXPECT_EQ(desk::services::utf8FromUnicodeBlock(*unicode), "after");
  XCloseDisplay(silent);
}

// A clipboard manager as the test writes it: it owns CLIPBOARD_MANAGER and, asked to keep the
// clipboard (SAVE_TARGETS), reads its text from the owner before it answers.
class FakeManager {
 public:
  explicit FakeManager(const std::string& display) {
    display_ = XOpenDisplay(display.c_str());
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD_MANAGER", False), window_,
                       CurrentTime);
    XSync(display_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeManager() {
    thread_.join();
    XCloseDisplay(display_);
  }
  // What it kept, once it was asked (waits for the request to be served).
  std::string kept() {
    thread_.join();
    thread_ = std::thread([] {});
    return kept_;
  }

 private:
  void serve() {
    const Atom save = XInternAtom(display_, "SAVE_TARGETS", False);
    const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
    const Atom into = XInternAtom(display_, "KEPT", False);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    XEvent event;
    // The request comes once; everything is bounded by the deadline.
    while (std::chrono::steady_clock::now() < deadline) {
      if (XPending(display_) == 0) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      XNextEvent(display_, &event);
      if (event.type != SelectionRequest || event.xselectionrequest.target != save) continue;
      const XSelectionRequestEvent request = event.xselectionrequest;
      XConvertSelection(display_, clipboard, XInternAtom(display_, "UTF8_STRING", False), into,
                        window_, request.time);
      XFlush(display_);
      while (std::chrono::steady_clock::now() < deadline) {
        if (XPending(display_) == 0) {
          std::this_thread::sleep_for(2ms);
          continue;
        }
        XNextEvent(display_, &event);
        if (event.type == SelectionNotify) break;
      }
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (event.type == SelectionNotify && event.xselection.property != None &&
          XGetWindowProperty(display_, window_, into, 0, 1 << 20, True, AnyPropertyType, &type,
                             &format, &count, &after, &data) == Success &&
          data != nullptr) {
        kept_.assign(reinterpret_cast<const char*>(data), count);
      }
      if (data != nullptr) XFree(data);
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.requestor = request.requestor;
      reply.selection = request.selection;
      reply.target = request.target;
      reply.property = request.property != None ? request.property : request.target;
      reply.time = request.time;
      XSendEvent(display_, request.requestor, False, NoEventMask,
                 reinterpret_cast<XEvent*>(&reply));
      XFlush(display_);
      return;
    }
  }

  Display* display_ = nullptr;
  Window window_ = None;
  std::thread thread_;
  std::string kept_;
};

TEST_F(X11ClipboardTest, AtStopAClipboardManagerKeepsTheProgramsCopy) {
  EXPECT_FALSE(clipboard->keptAtExit());
  FakeManager manager(server.display());
  EXPECT_TRUE(clipboard->keptAtExit());
  setOwn({{desk::CF_UNICODETEXT, desk::services::unicodeBlockFromUtf8("kept \u00e9")}});
  desk::setClipboardBridge(nullptr);
  clipboard->stop();
  EXPECT_EQ(manager.kept(), "kept \u00e9");
}

}  // namespace

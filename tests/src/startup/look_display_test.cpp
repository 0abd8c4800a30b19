// The viewer's look on a desktop, in the real program on a private X server with a window manager
// and a desktop that prefers dark colours (its portal's appearance setting, on a private session
// bus).
//
// Nothing moves when the viewer's page takes over from the start's picture: started with "-view",
// the program first shows the photo in a window of its own (read and scaled without the browser),
// then the viewer's page shows it. The screen is read twice in the page's photo area (its stage:
// the tool bar above it, the window's bottom edge below it): while the start's picture shows, and
// once the page's photo has replaced it. Both must cover exactly the same pixels, on the same
// backdrop; the photo's own pixels may differ a little, since the two are scaled by different code
// (the start's picture averages the file's pixels down itself; the page's comes from the codec
// library's thumbnail, sent as a JPEG).
//
// The desktop's preference reaches the pages: they show their dark colours. Their tool bars keep
// one row: at 800 pixels every tool of the viewer, the editor and the folder browser is in the bar;
// narrower, what does not fit goes behind the bar's "More tools" button, nothing cut.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_helpers.h"
#include "desk/x11/xvfb_server.h"
#include "support/private_bus.h"
#include "src/codec-library.h"
#include "src/startup.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Box&) const = default;
};

std::string text(const Box& b) {
  return std::to_string(b.width) + "x" + std::to_string(b.height) + "+" + std::to_string(b.x) + "+" +
         std::to_string(b.y);
}

// Pixels 0xRRGGBB of a part of the screen, row after row.
struct Shot {
  Box at;
  std::vector<uint32_t> pixels;
  uint32_t pixel(int x, int y) const { return pixels[static_cast<size_t>(y) * at.width + x]; }
  bool operator==(const Shot&) const = default;
};

// The test's own look at the display: the window manager's clients, their names, owners and
// places, and the screen's pixels.
class ScreenView {
 public:
  explicit ScreenView(const std::string& name) : d_(XOpenDisplay(name.c_str())) {}
  ~ScreenView() {
    if (d_) XCloseDisplay(d_);
  }
  bool open() const { return d_ != nullptr; }

  struct Client {
    Window id = 0;
    long pid = 0;
    bool viewable = false;
    Box place;  // on the root window
  };

  // The windows named `title`: the clients the window manager lists, and the windows on the root
  // it does not manage (the start's picture is one).
  std::vector<Client> named(const std::string& title) {
    std::vector<Client> found;
    std::vector<Window> windows = list(DefaultRootWindow(d_), "_NET_CLIENT_LIST");
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &count) && children) {
      for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(d_, children[i], &a) && a.override_redirect) windows.push_back(children[i]);
      }
      XFree(children);
    }
    for (Window w : windows) {
      if (name(w) != title) continue;
      Client c;
      c.id = w;
      const std::vector<unsigned long> pid = cardinals(w, "_NET_WM_PID");
      c.pid = pid.empty() ? 0 : static_cast<long>(pid[0]);
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d_, w, &a)) continue;
      c.viewable = a.map_state == IsViewable;
      Window child = 0;
      XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &c.place.x, &c.place.y, &child);
      c.place.width = a.width;
      c.place.height = a.height;
      found.push_back(c);
    }
    return found;
  }

  Shot shot(const Box& box) {
    Shot s;
    s.at = box;
    XImage* image = XGetImage(d_, DefaultRootWindow(d_), box.x, box.y, static_cast<unsigned>(box.width),
                              static_cast<unsigned>(box.height), AllPlanes, ZPixmap);
    if (!image) return s;
    s.pixels.reserve(static_cast<size_t>(box.width) * box.height);
    for (int y = 0; y < box.height; ++y)
      for (int x = 0; x < box.width; ++x) s.pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
    XDestroyImage(image);
    return s;
  }

 private:
  std::vector<unsigned long> cardinals(Window w, const char* property) {
    std::vector<unsigned long> values;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, property, False), 0, 4096, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32) {
      auto* longs = reinterpret_cast<unsigned long*>(data);
      values.assign(longs, longs + count);
    }
    if (data) XFree(data);
    return values;
  }
  std::vector<Window> list(Window w, const char* property) {
    std::vector<Window> windows;
    for (unsigned long v : cardinals(w, property)) windows.push_back(static_cast<Window>(v));
    return windows;
  }
  std::string name(Window w) {
    std::string value;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(d_, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
        data)
      value.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return value;
  }

  Display* d_;
};

// A photo the start can read itself (PNG): smooth colours, none of them near the backdrop's, in
// odd sizes that leave odd margins in the stage.
void photo(const std::string& path, int w, int h) {
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &pixels[(static_cast<size_t>(y) * w + x) * 3];
      const double dx = x - w * 0.6, dy = y - h * 0.4;
      const double blob = std::exp(-(dx * dx + dy * dy) / (2.0 * 180 * 180));
      p[0] = static_cast<unsigned char>(90 + 150 * x / w);
      p[1] = static_cast<unsigned char>(100 + 120 * y / h - 60 * blob);
      p[2] = static_cast<unsigned char>(230 - 100 * blob);
    }
  const std::string spec = json{{"width", w}, {"height", h}, {"nchannels", 3}, {"format", "uint8"}}.dump();
  auto& codec = zrk::CodecLibrary::instance();
  ASSERT_TRUE(codec.outputImage(path.c_str(), spec.c_str(), pixels.data(), static_cast<int32_t>(pixels.size()), "{}"))
      << codec.getLastError();
}

// The desktop's portal as far as its appearance goes: the colour scheme it prefers (1 dark). The
// browser reads that setting only from a portal that also offers its file chooser (it asks for the
// chooser's version first), so the chooser's version is answered too. Served on a thread of its
// own, on a connection of its own to the bus at `address`.
class FakeAppearance {
 public:
  FakeAppearance(const std::string& address, uint32_t scheme) : scheme_(scheme) {
    static const char* kXml =
        "<node><interface name='org.freedesktop.portal.Settings'>"
        "<method name='ReadAll'><arg type='as' direction='in'/><arg type='a{sa{sv}}' direction='out'/></method>"
        "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>"
        "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>"
        "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
        "<property name='version' type='u' access='read'/></interface>"
        "<interface name='org.freedesktop.portal.FileChooser'><property name='version' type='u' access='read'/>"
        "</interface></node>";
    static const GDBusInterfaceVTable vtable = {&FakeAppearance::call, &FakeAppearance::property, nullptr, {}};
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_ == nullptr) return;
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // Registered in the thread's context, so that the calls are answered there.
    g_main_context_push_thread_default(context_);
    for (int i = 0; i < 2; ++i)
      g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop", info_->interfaces[i], &vtable,
                                        this, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (owned != nullptr) {
      guint32 answer = 0;
      g_variant_get(owned, "(u)", &answer);
      ready_ = answer == 1u;
      g_variant_unref(owned);
    }
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~FakeAppearance() {
    if (thread_.joinable()) {
      // Quit from inside the loop: a quit before the thread reached g_main_loop_run would be lost.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_, nullptr);
      g_source_attach(quit, context_);
      g_source_unref(quit);
      thread_.join();
    }
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  FakeAppearance(const FakeAppearance&) = delete;
  FakeAppearance& operator=(const FakeAppearance&) = delete;

  bool ready() const { return ready_; }

 private:
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    const uint32_t scheme = static_cast<FakeAppearance*>(data)->scheme_;
    if (g_strcmp0(method, "ReadAll") == 0) {
      GVariantBuilder keys;
      g_variant_builder_init(&keys, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&keys, "{sv}", "color-scheme", g_variant_new_uint32(scheme));
      GVariantBuilder all;
      g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
      g_variant_builder_add(&all, "{sa{sv}}", "org.freedesktop.appearance", &keys);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sa{sv}})", &all));
      return;
    }
    const gchar* space = nullptr;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(&s&s)", &space, &key);
    if (g_strcmp0(space, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", "not set");
      return;
    }
    // Read, the older call, wraps the value once more.
    GVariant* value = g_variant_new_uint32(scheme);
    if (g_strcmp0(method, "Read") == 0) value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                            gpointer) {
    return g_variant_new_uint32(2);
  }

  uint32_t scheme_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  bool ready_ = false;
  std::thread thread_;
};

constexpr uint32_t kBackdrop = 0x262626;  // pages/pelmora.css --backdrop

// What a page's tool bar looks like once laid out at `width` CSS pixels: whether its labels went
// (compact), whether its "More tools" button shows, which of its buttons went behind it, and which
// of its controls lie outside it (on a second row, or cut).
const char* const kBarLayout =
    "(() => { const bar = document.querySelector('.tools'); const b = bar.getBoundingClientRect();"
    " const shown = (e) => e.getClientRects().length > 0;"
    " const name = (e) => e.id || e.className;"
    " const controls = Array.from(bar.querySelectorAll('button, input, select, .count')).filter(shown);"
    " const more = bar.querySelector('.overflow-tools');"
    " return JSON.stringify({ compact: bar.classList.contains('compact'), more: shown(more),"
    "   behind: Array.from(bar.querySelectorAll('button.overflowed')).filter((e) => e !== more && !e.hidden).map(name),"
    "   outside: controls.filter((e) => { const r = e.getBoundingClientRect();"
    "     return r.left < b.left - 0.5 || r.right > b.right + 0.5 || r.top < b.top || r.bottom > b.bottom; })"
    "     .map(name), height: b.height }); })()";

// The tool bar of the page of window `label`, laid out for `width` CSS pixels (the page's body
// made that wide).
json barAt(const std::string& label, int width) {
  pel::test::evaluate("document.body.style.width = '" + std::to_string(width) + "px'; 1", label);
  pel::test::waitForValue("document.querySelector('.tools').dataset.laidOut",
                          {("\"" + std::to_string(width) + "\"").c_str()}, 20s, label);
  const std::string seen = pel::test::evaluate(kBarLayout, label);
  json layout = json::parse(seen.empty() ? "\"{}\"" : seen, nullptr, false);
  return layout.is_string() ? json::parse(layout.get<std::string>(), nullptr, false) : json();
}

// The box of what is not the backdrop in a shot (in the shot's own pixels); empty when none is.
Box photoIn(const Shot& s) {
  int left = s.at.width, top = s.at.height, right = -1, bottom = -1;
  for (int y = 0; y < s.at.height; ++y)
    for (int x = 0; x < s.at.width; ++x) {
      if (s.pixel(x, y) == kBackdrop) continue;
      left = std::min(left, x), top = std::min(top, y), right = std::max(right, x), bottom = std::max(bottom, y);
    }
  if (right < 0) return {};
  return {left, top, right - left + 1, bottom - top + 1};
}

TEST(LookDisplay, NothingMovesTheDarkSchemeShowsAndToolBarsKeepOneRow) {
  pel_test::XvfbServer server;
  std::string error;
  ASSERT_TRUE(server.start(error) && server.startWindowManager(error)) << error;
  ::setenv("DISPLAY", server.display().c_str(), 1);
  ::unsetenv("PELMORA_HEADLESS");
  // A desktop that prefers dark colours, for the program and its browser.
  pel::test::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  FakeAppearance portal(bus.address(), 1);
  ASSERT_TRUE(portal.ready());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  std::string folder = "/tmp/pel-look-XXXXXX";
  ASSERT_TRUE(pel::test::makeRunFolders(folder));
  // The run's folder goes whatever the verdict.
  struct Removed {
    std::string folder;
    ~Removed() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } removed{folder};
  ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
  const std::string file = folder + "/start.png";
  photo(file, 1601, 1203);
  const std::string title = "start.png - Pelmora";

  ScreenView screen(server.display());
  ASSERT_TRUE(screen.open());
  std::optional<ScreenView::Client> first, page;
  Box stage;
  Shot before, after;
  std::string state, firstShown, dark, barColour;
  std::vector<std::pair<std::string, json>> bars;  // "page at width", its bar's layout
  std::thread driver([&] {
    // The start's picture: the program's own window (its pid), the screen read as soon as it shows.
    std::optional<Shot> whole;
    for (auto until = std::chrono::steady_clock::now() + 60s; !whole && std::chrono::steady_clock::now() < until;) {
      for (const ScreenView::Client& c : screen.named(title)) {
        if (c.pid == ::getpid() && c.viewable) {
          first = c;
          whole = screen.shot(c.place);
        }
      }
      if (!whole) std::this_thread::sleep_for(10ms);
    }
    state = pel::test::waitForValue(pel::test::kState, {"\"loaded\"", "\"error\""}, 90s, "mainwindow");
    // The page's window, once the start's picture has gone.
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      bool gone = true;
      for (const ScreenView::Client& c : screen.named(title)) {
        if (c.pid == ::getpid()) gone = false;
        else if (c.viewable) page = c;
      }
      if (gone && page) break;
      page.reset();
      std::this_thread::sleep_for(20ms);
    }
    const std::string rect = pel::test::evaluate(
        "(() => { const s = document.getElementById('stage').getBoundingClientRect();"
        " return [s.left, s.top, s.width, s.height].join(' '); })()");
    double sx = 0, sy = 0, sw = 0, sh = 0;
    if (page && std::sscanf(json::parse(rect).get<std::string>().c_str(), "%lf %lf %lf %lf", &sx, &sy, &sw, &sh) == 4) {
      stage = {page->place.x + static_cast<int>(sx), page->place.y + static_cast<int>(sy), static_cast<int>(sw),
               static_cast<int>(sh)};
      firstShown = first ? text(first->place) : "";
      if (whole && first) {
        // The stage's part of the screen as it was then.
        before.at = stage;
        for (int y = 0; y < stage.height; ++y)
          for (int x = 0; x < stage.width; ++x) {
            const int wx = stage.x + x - first->place.x, wy = stage.y + y - first->place.y;
            const bool inside = wx >= 0 && wy >= 0 && wx < first->place.width && wy < first->place.height;
            before.pixels.push_back(inside ? whole->pixel(wx, wy) : 0);
          }
      }
      // The page's photo, read once two readings in a row agree (the window drawn whole).
      Shot last = screen.shot(stage);
      for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(50ms);
        Shot again = screen.shot(stage);
        const bool settled = again == last;
        last = std::move(again);
        if (settled) break;
      }
      after = std::move(last);
    }
    // The desktop's dark preference, as the page sees it and shows it.
    dark = pel::test::waitForValue("matchMedia('(prefers-color-scheme: dark)').matches", {"true"}, 20s);
    barColour = pel::test::evaluate("getComputedStyle(document.querySelector('.tools')).backgroundColor");
    // The tool bars of the viewer, the editor and the folder browser, wide, at 800 pixels, narrow.
    std::vector<std::pair<std::string, std::string>> pages = {{"viewer", "mainwindow"}};
    for (const char* kind : {"edit", "browse"}) {
      pel::test::evaluate("document.body.dataset.opened = ''; import('./shared.js').then((m) => m.openWindow('" +
                          std::string(kind) + "', " + json(file).dump() + ")); 1");
      const std::string label = pel::test::waitForValue(
          "document.body.dataset.opened ? 'made' : ''", {"\"made\""}, 30s) == "\"made\""
          ? json::parse(pel::test::evaluate("document.body.dataset.opened")).get<std::string>() : "";
      if (label.empty()) continue;
      pel::test::waitForValue("document.body && ['loaded', 'ready'].includes(document.body.dataset.state)", {"true"},
                              60s, label);
      pages.emplace_back(kind, label);
    }
    for (const auto& [kind, label] : pages)
      for (int width : {1400, 800, 300}) bars.emplace_back(kind + " at " + std::to_string(width), barAt(label, width));
    zrk::App::instance()->quit(0);
  });
  const int code = pel::test::runProgram({"pelmora", "-view", file});
  driver.join();
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(first) << "the program showed no picture of its own before the page's";
  ASSERT_TRUE(page) << "the start's picture stayed, or the page's window never showed";
  EXPECT_EQ(state, "\"loaded\"");
  // The start's picture showed where the page's window then showed.
  EXPECT_EQ(firstShown, text(page->place));
  ASSERT_GT(stage.width, 0);
  ASSERT_EQ(before.pixels.size(), after.pixels.size());

  // The same photo area: the photo on the same pixels, the backdrop around it the same.
  const Box was = photoIn(before), is = photoIn(after);
  ASSERT_GT(is.width, 0) << "no photo in the page's stage " << text(stage);
  EXPECT_EQ(text(was), text(is)) << "the start's picture lay at " << text(was) << " of the stage " << text(stage)
                                 << ", the page's photo at " << text(is);
  // Fitted as a viewer fits it: whole, as large as the stage allows, centred.
  EXPECT_TRUE(is.width == stage.width || is.height == stage.height) << text(is) << " in " << text(stage);
  EXPECT_LE(std::abs(is.x * 2 + is.width - stage.width), 1) << text(is) << " in " << text(stage);
  EXPECT_LE(std::abs(is.y * 2 + is.height - stage.height), 1) << text(is) << " in " << text(stage);
  // Scaled by two different pieces of code, the page's sent as a JPEG: close, not equal.
  double total = 0;
  int far = 0, worst = 0;
  for (int y = is.y; y < is.y + is.height; ++y)
    for (int x = is.x; x < is.x + is.width; ++x) {
      const uint32_t a = before.pixel(x, y), b = after.pixel(x, y);
      for (int shift : {16, 8, 0}) {
        const int d = std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF));
        total += d;
        worst = std::max(worst, d);
        if (d > 12) ++far;
      }
    }
  const double samples = 3.0 * is.width * is.height;
  EXPECT_LT(total / samples, 2.0) << "mean difference " << total / samples << ", largest " << worst;
  EXPECT_LT(far / samples, 0.001) << far << " of " << samples << " values differ by more than 12";

  // The desktop prefers dark: so do the pages.
  EXPECT_EQ(dark, "true");
  EXPECT_EQ(barColour, "\"rgb(48, 48, 48)\"");

  // One row of tools: wide with their labels, at 800 pixels every tool in the bar, narrower the
  // rest behind "More tools"; never a control outside the bar.
  ASSERT_EQ(bars.size(), 9u) << "the editor's or the folder browser's window did not open";
  for (const auto& [where, layout] : bars) {
    ASSERT_TRUE(layout.is_object()) << where;
    EXPECT_EQ(layout["outside"], json::array()) << where << ": " << layout.dump();
    EXPECT_EQ(layout["height"], 38) << where;
    if (where.ends_with(" 1400")) {
      EXPECT_EQ(layout["compact"], false) << where << ": " << layout.dump();
    }
    if (!where.ends_with(" 300")) {
      EXPECT_EQ(layout["more"], false) << where << ": " << layout.dump();
      EXPECT_EQ(layout["behind"], json::array()) << where << ": " << layout.dump();
    } else {
      EXPECT_EQ(layout["more"], true) << where << ": " << layout.dump();
      EXPECT_FALSE(layout["behind"].empty()) << where << ": " << layout.dump();
    }
  }

  if (auto env = zrk::currentWebEnvironment()) env->close();
}

}  // namespace

/*
 * Serves the window commands of a page: creating, closing, querying, moving and styling windows.
 * invoke looks the command up in the table from commandTable and runs its handler; standard
 * exceptions become error replies. Most handlers are built by onWindow, action, query or setter,
 * which first resolve the body's label and hold the window by shared pointer while the command
 * runs, whereas create, find and the monitor commands take the request directly. The state shared
 * between calls is the WindowReuse callback, guarded by a mutex, which create consults before it
 * makes a new window.
 */
#include "zrkwebview/http-plugins/window/window-plugin.h"

#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "zrkwebview/app/app-paths.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http-plugins/replies.h"
#include "zrkwebview/http-plugins/window/window-native.h"
#include "zrkwebview/http-plugins/window/window-values.h"
#include "zrkwebview/window/win-window.h"
#include "zrkwebview/window/window.h"

namespace zrk::plugin {

namespace {

using json = nlohmann::json;
using replies::Reply;

// The empty-label messages of the window lookup.
constexpr char kEmptyLabelClose[] = "Close window, but the label was empty.";
constexpr char kEmptyLabelDestroy[] = "Destroy window, but the label was empty.";
// The default of onWindow and action, so queries, setters and most other window commands answer an
// empty label with this text too, not just set_title.
constexpr char kEmptyLabel[] = "Set window title, but the label was empty.";

// The window a command acts on, or the reply that ends the command.
struct WindowLookup {
  // After lookupWindow a null window means that failure holds the reply to return; with a window,
  // failure is null.
  std::shared_ptr<Window> window;
  Reply failure;
};

// The body's string "label" (empty for anything else); an empty one answers 400 with
// `emptyMessage`, one that names no window 400 "Could not find window with label: " + label.
WindowLookup lookupWindow(const json& body, const char* emptyMessage) {
  const std::string label = payload::stringOr(body, "label");
  if (label.empty()) return {nullptr, replies::error(400, emptyMessage)};
  // The shared pointer goes to the caller, so the window object stays alive for the whole command
  // even if it is closed meanwhile.
  std::shared_ptr<Window> window = App::instance()->findWindow(label);
  if (!window) return {nullptr, replies::error(400, "Could not find window with label: " + label)};
  return {std::move(window), nullptr};
}

// A command on the window that the body's label names.
using WindowCommand = std::function<Reply(Window& window, const json& body)>;

// Wraps a window command as a table handler. The lookup runs first, and a failed one ends the
// request with its reply without calling the command. The calling webview and the request are
// dropped, so a command that needs either has to be written as a handler of its own, as setIcon
// is.
CommandHandler onWindow(WindowCommand command, const char* emptyMessage = kEmptyLabel) {
  // emptyMessage is kept as a bare pointer, so the text must outlive the handler; the constants
  // above do.
  return [command = std::move(command), emptyMessage](const json& body, zrk::Webview*,
                                                      http::HttpRequest*) -> Reply {
    auto found = lookupWindow(body, emptyMessage);
    if (!found.window) return found.failure;
    return command(*found.window, body);
  };
}

// An action: the operation, then "true" whatever it did.
CommandHandler action(std::function<void(Window&)> operation,
                      const char* emptyMessage = kEmptyLabel) {
  return onWindow(
      [operation = std::move(operation)](Window& window, const json&) {
        operation(window);
        return replies::yes();
      },
      emptyMessage);
}

// Like action, but the window's answer reaches the page, as a JSON boolean.
CommandHandler query(std::function<bool(Window&)> operation) {
  return onWindow([operation = std::move(operation)](Window& window, const json&) {
    return replies::json(operation(window));
  });
}

// --- create

WindowOptions optionsFrom(const json& options) {
  // Starts from the defaults of WindowOptions and overwrites the fields for which the page sent a
  // usable value. Each table pairs a JSON key with a member pointer, so another option of one of
  // these kinds takes one more row and no new code.
  WindowOptions o;
  struct Flag {
    const char* key;
    bool WindowOptions::*field;
  };
  static constexpr Flag kFlags[] = {
      {"center", &WindowOptions::center},
      {"resizable", &WindowOptions::resizable},
      {"transparent", &WindowOptions::transparent},
      {"maximized", &WindowOptions::maximized},
      {"visible", &WindowOptions::visible},
      {"maximizable", &WindowOptions::maximizable},
      {"minimizable", &WindowOptions::minimizable},
      {"closable", &WindowOptions::closable},
      {"decorations", &WindowOptions::decorations},
      {"alwaysOnTop", &WindowOptions::alwaysOnTop},
      {"alwaysAtBottom", &WindowOptions::alwaysAtBottom},
      {"focused", &WindowOptions::focused},
      {"visibleOnAllWorkspace", &WindowOptions::visibleOnAllWorkspace},
      {"useDocumentTitle", &WindowOptions::useDocumentTitle},
      {"notInTaskbar", &WindowOptions::notInTaskbar},
      {"shadow", &WindowOptions::shadow},
      {"hiddenTitle", &WindowOptions::hiddenTitle},
  };
  for (const auto& flag : kFlags) {
    // The optional keeps an absent flag apart from one sent as false. Falling back to false here
    // would overwrite the default of a flag the page did not mention.
    if (auto v = payload::boolOf(options, flag.key)) o.*flag.field = *v;
  }

  if (const json* rect = payload::member(options, "titleBarRect")) {
    const auto x = payload::coordinate(*rect, "x");
    const auto y = payload::coordinate(*rect, "y");
    const auto w = payload::coordinate(*rect, "width");
    const auto h = payload::coordinate(*rect, "height");
    // All four numbers are needed. A rectangle sent without a height, for example, is ignored as a
    // whole and leaves titleBarRect as it was.
    if (x && y && w && h) o.titleBarRect = FloatRect{*x, *y, *w, *h};
  }

  struct Number {
    const char* key;
    std::optional<int32_t> WindowOptions::*field;
  };
  static constexpr Number kNumbers[] = {
      {"x", &WindowOptions::x},
      {"y", &WindowOptions::y},
      {"width", &WindowOptions::width},
      {"height", &WindowOptions::height},
      {"minWidth", &WindowOptions::minWidth},
      {"minHeight", &WindowOptions::minHeight},
      {"maxWidth", &WindowOptions::maxWidth},
      {"maxHeight", &WindowOptions::maxHeight},
      {"cornerRadius", &WindowOptions::cornerRadius},
  };
  for (const auto& number : kNumbers) {
    if (auto v = payload::clamped<int32_t>(options, number.key)) {
      // The coordinate limit applies to every number in the table, so sizes, their minimum and
      // maximum and the corner radius are bound by it as well as the position.
      o.*number.field = static_cast<int32_t>(payload::clampCoordinate(*v));
    }
  }

  struct Text {
    const char* key;
    std::string WindowOptions::*field;
  };
  static constexpr Text kTexts[] = {
      {"url", &WindowOptions::url},
      {"title", &WindowOptions::title},
      {"theme", &WindowOptions::theme},
      {"tabbingIdentifier", &WindowOptions::tabbingIdentifier},
      {"identifier", &WindowOptions::identifier},
  };
  for (const auto& text : kTexts) {
    if (auto v = payload::stringOf(options, text.key)) o.*text.field = *v;
  }
  return o;
}

// Guards windowReuse, which create reads and setWindowReuse replaces, possibly on different
// threads.
std::mutex reuseMutex;
WindowReuse windowReuse;

Reply create(const json& body, zrk::Webview*, http::HttpRequest*) {
  const std::string label = payload::stringOr(body, "label");
  const json* options = payload::member(body, "options");
  WindowOptions o = optionsFrom(options != nullptr ? *options : json());
  // The parent is a member of the body itself, beside "options" and not inside it, so optionsFrom
  // does not see it.
  o.parent = payload::stringOr(body, "parent");
  const std::string url = o.url;
  WindowReuse reuse;
  {
    std::lock_guard lock(reuseMutex);
    // A copy is taken so that the callback runs with the mutex released. Called under the lock, a
    // callback that itself used setWindowReuse would deadlock, and a slow one would hold up other
    // create commands.
    reuse = windowReuse;
  }
  if (reuse) {
    // The callback declines by returning null, and then a new window is made. It is given the url
    // and the options but not the requested label, so the page must go by the label in the reply,
    // which can differ from the one it asked for.
    if (std::shared_ptr<Window> kept = reuse(url, o)) return replies::json(kept->label());
  }
  auto app = App::instance();
  std::shared_ptr<Window> window = createWindow(app.get(), label, url, o);
  app.reset();
  if (!window) return replies::error(400, "failed to create window");
  return replies::json(window->label());
}

// --- relations and title

Reply find(const json& body, zrk::Webview*, http::HttpRequest*) {
  const std::string label = payload::stringOr(body, "label");
  // No label is a plain miss here and not an error: the page gets empty text, the same answer as
  // for a label that names no window.
  if (label.empty()) return replies::text("");
  auto window = App::instance()->findWindow(label);
  return replies::text(window ? label : std::string());
}

Reply labelOf(const std::shared_ptr<Window>& window) {
  // Used for the parent and the owner, either of which can be null; the page then gets empty text
  // and not an error.
  return replies::text(window ? window->label() : std::string());
}

Reply setTitle(Window& window, const json& body) {
  auto title = payload::stringOf(body, "title");
  // Tests whether a title was sent, not whether it has any characters, so an empty string counts
  // as a title and is set.
  if (!title) return replies::missingParameter("title");
  window.setTitle(*title);
  return replies::yes();
}

Reply isValid(const json& body, zrk::Webview*, http::HttpRequest*) {
  const std::string label = payload::stringOr(body, "label");
  if (label.empty()) return replies::error(400, kEmptyLabelDestroy);
  // An unknown label is a proper answer here, false. That is why this command does not go through
  // onWindow, which would turn the same label into a 400.
  return replies::json(App::instance()->findWindow(label) != nullptr);
}

// --- geometry

Reply setSizeLike(Window& window, const json& body, const char* message,
                  const std::function<void(Window&, FloatSize)>& apply) {
  // Shared by set_size, set_min_size and set_max_size, which differ in their message and in the
  // setter passed as apply. A missing value is read as null JSON, so that the one check below
  // covers it together with a value that holds no size.
  const json* value = payload::member(body, "value");
  auto size = SizeValue::from(value != nullptr ? *value : json());
  if (!size) return replies::error(400, message);
  // A Physical size is already in pixels and is passed with the factor 1. The window is asked for
  // its own factor when the size is Logical, so the same Logical size can give different pixels on
  // two windows.
  const double scale = size->unit == Unit::Logical ? window.scaleFactor() : 1.0;
  apply(window, size->physical(scale));
  return replies::yes();
}

Reply setSize(Window& window, const json& body) {
  // Read here and captured by the lambda, because the callback of setSizeLike receives the window
  // and the size alone.
  const bool animated = payload::boolOr(body, "animated", false);
  return setSizeLike(window, body,
                     "Failed to set window size. No Physical or Logical size was provided.",
                     [animated](Window& w, FloatSize s) { w.setSize(s, animated); });
}

Reply setMinSize(Window& window, const json& body) {
  return setSizeLike(window, body,
                     "Failed to set window min size. No Physical or Logical size was provided.",
                     [](Window& w, FloatSize s) { w.setMinSize(s); });
}

Reply setMaxSize(Window& window, const json& body) {
  return setSizeLike(window, body,
                     "Failed to set window max size. No Physical or Logical size was provided.",
                     [](Window& w, FloatSize s) { w.setMaxSize(s); });
}

Reply setPosition(Window& window, const json& body) {
  const json* value = payload::member(body, "value");
  auto position = PositionValue::from(value != nullptr ? *value : json());
  // The position is refused before the window is asked for anything, so a bad value leaves it
  // where it was.
  if (!position) {
    return replies::error(
        400, "Failed to set window position. No Physical or Logical position was provided.");
  }
  const double scale = position->unit == Unit::Logical ? window.scaleFactor() : 1.0;
  window.setPosition(position->physical(scale));
  return replies::yes();
}

Reply setCursorPosition(Window& window, const json& body) {
  const json* value = payload::member(body, "value");
  if (value == nullptr) {
    return replies::error(
        400, "Failed to set cursor position. No Physical or Logical position was provided.");
  }
  // The lenient reading has no empty result, unlike the one in setPosition. Once a value is there,
  // no further check stands between it and the cursor, so the 400 above is for a missing value
  // alone.
  const PositionValue position = PositionValue::lenient(*value);
  const double scale = position.unit == Unit::Logical ? window.scaleFactor() : 1.0;
  window.setCursorPosition(position.physical(scale));
  return replies::yes();
}

Reply move(Window& window, const json& body) {
  const bool animated = payload::boolOr(body, "animated", false);
  const json* pos = payload::member(body, "pos");
  // Both members are checked before the window is touched, so a refused move changes neither
  // position nor size.
  if (pos == nullptr) return replies::error(400, "pos is required");
  const json* size = payload::member(body, "size");
  if (size == nullptr) return replies::error(400, "size is required");
  // Read once, so that the position and the size are converted with the same factor.
  const double scale = window.scaleFactor();

  std::string type = payload::stringOr(*pos, "type");
  FloatPoint point{payload::coordinate(*pos, "x").value_or(0.0f),
                   payload::coordinate(*pos, "y").value_or(0.0f)};
  // Any type other than the exact word "Logical", or none at all, leaves the numbers as they are,
  // in pixels. A missing coordinate has become 0 by now and is no error.
  if (type == "Logical") point = {scaled(point.x, scale), scaled(point.y, scale)};

  // The size inherits the type of pos unless it brings its own text. With pos {"type": "Logical",
  // "x": 10, "y": 20} and size {"width": 100, "height": 50}, both are scaled; adding "type":
  // "Physical" to the size keeps it at 100 by 50 while the position is still scaled.
  if (auto sizeType = payload::stringOf(*size, "type")) type = *sizeType;
  FloatSize extent{payload::coordinate(*size, "width").value_or(0.0f),
                   payload::coordinate(*size, "height").value_or(0.0f)};
  if (type == "Logical") extent = {scaled(extent.width, scale), scaled(extent.height, scale)};

  window.move(point, extent, animated);
  return replies::yes();
}

// --- flags, style and theme

// A setter whose boolean key is required: missing, or of another JSON type, answers
// 400 Missing parameter: "key" and leaves the window alone.
CommandHandler setter(const char* key, std::function<void(Window&, bool)> operation) {
  // The key is checked after the window lookup, so a request with an unknown label and no value is
  // answered with the label error. key is stored as a bare pointer, which fits the string literals
  // of the command table.
  return onWindow([key, operation = std::move(operation)](Window& window, const json& body) {
    auto value = payload::boolOf(body, key);
    if (!value) return replies::missingParameter(key);
    operation(window, *value);
    return replies::yes();
  });
}

Reply setEnabled(Window& window, const json& body) {
  // A missing value enables the window, whereas a command built by setter would refuse the
  // request.
  window.setEnabled(payload::boolOr(body, "enabled", true));
  return replies::yes();
}

Reply requestUserAttention(Window& window, const json& body) {
  auto type = payload::wrappedInt32(body, "value");
  // Only presence is checked here; the number itself goes to the window without a range check.
  if (!type) return replies::missingParameter("value");
  window.requestUserAttention(*type);
  return replies::yes();
}

Reply theme(Window& window, const json&) {
  // 1 stands for dark and any other number for light, which agrees with the 0 and 1 that setTheme
  // passes.
  return replies::json(window.theme() == 1 ? "dark" : "light");
}

// Only the exact word "light" makes the frame light; anything else, or nothing, makes it dark.
// "updateView" has no meaning for a frame here.
Reply setTheme(Window& window, const json& body) {
  const std::string word = payload::stringOr(body, "theme");
  window.setTheme(word == "light" ? 0 : 1);
  return replies::ok();
}

Reply getSystemTheme(const json&, zrk::Webview*, http::HttpRequest*) {
  // The question is about the system and needs no label. The answer is plain text, while theme
  // answers with a JSON string.
  return replies::text(isSystemDarkTheme() ? "dark" : "light");
}

// --- monitors and the cursor (no window lookup, no failure)

Reply availableMonitors(const json&, zrk::Webview*, http::HttpRequest*) {
  // Starts as an array because a default JSON value is null: without any monitor the page gets []
  // to loop over.
  json list = json::array();
  for (const MonitorRecord& record : enumerateMonitors()) list.push_back(monitorToJson(record));
  return replies::json(list);
}

Reply primaryMonitor(const json&, zrk::Webview*, http::HttpRequest*) {
  return replies::json(monitorToJson(describePrimaryMonitor()));
}

// The monitor of the calling page's own window; a label in the body is not looked at.
Reply currentMonitor(const json&, zrk::Webview* webview, http::HttpRequest*) {
  // The local holds the window while its monitor is read. Without a calling webview, or with one
  // that has no window, the pointer is null and describeWindowMonitor falls back to the primary
  // monitor.
  std::shared_ptr<Window> window = webview != nullptr ? webview->window() : nullptr;
  return replies::json(monitorToJson(describeWindowMonitor(window.get())));
}

// A coordinate that is missing or no number counts as 0.
Reply monitorFromPoint(const json& body, zrk::Webview*, http::HttpRequest*) {
  const float x = payload::coordinate(body, "x").value_or(0.0f);
  const float y = payload::coordinate(body, "y").value_or(0.0f);
  return replies::json(monitorToJson(describeMonitorAtPoint(x, y)));
}

Reply cursorPosition(const json&, zrk::Webview*, http::HttpRequest*) {
  const auto [x, y] = cursorScreenPosition();
  return replies::json(positionToJson({x, y}));
}

// --- icon and taskbar progress

CommandHandler setIcon() {
  // Written out instead of using onWindow because it needs the calling webview: rid is looked up
  // among that webview's resources, while the label may name a different window.
  return [](const json& body, zrk::Webview* webview, http::HttpRequest*) -> Reply {
    auto found = lookupWindow(body, kEmptyLabel);
    if (!found.window) return found.failure;
    auto rid = payload::integer<int32_t>(body, "rid");
    if (!rid) return replies::error(400, "Icon resource id is required.");
    // A rid that leads to no icon is answered with false. The error replies are for a label
    // without a window and for a missing rid.
    return replies::json(setWindowIcon(found.window.get(), webview, *rid));
  };
}

// "value" {status, progress}: a status word sets the state (any other, or none, clears the
// progress); a number under "progress" is the completed part of 100, its fraction cut off.
Reply setProgressBar(Window& window, const json& body) {
  const json* value = payload::member(body, "value");
  if (value == nullptr) {
    return replies::error(400, "Failed to set progress bar. No value was provided.");
  }
  // Built anew for each request and passed on whole, so a request that sends just a progress does
  // not carry over the status of an earlier one.
  ProgressBarState state;
  if (auto status = payload::stringOf(*value, "status")) {
    static const std::pair<const char*, int> kStatuses[] = {
        {"none", 0}, {"normal", 1}, {"indeterminate", 2}, {"paused", 3}, {"error", 4}};
    for (const auto& [word, number] : kStatuses) {
      // The word must match exactly: "paused" sets 3, while "Paused" matches no row and leaves the
      // default status.
      if (*status == word) state.status = number;
    }
  }
  if (auto progress = payload::integer<int32_t>(*value, "progress")) {
    state.progress = static_cast<double>(*progress);
  }
  window.setProgressBar(state);
  return replies::yes();
}

}  // namespace

WindowPlugin::WindowPlugin() {
  name_ = "window";
  description_ = "window plugin";
  version_ = "1.0";
}

// Maps the command names a page sends to their handlers. The builder tells what the page gets:
// action answers yes, query a boolean, setter requires one boolean key, and onWindow leaves the
// reply to the command. Functions entered by address do their own label check or need no window.
// Nothing of a particular request is captured, so a handler takes all it needs from its arguments.
CommandTable WindowPlugin::commandTable() {
  return CommandTable{
      {"create", &create},
      {"close", action([](Window& w) { w.close(); }, kEmptyLabelClose)},
      {"destroy", action([](Window& w) { w.destroy(); }, kEmptyLabelDestroy)},
      {"title", onWindow([](Window& w, const json& body) {
         return replies::text(w.title(payload::boolOr(body, "from_option", false)));
       })},
      {"is_visible", query([](Window& w) { return w.isVisible(); })},
      {"is_closable", query([](Window& w) { return w.isClosable(); })},
      {"is_minimizable", query([](Window& w) { return w.isMinimizable(); })},
      {"is_maximizable", query([](Window& w) { return w.isMaximizable(); })},
      {"is_resizable", query([](Window& w) { return w.isResizable(); })},
      {"is_focused", query([](Window& w) { return w.isFocused(); })},
      {"is_fullscreen", query([](Window& w) { return w.isFullscreen(); })},
      {"is_minimized", query([](Window& w) { return w.isMinimized(); })},
      {"is_maximized", query([](Window& w) { return w.isMaximized(); })},
      {"has_title_bar", query([](Window& w) { return w.hasTitleBar(); })},
      {"is_activated", query([](Window& w) { return w.isActivated(); })},
      {"is_at_top", query([](Window& w) { return w.isAtTop(); })},
      {"is_restored", query([](Window& w) { return w.isRestored(); })},
      {"scale_factor", onWindow([](Window& w, const json&) {
         return replies::json(w.scaleFactor());
       })},
      {"device_scale_factor", onWindow([](Window& w, const json&) {
         return replies::json(w.deviceScaleFactor());
       })},
      {"outer_size", onWindow([](Window& w, const json&) {
         return replies::json(sizeToJson(w.outerSize()));
       })},
      {"outer_position", onWindow([](Window& w, const json&) {
         return replies::json(positionToJson(w.outerPosition()));
       })},
      {"inner_size", onWindow([](Window& w, const json&) {
         return replies::json(sizeToJson(w.innerSize()));
       })},
      {"inner_position", onWindow([](Window& w, const json&) {
         return replies::json(positionToJson(w.innerPosition()));
       })},
      {"titlebar_rect", onWindow([](Window& w, const json&) {
         return replies::json(rectToJson(w.titleBarRect()));
       })},
      {"center_to_parent", action([](Window& w) { w.centerToParent(); })},
      {"minimize", action([](Window& w) { w.setMinimized(true); })},
      {"unminimize", action([](Window& w) { w.setMinimized(false); })},
      {"maximize", action([](Window& w) { w.setMaximized(true); })},
      {"unmaximize", action([](Window& w) { w.setMaximized(false); })},
      {"toggle_maximize", action([](Window& w) { w.toggleMaximize(); })},
      {"show", action([](Window& w) { w.show(0); })},
      {"hide", action([](Window& w) { w.hide(); })},
      {"show_modal", onWindow([](Window& w, const json&) { return replies::json(w.showModal()); })},
      {"bring_to_top", action([](Window& w) { w.bringToTop(); })},
      {"set_focus", action([](Window& w) { w.setFocus(true); })},
      {"activate", action([](Window& w) { w.activate(); })},
      {"is_excluded_from_taskbar", query([](Window& w) { return w.isExcludedFromTaskbar(); })},
      {"is_content_edited", query([](Window& w) { return w.isContentEdited(); })},
      {"set_title", onWindow(&setTitle)},
      {"set_size", onWindow(&setSize)},
      {"set_position", onWindow(&setPosition)},
      {"move", onWindow(&move)},
      {"set_min_size", onWindow(&setMinSize)},
      {"set_max_size", onWindow(&setMaxSize)},
      {"set_cursor_position", onWindow(&setCursorPosition)},
      {"is_valid", &isValid},
      {"is_enabled", query([](Window& w) { return w.isEnabled(); })},
      {"parent_window", onWindow([](Window& w, const json&) { return labelOf(w.parentWindow()); })},
      {"owner_window", onWindow([](Window& w, const json&) { return labelOf(w.ownerWindow()); })},
      {"center", onWindow([](Window& w, const json& body) {
         w.center(payload::boolOr(body, "to_screen", false));
         return replies::ok();
       })},
      {"find", &find},
      {"theme", onWindow(&theme)},
      {"set_minimizable", setter("minimizable", [](Window& w, bool v) { w.setMinimizable(v); })},
      {"set_maximizable", setter("maximizable", [](Window& w, bool v) { w.setMaximizable(v); })},
      {"set_resizable", setter("resizable", [](Window& w, bool v) { w.setResizable(v); })},
      {"set_closable", setter("closable", [](Window& w, bool v) { w.setClosable(v); })},
      {"set_fullscreen", setter("fullscreen", [](Window& w, bool v) { w.setFullscreen(v); })},
      {"exclude_from_taskbar",
       setter("exclude", [](Window& w, bool v) { w.excludeFromTaskbar(v); })},
      {"set_visible", setter("visible", [](Window& w, bool v) { w.setVisible(v); })},
      {"set_always_on_top", setter("alwaysOnTop", [](Window& w, bool v) { w.setAlwaysOnTop(v); })},
      {"set_always_at_bottom",
       setter("alwaysAtBottom", [](Window& w, bool v) { w.setAlwaysAtBottom(v); })},
      {"set_content_protected",
       setter("contentProtected", [](Window& w, bool v) { w.setContentProtected(v); })},
      {"set_content_edited", setter("edited", [](Window& w, bool v) { w.setContentEdited(v); })},
      {"request_user_attention", onWindow(&requestUserAttention)},
      {"set_enabled", onWindow(&setEnabled, kEmptyLabelDestroy)},
      {"set_theme", onWindow(&setTheme)},
      {"get_system_theme", &getSystemTheme},
      {"available_monitors", &availableMonitors},
      {"primary_monitor", &primaryMonitor},
      {"current_monitor", &currentMonitor},
      {"monitor_from_point", &monitorFromPoint},
      {"cursor_position", &cursorPosition},
      {"set_icon", setIcon()},
      {"set_progress_bar", onWindow(&setProgressBar)},
  };
}

std::shared_ptr<Vesk::TObject> WindowPlugin::invoke(const std::string& command,
                                                    zrk::Webview* webview,
                                                    http::HttpResponseConnection* connection,
                                                    http::HttpRequest* request,
                                                    const nlohmann::json& payload) {
  (void)connection;
  // The table lives in this frame, so the entry found in it stays valid until the handler has
  // returned.
  const CommandTable table = commandTable();
  auto entry = table.find(command);
  // Null tells the caller that there is no such command, as distinct from a command that failed,
  // which gets an error reply.
  if (entry == table.end()) return nullptr;
  // The function's parameter is also called payload, but payload::Refused below still finds the
  // namespace, because name lookup before :: ignores variables.
  try {
    return entry->second(payload, webview, request);
  } catch (const payload::Refused& e) {
    // Handlers are tried in order, so this one has to stay ahead of the general one. A refused
    // request gets a 400 with the bare text, any other standard exception a 500 with a prefix.
    return replies::error(400, e.what());
  } catch (const std::exception& e) {
    return replies::error(500, std::string("Internal error: ") + e.what());
  }
}

void setWindowReuse(WindowReuse reuse) {
  // A create that has already taken its copy goes on with the old callback; later ones see the new
  // one. An empty function turns reuse off, since create tests the callback before calling it.
  std::lock_guard lock(reuseMutex);
  windowReuse = std::move(reuse);
}

void registerWindowPlugin() {
  registerPluginOnce<WindowPlugin>();
}

}  // namespace zrk::plugin

/*
 * Keeps the state of a top-level window that needs no native handle and builds the scripts that
 * tell its pages about it. Operations that name a webview look it up by label in the window's
 * list, and those meant for all webviews walk a copy of that list. Each shared list has its own
 * mutex, and page events go through the listener list to the EventDispatcher. The delegate
 * supplies the application's windows, so it must be set before initPageMetadata or onClosed can
 * reach other windows. initPageMetadata announces the window list to the pages, and onClosed
 * undoes this by closing webviews, updating the remaining windows and dropping listeners.
 */
#include "zrkwebview/window/window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "desk/window/icons.h"
#include "vesk/log.h"
#include "vesk/strings.h"
#include "zrkwebview/app/event-dispatcher.h"
#include "zrkwebview/webview/webview.h"

namespace zrk {

namespace {
// errorPage returns this with the %URL% marker still in place, inside a single-quoted JavaScript
// string.
const char kDefaultErrorPage[] =
    "<center>Erro occurred <span style=\"color:blue;cursor:pointer;\" "
    "onclick=\"window.location.href='%URL%'\">Refresh</span></center>";

// The script that hands a channel message to its callback, in the pieces around its three holes:
// the callback's number (twice), the payload and the message's order.
const char kChannelHead[] =
    ";(function(){ var window = typeof window==='undefined' ? globalThis : window; "
    "if( window['_";
const char kChannelCall[] = "'] ) { window['_";
const char kChannelMessage[] = "']({ message: JSON.parse('";
const char kChannelOrder[] = "'), id: ";
const char kChannelTail[] = " }); } })();";

// The page's array is emptied and refilled in place with splice, so code that already holds a
// reference to it sees the new entries. The window-created listener looks the label up first, so a
// window already in the list is not entered twice. _$updatePageAttribute, which
// updatePageAttributes calls, exists only where there is a document; a null value removes the
// attribute, and before the root element exists the change waits for DOMContentLoaded.
const char kWindowListTemplate[] =
    ";(function(){ var host = typeof window==='undefined' ? globalThis : window; "
    "host.__zrk_internals__.metadata.windows.splice(0, "
    "host.__zrk_internals__.metadata.windows.length); const windows = JSON.parse('{windows}'); "
    "for(const w of windows ){ host.__zrk_internals__.metadata.windows.push(w); } "
    "host.__zrk__.event.listen('zrk://window-created', function(data){ "
    "if(data.event==='zrk://window-created' ){ const w = "
    "host.__zrk_internals__.metadata.windows.find(function(w){ return "
    "w.label===data.payload.label; }); if( !w ){ "
    "host.__zrk_internals__.metadata.windows.push({label: data.payload.label}); } } }); "
    "if( typeof document!=='undefined' ){ window._$updatePageAttribute = function(attr, value){ "
    "if( document.documentElement ){ if( value==null ){ "
    "document.documentElement.removeAttribute(attr); } else { "
    "document.documentElement.setAttribute(attr, value); } } else { "
    "document.addEventListener('DOMContentLoaded', function(){ if( value==null ){ "
    "document.documentElement.removeAttribute(attr); } else { "
    "document.documentElement.setAttribute(attr, value); } }, {once: true}); } }; "
    "window._$updatePageAttribute('platform', 'windows'); "
    "window.dispatchEvent(new Event('_$updatePageAttribute_ready')); } })();";

// Returns straight after the splice, because the loop is still walking the array being shortened.
// The index i is counted by hand, as for-of gives none, and only the first entry with the label
// goes.
const char kRemovalTemplate[] =
    ";(function(){ var window = typeof window==='undefined' ? globalThis : window; let i = 0; "
    "for(const w of window.__zrk_internals__.metadata.windows ){ if( w.label=='{label}' ){ "
    "window.__zrk_internals__.metadata.windows.splice(i, 1); return; } i++; } })();";

// Compact JSON; text that is not valid UTF-8 is replaced rather than refused.
std::string compactJson(const nlohmann::json& value) {
  // Indent -1 keeps the text on one line. The library's default error handler would throw on
  // invalid UTF-8, and one bad label or payload would then stop the whole script.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// For example 3.7 gives 3, -3.7 gives -3, and 3e9 gives 2147483647.
int truncateToInt(float value) {
  if (std::isnan(value)) return 0;
  // INT32_MAX has no exact float and rounds up to 2147483648.0, so the test must be >= : that
  // value itself would not fit an int. The next smaller float, 2147483520, converts normally.
  if (value >= static_cast<float>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (value <= static_cast<float>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int>(value);
}

// Harmless after onClosed has already released the icon: adoptIcon then finds null equal to null
// and returns.
Window::~Window() { releaseIcon(); }

void Window::adoptIcon(desk::HICON icon) {
  desk::HICON previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(iconMutex_);
    // Adopting the icon already owned must change nothing; going on would destroy the handle the
    // window still holds.
    if (icon == ownedIcon_) return;
    previous = ownedIcon_;
    ownedIcon_ = icon;
  }
  // Destroyed outside the lock. The swap above made this call the sole holder of the old handle,
  // so two threads adopting at once cannot destroy the same icon twice.
  if (previous != nullptr) desk::DestroyIcon(previous);
}

desk::HICON Window::ownedIcon() {
  std::lock_guard<std::mutex> lock(iconMutex_);
  return ownedIcon_;
}

// ---- WindowDelegate defaults

std::shared_ptr<Window> WindowDelegate::findWindow(const std::string& label) {
  std::shared_ptr<Window> found;
  if (label.empty()) return found;
  // The visit cannot be stopped early, so the !found test is what makes the first match win over
  // later windows with the same label.
  forEachWindow([&](const std::shared_ptr<Window>& window) {
    if (!found && window && window->label() == label) found = window;
  });
  return found;
}

void WindowDelegate::addWindow(const std::shared_ptr<Window>&, bool) {}

void WindowDelegate::removeWindowByLabel(const std::string&) {}

uint32_t WindowDelegate::windowCount() {
  uint32_t count = 0;
  forEachWindow([&](const std::shared_ptr<Window>&) { ++count; });
  return count;
}

uint32_t WindowDelegate::quit(uint32_t) { return 0; }

// With the default quit, which starts nothing, this has no effect; a delegate that overrides only
// quit gets its version called here with no delay.
void WindowDelegate::lastWindowClosed() { quit(0); }

void WindowDelegate::emit(const std::string&, const std::string&, const std::string&,
                          const std::string&) {}

// ---- Window

const std::string& Window::label() {
  std::lock_guard<std::mutex> lock(labelMutex_);
  // Made under the lock, so two threads asking at the same time get the same label. Setting an
  // empty label later makes the next call generate a new one.
  if (label_.empty()) label_ = makeUniqueId("window_");
  return label_;
}

void Window::setLabel(const std::string& label) {
  std::lock_guard<std::mutex> lock(labelMutex_);
  label_ = label;
}

std::shared_ptr<Window> Window::parentWindow() {
  if (delegate_ == nullptr || parentLabel_.empty()) return nullptr;
  return delegate_->findWindow(parentLabel_);
}

std::string Window::errorPage() {
  std::lock_guard<std::mutex> lock(errorPageMutex_);
  return errorPage_.empty() ? std::string(kDefaultErrorPage) : errorPage_;
}

void Window::setErrorPage(const std::string& html) {
  std::lock_guard<std::mutex> lock(errorPageMutex_);
  errorPage_ = html;
}

void Window::addWebview(const std::shared_ptr<Webview>& webview, bool unique) {
  if (!webview) return;
  std::lock_guard<std::mutex> lock(webviewsMutex_);
  // Compares pointers, not labels: two different webviews with the same label can both be in the
  // list, and findWebview then returns the earlier one.
  if (unique && std::find(webviews_.begin(), webviews_.end(), webview) != webviews_.end()) return;
  webviews_.push_back(webview);
}

std::shared_ptr<Webview> Window::findWebview(const std::string& label, int* index) {
  std::lock_guard<std::mutex> lock(webviewsMutex_);
  for (size_t i = 0; i < webviews_.size(); ++i) {
    if (webviews_[i]->label() == label) {
      if (index != nullptr) *index = static_cast<int>(i);
      return webviews_[i];
    }
  }
  return nullptr;
}

void Window::removeWebview(const std::string& label) {
  // Declared before the lock guard and so destroyed after it. A webview whose last reference is
  // dropped here is destroyed with the mutex free, so its teardown may call back into the list.
  std::vector<std::shared_ptr<Webview>> removed;  // released after the lock
  std::lock_guard<std::mutex> lock(webviewsMutex_);
  // Moves the webviews to keep to the front in their old order, since webviewAt and the "vid" page
  // attribute depend on position. With labels a, b, a, c, removing a leaves b, c.
  auto keep = std::stable_partition(webviews_.begin(), webviews_.end(),
                                    [&](const auto& w) { return w->label() != label; });
  removed.assign(keep, webviews_.end());
  webviews_.erase(keep, webviews_.end());
}

void Window::removeWebview(const std::shared_ptr<Webview>& webview) {
  if (!webview) return;
  // Goes by label, so other webviews that share this one's label are removed too.
  removeWebview(webview->label());
}

void Window::forEachWebview(const WebviewVisitor& visitor) {
  if (!visitor) return;
  // The copy lets a visitor add or remove webviews without deadlocking on the mutex, and its
  // references keep each webview alive until its turn. A webview added during the visit is not
  // visited.
  std::vector<std::shared_ptr<Webview>> copy;
  {
    std::lock_guard<std::mutex> lock(webviewsMutex_);
    copy = webviews_;
  }
  for (const auto& webview : copy) visitor(webview);
}

std::shared_ptr<Webview> Window::webviewAt(int index) {
  std::lock_guard<std::mutex> lock(webviewsMutex_);
  // The sign is tested first, because a negative index cast to size_t becomes a huge number.
  if (index < 0 || static_cast<size_t>(index) >= webviews_.size()) return nullptr;
  return webviews_[static_cast<size_t>(index)];
}

unsigned int Window::webviewCount() {
  std::lock_guard<std::mutex> lock(webviewsMutex_);
  return static_cast<unsigned int>(webviews_.size());
}

void Window::addEventListener(uint64_t listenerId, const std::string& event) {
  std::lock_guard<std::mutex> lock(listenersMutex_);
  listeners_.push_back({listenerId, event});
}

// Hands out copies, so emit can deliver without holding the lock and listeners may be added or
// removed meanwhile.
std::vector<Window::ListenerEntry> Window::eventListeners(const std::string& event) {
  std::lock_guard<std::mutex> lock(listenersMutex_);
  std::vector<ListenerEntry> found;
  for (const auto& entry : listeners_) {
    if (entry.event == event) found.push_back(entry);
  }
  return found;
}

void Window::destroyBecause(const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(endReasonMutex_);
    // Stored before destroy, so that the reason is in place if the window ends during that call.
    // The lock is released first because endReason takes the same mutex.
    endReason_ = why;
  }
  destroy();
}

std::string Window::endReason() {
  std::lock_guard<std::mutex> lock(endReasonMutex_);
  return endReason_.empty() ? "its page closed it" : endReason_;
}

void Window::removeEventListeners(uint64_t listenerId) {
  std::lock_guard<std::mutex> lock(listenersMutex_);
  listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                  [&](const ListenerEntry& e) { return e.id == listenerId; }),
                   listeners_.end());
}

void Window::retainDelegate(const std::shared_ptr<WindowDelegate>& delegate) {
  if (!delegate) return;
  std::lock_guard<std::mutex> lock(retainedMutex_);
  retained_.push_back(delegate);
}

void Window::releaseDelegate(const WindowDelegate* delegate) {
  // As in removeWebview, this outlives the guard: dropping the last reference may destroy the
  // delegate, whose destructor can then use the window without meeting the held mutex.
  std::shared_ptr<WindowDelegate> released;  // dropped after the lock
  std::lock_guard<std::mutex> lock(retainedMutex_);
  auto it = std::find_if(retained_.begin(), retained_.end(),
                         [&](const auto& r) { return r.get() == delegate; });
  if (it == retained_.end()) return;
  released = std::move(*it);
  retained_.erase(it);
}

// Unlike forEachWebview, this calls the visitor with the mutex held. The visitor must not call
// retainDelegate, releaseDelegate or forEachRetained on the same window, as std::mutex is not
// recursive.
void Window::forEachRetained(
    const std::function<void(const std::shared_ptr<WindowDelegate>&)>& visitor) {
  std::lock_guard<std::mutex> lock(retainedMutex_);
  for (const auto& entry : retained_) {
    if (entry) visitor(entry);
  }
}

void Window::emit(const std::string& event, const nlohmann::json& payload,
                  const std::string& webviewLabel) {
  auto& dispatcher = EventDispatcher::instance();
  for (const auto& entry : eventListeners(event)) {
    if (!webviewLabel.empty()) {
      // A label that matches no webview drops the event for this listener; it does not fall back
      // to all webviews.
      if (auto webview = findWebview(webviewLabel)) {
        dispatcher.dispatchToPage(webview.get(), entry.id, payload);
      }
    } else {
      forEachWebview([&](const std::shared_ptr<Webview>& webview) {
        dispatcher.dispatchToPage(webview.get(), entry.id, payload);
      });
    }
  }
}

int Window::create(WindowDelegate*, const std::string&, WindowOptions) { return 1; }

void Window::evaluateScript(const std::string& script, const std::string& webviewLabel,
                            EvalCompletion completion, bool flag) {
  if (webviewLabel.empty()) {
    forEachWebview([&](const std::shared_ptr<Webview>& webview) {
      // The completion is copied for each webview, so it must not be moved here, unlike in the
      // single-webview case below.
      webview->evaluateScript(script, completion, flag);
    });
    return;
  }
  if (auto webview = findWebview(webviewLabel)) {
    webview->evaluateScript(script, std::move(completion), flag);
  }
}

void Window::evaluateScriptInAll(const std::string& script, EvalCompletion completion, bool flag) {
  forEachWebview([&](const std::shared_ptr<Webview>& webview) {
    webview->evaluateScript(script, completion, flag);
  });
}

// For channel "__channel__:7", payload 5 and order 3 the core of the script reads: if(
// window['_7'] ) { window['_7']({ message: JSON.parse('5'), id: 3 }); }. A page without that
// callback ignores the message.
void Window::sendChannelMessage(const std::string& channelId, const std::string& payload,
                                int order, const std::string& webviewLabel) {
  // The callback number sits inside a quoted property name and the payload inside a quoted
  // string: both are escaped, so neither can end its literal.
  // The script is put together in one pass: the payload is the page's own text and may hold
  // anything, "{calls}" or "{func}" among it, which a later replacement would change.
  const std::string func = escapeJsString(replaceAllCopy(channelId, "__channel__:", ""));
  std::string script;
  // 192 covers the fixed pieces and the order number. Escaping can lengthen the payload beyond
  // this estimate, in which case the string simply grows.
  script.reserve(payload.size() + 2 * func.size() + 192);
  script.append(kChannelHead).append(func).append(kChannelCall).append(func).append(kChannelMessage);
  script.append(escapeJsString(payload)).append(kChannelOrder).append(std::to_string(order)).append(kChannelTail);
  evaluateScript(script, webviewLabel, nullptr, false);
}

void Window::sendChannelMessageJson(const std::string& channelId, const nlohmann::json& payload,
                                    int order, const std::string& webviewLabel) {
  sendChannelMessage(channelId, compactJson(payload), order, webviewLabel);
}

FloatRect Window::titleBarRect() {
  // The fallback below has width 0 and height 40. updatePageAttributes reads the option directly,
  // so pages are never sent the fallback as "tbrect".
  if (options_.titleBarRect) return *options_.titleBarRect;
  return FloatRect{0, 0, 0, 40.0f};
}

FloatPoint Window::webviewToWindowPoint(const std::string& webviewLabel, FloatPoint point) {
  auto webview = findWebview(webviewLabel);
  if (!webview) return point;
  // The shared pointer in this scope keeps the webview alive while the overload works on the raw
  // one.
  return webviewToWindowPoint(webview.get(), point);
}

void Window::updatePageAttributes(const std::string& webviewLabel) {
  int index = 0;
  auto webview = findWebview(webviewLabel, &index);
  if (!webview) return;
  if (!hasTitleBar() && options_.titleBarRect) {
    const FloatRect& r = *options_.titleBarRect;
    char text[160];
    // 160 bytes are enough: the fixed text takes 43 characters and four 32-bit numbers at most 11
    // each, 87 in all plus the terminator. Clamping by truncateToInt is what keeps each number
    // within that length.
    std::snprintf(text, sizeof text, "_$updatePageAttribute('tbrect', '[%d, %d, %d, %d]')",
                  truncateToInt(r.x), truncateToInt(r.y), truncateToInt(r.width),
                  truncateToInt(r.height));
    webview->evaluateScript(text, nullptr, false);
  }
  // Pages choose webview labels: the label is escaped so that it stays one string literal.
  std::string script = "_$updatePageAttribute('vlabel','" + escapeJsString(webview->label()) + "');";
  script += "_$updatePageAttribute('vid','" + std::to_string(index) + "');";
  if (isMaximized()) {
    script += "_$updatePageAttribute('state', 'maximized');";
  } else if (isMinimized()) {
    script += "_$updatePageAttribute('state', 'minimized');";
  }
  if (!isMaximizable()) script += "_$updatePageAttribute('maximizable', '0');";
  if (!isMinimizable()) script += "_$updatePageAttribute('minimizable', '0');";
  if (!isClosable()) script += "_$updatePageAttribute('closable', '0');";
  // Comes last in the script, so a page handling the event finds the attributes above already set.
  script += "window.dispatchEvent(new Event('zrk-page-updated'));";
  webview->evaluateScript(script, nullptr, false);
}

void Window::setTitle(const std::string& title) {
  std::lock_guard<std::mutex> lock(titleMutex_);
  title_ = title;
}

// setTitle leaves the options alone, so the two sources can differ once the title has been
// changed.
std::string Window::title(bool fromOptions) {
  if (fromOptions) return options_.title;
  std::lock_guard<std::mutex> lock(titleMutex_);
  return title_;
}

void Window::initPageMetadata() {
  if (delegate_ == nullptr) return;
  nlohmann::json windows = nlohmann::json::array();
  // parentWindow may visit the window list again from inside this visit, which works because the
  // delegate's contract is to call visitors without holding a lock. An entry has no "parent" when
  // none is named or found.
  delegate_->forEachWindow([&](const std::shared_ptr<Window>& window) {
    nlohmann::json entry = nlohmann::json::object();
    entry["label"] = window->label();
    if (auto parent = window->parentWindow()) entry["parent"] = parent->label();
    windows.push_back(std::move(entry));
  });
  // The list goes into a single-quoted literal read by JSON.parse: escaped for the literal, with
  // labels that are not valid UTF-8 replaced rather than refused.
  std::string script = kWindowListTemplate;
  replaceAll(script, "{windows}", escapeJsString(compactJson(windows)));
  // shared_from_this requires the window to be held by a shared_ptr; otherwise it throws
  // std::bad_weak_ptr. Listing comes before the visit below so that this window's own webviews can
  // be reached by it.
  delegate_->addWindow(shared_from_this(), true);
  delegate_->forEachWindow([&](const std::shared_ptr<Window>& window) {
    window->forEachWebview([&](const std::shared_ptr<Webview>& webview) {
      webview->addScriptOnDocumentCreated(script, nullptr);
    });
  });
}

void Window::onClosed() {
  // The native window is going: nothing shows the icon any more.
  releaseIcon();
  std::vector<std::shared_ptr<Webview>> closed;
  {
    std::lock_guard<std::mutex> lock(webviewsMutex_);
    // Closed from a copy, so a webview may change the window's list while closing. The copy is
    // also needed further down, to tell the closed pages' listeners from those of other windows.
    closed = webviews_;
  }
  for (const auto& webview : closed) {
    // Caught for each webview, so one that fails to close does not keep the others open or skip
    // the cleanup that follows.
    try {
      webview->close();
    } catch (const std::exception& e) {
      ZRK_LOG_ERROR("closing webview %s: %s", webview->label().c_str(), e.what());
    }
  }
  const std::string closedLabel = label();
  std::shared_ptr<Window> keep;
  if (delegate_ != nullptr) {
    // Holds a reference until this method returns. Removing the window from the delegate's list
    // may drop the last other one, and the object would be destroyed while still running this
    // code.
    keep = delegate_->findWindow(closedLabel);
    std::string removal = kRemovalTemplate;
    replaceAll(removal, "{label}", escapeJsString(closedLabel));
    // Must precede the windowCount test at the end, or the closing window would still be counted
    // and lastWindowClosed would not be called.
    delegate_->removeWindowByLabel(closedLabel);
    const nlohmann::json payload = {{"label", closedLabel}};
    delegate_->forEachWindow([&](const std::shared_ptr<Window>& window) {
      // Still needed after the removal, since the default removeWindowByLabel does nothing and the
      // visit can then include this window.
      if (window.get() == this) return;
      window->evaluateScript(removal, "", nullptr, true);
      window->emit("zrk://destroyed", payload, "");
    });
  }
  auto& dispatcher = EventDispatcher::instance();
  std::vector<uint64_t> ids;
  // Ids are gathered first and unlistened afterwards, so the dispatcher's listeners are not
  // changed while they are being visited.
  auto collect = [&ids](const std::shared_ptr<EventItem>& item) { ids.push_back(item->id); };
  dispatcher.forEachListener("", closedLabel, "Window", collect);
  // Webview labels repeat across windows (every window's first webview bears the same one): a
  // listener that a page of another window registered stays; those of the closed pages, and those
  // no live page holds, go.
  for (const auto& webview : closed) {
    dispatcher.forEachListener("", webview->label(), "Webview", [&](const std::shared_ptr<EventItem>& item) {
      // The owner is held weakly: if its page is gone, lock gives null, elsewhere is false and the
      // listener is dropped.
      auto holder = item->owner.lock();
      const bool elsewhere = holder && std::none_of(closed.begin(), closed.end(), [&](const auto& w) {
        return w.get() == holder.get();
      });
      if (!elsewhere) ids.push_back(item->id);
    });
  }
  // Two closed webviews with the same label collect the same listeners twice. Sorting brings equal
  // ids together for unique: 5, 3, 5 becomes 3, 5, and each is unlistened once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (uint64_t id : ids) dispatcher.unlisten(id);
  // Done last, because the delegate may end the application's loop here, and by now the webviews
  // are closed and the listeners dropped.
  if (delegate_ != nullptr && delegate_->windowCount() == 0) delegate_->lastWindowClosed();
}

}  // namespace zrk

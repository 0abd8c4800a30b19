/*
 * Shows toasts on request of a page and reports what becomes of them. A "notify" command hops from
 * the calling thread to the main queue, where the options become a toast template, a handler is
 * made and its context (webview, channel, id) is stored in a mutex-guarded map keyed by the
 * handler's address. The notifier later calls the handler, which copies its context out of that
 * map and sends the event to the page's channel. The context has to be stored before the toast is
 * shown, and the mutex must be free whenever the notifier or a webview is called. The permission
 * commands touch none of this and answer at once.
 */
#include "zrkwebview/http-plugins/notification/notification-plugin.h"

#include <stdexcept>

#include "libdispatch/src/dispatch.h"
#include "pelmora/version.h"
#include "toast/template.h"
#include "vesk/log.h"
#include "vesk/strings.h"
#include "zrkwebview/http-plugins/ipc/channel-id.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/webview/webview.h"

namespace zrk::plugin {

namespace {

using json = nlohmann::json;

// Polls every 300 ms until the bridge object exists, then calls init once; an exception from init
// ends in the page's console and does not trigger another try.
constexpr const char* kInitScript =
    ";(function(){ const initNotification = function(){ if( typeof window.__zrk__=== "
    "'undefined' ){ setTimeout(initNotification, 300); return; } try{ "
    "__zrk__.notification.init(); }catch(ex){ console.error(ex); } }; initNotification(); })();";

// The first of the two keys that holds a string ("" when neither does).
std::string stringOption(const json& options, const char* key, const char* fallback) {
  if (auto v = payload::stringOf(options, key)) return *v;
  return payload::stringOr(options, fallback);
}

// The context of a handler, copied out so nothing is sent under the lock.
std::optional<ToastEventContext> contextOf(const ToastEventHandler* handler, bool remove) {
  // The mutex is not recursive, so a caller must not hold it already; the destructor also comes
  // through here.
  std::lock_guard<std::mutex> lock(toastContextsMutex());
  auto& contexts = toastContexts();
  auto it = contexts.find(handler);
  if (it == contexts.end()) return std::nullopt;
  ToastEventContext context = it->second;
  // Lookup and removal share one lock, so when two final events meet, just the first gets the
  // context and the other sends nothing.
  if (remove) contexts.erase(it);
  return context;
}

// Delivers a value to a page's one-shot callback.
void deliver(zrk::Webview* webview, const json& payload, const json& value) {
  // The callback is optional: without a webview, or with a missing or zero "handler", the value is
  // dropped and the HTTP reply alone carries the answer.
  if (webview == nullptr) return;
  const auto id = payload::integer<uint32_t>(payload, "handler");
  if (!id || *id == 0) return;
  webview->sendChannelData(*id, value);
}

// Answers twice, through the page's callback and as the HTTP body, and the two may differ:
// "request_permission" delivers the string "granted" to the callback while its body is the text
// true.
std::shared_ptr<http::HttpResponse> permissionReply(const json& payload, zrk::Webview* webview,
                                                    const json& value, std::string body,
                                                    const char* mime) {
  deliver(webview, payload, value);
  return std::make_shared<http::HttpMimeResponse>(std::move(body), mime);
}

}  // namespace

// Guards every access to the map below; being function-local, it is constructed on first use,
// whichever thread comes first.
std::mutex& toastContextsMutex() {
  static std::mutex m;
  return m;
}

// The address serves purely as a key and is never followed. Since a handler's destructor removes
// its entry, a later handler placed at the same address cannot inherit an old context.
std::map<const ToastEventHandler*, ToastEventContext>& toastContexts() {
  static std::map<const ToastEventHandler*, ToastEventContext> contexts;
  return contexts;
}

size_t toastContextCount() {
  std::lock_guard<std::mutex> lock(toastContextsMutex());
  return toastContexts().size();
}

// ---- the handler -------------------------------------------------------------------------------

ToastEventHandler::~ToastEventHandler() { contextOf(this, true); }

// Leaves the context in the map, because a dismissal may still follow and needs it. Empty
// arguments are logged but not reported.
void ToastEventHandler::toastActivated(const std::u16string& arguments) {
  const std::string text = toUtf8(arguments);
  ZRK_LOG_INFO("onActivated: %s\n", text.c_str());
  if (arguments.empty()) return;
  if (auto context = contextOf(this, false)) sendEvent(*context, "activated", text);
}

// An activation without arguments has no action id to pass on, so it is logged and the page hears
// nothing.
void ToastEventHandler::toastActivated() { ZRK_LOG_INFO("onActivated\n"); }

// An unlisted reason leaves the word empty; the event is still sent, with "reason" as an empty
// string, and the context is removed all the same.
void ToastEventHandler::toastDismissed(int32_t reason) {
  ZRK_LOG_INFO("onDismissed: %d\n", reason);
  std::string word;
  switch (reason) {
    case toast::UserCanceled: word = "canceled"; break;
    case toast::ApplicationHidden: word = "hidden"; break;
    case toast::TimedOut: word = "timeout"; break;
    default: break;
  }
  // A dismissal is the toast's last event.
  if (auto context = contextOf(this, true)) sendEvent(*context, "dismissed", word);
}

void ToastEventHandler::toastFailed() {
  ZRK_LOG_INFO("onFailed\n");
  if (auto context = contextOf(this, true)) sendEvent(*context, "failed", std::string());
}

// Static and fed with a copy, so it needs neither the handler nor the lock. Channel 0 means the
// page gave no handler; a webview that has gone makes the weak pointer's lock fail, and the event
// is dropped.
void ToastEventHandler::sendEvent(const ToastEventContext& context, const std::string& event,
                                  const std::string& value) {
  if (context.channel == 0) return;
  auto webview = context.webview.lock();
  if (!webview) return;
  json message = json::object();
  message["event"] = event;
  message["id"] = context.id;
  // "failed" passes all three tests and goes out with just "event" and "id". An "activated" with
  // an empty value falls to the last test and returns unsent.
  if (event == "dismissed") {
    message["reason"] = value;
  } else if (event == "activated" && !value.empty()) {
    message["actionId"] = value;
  } else if (event != "failed") {
    return;
  }
  // The message travels as a JSON string that itself holds JSON text. The replace handler swaps
  // invalid UTF-8 for the replacement character, where the default dump would throw out of a
  // notifier callback.
  webview->sendChannelMessage(context.channel,
                              json(message.dump(-1, ' ', false, json::error_handler_t::replace)),
                              static_cast<uint32_t>(-1));
}

// ---- the toast work ----------------------------------------------------------------------------

void showToastNotification(const std::shared_ptr<zrk::Webview>& webview, const json& options,
                           std::atomic<bool>& toastInitialized) {
  toast::Notifier& notifier = toast::Notifier::instance();
  if (!notifier.isCompatible()) return;
  // The name and the model id are set before initialize, and the flag keeps later calls from
  // repeating the set-up.
  if (!toastInitialized.load()) {
    toastInitialized.store(true);
    const auto& info = pelmora::versionInfo();
    notifier.setAppName(toUtf16(info.productName));
    notifier.setAppUserModelId(toast::Notifier::makeAppUserModelId(
        toUtf16(info.company), toUtf16(info.productName), toUtf16(info.identifier),
        toUtf16(info.productVersion)));
    if (!notifier.initialize()) return;
  }

  const std::string id = stringOption(options, "id", "id");
  const std::string title = stringOption(options, "title", "summary");
  const std::string body = stringOption(options, "body", "largeBody");
  const std::string icon = payload::pathOr(options, "icon");
  const std::string largeIcon = payload::pathOr(options, "largeIcon");
  const std::string handler = stringOption(options, "handler", "handler");

  if (title.empty() && body.empty()) throw std::runtime_error("empty title and body");
  // Adding 1 to the kind relies on each two-line template directly following its one-line partner
  // in the enum. A title with a body and no picture gives Text01 + 1; a title alone stays at
  // Text01.
  const int32_t baseKind = !icon.empty() || !largeIcon.empty() ? toast::ToastTemplate::ImageAndText01
                                                               : toast::ToastTemplate::Text01;
  const bool twoLines = !title.empty() && !body.empty();
  toast::ToastTemplate tmpl(twoLines ? baseKind + 1 : baseKind);
  if (twoLines) {
    tmpl.setText(toUtf16(title), 0);
    tmpl.setText(toUtf16(body), 1);
  } else {
    tmpl.setText(toUtf16(title.empty() ? body : title), 0);
  }
  // One picture at most is used: with both given, the large one becomes the hero image and the
  // small icon is ignored.
  if (!largeIcon.empty()) {
    tmpl.setHeroImage(toUtf16(largeIcon), false);
  } else if (!icon.empty()) {
    tmpl.setImage(toUtf16(icon), toast::ToastTemplate::Square);
  }
  // Entries that are not objects are skipped, so one bad action does not cost the page its
  // notification.
  if (const json* actions = payload::arrayOf(options, "actions")) {
    for (const json& action : *actions) {
      if (!action.is_object()) continue;
      tmpl.addAction(toUtf16(payload::stringOr(action, "title")),
                     toUtf16(payload::stringOr(action, "id")));
    }
  }
  // Parsed before the handler is made, so a malformed channel throws while there is still no
  // handler or map entry to clean up.
  const uint32_t channel = handler.empty() ? 0 : parseChannelCallback(handler);

  // The context is in place before the toast can report anything; a toast that was not shown
  // takes it out again. Only the UI thread makes handlers, so the address names this one.
  auto* eventHandler = new ToastEventHandler();
  {
    // The braces release the mutex before showToast: if the notifier calls the handler or lets it
    // go during that call, the handler takes the same mutex and would deadlock.
    std::lock_guard<std::mutex> lock(toastContextsMutex());
    toastContexts()[eventHandler] = ToastEventContext{webview, channel, id};
  }
  // The handler may already be gone here, so its pointer is used as a key and nothing more;
  // erasing a key its destructor has removed does nothing.
  if (notifier.showToast(tmpl, eventHandler) == -1) {
    std::lock_guard<std::mutex> lock(toastContextsMutex());
    toastContexts().erase(eventHandler);
  }
}

// ---- the plugin --------------------------------------------------------------------------------

NotificationPlugin::NotificationPlugin() {
  name_ = "notification";
  description_ = "notification plugin";
  version_ = "1.0";
}

std::string NotificationPlugin::initScript() { return kInitScript; }

std::shared_ptr<Vesk::TObject> NotificationPlugin::invoke(const std::string& command,
                                                          zrk::Webview* webview,
                                                          http::HttpResponseConnection* connection,
                                                          http::HttpRequest* request,
                                                          const json& payload) {
  (void)connection;
  // A webview no owner holds any more throws std::bad_weak_ptr here, outside the commands.
  std::shared_ptr<zrk::Webview> owner = webview != nullptr ? webview->shared_from_this() : nullptr;
  // Built anew for each call because the "notify" entry captures this call's owner, which keeps
  // the webview alive until the toast work is done.
  CommandTable table{
      {"request_permission",
       [](const json& p, zrk::Webview* w, http::HttpRequest*) {
         return permissionReply(p, w, json("granted"), "true", "text/plain");
       }},
      {"is_permission_granted",
       [](const json& p, zrk::Webview* w, http::HttpRequest*) {
         return permissionReply(p, w, json(true), "true", "application/json");
       }},
      {"notify",
       [this, owner](const json& p, zrk::Webview*, http::HttpRequest*) {
         const json* given = payload::member(p, "options");
         const json options = given != nullptr ? *given : json();
         // A picture is named by its path: a NUL would cut it to another file's name.
         for (const char* key : {"icon", "largeIcon"}) payload::pathOf(options, key);
         // The UI-thread task never throws: a refusal travels back as text.
         std::string refusal;
         // A flag apart from the text, so that a refusal whose message is empty still counts as
         // one.
         bool refused = false;
         // Blocks until the task has run, which is what makes capturing the locals by reference
         // valid. It must not be reached on the main thread, where a synchronous dispatch to the
         // main queue would wait for itself.
         dispatch_sync(dispatch_get_main_queue(), [&] {
           try {
             showToastNotification(owner, options, toastInitialized);
           } catch (const std::exception& e) {
             refused = true;
             refusal = e.what();
           } catch (...) {
             refused = true;
             refusal = "notification failed";
           }
         });
         // Thrown again on the calling thread, where the command runner turns it into the 400
         // reply.
         if (refused) throw std::runtime_error(refusal);
         return std::static_pointer_cast<http::HttpResponse>(
             std::make_shared<http::HttpMimeResponse>("true", "application/json"));
       }},
  };
  return runCommandOr400(table, command, payload, webview, request);
}

// The static initialiser runs once even if several threads register together, so the stop hook is
// added a single time.
void registerNotificationPlugin() {
  static const bool registered = [] {
    registerPluginOnce<NotificationPlugin>();
    // Toasts still shown are hidden and the notifications' signal thread stops while the main
    // queue still serves the events it may be delivering.
    addStopHook(StopPhase::loopEnded, "notification", &stopNotifications);
    return true;
  }();
  (void)registered;
}

void stopNotifications() { toast::Notifier::resetInstance(); }

}  // namespace zrk::plugin

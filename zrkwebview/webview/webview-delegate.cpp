/*
 * Connects a webview's page with the native side in both directions. At setup it registers the
 * scripts that prepare the page, and it passes page requests to the router. Events go out as small
 * scripts built from templates. Messages from the page are JSON and are either the reply to an
 * earlier native call, matched by callback id, or a call of a registered native handler. Window
 * and webview are held weakly, so work that needs them locks them first and gives up when they are
 * gone. Handlers and waiting reply callbacks sit in two maps with a mutex each, and run outside
 * those locks.
 */
#include "zrkwebview/webview/webview-delegate.h"

#include <exception>
#include <vector>

#include "scripts/page_scripts.h"
#include "vesk/log.h"
#include "vesk/strings.h"
#include "vesk/tdata.h"
#include "vesk/tdictionary.h"
#include "vesk/tnotification.h"
#include "vesk/tstring.h"
#include "zrkwebview/http-plugins/ipc/ipc-plugin.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http/handler-list.h"
#include "zrkwebview/http/request-router.h"
#include "zrkwebview/plugin/plugin.h"
#include "zrkwebview/window/window.h"

namespace zrk {

namespace {

// Replaces the page's alert, confirm and prompt by versions that put their extra arguments into
// option tags ahead of the message, which the native dialogs read.
const char kDialogOverrideScript[] =
    ";(function(){ var window = typeof window==='undefined' ? globalThis : window; "
    "var savedAlert = window.alert, savedConfirm = window.confirm, savedPrompt = window.prompt; "
    "function isText(v){ return typeof v==='string' && v.length > 0; } "
    "function withPrefix(prefix, msg){ return prefix.length > 0 ? prefix + ':' + msg : msg; } "
    "function buttons(title, ok, cancel){ var p = ''; "
    "if( isText(title) ) p += '[TITLE=' + title + ']'; "
    "if( ok ) p += '[OK=' + ok + ']'; "
    "if( cancel ) p += '[CANCEL=' + cancel + ']'; return p; } "
    "window.alert = function(msg, title, closeButton, alterButton, alterOnce, alterCmd){ var p = ''; "
    "if( isText(title) ) p += '[TITLE=' + title + ']'; "
    "if( closeButton ) p += '[CLOSE=' + closeButton + ']'; "
    "if( isText(alterButton) ) p += '[ALTER=' + alterButton + ']'; "
    "if( alterOnce === true ) p += '[ALTER_ONCE=\"1\"]'; "
    "if( isText(alterCmd) ) p += '[ALTER_CMD=\"' + alterCmd + '\"]'; "
    "return savedAlert.call(window, withPrefix(p, msg)); }; "
    "window.confirm = function(msg, title, okButton, cancelButton){ "
    "return savedConfirm.call(window, withPrefix(buttons(title, okButton, cancelButton), msg)); }; "
    "window.prompt = function(msg, title, defaultValue, okButton, cancelButton){ "
    "return savedPrompt.call(window, withPrefix(buttons(title, okButton, cancelButton), msg), "
    "defaultValue); }; })();";

// Defines the page function that emit calls. It looks up the listeners of the event, skips ids
// that have none, and passes the same eventData object to each listener with only its id changed.
// Because "var window" is hoisted, typeof reads the still undefined local name, so window is bound
// to globalThis. A property made by defineProperty is read-only by default, so the page cannot
// assign over the function.
const char kDispatchFunctionScript[] =
    ";(function(){ var window = typeof window==='undefined' ? globalThis : window; "
    "Object.defineProperty(window, '{fn}', { value: function(eventData, ids){ const listeners = "
    "(window['{listeners}'] && window['{listeners}'][eventData.event]) || []; for(const id of ids "
    "){ const listener = listeners[id]; if( listener ){ eventData.id = id; if( typeof "
    "listener.handler==='function' ){ listener.handler(eventData); } else { try{ throw new "
    "Error(\"handler is not a function\"); }catch(err){ console.warn(err.stack); "
    "console.warn(eventData); } } } } } }); })();";

// Makes the page's objects for its own window and webview, and drops a webview from the page's
// list when its closing is announced. It uses window.__zrk__ and window.__zrk_internals__ without
// creating them, so both must exist when it runs.
const char kCurrentViewScript[] =
    ";(function(){ var window = typeof window==='undefined' ? globalThis : window; const win = new "
    "window.__zrk__.window.Window('{windowLabel}', {skip: true}); "
    "window.__zrk_internals__.metadata['currentWindow'] = win; const view = new "
    "window.__zrk__.webview.Webview(win,'{webviewLabel}', {skip: true}); "
    "window.__zrk_internals__.metadata['currentWebview'] = view; try{ "
    "view.listen('zrk://webview-closed', function(data){ try{ let idx = "
    "window.__zrk_internals__.metadata.webviews.findIndex(function(v){ return "
    "v.label==data.payload.label; }); if( idx > -1) "
    "window.__zrk_internals__.metadata.webviews.splice(idx, 1); }catch(ex){ console.warn(ex)} }); "
    "}catch(ex){ console.warn(ex) } })();";

// Empties the array in place and refills it, so page code that holds a reference to the array sees
// the new list, and running the script again replaces entries instead of doubling them.
const char kWebviewsScript[] =
    ";(function(){ window.__zrk_internals__.metadata.webviews.splice(0, "
    "window.__zrk_internals__.metadata.webviews.length); const webviews = "
    "JSON.parse('{webviews}'); for(const v of webviews ){ "
    "window.__zrk_internals__.metadata.webviews.push(v); } })();";

const char kWindowsScript[] =
    ";(function(){ window.__zrk_internals__.metadata.windows.splice(0, "
    "window.__zrk_internals__.metadata.windows.length); const windows = JSON.parse('{windows}'); "
    "for(const w of windows ){ window.__zrk_internals__.metadata.windows.push(w); } })();";

// The tables have no prototype, so an event called "toString" finds nothing inherited.
// "configurable: true" is what lets the unlisten script delete the entry, and lets a second listen
// with the same id replace it. {target} is parsed as JSON by the page, while {handler} is inserted
// as code, which is why listen restricts its form.
const char kListenScript[] =
    ";(function(){ var window = typeof window==='undefined' ? globalThis : window; "
    "if(window['{listeners}'] === void 0 ){ Object.defineProperty(window, '{listeners}', { value: "
    "Object.create(null) }) } if( window['{listeners}']['{event}'] === void 0 ){ "
    "Object.defineProperty(window['{listeners}'], '{event}', { value: Object.create(null) }) } "
    "const eventListeners = window['{listeners}']['{event}']; const listener = { target: "
    "JSON.parse('{target}'), handler: {handler} }; Object.defineProperty(eventListeners, "
    "'{event_id}', { value: listener, configurable: true }); })();";

// An unknown event leaves listeners undefined and the script does nothing. The id is inserted
// without quotes, so it has to be plain digits.
const char kUnlistenScript[] =
    ";(function(){ var window = typeof window==='undefined' ? globalThis : window; const listeners "
    "= (window['{listeners}'] || {})['{event}']; if( listeners ) { delete "
    "window['{listeners}']['{event}'][{event_id}]; } })();";

// The message goes between head and tail inside a single-quoted JavaScript string, so it must come
// from serializeForScript, which escapes it.
const char kCallScriptHead[] = "try{window.__zrk_msg__.notify('";
const char kCallScriptTail[] =
    "'); }catch(ex){console.error(ex);console.warn('WebViewJavascriptBridge not found in:' + "
    "window.location.href);console.log(window.WebViewJavascriptBridge);}";
const char kResponseScriptHead[] = "try{window.__zrk_msg__.response('";
const char kResponseScriptTail[] = "'); } catch(ex){console.error(ex); }";
const char kNotifyScriptHead[] = "try{window.__zrk_msg__.notify('";
const char kNotifyScriptTail[] = "'); } catch(ex){console.error(ex); }";

// Accepts 1 to 20 digits and nothing else: no sign, space or point. Listener ids that pass are put
// into scripts unescaped, so loosening this would let other text become code.
bool isDecimal(const std::string& text) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "window['_<digits>']", the only handler expression a listener may have.
bool isPageCallbackExpression(const std::string& text) {
  const std::string head = "window['_";
  const std::string tail = "']";
  // Head and tail take 9 and 2 characters, so "window['_42']" with its 13 leaves the digits "42".
  // At 11 or fewer there is no room for a digit; refusing those here also keeps the length
  // subtraction below from wrapping.
  if (text.size() <= head.size() + tail.size()) return false;
  if (text.compare(0, head.size(), head) != 0) return false;
  if (text.compare(text.size() - tail.size(), tail.size(), tail) != 0) return false;
  return isDecimal(text.substr(head.size(), text.size() - head.size() - tail.size()));
}

// Runs one step of the script injection; a failure is logged and the next step still runs.
template <typename Step>
void injectionStep(const char* name, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    ZRK_LOG_ERROR("script injection, %s: %s", name, e.what());
  } catch (...) {
    ZRK_LOG_ERROR("script injection, %s: %s", name, "unknown exception");
  }
}

std::string messageOf(const std::exception& e) {
  const char* text = e.what();
  // Building a string from a null pointer is undefined, so a null or empty text gets a fixed
  // wording.
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("Unknown exception");
}

}  // namespace

WebviewDelegate::WebviewDelegate(std::weak_ptr<Window> window, std::weak_ptr<Webview> webview)
    : webview_(std::move(webview)), window_(std::move(window)) {}

void WebviewDelegate::onTitleChanged(const std::string& title) { (void)title; }

void WebviewDelegate::onClosed() {}

void WebviewDelegate::onNavigationStarting(Webview* webview) { (void)webview; }

void WebviewDelegate::onNavigationCompleted(Webview* webview) { (void)webview; }

void WebviewDelegate::runScript(Webview& webview, const std::string& script) {
  webview.evaluateScript(script, nullptr, true);
}

void WebviewDelegate::injectScripts() {
  auto webview = webview_.lock();
  if (!webview) return;
  auto window = window_.lock();
  if (!window) return;
  // May be null. Steps that need the application call requireApp, whose exception is caught by
  // injectionStep, so just those steps are skipped and logged while the others still run.
  WindowDelegate* app = window->delegate();
  auto add = [&](const std::string& script) { webview->addScriptOnDocumentCreated(script, nullptr); };
  auto requireApp = [&] {
    if (app == nullptr) throw std::runtime_error("the window has no application");
  };

  // The steps below register their scripts in the order written. The later ones, such as the
  // current view and the metadata, use page objects they do not create, so keep them behind the
  // steps before them.
  injectionStep("developer tools", [&] { webview->setDevToolsEnabled(false); });
  injectionStep("ipc script", [&] { add(plugin::windowIpcScript()); });
  injectionStep("bootstrap", [&] {
    requireApp();
    std::string script = buildBootstrapScript();
    // The placeholders are filled on the local copy, before the script is registered.
    replaceAll(script, "{URI_SCHEME}", app->uriScheme());
    replaceAll(script, "{URI_DOMAIN}", app->uriDomain());
    add(script);
  });
  injectionStep("dialog overrides", [&] { add(kDialogOverrideScript); });
  injectionStep("bridge module", [&] { add(buildBridgeScript()); });
  injectionStep("document script files", [&] {
    requireApp();
    for (const auto& path : app->documentScripts()) {
      auto data = Vesk::TData::dataWithContentsOfFile(Vesk::TString(path));
      // A file that is missing, unreadable or empty is passed over without a log line, and the
      // remaining files are still added.
      if (!data || data->length() == 0) continue;
      // The length is given explicitly because file bytes carry no terminating zero.
      add(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
    }
  });
  injectionStep("document script", [&] {
    requireApp();
    const std::string script = app->documentScript();
    if (!script.empty()) add(script);
  });
  injectionStep("dispatch function", [&] {
    std::string script = kDispatchFunctionScript;
    replaceAll(script, "{fn}", kListenersFunctionName);
    replaceAll(script, "{listeners}", kListenersObjectName);
    add(script);
  });
  injectionStep("plugin scripts", [&] {
    // Scripts are collected during the walk and added after it, so no call into the webview
    // happens while the registry is being visited.
    std::vector<std::string> scripts;
    plugin::PluginRegistry::forEach([&](const std::shared_ptr<plugin::Plugin>& plugin) {
      std::string script = plugin->initScript();
      if (!script.empty()) scripts.push_back(std::move(script));
    });
    for (const auto& script : scripts) add(script);
  });
  injectionStep("current view", [&] {
    std::string script = kCurrentViewScript;
    // The labels land inside single-quoted JavaScript strings; a quote mark in an unescaped label
    // would end the string early and break the script.
    replaceAll(script, "{windowLabel}", escapeJsString(window->label()));
    replaceAll(script, "{webviewLabel}", escapeJsString(webview->label()));
    add(script);
  });
  injectionStep("metadata", [&] {
    requireApp();
    nlohmann::json windows = nlohmann::json::array();
    app->forEachWindow([&](const std::shared_ptr<Window>& each) {
      if (each) windows.push_back({{"label", each->label()}});
    });
    nlohmann::json webviews = nlohmann::json::array();
    // Siblings are collected during the walk and get their script after it. If the window lists
    // views "a" and "b" while "b" is being set up, "b" has both lists registered for its
    // documents, and "a" gets the new webview list run in its current page.
    std::vector<std::shared_ptr<Webview>> siblings;
    const std::string windowLabel = window->label();
    window->forEachWebview([&](const std::shared_ptr<Webview>& each) {
      if (!each) return;
      webviews.push_back({{"label", each->label()}, {"windowLabel", windowLabel}});
      if (each->label() != webview->label()) siblings.push_back(each);
    });
    const auto dump = [](const nlohmann::json& value) {
      // The replace handler turns invalid UTF-8 in a label into the replacement character, where
      // the default would throw and lose the whole step. The text is then escaped because it sits
      // inside JSON.parse('...').
      return escapeJsString(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
    std::string webviewsScript = kWebviewsScript;
    replaceAll(webviewsScript, "{webviews}", dump(webviews));
    std::string windowsScript = kWindowsScript;
    replaceAll(windowsScript, "{windows}", dump(windows));
    add(webviewsScript);
    add(windowsScript);
    for (const auto& sibling : siblings) {
      // Each sibling has a step of its own, so one that fails does not keep the others from
      // getting the list.
      injectionStep("metadata of a sibling", [&] { runScript(*sibling, webviewsScript); });
    }
  });
}

bool WebviewDelegate::handleRequest(http::HttpRequest* request,
                                    http::HttpResponseConnection* connection) {
  // Window and webview stay locked until routing returns, which keeps the raw webview pointer
  // passed below valid. A false return before that point means nothing was routed and the
  // connection was not touched.
  auto window = window_.lock();
  if (!window) return false;
  auto webview = webview_.lock();
  if (!webview) return false;
  WindowDelegate* app = window->delegate();
  if (app == nullptr) return false;
  // Built anew for each request, so a change of scheme or domains in the application applies from
  // the next request on.
  http::RouteConfig config;
  config.scheme = app->uriScheme();
  config.domain = app->uriDomain();
  config.extraDomains = app->webResourceDomains();
  auto handlers = http::handlerList();
  static const http::HandlerArray kNoHandlers;
  // Without a handler list, routing still runs, with an empty one.
  return http::routeRequest(config, handlers ? *handlers : kNoHandlers, nullptr, request,
                            connection, webview.get());
}

void WebviewDelegate::emit(const std::string& event, const std::string& payload,
                           const std::string& ids) {
  auto webview = webview_.lock();
  if (!webview) return;
  // With exceptions turned off, bad JSON gives a discarded value, which is not an array and is
  // refused below. "[3,7]" passes, and so does "[]"; "[3,\"7\"]" is refused because of its string.
  const auto parsedIds = nlohmann::json::parse(ids, nullptr, false);
  bool valid = parsedIds.is_array();
  if (valid) {
    for (const auto& id : parsedIds) valid = valid && id.is_number();
  }
  if (!valid) {
    ZRK_LOG_ERROR("emit of %s refused: the listener ids are not an array of numbers",
                  event.c_str());
    return;
  }
  // The ids are written out again from the parsed value, so only checked numbers reach the script.
  // The payload must already be JSON text: a plain string has to arrive with its own double
  // quotes.
  const std::string script = emitScript(event, payload, parsedIds.dump());
  // Unlike runScript, this looks at the result, so a delivery the page did not take leaves a trace
  // in the log.
  if (webview->evaluateScript(script, nullptr, true) != 0) {
    ZRK_LOG_ERROR("emit of %s: the page did not take the delivery (%zu bytes)", event.c_str(),
                  script.size());
  }
}

std::string WebviewDelegate::emitScript(const std::string& event, const std::string& payload,
                                        const std::string& ids) {
  // With event "saved", payload {"n":1} and ids [3,7], the page calls its dispatch function with
  // the event 'saved', an object whose n is 1, and the array of 3 and 7. A page that lacks the
  // function ignores the script, because of the "fn &&" check.
  return std::string(";(function(){ const fn = window['") + kListenersFunctionName +
         "']; fn && fn({event: '" + escapeJsString(event) + "', payload: JSON.parse('" +
         escapeJsString(payload) + "')}, JSON.parse('" + escapeJsString(ids) + "')); })();";
}

void WebviewDelegate::listen(const std::string& target, const std::string& event,
                             const std::string& eventId, const std::string& handler) {
  auto webview = webview_.lock();
  if (!webview) return;
  if (!isDecimal(eventId)) {
    ZRK_LOG_ERROR("listen refused: the listener id %s is not a decimal number", eventId.c_str());
    return;
  }
  // The handler becomes part of the script as code and cannot be escaped, so only the one fixed
  // form is let through. The target, in contrast, is escaped and has to be JSON text.
  if (!isPageCallbackExpression(handler)) {
    ZRK_LOG_ERROR("listen refused: %s is not a page callback", handler.c_str());
    return;
  }
  std::string script = kListenScript;
  replaceAll(script, "{listeners}", kListenersObjectName);
  replaceAll(script, "{event}", escapeJsString(event));
  replaceAll(script, "{event_id}", eventId);
  replaceAll(script, "{target}", escapeJsString(target));
  replaceAll(script, "{handler}", handler);
  runScript(*webview, script);
}

void WebviewDelegate::unlisten(const std::string& event, const std::string& eventId) {
  auto webview = webview_.lock();
  if (!webview) return;
  // The same check as in listen, since the id goes into the delete expression without quotes.
  // Removing an id that has no listener is harmless.
  if (!isDecimal(eventId)) {
    ZRK_LOG_ERROR("unlisten refused: the listener id %s is not a decimal number", eventId.c_str());
    return;
  }
  std::string script = kUnlistenScript;
  replaceAll(script, "{listeners}", kListenersObjectName);
  replaceAll(script, "{event}", escapeJsString(event));
  replaceAll(script, "{event_id}", eventId);
  runScript(*webview, script);
}

// --- The page-message bridge.

void WebviewDelegate::onWebMessage(const std::string& message) {
  auto webview = webview_.lock();
  if (!webview) return;
  ZRK_LOG_DEBUG("%s", message.c_str());
  try {
    // Copying or printing a value recurses once per level: a message nested thousands deep is
    // refused before it is parsed.
    if (zrk::plugin::payload::nestsDeeperThan(message)) {
      throw zrk::exception("message nested deeper than " +
                           std::to_string(zrk::plugin::payload::kMaxJsonDepth) + " levels");
    }
    // The shape expected is
    // {"id":"m1","data":{"requestId":"r1","requestData":{"action":"wvjsbridge","request":{...}}}}.
    const auto value = nlohmann::json::parse(message);
    // Reading a missing key with [] on a const value is undefined, so contains has to come first
    // in the condition. The lookups with at below throw instead, which ends in the catch blocks:
    // the message is logged and the page gets no reply.
    if (!value.is_object() || !value.contains("id") || !value["id"].is_string()) {
      throw zrk::exception("unknown type of message id.");
    }
    const auto& data = value.at("data");
    if (!data.is_object()) throw zrk::exception("invalid request data");
    const auto& requestId = data.at("requestId");
    const auto& requestData = data.at("requestData");
    if (!requestId.is_string()) throw zrk::exception("invalid request id");
    const std::string action = requestData.at("action").get<std::string>();
    if (action != "wvjsbridge") throw zrk::exception("unhandled action: " + action);
    const auto& request = requestData.at("request");
    const bool isObject = request.is_object();

    // A reply of the page to a native call.
    if (isObject && request.contains("responseId") && request["responseId"].is_string()) {
      const std::string responseId = request["responseId"].get<std::string>();
      ZRK_LOG_DEBUG("responseId -> %s", responseId.c_str());
      // A reply without responseData reaches the callback as a JSON null.
      const nlohmann::json responseData =
          request.contains("responseData") ? request["responseData"] : nlohmann::json();
      // The callback is moved out and its entry erased under the lock, so it runs at most once: a
      // second reply with the same id finds nothing and is ignored. A message with a responseId
      // never goes on to the handlers.
      ReplyCallback callback;
      {
        std::lock_guard<std::mutex> lock(responseCallbacksMutex_);
        auto it = responseCallbacks_.find(responseId);
        if (it == responseCallbacks_.end()) return;
        callback = std::move(it->second);
        responseCallbacks_.erase(it);
      }
      // Outside the lock: the callback may itself make a native call with a reply callback.
      if (callback) callback(responseData);
      return;
    }

    // A call of a native handler.
    ReplyCallback reply = [](const nlohmann::json&) {};
    // Without a callbackId the reply stays the empty function above, so a handler may call it
    // without checking whether the page waits for an answer.
    if (isObject && request.contains("callbackId") && request["callbackId"].is_string()) {
      const std::string callbackId = request["callbackId"].get<std::string>();
      ZRK_LOG_DEBUG("callbackId -> %s", callbackId.c_str());
      // The ids are copied because the parsed message is gone once this method returns, and a
      // handler may answer later. The webview is held strongly, so a stored reply keeps it alive
      // until the reply is let go.
      reply = [callbackId, requestId = requestId.get<std::string>(),
               target = webview](const nlohmann::json& result) {
        replyToPage(target, requestId, false, {{"responseData", result}, {"responseId", callbackId}});
      };
    }
    std::string handlerName;
    if (isObject && request.contains("handlerName") && request["handlerName"].is_string()) {
      handlerName = request["handlerName"].get<std::string>();
    }
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(handlersMutex_);
      auto it = handlers_.find(handlerName);
      // The handler is copied and runs after the lock is released, so it may register or remove
      // handlers, itself included, without a deadlock.
      if (it != handlers_.end()) handler = it->second;
    }
    if (!handler) {
      ZRK_LOG_ERROR("[WVJBNoHandlerException] no handler for message from JS: %s",
                    handlerName.c_str());
      return;
    }
    // The handler gets the page's data, or null when there is none, together with the name it was
    // called by.
    nlohmann::json call = {{"data", isObject && request.contains("data") ? request["data"]
                                                                          : nlohmann::json()},
                           {"event", handlerName}};
    handler(call, reply);
  } catch (const std::exception& e) {
    // Exceptions thrown by a handler or a reply callback arrive here too, so this text does not
    // always mean that the JSON was bad.
    ZRK_LOG_ERROR("Failed to parse message json data: %s", e.what());
  } catch (...) {
    ZRK_LOG_ERROR("Failed to parse message json data: %s", "unknown exception");
  }
}

void WebviewDelegate::registerHandler(const std::string& name, Handler handler) {
  std::lock_guard<std::mutex> lock(handlersMutex_);
  // A second registration under the same name replaces the first. An empty handler counts as none
  // when a message comes in.
  handlers_[name] = std::move(handler);
}

void WebviewDelegate::removeHandler(const std::string& name) {
  Handler removed;  // released after the lock
  std::lock_guard<std::mutex> lock(handlersMutex_);
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return;
  // Moved into the outer variable so that whatever the handler captured is destroyed without the
  // lock held; its destructors may then call back into this class.
  removed = std::move(it->second);
  handlers_.erase(it);
}

void WebviewDelegate::callHandler(const std::string& handlerName) {
  // No data leaves the "data" key out of the message, whereas the overload below sends "data":null
  // when given a JSON null.
  sendData(std::nullopt, nullptr, handlerName);
}

void WebviewDelegate::callHandler(const std::string& handlerName, const nlohmann::json& data) {
  sendData(data, nullptr, handlerName);
}

void WebviewDelegate::callHandler(const std::string& handlerName, const nlohmann::json& data,
                                  ReplyCallback reply) {
  sendData(data, std::move(reply), handlerName);
}

void WebviewDelegate::sendData(const std::optional<nlohmann::json>& data, ReplyCallback reply,
                               const std::optional<std::string>& handlerName) {
  auto webview = webview_.lock();
  // With the webview gone, the reply callback is dropped without being called.
  if (!webview) return;
  nlohmann::json message = nlohmann::json::object();
  if (data) message["data"] = *data;
  if (reply) {
    // When the counter goes from 6 to 7 the id is "cxx_cb_7". The page must send it back as
    // responseId for onWebMessage to find the callback.
    const std::string callbackId = "cxx_cb_" + std::to_string(++callbackCounter_);
    {
      std::lock_guard<std::mutex> lock(responseCallbacksMutex_);
      // Filed before the script runs, so even an immediate reply finds its callback.
      responseCallbacks_[callbackId] = std::move(reply);
    }
    message["callbackId"] = callbackId;
  }
  if (handlerName) message["handlerName"] = *handlerName;
  runScript(*webview, kCallScriptHead + serializeForScript(message, false) + kCallScriptTail);
}

void WebviewDelegate::notify(const nlohmann::json& message, EvalCompletion completion) {
  auto webview = webview_.lock();
  if (!webview) return;
  // Uses the same page function as sendData but passes the caller's message as it is, without a
  // callback id or handler name. The completion is given to the webview, so it is not called when
  // the webview is already gone.
  webview->evaluateScript(kNotifyScriptHead + serializeForScript(message, false) + kNotifyScriptTail,
                          std::move(completion), false);
}

// --- Notifications of the delegate the factory makes.

void Webview2Delegate::onTitleChanged(const std::string& title) {
  auto window = this->window();
  if (!window) return;
  // The window is the sender of the notification, and the local shared pointer keeps it alive
  // while observers run.
  Vesk::TNotificationCenter::defaultCenter()->postNotification(
      "webview_title_changed", window.get(),
      Vesk::TDictionary::create({{"title", std::make_shared<Vesk::TString>(title)}}));
}

void Webview2Delegate::onNavigationCompleted(Webview* webview) {
  auto window = this->window();
  // The label is read from the webview passed in, so a null one posts nothing.
  if (!window || webview == nullptr) return;
  Vesk::TNotificationCenter::defaultCenter()->postNotification(
      "webview_loaded", window.get(),
      Vesk::TDictionary::create({{"label", std::make_shared<Vesk::TString>(webview->label())}}));
}

// --- Replies to the page.

void replyToPage(const std::shared_ptr<Webview>& webview, const std::string& requestId, bool failed,
                 const nlohmann::json& response) {
  try {
    // For request "r1" that did not fail, the page receives
    // {"data":{"requestId":"r1","response":...},"id":"r1","result":true}. Exceptions stop here, so
    // a handler that replies does not have to catch them.
    postPageResponse(webview, requestId, {{"requestId", requestId}, {"response", response}}, !failed);
  } catch (const std::exception& e) {
    ZRK_LOG_ERROR("[JSReply Error]: %s", e.what());
  } catch (...) {
    ZRK_LOG_ERROR("[JSReply Error]: failed to dump json data.");
  }
}

void postPageResponse(const std::shared_ptr<Webview>& webview, const std::string& requestId,
                      const nlohmann::json& data, bool result) {
  if (!webview) return;
  const nlohmann::json reply = {{"data", data}, {"id", requestId}, {"result", result}};
  // No completion is passed, so the sender does not learn whether the page took the response.
  webview->evaluateScript(kResponseScriptHead + serializeForScript(reply, false) + kResponseScriptTail,
                          nullptr, true);
}

std::string serializeJson(const nlohmann::json& value, bool pretty) {
  try {
    // dump throws on a string that is not valid UTF-8. The caller then gets an empty string, and
    // the reason is found only in the log.
    return value.dump(pretty ? 4 : -1);
  } catch (const std::exception& e) {
    ZRK_LOG_ERROR("failed to serialize json: %s", messageOf(e).c_str());
  } catch (...) {
    ZRK_LOG_ERROR("failed to serialize json");
  }
  return std::string();
}

std::string serializeForScript(const nlohmann::json& value, bool pretty) {
  const std::string text = serializeJson(value, pretty);
  ZRK_LOG_DEBUG("[SEND]: %s", text.c_str());
  // Two layers are needed: the JSON text, then the escaping that lets it stand inside a quoted
  // JavaScript string. The log line above shows the text before that second layer.
  return escapeJsString(text);
}

}  // namespace zrk

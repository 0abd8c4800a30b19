/*
 * Hands native data to page callbacks and supplies the default behaviour of a webview. The data is
 * not written into a script: it is parked in the webview's own map under an id from a process-wide
 * pool, and a short script makes the page ask for it by that id. takeChannelData looks the id up
 * in the same map and can free it for reuse. Because evaluateScript is virtual, the hand-off
 * reaches a page only through a subclass that runs scripts.
 */
#include "zrkwebview/webview/webview.h"

#include <stdexcept>

#include "vesk/strings.h"
#include "zrkwebview/util/id-pool.h"
#include "zrkwebview/webview/resource.h"
#include "zrkwebview/window/window.h"

namespace zrk {

namespace {

// The ids under which channel data waits for its page, shared by every webview of the process.
// The pool is taken and given back to under one process-wide lock.
BasicIdPool<uint32_t>& channelIdPool() {
  static BasicIdPool<uint32_t> pool(1);
  return pool;
}

std::recursive_mutex& channelIdMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// Inside the function the var hides the global of the same name, so the typeof test sees undefined
// and window becomes globalThis. With callback id 7 and data id 3, the page sends the header value
// '3' and passes the response to window['_7'].
const char kChannelDataScript[] =
    ";(function(){ var window = typeof window==='undefined' ? globalThis : window; "
    "window.__zrk_internals__.invoke( '{FETCH_CHANNEL_DATA_COMMAND}', null, { headers:{ "
    "'{ZRK_CHANNEL_ID_HEADER}': '{data_id}' } } ).then( function(response){ console.log('call "
    "channel message action: ' + '_' + {cb}); window['_' + {cb}](response) })"
    ".catch(console.error); })();";

const char kChannelMessageScript[] =
    ";(function(){ var window = typeof window==='undefined' ? globalThis : window; "
    "window.__zrk_internals__.invoke( '{FETCH_CHANNEL_DATA_COMMAND}', null, { headers:{ "
    "'{ZRK_CHANNEL_ID_HEADER}': '{data_id}' } } ).then( function(response){ window['_' + "
    "{cb}]({ message: response, id: {order} }) }).catch(console.error); })();";

// Works on a copy of the template and leaves {cb} and {order} for the caller to fill.
std::string fillChannelCommand(std::string script, uint32_t dataId) {
  replaceAll(script, "{FETCH_CHANNEL_DATA_COMMAND}", "plugin:__zrk_channel__|fetch");
  replaceAll(script, "{ZRK_CHANNEL_ID_HEADER}", "zrk-channel-id");
  replaceAll(script, "{data_id}", std::to_string(dataId));
  return script;
}

}  // namespace

Webview::Webview(const std::string& label, Window* window) : label_(label) {
  if (window != nullptr) window_ = window->shared_from_this();  // std::bad_weak_ptr when not shared
  if (label_.empty()) label_ = makeUniqueId("webview_");
  // Called for its effect: the manager is made now, so managers are created in construction order
  // and not at first use.
  resourceManager();
}

Webview::~Webview() = default;

std::shared_ptr<ResourceManager> Webview::resourceManager() {
  if (!resourceManager_) resourceManager_ = makeWebviewResourceManager();
  return resourceManager_;
}

uint32_t Webview::parkChannelData(const nlohmann::json& data) {
  uint32_t dataId;
  {
    // The pool lock is released before channelMutex_ is taken. takeChannelData nests the two the
    // other way round, so holding both here could deadlock.
    std::lock_guard<std::recursive_mutex> lock(channelIdMutex());
    dataId = channelIdPool().acquire();
  }
  std::lock_guard<std::recursive_mutex> lock(channelMutex_);
  channelData_[dataId] = data;
  return dataId;
}

void Webview::sendChannelData(uint32_t callbackId, const nlohmann::json& data) {
  // Parking comes first because the page may ask for the id as soon as the script runs.
  const uint32_t dataId = parkChannelData(data);
  std::string script = fillChannelCommand(kChannelDataScript, dataId);
  replaceAll(script, "{cb}", std::to_string(callbackId));
  evaluateScript(script, nullptr, true);
}

void Webview::sendChannelMessage(uint32_t callbackId, const nlohmann::json& data, uint32_t order) {
  const uint32_t dataId = parkChannelData(data);
  std::string script = fillChannelCommand(kChannelMessageScript, dataId);
  // Fetches are asynchronous and may finish out of turn, so the order number travels with its
  // message: order 4 arrives as id: 4.
  replaceAll(script, "{order}", std::to_string(order));
  replaceAll(script, "{cb}", std::to_string(callbackId));
  evaluateScript(script, nullptr, true);
}

bool Webview::takeChannelData(uint32_t dataId, nlohmann::json& out, bool erase) {
  std::lock_guard<std::recursive_mutex> lock(channelMutex_);
  auto it = channelData_.find(dataId);
  if (it == channelData_.end()) return false;
  out = it->second;
  if (!erase) return true;
  // channelMutex_ stays held until the entry is erased. If another thread gets this id again for
  // the same webview, it must wait to store its value, so the erase cannot remove the new one.
  std::lock_guard<std::recursive_mutex> idLock(channelIdMutex());
  // An id that was parked without the pool (or is already back) is not given out twice.
  channelIdPool().release(dataId, true);
  channelData_.erase(it);
  return true;
}

bool Webview::addScriptOnDocumentCreated(const std::string& script, ScriptIdCallback callback) {
  (void)script;
  (void)callback;
  return false;
}

void Webview::navigate(const std::string& url) { (void)url; }

void Webview::reserved() {}

int Webview::evaluateScript(const std::string& script, EvalCompletion completion, bool flag) {
  (void)script;
  (void)completion;
  (void)flag;
  return 1;
}

// Ownership is shared here while the delegate refers back weakly, so the pair forms no cycle; a
// null pointer drops the current delegate.
void Webview::setDelegate(const std::shared_ptr<WebviewDelegate>& delegate) { delegate_ = delegate; }

std::shared_ptr<WebviewDelegate> Webview::delegate() { return delegate_; }

int64_t Webview::passThrough(int64_t value) { return value; }

void Webview::close() { throw std::logic_error("not implement yet."); }

void Webview::focus() {}

void Webview::cancelRequests(const std::vector<std::string>& urls) { (void)urls; }

void Webview::cancelAllRequests() {}

void Webview::runCommand(const std::string& command, const std::optional<nlohmann::json>& payload) {
  (void)command;
  (void)payload;
}

bool Webview::create(const WebviewOptions& options, CreateCompletion completion) {
  (void)options;
  (void)completion;
  return false;
}

void Webview::handleWebMessage(const std::string& message) { (void)message; }

}  // namespace zrk

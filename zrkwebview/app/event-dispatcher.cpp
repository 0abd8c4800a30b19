/*
 * Stores the listeners that pages register for events and builds the script that calls one of
 * them. Each listener is a single shared item filed under its id and under its event name, and one
 * mutex covers both maps so that they agree. Selection goes through forEachListener, which calls
 * its visitor with that mutex held. dispatchToPage looks a listener up by id, turns it and the
 * payload into script text and has the webview evaluate it.
 */
#include "zrkwebview/app/event-dispatcher.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "zrkwebview/webview/webview.h"

namespace zrk {
namespace {

// The {event} marker takes the callback id, not the event name: id 12 gives window['_12']. A page
// without such a function ignores the call.
constexpr const char* kDeliveryTemplate =
    ";(function(){ var window = typeof window==='undefined' ? globalThis : window; "
    "if( window['_{event}'] ){ window['_{event}']({payload}); } })();";

// Replaces every occurrence of `from` in one left-to-right pass; inserted text is not rescanned.
std::string replaceEvery(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    // Skipping the whole match is what moves the search on, so `from` must not be empty or the
    // loop would not end.
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// An empty label on either side matches: asking for "a" passes listeners labelled "a" and
// unlabelled ones, but not "b".
bool labelPasses(const std::string& asked, const EventItem& item) {
  return asked.empty() || item.label.empty() || asked == item.label;
}

// The wildcards work on the asked side only: a listener of kind "Any" does not pass when "Window"
// is asked for.
bool kindPasses(const std::string& asked, const EventItem& item, bool wildcards) {
  if (asked.empty() || item.kind.empty() || asked == item.kind) return true;
  return wildcards && (asked == "Any" || asked == "AnyLabel");
}

}  // namespace

EventDispatcher& EventDispatcher::instance() {
  static EventDispatcher dispatcher;
  return dispatcher;
}

uint64_t EventDispatcher::listen(uint64_t callbackId, const std::string& event,
                                 const std::string& kind, const std::string& label,
                                 std::weak_ptr<Webview> owner) {
  auto item = std::make_shared<EventItem>();
  item->id = ids_.acquire();
  item->callbackId = callbackId;
  item->event = event;
  item->kind = kind;
  item->label = label;
  item->owner = std::move(owner);
  std::lock_guard<std::mutex> lock(listenerMutex_);
  byId_[item->id] = item;
  byEvent_[event].push_back(item);
  return item->id;
}

void EventDispatcher::unlisten(uint64_t id) {
  std::lock_guard<std::mutex> lock(listenerMutex_);
  auto it = byId_.find(id);
  if (it == byId_.end()) return;
  // A reference of its own is needed, because the erase drops the map's pointer and item->event is
  // still read after it.
  std::shared_ptr<EventItem> item = it->second;
  byId_.erase(it);
  // The list stays in the map even when it becomes empty; visiting it then does nothing.
  auto& list = byEvent_[item->event];
  list.erase(std::remove_if(list.begin(), list.end(),
                            [id](const std::shared_ptr<EventItem>& e) { return e->id == id; }),
             list.end());
  ids_.release(id, false);
}

std::shared_ptr<EventItem> EventDispatcher::find(uint64_t id) {
  std::lock_guard<std::mutex> lock(listenerMutex_);
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

// The visitor runs under the mutex, so it must not call listen, unlisten or find, which lock it
// again.
void EventDispatcher::forEachListener(const std::string& event, const std::string& label,
                                      const std::string& kind, const Visitor& visitor) {
  std::lock_guard<std::mutex> lock(listenerMutex_);
  // With no event but a label, "Any" and "AnyLabel" are compared like any other kind.
  const bool wildcards = !(event.empty() && !label.empty());
  auto visitList = [&](const std::vector<std::shared_ptr<EventItem>>& list) {
    for (const auto& item : list) {
      if (labelPasses(label, *item) && kindPasses(kind, *item, wildcards)) visitor(item);
    }
  };
  if (!event.empty()) {
    auto it = byEvent_.find(event);
    if (it != byEvent_.end()) visitList(it->second);
    return;
  }
  for (const auto& [name, list] : byEvent_) visitList(list);
}

void EventDispatcher::removeListeners(const std::string& event, const std::string& kind,
                                      const std::string& label, const Webview* owner) {
  std::vector<uint64_t> ids;
  forEachListener(event, label, kind, [&](const std::shared_ptr<EventItem>& item) {
    if (owner != nullptr) {
      auto holder = item->owner.lock();
      // A live listener of another webview is kept, while one whose owner is gone is removed
      // whichever owner was asked for.
      if (holder && holder.get() != owner) return;
    }
    ids.push_back(item->id);
  });
  // Removal waits until the visit has released the mutex. An id that another thread removed in
  // between is simply not found.
  for (uint64_t id : ids) unlisten(id);
}

std::string EventDispatcher::buildDeliveryScript(const EventItem& item,
                                                 const nlohmann::json& payload) {
  nlohmann::json object = nlohmann::json::object();
  object["event"] = item.event;
  object["id"] = item.id;
  // Null, {} and [] leave the "payload" key out altogether, while 0, false and an empty string are
  // still sent.
  const bool emptyPayload = payload.is_null() || (payload.is_object() && payload.empty()) ||
                            (payload.is_array() && payload.empty());
  if (!emptyPayload) object["payload"] = payload;
  // Text that is not valid UTF-8 is replaced rather than refused, so a bad payload never stops
  // the emitter. The JSON text is a plain expression: strings are quoted and escaped, so nothing
  // in an event name, label or payload can break out of it.
  const std::string json = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The payload goes in last: its text may itself contain "{event}", which a later pass would
  // rewrite. The callback id is only digits and cannot form a marker.
  std::string script = replaceEvery(kDeliveryTemplate, "{event}", std::to_string(item.callbackId));
  return replaceEvery(script, "{payload}", json);
}

void EventDispatcher::dispatchToPage(Webview* webview, uint64_t listenerId,
                                     const nlohmann::json& payload) {
  // The shared pointer keeps the item usable even if the listener is removed while the script is
  // being built.
  std::shared_ptr<EventItem> item = find(listenerId);
  if (!item || webview == nullptr) return;
  webview->evaluateScript(buildDeliveryScript(*item, payload), EvalCompletion(), true);
}

}  // namespace zrk

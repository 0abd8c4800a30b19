/*
 * Moves byte blocks between page requests and SharedDataStore. invoke() picks a static handler by
 * command name; the handler calls the store and turns the outcome into a reply. Handlers report a
 * bad payload by throwing, which invoke() turns into a 400, while a uid the store does not hold
 * gets a 404. The blocks live in the store, so the plugin pointer passed to the handlers goes
 * unused.
 */
#include "zrkwebview/http-plugins/sharedmem/sharedmem-plugin.h"

#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "zrkwebview/app/shared-data-store.h"
#include "zrkwebview/http-plugins/fs/fs-support.h"
#include "zrkwebview/http-plugins/replies.h"

namespace zrk::plugin {

namespace {

using fs::json;

// The payload's "uid" when it is a non-empty string; otherwise the command fails.
std::string requiredUid(const json& payload) {
  std::string uid = payload::stringOr(payload, "uid");
  // Caught in invoke(), so callers can use the returned uid without checking it again.
  if (uid.empty()) throw std::invalid_argument("missing `uid`");
  return uid;
}

std::shared_ptr<http::HttpResponse> notFound(const std::string& uid) {
  return replies::error(404, "Could not find data for: `" + uid + "`");
}

}  // namespace

SharedMemPlugin::SharedMemPlugin() {
  setName("sharedmem");
  setVersion("1.0.0");
  setDescription("shared memory plugin");
}

std::shared_ptr<Vesk::TObject> SharedMemPlugin::invoke(const std::string& command,
                                                       zrk::Webview* webview,
                                                       http::HttpResponseConnection* connection,
                                                       http::HttpRequest* request,
                                                       const nlohmann::json& payload) {
  (void)webview;
  (void)connection;
  // The keys are the names pages send; "delete" maps to remove() because delete is a C++ keyword.
  const std::map<std::string, Handler> table{
      {"write", &SharedMemPlugin::write},   {"read", &SharedMemPlugin::read},
      {"list", &SharedMemPlugin::list},     {"delete", &SharedMemPlugin::remove},
      {"clear", &SharedMemPlugin::clear},
  };
  const auto it = table.find(command);
  if (it == table.end()) return nullptr;
  try {
    return it->second(payload, this, request);
  } catch (const std::exception& e) {
    return replies::error(400, e.what());
  }
}

std::shared_ptr<http::HttpResponse> SharedMemPlugin::write(const json& payload, SharedMemPlugin*,
                                                           http::HttpRequest* request) {
  const bool once = payload::boolOr(payload, "once", false);
  // The whole body: a short piece is not its end, only an empty one is.
  const std::string bytes = payload::readRequestBody(request, fs::kBodyPiece);
  // The size goes along with the pointer, so a zero byte inside the body does not end the block.
  return replies::text(SharedDataStore::write(bytes.data(), bytes.size(), once));
}

std::shared_ptr<http::HttpResponse> SharedMemPlugin::read(const json& payload, SharedMemPlugin*,
                                                          http::HttpRequest*) {
  const std::string uid = requiredUid(payload);
  std::string bytes;
  // The returned flag decides, not the length of the bytes, so a block that is found but empty is
  // not taken for a missing one.
  if (!SharedDataStore::read(uid, bytes)) return notFound(uid);
  return replies::bytes(std::move(bytes));
}

std::shared_ptr<http::HttpResponse> SharedMemPlugin::list(const json&, SharedMemPlugin*,
                                                          http::HttpRequest*) {
  json entries;  // null until the first entry: an empty store lists as "null"
  SharedDataStore::list([&entries](const std::string& uid, size_t size, bool once) {
    // The first push_back turns the null into an array. A 5-byte block "a" written without "once"
    // adds {"id":"a","once":false,"size":5}.
    entries.push_back(json{{"id", uid}, {"size", size}, {"once", once}});
  });
  return replies::jsonText(replies::compactJson(entries));
}

std::shared_ptr<http::HttpResponse> SharedMemPlugin::remove(const json& payload, SharedMemPlugin*,
                                                            http::HttpRequest*) {
  // Checked before "silent" is looked at, so even a silent delete without a uid fails with 400.
  const std::string uid = requiredUid(payload);
  const bool silent = payload::boolOr(payload, "silent", false);
  // The removal must stay on the left of ||: with "silent" first, a silent delete would return ok
  // without removing anything. "silent" just hides the 404.
  if (SharedDataStore::remove(uid) || silent) return replies::ok();
  return notFound(uid);
}

std::shared_ptr<http::HttpResponse> SharedMemPlugin::clear(const json&, SharedMemPlugin*,
                                                           http::HttpRequest*) {
  // Empties the store for the whole process, including blocks that other pages wrote.
  SharedDataStore::clear();
  return replies::ok();
}

void registerSharedMemPlugin() {
  registerPluginOnce<SharedMemPlugin>();
}

}  // namespace zrk::plugin

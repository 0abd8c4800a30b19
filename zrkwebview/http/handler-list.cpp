/*
 * Fills the process's handler list: each register function instantiates one template whose static
 * wrapper appends a new handler, so call order sets asking order.
 */
#include "zrkwebview/http/handler-list.h"

#include "zrkwebview/handlers/http-localfile-handler.h"
#include "zrkwebview/handlers/http-plugin-handler.h"
#include "zrkwebview/handlers/http-static-file-handler.h"
#include "zrkwebview/http/http-message.h"

namespace http {

std::shared_ptr<HandlerArray>& handlerList() {
  // Built on first use, so a registration during static initialization still finds a list.
  static std::shared_ptr<HandlerArray> list = std::make_shared<HandlerArray>();
  return list;
}

HandlerWrapper::HandlerWrapper(const std::shared_ptr<Vesk::TObject>& handler, bool first) {
  if (!handler || !handler->isKindOfClass(&HttpHandler::classDescriptor)) return;
  HandlerArray& list = *handlerList();
  if (first) {
    // Front insertions stack: A then B leaves B ahead of A.
    list.insert(list.begin(), handler);
  } else {
    list.push_back(handler);
  }
}

namespace {

template <class Handler>
void registerOnce() {
  // Each Handler type gets its own static, hence one append per type.
  static const HandlerWrapper wrapper(std::make_shared<Handler>(), false);
  (void)wrapper;
}

}  // namespace

void registerAssetHandler() { registerOnce<HttpAssetHandler>(); }
void registerLocalfileHandler() { registerOnce<HttpLocalfileHandler>(); }
void registerPluginHandler() { registerOnce<HttpPluginHandler>(); }

}  // namespace http

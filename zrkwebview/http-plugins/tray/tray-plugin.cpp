/*
 * Lets a page create tray icons and change, find or remove them. Commands enter through invoke and
 * are looked up in a table of handlers. Creating a tray answers with its rid and identifier; later
 * commands name the tray by rid, which withTray checks and resolves through the webview's resource
 * manager, or by identifier, which is searched for among that webview's resources. The trays
 * themselves live in the resource manager, so the plugin holds no list of its own.
 */
#include "zrkwebview/http-plugins/tray/tray-plugin.h"

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "zrkwebview/http-plugins/commands.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http-plugins/tray/tray-resource.h"
#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/webview/resource.h"
#include "zrkwebview/webview/webview.h"

namespace zrk::plugin {

namespace {

using nlohmann::json;
using Reply = std::shared_ptr<http::HttpResponse>;

// `text` must not be null, since a std::string is built from it.
Reply refuse(const char* text, int status = 400) {
  return std::make_shared<http::HttpStatusResponse>(status, std::string(text));
}

Reply jsonReply(const json& value) {
  return std::make_shared<http::HttpMimeResponse>(value.dump(), "application/json");
}

// [rid, trayId]
Reply trayHandle(const TrayResource& tray) { return jsonReply(json::array({tray.id(), tray.trayId()})); }

Reply statusOnly() { return std::make_shared<http::HttpStatusResponse>(200); }

// "rid": a JSON number read as a 32-bit int (a fraction dropped); 0 is no rid.
std::optional<uint32_t> ridOf(const json& payload) {
  std::optional<int32_t> value = payload::integer<int32_t>(payload, "rid");
  if (!value || *value == 0) return std::nullopt;
  // The cast keeps the bits, so a negative number becomes a large rid: -1 is looked up as
  // 4294967295 and is refused later if no tray has it.
  return static_cast<uint32_t>(*value);
}

// The cast gives null for a rid that belongs to another kind of resource, so callers treat it just
// like an unknown rid.
std::shared_ptr<TrayResource> findTray(Webview* webview, uint32_t rid) {
  return std::dynamic_pointer_cast<TrayResource>(webview->resourceManager()->find(rid));
}

// The rid commands: the rid first, then the command's own key, then the tray.
Reply withTray(const json& payload, Webview* webview, bool keyValid, const char* invalidKey,
               const char* failed, const std::function<Reply(TrayResource&)>& run) {
  // The order fixes which error a page sees when several things are wrong. The caller has read its
  // key beforehand and passes only whether it was valid; `run` is reached only when it was, so the
  // callbacks may dereference their optionals. `invalidKey` may be null only together with a true
  // `keyValid`. The local shared pointer keeps the tray alive while `run` works on it.
  const std::optional<uint32_t> rid = ridOf(payload);
  if (!rid) return refuse("Invalid rid");
  if (!keyValid) return refuse(invalidKey);
  std::shared_ptr<TrayResource> tray = findTray(webview, *rid);
  if (!tray) return refuse(failed);
  return run(*tray);
}

// The first tray of the webview, in rid order, whose identifier is `id`. The manager's walk only
// finds it; whatever is done with it happens after the walk.
std::shared_ptr<TrayResource> trayById(Webview* webview, const std::string& id) {
  std::shared_ptr<TrayResource> found;
  webview->resourceManager()->forEach([&](const std::shared_ptr<Resource>& resource, bool& stop) {
    // The walk passes over resources of all kinds; null entries and those that are not trays are
    // skipped.
    if (!resource || !resource->isKindOfClass(&TrayResource::classDescriptor)) return;
    auto tray = std::dynamic_pointer_cast<TrayResource>(resource);
    if (tray && tray->trayId() == id) {
      found = std::move(tray);
      stop = true;
    }
  });
  return found;
}

std::optional<std::string> idOf(const json& payload) {
  std::optional<std::string> id = payload::stringOf(payload, "id");
  // An empty identifier counts as absent, so it is refused instead of matching a tray whose
  // identifier is empty.
  if (id && id->empty()) return std::nullopt;
  return id;
}

Reply newTray(const json& payload, Webview* webview) {
  const std::string handler = payload::stringOr(payload, "handler");
  if (handler.empty()) return refuse("Invalid handler");
  const json* options = payload::member(payload, "options");
  if (options == nullptr) return refuse("Invalid options");
  // The options are checked before create is called, so an exception from the check leaves no tray
  // behind.
  checkTrayOptions(*options);
  std::shared_ptr<TrayResource> tray =
      TrayResource::create(webview->shared_from_this(), *options, handler);
  if (!tray) return refuse("Failed to create tray");
  return trayHandle(*tray);
}

Reply setMenu(const json& payload, Webview* webview) {
  return withTray(payload, webview, true, nullptr, "Failed to set menu", [&payload](TrayResource& tray) {
    const json* menu = payload::member(payload, "menu");
    // A missing key, null, {} and [] all mean "no menu" and clear it with rid 0 and an empty kind.
    if (menu == nullptr || menu->is_null() || (menu->is_object() && menu->empty()) ||
        (menu->is_array() && menu->empty())) {
      tray.setMenu(0, std::string());
    } else if (menu->is_array()) {
      const uint32_t rid = trayMenuRid(*menu);
      // The kind is the optional second element: an array of one gives an empty kind, and a second
      // element that is not a string makes get throw before the tray is touched.
      const std::string kind = menu->size() >= 2 ? (*menu)[1].get<std::string>() : std::string();
      tray.setMenu(rid, kind);
    }
    return jsonReply(true);
  });
}

}  // namespace

// The plugin's name, description and version are set here, which is why registerTrayPlugin passes
// none.
TrayPlugin::TrayPlugin() {
  name_ = "tray";
  description_ = "tray plugin";
  version_ = "1.0";
}

std::shared_ptr<Vesk::TObject> TrayPlugin::invoke(const std::string& command, zrk::Webview* webview,
                                                  http::HttpResponseConnection* connection,
                                                  http::HttpRequest* request,
                                                  const nlohmann::json& payload) {
  (void)connection;
  const CommandTable table{
      {"new", handlerOf(&newTray)},
      {"set_tooltip",
       [](const json& p, Webview* w, http::HttpRequest*) {
         // Read before withTray, which needs to know whether the key is valid. The callback
         // captures it by reference, which holds because withTray calls it before returning.
         const std::optional<std::string> tooltip = payload::stringOf(p, "tooltip");
         return withTray(p, w, tooltip.has_value(), "Invalid tooltip",
                         "Failed to set tooltip", [&tooltip](TrayResource& tray) {
                           tray.setTooltip(*tooltip);
                           // The setter is followed by an update that names the one property
                           // changed; the title command follows the same pattern with its own
                           // flag.
                           tray.update(kTrayPropertyTooltip);
                           return trayHandle(tray);
                         });
       }},
      {"set_title",
       [](const json& p, Webview* w, http::HttpRequest*) {
         const std::optional<std::string> title = payload::stringOf(p, "title");
         return withTray(p, w, title.has_value(), "Invalid title",
                         "Failed to set ttitle", [&title](TrayResource& tray) {
                           tray.setTitle(*title);
                           tray.update(kTrayPropertyTitle);
                           return trayHandle(tray);
                         });
       }},
      {"set_icon_as_template", [](const json&, Webview*, http::HttpRequest*) { return statusOnly(); }},
      {"set_menu_on_left_click", [](const json&, Webview*, http::HttpRequest*) { return statusOnly(); }},
      {"set_icon",
       [](const json& p, Webview* w, http::HttpRequest*) {
         const json* icon = payload::member(p, "icon");
         // The result is not used. The call stands ahead of withTray, so an exception from it
         // would leave before the rid is looked at.
         if (icon != nullptr) trayIconRid(*icon);
         return withTray(p, w, icon != nullptr, "Invalid icon", "Failed to set icon",
                         [icon](TrayResource& tray) {
                           tray.setIcon(*icon);
                           return jsonReply(true);
                         });
       }},
      {"set_menu", handlerOf(&setMenu)},
      {"set_visible",
       [](const json& p, Webview* w, http::HttpRequest*) {
         const std::optional<bool> visible = payload::boolOf(p, "visible");
         return withTray(p, w, visible.has_value(), "Invalid visible",
                         "Failed to set visible", [&visible](TrayResource& tray) {
                           tray.setVisible(*visible);
                           return jsonReply(true);
                         });
       }},
      {"get_by_id",
       [](const json& p, Webview* w, http::HttpRequest*) {
         const std::optional<std::string> id = idOf(p);
         if (!id) return refuse("Invalid id");
         std::shared_ptr<TrayResource> tray = trayById(w, *id);
         // An unknown identifier is an ordinary answer here, JSON null, while remove_by_id refuses
         // it with 404.
         return tray ? trayHandle(*tray) : jsonReply(nullptr);
       }},
      {"remove_by_id",
       [](const json& p, Webview* w, http::HttpRequest*) {
         const std::optional<std::string> id = idOf(p);
         if (!id) return refuse("Invalid id");
         std::shared_ptr<TrayResource> tray = trayById(w, *id);
         if (!tray) return refuse("Not found", 404);
         // Runs after the search has finished, on the pointer trayById returned, so the tray is
         // not closed in the middle of the manager's walk.
         tray->close();
         return statusOnly();
       }},
  };
  return runWebviewCommand(table, command, payload, webview, request);
}

void registerTrayPlugin() { registerPluginOnce<TrayPlugin>(); }

}  // namespace zrk::plugin

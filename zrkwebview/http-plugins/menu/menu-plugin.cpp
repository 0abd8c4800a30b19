/*
 * Carries out the menu commands that pages send, working on menu objects held by the calling
 * webview's resource manager. invoke gathers the webview and its manager into a context, looks the
 * command up in a table and turns an exception into a 400 reply. Commands on existing objects find
 * them by rid and check their class before casting. New objects come from newItem, or from
 * createMenuItemFromJson, which also builds nested submenus by calling itself. Changes to an
 * entry's fields run on the UI thread and then refresh its rows.
 */
#include "zrkwebview/http-plugins/menu/menu-plugin.h"

#include <map>
#include <stdexcept>

#include "zrkwebview/app/app.h"
#include "zrkwebview/http-plugins/menu/menu-config.h"
#include "zrkwebview/http-plugins/menu/win-menu.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/webview/webview.h"
#include "zrkwebview/window/window.h"

namespace zrk::plugin {

namespace {

using nlohmann::json;

const char kNoRid[] = "Could not find the menu with given resourcid id.";

MenuReply refuse(const std::string& text) {
  return std::make_shared<http::HttpStatusResponse>(400, text);
}

MenuReply jsonReply(const std::string& body) {
  return std::make_shared<http::HttpMimeResponse>(body, "application/json");
}

MenuReply textReply(const std::string& body) {
  return std::make_shared<http::HttpMimeResponse>(body, "text/plain");
}

// The form in which a page sees an object, for example [12,"open","MenuItem"]. The first two
// elements are also what a page sends back to name an existing entry in "items" or "item".
json triple(const MenuItemBase& object) {
  return json::array({object.rid(), object.id, object.kindName()});
}

json pair(const MenuItemBase& object) { return json::array({object.rid(), object.id}); }

// Text gives type 1 and a whole number gives type 2, taken as an image rid. Without an "icon"
// member the result stays at type 0, no icon.
MenuIcon iconOf(const json& payload) {
  MenuIcon icon;
  const json* value = payload::member(payload, "icon");
  if (value == nullptr) return icon;
  if (std::optional<std::string> name = payload::stringOf(payload, "icon")) {
    icon.type = 1;
    icon.name = *name;
  } else if (std::optional<int32_t> number = payload::integerOf<int32_t>(*value, "icon")) {
    icon.type = 2;
    icon.number = *number;
  }
  return icon;
}

void setOwner(const std::shared_ptr<MenuItemBase>& object, const MenuCommandContext& context) {
  object->setWebview(context.webview);
}

// The elements of an item list: an array's elements, an object's values, nothing for null or an
// empty container, any other value alone.
std::vector<const json*> elementsOf(const json& list) {
  // The pointers refer into `list`, which must outlive the result. An object contributes its
  // values in key order, so {"b":x,"a":y} gives y and then x, and a lone entry description has to
  // be wrapped in an array to count as one element.
  std::vector<const json*> elements;
  if (list.is_array() || list.is_object()) {
    for (const json& element : list) elements.push_back(&element);
  } else if (!list.is_null()) {
    elements.push_back(&list);
  }
  return elements;
}

// Does nothing when the parent is not a menu or submenu.
void insertInto(const std::shared_ptr<MenuItemBase>& parent,
                const std::shared_ptr<MenuItemBase>& object, int mode, int position) {
  if (MenuContainer* container = asContainer(parent.get())) {
    container->insertItem(object, mode, position);
  }
}

// The object a payload's "rid" names in the calling webview, or empty.
std::shared_ptr<Resource> target(const json& payload, const MenuCommandContext& context) {
  const uint32_t rid = payload::integerOr<uint32_t>(payload, "rid", 0);
  return context.manager->find(rid);
}

// The list named by "kind" ("Menu" or "Submenu") if the object is of that class; otherwise the
// refusal text in `error`.
MenuContainer* listByKind(const json& payload, Resource* object, std::string& error) {
  // The kind in the payload must agree with the real class: a submenu sent as "Menu" is refused
  // with "Invalid item". `object` must not be null, which the callers test first so that they can
  // answer with kNoRid.
  const std::string kind = payload::stringOr(payload, "kind");
  if (kind == "Menu") {
    if (object->isKindOfClass(&Menu::classDescriptor)) return static_cast<Menu*>(object);
    error = "Invalid item";
  } else if (kind == "Submenu") {
    if (object->isKindOfClass(&Submenu::classDescriptor)) return static_cast<Submenu*>(object);
    error = "Invalid item";
  } else {
    error = "Not a menu or submenu";
  }
  return nullptr;
}

std::shared_ptr<Window> windowOf(const json& payload) {
  const std::string label = payload::stringOr(payload, "window");
  // Without a label no lookup is made. popup goes on with an empty window, while
  // remove_window_menu refuses it.
  if (label.empty()) return nullptr;
  return App::instance()->findWindow(label);
}

// "Physical" wins when both forms are present, and a missing "pos" or coordinate counts as 0.
MenuPoint positionOf(const json& payload, const std::shared_ptr<Window>& window) {
  MenuPoint point;
  const json* pos = payload::member(payload, "pos");
  if (pos == nullptr) return point;
  auto read = [&point](const json& at) {
    point.x = static_cast<float>(payload::integerOr<int32_t>(at, "x", 0));
    point.y = static_cast<float>(payload::integerOr<int32_t>(at, "y", 0));
  };
  if (const json* physical = payload::member(*pos, "Physical")) {
    read(*physical);
  } else if (const json* logical = payload::member(*pos, "Logical")) {
    read(*logical);
    // Logical units become physical pixels through the window's scale: (100, 50) at 1.5 becomes
    // (150, 75). With no window there is no scale, and the numbers stay as they were sent.
    if (window) {
      const double scale = window->scaleFactor();
      point.x = static_cast<float>(point.x * scale);
      point.y = static_cast<float>(point.y * scale);
    }
  }
  return point;
}

// ---- commands ------------------------------------------------------------------------------

using Command = std::function<MenuReply(const json&, const MenuCommandContext&,
                                        const MenuPlugin::InsertItemsCallback&)>;

// A command on a list named by "rid" and "kind".
template <typename Body>
Command onList(Body body) {
  // Wraps a body with the lookup, the class check and their refusals, so the body starts with a
  // valid list. `object` holds a reference for the whole call, so the list stays alive even if its
  // resource is dropped meanwhile.
  return [body](const json& p, const MenuCommandContext& c, const MenuPlugin::InsertItemsCallback&) {
    std::shared_ptr<Resource> object = target(p, c);
    if (!object) return refuse(kNoRid);
    std::string error;
    MenuContainer* list = listByKind(p, object.get(), error);
    if (list == nullptr) return refuse(error);
    // listByKind has shown that the object is a Menu or a Submenu, and both derive from
    // MenuItemBase, so this cast needs no test of its own.
    return body(p, *list, *std::static_pointer_cast<MenuItemBase>(object));
  };
}

// A command on an entry of class T named by "rid".
template <typename T, typename Body>
Command onEntry(const char* refusal, Body body) {
  // `refusal` is captured as a bare pointer and used on later calls, so it must be a string
  // literal or live as long.
  return [refusal, body](const json& p, const MenuCommandContext& c,
                         const MenuPlugin::InsertItemsCallback&) {
    std::shared_ptr<Resource> object = target(p, c);
    if (!object) return refuse(kNoRid);
    // Derived classes pass as well: a command for MenuItem also accepts check, icon, separator and
    // submenu entries, while a top-level Menu is refused because it is not a MenuItem.
    if (!object->isKindOfClass(&T::classDescriptor)) return refuse(refusal);
    return body(p, static_cast<T&>(*object));
  };
}

// Writes entry fields on the UI thread, where the rows are read, then refreshes the rows.
template <typename T, typename Write>
MenuReply change(T& entry, int what, Write write) {
  // The lambda refers to this call's locals, so the code relies on runOnUiThread returning only
  // after it has run. The write comes before update, because the refresh is there to show the new
  // value.
  runOnUiThread([&] {
    write(entry);
    entry.update(what);
  });
  return jsonReply("true");
}

// Maps each command name to its handler. The handlers keep nothing of a call: payload, context and
// insert callback arrive as arguments.
std::map<std::string, Command> commandTable() {
  std::map<std::string, Command> table;
  table["new"] = [](const json& p, const MenuCommandContext& c, const MenuPlugin::InsertItemsCallback&) {
    return MenuPlugin::newItem(p, c);
  };
  table["append"] = [](const json& p, const MenuCommandContext&, const MenuPlugin::InsertItemsCallback& insert) {
    // Append ignores the position, so -1 is only a filler here and in prepend.
    return insert(p, Append, -1);
  };
  table["prepend"] = [](const json& p, const MenuCommandContext&, const MenuPlugin::InsertItemsCallback& insert) {
    return insert(p, Prepend, -1);
  };
  table["insert"] = [](const json& p, const MenuCommandContext&, const MenuPlugin::InsertItemsCallback& insert) {
    // A missing position becomes -1, which MenuItemList::insert treats as appending.
    return insert(p, Insert, payload::integerOr<int32_t>(p, "position", -1));
  };
  table["remove"] = [](const json& p, const MenuCommandContext& c, const MenuPlugin::InsertItemsCallback&) {
    std::shared_ptr<Resource> object = target(p, c);
    if (!object) return refuse(kNoRid);
    const json* item = payload::member(p, "item");
    if (item == nullptr) return refuse("Invalid item");
    if (!item->is_array()) return refuse("Item not specified");
    // "item" has the form [rid, id]. The rid alone picks the child, and the answer is "true"
    // whether or not a child had it.
    uint32_t rid = 0;
    if (!item->empty()) {
      const json& first = (*item)[0];
      if (!first.is_number()) (void)first.get<uint32_t>();  // the JSON type error
      rid = *payload::integerOf<uint32_t>(first, "item");
      // The text is not used; the call only makes an element that is not a string fail with a type
      // error, which invoke turns into a 400.
      if (item->size() > 1) (void)(*item)[1].get<std::string>();
    }
    std::string error;
    MenuContainer* list = listByKind(p, object.get(), error);
    if (list == nullptr) return refuse(error);
    list->removeByRid(rid);
    return jsonReply("true");
  };
  table["remove_at"] = onList([](const json& p, MenuContainer& list, MenuItemBase&) {
    // The position is resolved to an entry first and the removal then goes by rid, so a list that
    // changes between the two steps does not lose a different entry. The shared pointer keeps the
    // entry available for the reply.
    std::shared_ptr<MenuItemBase> entry = list.itemAt(payload::integerOr<int32_t>(p, "position", -1));
    if (!entry) return refuse("Could not find the menu item at the given position");
    list.removeByRid(entry->rid());
    return jsonReply(triple(*entry).dump());
  });
  table["items"] = onList([](const json&, MenuContainer& list, MenuItemBase&) {
    json all = json::array();
    // Walks a copy, so the list's mutex is not held while the JSON is built.
    for (const auto& entry : list.itemsCopy()) all.push_back(triple(*entry));
    return jsonReply(all.dump());
  });
  table["get_at"] = onList([](const json& p, MenuContainer& list, MenuItemBase&) {
    // A bad index is answered with JSON null, where remove_at refuses a bad position. The member
    // names differ too: "index" here, "position" there.
    std::shared_ptr<MenuItemBase> entry = list.itemAt(payload::integerOr<int32_t>(p, "index", -1));
    return jsonReply(entry ? triple(*entry).dump() : "null");
  });
  table["get"] = [](const json& p, const MenuCommandContext& c, const MenuPlugin::InsertItemsCallback&) {
    std::shared_ptr<Resource> object = target(p, c);
    if (!object) {
      const uint32_t rid = payload::integerOr<uint32_t>(p, "rid", 0);
      // Rid 9 stands for the application's main menu, which would be made on first request and
      // then registered. createAppMainMenu answers none here, so the request ends in the refusal
      // below.
      if (rid == 9) {
        if (std::shared_ptr<Menu> main = createAppMainMenu(c.webview, 9, "appMainMenu")) {
          c.manager->add(main);
          return jsonReply(triple(*main).dump());
        }
      }
      return refuse(kNoRid);
    }
    std::string error;
    MenuContainer* list = listByKind(p, object.get(), error);
    if (list == nullptr) return refuse(error);
    const std::string id = payload::stringOr(p, "id");
    // An empty id asks about the menu itself and not about one of its children.
    if (id.empty()) return jsonReply(triple(static_cast<MenuItemBase&>(*object)).dump());
    // No such child: JSON null, which the page reads as "no entry" (an empty body would not
    // parse as the JSON its content type announces).
    std::shared_ptr<MenuItemBase> entry = list->findItem(id);
    return jsonReply(entry ? triple(*entry).dump() : "null");
  };
  table["popup"] = [](const json& p, const MenuCommandContext& c, const MenuPlugin::InsertItemsCallback&) {
    const std::string kind = payload::stringOr(p, "kind");
    std::shared_ptr<Window> window = windowOf(p);
    const MenuPoint position = positionOf(p, window);
    std::shared_ptr<Resource> object = target(p, c);
    if (!object) return refuse(kNoRid);
    if (kind == "Menu" || kind == "Submenu") {
      const Vesk::TClassInfo* wanted = kind == "Menu" ? &Menu::classDescriptor : &Submenu::classDescriptor;
      if (!object->isKindOfClass(wanted)) return refuse("Invalid item");
      // The class check above means that asContainer cannot answer null. The whole payload goes
      // along as the popup's options.
      asContainer(object.get())->popup(window, c.webview, position, p);
    }
    return jsonReply("true");
  };
  table["set_as_window_menu"] = [](const json& p, const MenuCommandContext& c, const MenuPlugin::InsertItemsCallback&) {
    std::shared_ptr<Window> window = windowOf(p);
    std::shared_ptr<Resource> object = target(p, c);
    if (!object) return refuse(kNoRid);
    if (!object->isKindOfClass(&Menu::classDescriptor)) return refuse("Invalid item");
    std::shared_ptr<Menu> replaced = static_cast<Menu&>(*object).setAsWindowMenu(window);
    // JSON null tells the page that no earlier menu was replaced.
    return jsonReply(replaced ? pair(*replaced).dump() : "null");
  };
  table["remove_window_menu"] = [](const json& p, const MenuCommandContext& c, const MenuPlugin::InsertItemsCallback&) {
    std::shared_ptr<Window> window = windowOf(p);
    if (!window) return refuse("Could not find the menu with given window label.");
    std::shared_ptr<Menu> removed = Menu::removeWindowMenu(window, c.webview);
    return jsonReply(removed ? pair(*removed).dump() : "null");
  };
  table["text"] = onEntry<MenuItem>("Not a menu item", [](const json&, MenuItem& e) { return textReply(e.text); });
  table["identifier"] = onEntry<MenuItem>("Not a menu item", [](const json&, MenuItem& e) { return textReply(e.id); });
  table["set_text"] = onEntry<MenuItem>("Not a menu item", [](const json& p, MenuItem& e) {
    const std::string text = payload::stringOr(p, "text");
    return change(e, kChangeText, [&](MenuItem& m) { m.text = text; });
  });
  table["is_enabled"] = onEntry<MenuItem>("Not a menu item", [](const json&, MenuItem& e) {
    return jsonReply(e.enabled ? "true" : "false");
  });
  table["set_enabled"] = onEntry<MenuItem>("Not a menu item", [](const json& p, MenuItem& e) {
    // A request that leaves the value out enables the entry; set_checked, in contrast, falls back
    // to unchecked.
    const bool enabled = payload::boolOr(p, "enabled", true);
    return change(e, kChangeEnabled, [&](MenuItem& m) { m.enabled = enabled; });
  });
  table["is_checked"] = onEntry<CheckMenuItem>("Not a check menu item", [](const json&, CheckMenuItem& e) {
    return jsonReply(e.checked ? "true" : "false");
  });
  table["set_checked"] = onEntry<CheckMenuItem>("Not a check menu item", [](const json& p, CheckMenuItem& e) {
    const bool checked = payload::boolOr(p, "checked", false);
    return change(e, kChangeChecked, [&](CheckMenuItem& m) { m.checked = checked; });
  });
  table["accelerator"] = onEntry<MenuItem>("Not a menu item", [](const json&, MenuItem& e) {
    // The reply has two shapes. Without a modifier it is the bare text, such as S; with modifier 2
    // it is the JSON {"accelerator":"S","modifier":2}. A page has to tell them apart by content
    // type.
    if (e.modifier == 0) return textReply(e.accelerator);
    return jsonReply(json{{"accelerator", e.accelerator}, {"modifier", e.modifier}}.dump());
  });
  table["set_accelerator"] = onEntry<MenuItem>("Not a menu item", [](const json& p, MenuItem& e) {
    const std::string accelerator = payload::stringOr(p, "accelerator");
    const int32_t modifier = payload::integerOr<int32_t>(p, "modifier", 0);
    return change(e, kChangeAccelerator, [&](MenuItem& m) {
      m.accelerator = accelerator;
      m.modifier = modifier;
    });
  });
  table["set_icon"] = onEntry<IconMenuItem>("Not a menu item", [](const json& p, IconMenuItem& e) {
    // The icon is parsed before the UI thread is involved, so a parsing error leaves the entry
    // unchanged.
    const MenuIcon icon = iconOf(p);
    return change(e, kChangeIcon, [&](IconMenuItem& m) { m.icon = icon; });
  });
  table["config"] = [](const json& p, const MenuCommandContext&, const MenuPlugin::InsertItemsCallback&) {
    // A number that setMenuConfig refuses leaves here as an exception and reaches the page as a
    // 400, with the earlier style still in place.
    setMenuConfig(p);
    return std::make_shared<http::HttpStatusResponse>(200, std::string("OK"));
  };
  return table;
}

}  // namespace

// ---- item creation -------------------------------------------------------------------------

void createMenuItemFromJson(const MenuCommandContext& context,
                            const std::shared_ptr<MenuItemBase>& parent, const json& items,
                            int mode, int position) {
  // Elements are handled one at a time, in order. When one throws, those before it are already in
  // the parent and stay there.
  for (const json* element : elementsOf(items)) {
    // An array names an entry that already exists, as [rid, id]; anything else is read as the
    // description of a new one.
    if (element->is_array()) {
      uint32_t rid = 0;
      if (!element->empty()) {
        const json& first = (*element)[0];
        if (!first.is_number()) (void)first.get<uint32_t>();  // the JSON type error
        rid = *payload::integerOf<uint32_t>(first, "items");
        if (element->size() > 1) (void)(*element)[1].get<std::string>();
      }
      std::shared_ptr<Resource> found = context.manager->find(rid);
      // A Submenu is a MenuItem but a top-level Menu is not, so a menu cannot be placed inside
      // another one this way.
      if (!found || !found->isKindOfClass(&MenuItem::classDescriptor)) {
        throw std::runtime_error("Failed to create menu item");
      }
      insertInto(parent, std::static_pointer_cast<MenuItemBase>(found), mode, position);
      continue;
    }
    const json& spec = *element;
    std::string kind = payload::stringOr(spec, "kind");
    if (kind.empty()) kind = "MenuItem";
    const std::string handler = payload::stringOr(spec, "handler");
    const std::string id = payload::stringOr(spec, "id");
    const std::string text = payload::stringOr(spec, "text");
    const std::string accelerator = payload::stringOr(spec, "accelerator");
    const uint32_t rid = context.manager->nextId();
    std::shared_ptr<MenuItem> object;
    if (kind == "Submenu") {
      std::shared_ptr<Submenu> submenu =
          Submenu::create(rid, id, text, payload::boolOr(spec, "auto_destroy", false));
      setOwner(submenu, context);
      if (const json* nested = payload::arrayOf(spec, "items")) {
        // Children are built before the submenu is registered or put into its own parent, so it
        // arrives there already filled. Its rid is taken before theirs, and they record it as
        // their parent.
        createMenuItemFromJson(context, submenu, *nested, mode, position);
      }
      object = submenu;
    } else if (kind == "MenuItem") {
      object = MenuItem::create(rid, id, text, accelerator);
    } else if (kind == "Check") {
      object = CheckMenuItem::create(rid, id, text, accelerator,
                                     payload::boolOr(spec, "checked", false));
    } else if (kind == "Icon") {
      object = IconMenuItem::create(rid, id, text, accelerator, iconOf(spec));
    } else if (kind == "Separator") {
      object = SeparatorMenuItem::create(rid);
    } else {
      throw std::runtime_error("Failed to create menu item");
    }
    if (!handler.empty()) object->handler = handler;
    object->modifier = payload::integerOr<int32_t>(spec, "modifier", 0);
    object->native = payload::boolOr(spec, "native", false);
    // Registering the object is what lets the page name it by rid in later commands.
    context.manager->add(object);
    setOwner(object, context);
    // The default of true stands unless the description holds a boolean. Like the fields above, it
    // is set before the insertion, so the list receives a finished entry.
    if (auto enabled = payload::boolOf(spec, "enabled")) object->enabled = *enabled;
    insertInto(parent, object, mode, position);
  }
}

// Kind and handler sit at the top of the payload, and the other settings under "options". This
// differs from the nested descriptions in createMenuItemFromJson, where everything is on one
// level.
MenuReply MenuPlugin::newItem(const json& payload, const MenuCommandContext& context) {
  const uint32_t rid = context.manager->nextId();
  const std::string kind = payload::stringOr(payload, "kind");
  const std::string handler = payload::stringOr(payload, "handler");
  const json* given = payload::objectOf(payload, "options");
  // Missing options become an empty object, so the reads below fall back to their defaults.
  const json options = given != nullptr ? *given : json::object();
  const std::string id = payload::stringOr(options, "id");
  const std::string text = payload::stringOr(options, "text");
  const std::string accelerator = payload::stringOr(options, "accelerator");
  const bool autoDestroy = payload::boolOr(options, "auto_destroy", false);

  std::shared_ptr<MenuItemBase> object;
  if (kind == "Menu" || kind == "Submenu") {
    std::shared_ptr<MenuItemBase> list;
    if (kind == "Menu") {
      list = Menu::create(rid, id, autoDestroy);
    } else {
      list = Submenu::create(rid, id, text, autoDestroy);
    }
    setOwner(list, context);
    // A submenu's items are built as a menu's are: the page sends them for both.
    if (const json* items = payload::member(options, "items")) {
      // The list itself is registered only further down, so an exception from its items means that
      // it never reaches the manager.
      createMenuItemFromJson(context, list, *items, Append, -1);
    }
    object = list;
  } else if (kind == "MenuItem") {
    object = MenuItem::create(rid, id, text, accelerator);
  } else if (kind == "Icon") {
    object = IconMenuItem::create(rid, id, text, accelerator, iconOf(options));
  } else if (kind == "Check") {
    object = CheckMenuItem::create(rid, id, text, accelerator,
                                   payload::boolOr(options, "checked", false));
  } else if (kind == "Separator") {
    object = SeparatorMenuItem::create(rid);
  } else {
    return refuse("Bad Request");
  }
  // Null only for a top-level Menu, which has none of the fields modifier, enabled and native.
  auto* entry = dynamic_cast<MenuItem*>(object.get());
  if (entry != nullptr) entry->modifier = payload::integerOr<int32_t>(options, "modifier", 0);
  context.manager->add(object);
  if (!handler.empty()) object->handler = handler;
  if (entry != nullptr) {
    if (auto enabled = payload::boolOf(options, "enabled")) entry->enabled = *enabled;
    if (auto native = payload::boolOf(options, "native")) entry->native = *native;
  }
  setOwner(object, context);
  // The page learns the new rid from this reply, for example [7,"file"], and uses it to address
  // the object from then on.
  return jsonReply(pair(*object).dump());
}

MenuReply MenuPlugin::insertItems(const MenuCommandContext& context, const json& payload, int mode,
                                  int position) {
  const uint32_t rid = payload::integerOr<uint32_t>(payload, "rid", 0);
  const std::string kind = payload::stringOr(payload, "kind");
  // 0 is also what a missing rid reads as, so both cases get this refusal before any lookup.
  if (rid == 0) return refuse("Invalid rid value");
  if (kind != "Menu" && kind != "Submenu") return refuse("Invalid kind value");
  std::shared_ptr<Resource> found = context.manager->find(rid);
  if (!found || !found->isKindOfClass(&MenuItemBase::classDescriptor)) {
    return refuse("Could not find menu");
  }
  const json* items = payload::member(payload, "items");
  if (items == nullptr) return refuse("Invalid items");
  // True for an empty array or object. A bare string or number is not empty and goes on to
  // createMenuItemFromJson as a single element.
  if (items->empty()) return refuse("Empty items");
  auto object = std::static_pointer_cast<MenuItemBase>(found);
  setOwner(object, context);
  if (asContainer(object.get()) != nullptr) {
    createMenuItemFromJson(context, object, *items, mode, position);
  }
  return jsonReply("true");
}

// ---- the plugin ----------------------------------------------------------------------------

MenuPlugin::MenuPlugin() {
  name_ = "menu";
  description_ = "menu plugin";
  version_ = "1.0";
  // Each construction adds an observer for "wm_command", so a second plugin object would make
  // onMenuCommand run twice for one notification.
  platformInit();
}

MenuPlugin::~MenuPlugin() {
  platformShutdown();
  commandObserver.reset();
}

void MenuPlugin::platformInit() {
  commandObserver = std::make_shared<Vesk::TNotificationCenter::Handler>(
      [](const std::shared_ptr<Vesk::TNotification>& notification) { onMenuCommand(notification); });
  Vesk::TNotificationCenter::defaultCenter()->addObserver("wm_command", commandObserver, nullptr);
}

// The registration stays: the observer calls no member of the plugin, and the notification
// centre may already be gone when the last plugin goes at process exit.
void MenuPlugin::platformShutdown() {}

std::shared_ptr<Vesk::TObject> MenuPlugin::invoke(const std::string& command, zrk::Webview* webview,
                                                  http::HttpResponseConnection* connection,
                                                  http::HttpRequest* request, const json& payload) {
  (void)connection;
  (void)request;
  if (webview == nullptr) return nullptr;
  MenuCommandContext context;
  context.plugin = this;
  // Needs a webview owned by a shared_ptr; otherwise this throws, and outside the try block below.
  // The reference keeps the webview alive until the command has finished.
  context.webview = webview->shared_from_this();
  context.manager = context.webview->resourceManager();
  // Holds the context by reference, so a command may call it only while it runs and must not store
  // it.
  const InsertItemsCallback insert = [&context](const json& p, int mode, int position) {
    return insertItems(context, p, mode, position);
  };
  const std::map<std::string, Command> table = commandTable();
  auto it = table.find(command);
  // An unknown command gives an empty result and not a 400, which lets the caller tell it from a
  // command that failed.
  if (it == table.end()) return nullptr;
  try {
    return it->second(payload, context, insert);
  } catch (const std::exception& e) {
    // Payload type errors and the throws in createMenuItemFromJson end up here, and the page gets
    // their text.
    return refuse(e.what());
  }
}

void registerMenuPlugin() {
  registerPluginOnce<MenuPlugin>();
}

}  // namespace zrk::plugin

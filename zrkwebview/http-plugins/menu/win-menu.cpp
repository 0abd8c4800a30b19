/*
 * Shows menus and submenus as popup windows and sends the chosen row back to the page. A change
 * goes to a menu's item list first; the popup's rows are then synced or refreshed on the UI
 * thread. A popup call is packed into a task and queued; when it runs, the chosen row's rid is
 * posted as "wm_command", and onMenuCommand turns that rid back into an entry and sends a message
 * on the entry's channel. The rid, kept as decimal text in each row, ties the two ends together.
 * Closing drops the popup: later row updates do nothing, and a task still queued ends as a
 * dismissal.
 */
#include "zrkwebview/http-plugins/menu/win-menu.h"

#include <cstdlib>
#include <deque>
#include <exception>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "desk/window/thread.h"
#include "desk/window/window.h"
#include "libdispatch/src/dispatch.h"
#include "vesk/log.h"
#include "vesk/tdictionary.h"
#include "vesk/tnotification.h"
#include "vesk/tnumber.h"
#include "zrkmenu/zrkmenu.h"
#include "zrkwebview/http-plugins/image/image-resource.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http-plugins/ipc/channel-id.h"
#include "zrkwebview/http-plugins/menu/menu-config.h"
#include "zrkwebview/webview/webview.h"
#include "zrkwebview/window/window.h"

namespace zrk::plugin {

namespace {

// With no main queue there is nowhere to hand work to, so every thread counts as the UI thread and
// the work runs in place.
bool onUiThread() {
  dispatch_queue_t main = dispatch_get_main_queue();
  return main == nullptr || main->threadId == desk::GetCurrentThreadId();
}

// Exceptions stop here, so none escapes into the dispatch queue or the popup's command handler.
// The caller of runOnUiThread therefore gets no sign that its work failed; only the log does.
void runGuarded(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    ZRK_LOG_ERROR("menu work failed: %s", e.what());
  } catch (...) {
    ZRK_LOG_ERROR("menu work failed");
  }
}

// Releases a popup menu and its rows on the UI thread (where its window lives): the only
// reference travels with the task.
void releaseOnUiThread(std::shared_ptr<void> popup) {
  // On the UI thread the early return is enough: the parameter goes out of scope and releases the
  // popup there.
  if (!popup || onUiThread()) return;
  dispatch_async(dispatch_get_main_queue(), [popup = std::move(popup)]() mutable { popup.reset(); });
}

std::shared_ptr<zrkmenu::ZrkMenu> makePopup(const std::string& id) {
  auto popup = std::make_shared<zrkmenu::ZrkMenu>(false, id);
  readMenuStyle(popup.get());
  return popup;
}

}  // namespace

// Blocks until the work is done, on either branch. That is why callers may capture locals and
// `this` by reference or pointer, and why a caller must not hold a lock that work on the UI thread
// could be waiting for.
void runOnUiThread(const std::function<void()>& work) {
  if (onUiThread()) {
    runGuarded(work);
  } else {
    dispatch_sync(dispatch_get_main_queue(), [&work] { runGuarded(work); });
  }
}

void initMenuSupport() { zrkmenu::startup(); }

// Translates the page's align bits, which can be combined; other bits are ignored. For example 20
// is 4 + 16 and gives TPM_RIGHTALIGN | TPM_RETURNCMD, a right-aligned popup whose choice comes
// back from trackPopup itself.
int trackFlagsOf(int32_t align) {
  int flags = 0;
  if (align & 4) flags |= zrkmenu::TPM_RIGHTALIGN;
  if (align & 8) flags |= zrkmenu::TPM_BOTTOMALIGN;
  if (align & 16) flags |= zrkmenu::TPM_RETURNCMD;
  return flags;
}

// ---- icons ---------------------------------------------------------------------------------

std::shared_ptr<desk::gfx::Bitmap> menuIconImage(const MenuIcon& icon, Webview* webview) {
  if (webview == nullptr || icon.type == 0) return nullptr;
  std::shared_ptr<ResourceManager> manager = webview->resourceManager();
  // The rid comes from the page and may name any kind of resource, so the class is checked before
  // the cast. Rid 0, an unknown rid and a resource of another class all give null.
  auto bitmapOf = [&manager](uint32_t rid) -> std::shared_ptr<desk::gfx::Bitmap> {
    std::shared_ptr<Resource> found = rid != 0 ? manager->find(rid) : nullptr;
    if (found && found->isKindOfClass(&BmpResource::classDescriptor)) {
      return static_cast<BmpResource*>(found.get())->image();
    }
    return nullptr;
  };
  // Type 2 carries the rid of an existing image. Type 1 carries a name, looked up among the named
  // images first and loaded as a new bitmap resource only if that finds nothing.
  if (icon.type == 2) return bitmapOf(static_cast<uint32_t>(icon.number));
  if (icon.type != 1) return nullptr;
  if (std::shared_ptr<NamedImageResource> named = findNamedImage(webview, icon.name)) {
    return named->image();
  }
  return bitmapOf(loadImageResource(webview, icon.name, kImageTypeBmp, -1));
}

// ---- rows ----------------------------------------------------------------------------------

PopupRows::PopupRows(const std::string& menuId) : popup_(makePopup(menuId)) {}

// Makes a row from the entry's present state, or null for an entry that shows none. Later changes
// reach the row through refresh, so a property added here usually needs a matching branch there.
std::shared_ptr<zrkmenu::ZrkMenuItem> PopupRows::buildRow(const MenuItemBase& entry,
                                                          const std::weak_ptr<Webview>& webview) {
  zrkmenu::ZrkMenuItem row;
  switch (entry.kind) {
    case kKindSubmenu: {
      const auto* submenu = dynamic_cast<const WinSubmenu*>(&entry);
      std::shared_ptr<zrkmenu::ZrkMenu> nested = submenu ? submenu->popupMenu() : nullptr;
      // A closed submenu, or one that would contain itself, shows no row.
      if (!nested || nested == popup_) return nullptr;
      row.text = submenu->text;
      row.command = std::to_string(entry.rid());
      // The row shares the submenu's own popup menu instead of copying it, so entries added to the
      // submenu later appear under this row without rebuilding it.
      row.submenu = nested;
      nested->markAsSubmenu();
      break;
    }
    case kKindSeparator:
      row.separator = true;
      row.command = std::to_string(entry.rid());
      break;
    case kKindMenuItem:
    case kKindCheck:
    case kKindIcon: {
      const auto& item = static_cast<const MenuItem&>(entry);
      row.text = item.text;
      row.id = item.id;
      row.disabled = !item.enabled;
      // Decimal text of the rid, for example "7" for rid 7. report parses it back to a number, so
      // the format must stay plain decimal.
      row.command = std::to_string(entry.rid());
      if (entry.kind == kKindCheck) row.checkMark = item.checked ? 1 : 0;
      if (entry.kind == kKindIcon) {
        std::shared_ptr<Webview> owner = webview.lock();
        row.icon = menuIconImage(static_cast<const IconMenuItem&>(entry).icon, owner.get());
      }
      break;
    }
    default:
      return nullptr;
  }
  return std::make_shared<zrkmenu::ZrkMenuItem>(std::move(row));
}

// Brings the popup's rows in line with the entry list, reusing the row of each entry that was
// already there. Reuse keeps the row object and its loaded icon. With old entries A, B, C and new
// ones X, A, B, C, X differs from A, so the table is made and X gets a new row; A, B and C then
// take old rows 0, 1 and 2.
void PopupRows::sync(const MenuItemList::Items& entries, const std::weak_ptr<Webview>& webview) {
  if (!popup_) return;
  std::vector<Slot> old;
  old.swap(slots_);
  // Every insertion syncs the whole list, so an old row is found without a search: most often
  // at the entry's own place (the list grew at its end), else through a table of the rows not
  // yet taken, made once. A menu of thousands of entries took time that grew with the cube of
  // its length, with every plugin call waiting behind it.
  std::vector<bool> used(old.size(), false);
  // The raw pointers are sound as keys because `old` keeps the entries alive for the whole pass.
  // Each key holds a queue of places since one entry may be listed more than once, and each
  // listing needs its own row.
  std::unordered_map<const MenuItemBase*, std::deque<size_t>> unused;
  bool tabled = false;
  std::vector<std::shared_ptr<zrkmenu::ZrkMenuItem>> rows;
  rows.reserve(entries.size());
  slots_.reserve(entries.size());
  for (size_t at = 0; at < entries.size(); ++at) {
    const auto& entry = entries[at];
    Slot slot{entry, nullptr};
    bool kept = false;
    if (at < old.size() && !used[at] && old[at].entry == entry) {
      used[at] = true;
      slot.row = old[at].row;
      kept = true;
    } else {
      if (!tabled) {
        // Rows taken before this point are left out; rows taken at their own place afterwards are
        // still in the table and are skipped when they come up.
        for (size_t i = 0; i < old.size(); ++i) {
          if (!used[i]) unused[old[i].entry.get()].push_back(i);
        }
        tabled = true;
      }
      auto found = unused.find(entry.get());
      while (found != unused.end() && !found->second.empty()) {
        const size_t i = found->second.front();
        found->second.pop_front();
        // With old entries A, B, B and new ones X, B, C, B, the first B takes row 1 at its own
        // place. The last B then finds 1 at the front of its queue, skips it and takes row 2.
        if (used[i]) continue;  // taken at its own place since the table was made
        used[i] = true;
        slot.row = old[i].row;
        kept = true;
        break;
      }
    }
    if (!kept) slot.row = buildRow(*entry, webview);
    if (slot.row) rows.push_back(slot.row);
    // The slot is stored even when its row is null, so slots_ matches the entry list place for
    // place while the popup's items hold only real rows.
    slots_.push_back(std::move(slot));
  }
  // The finished list replaces the old one in a single step. Rows that were not reused are
  // released when `old` goes out of scope.
  popup_->items = std::move(rows);
}

// Copies only the properties named by the bits of `what` from the entry into its existing row. The
// loop does not stop at the first match, because an entry listed twice has two rows.
void PopupRows::refresh(uint32_t rid, int what, const std::weak_ptr<Webview>& webview) {
  if (!popup_) return;
  for (Slot& slot : slots_) {
    if (!slot.row || slot.entry->rid() != rid) continue;
    auto* item = dynamic_cast<MenuItem*>(slot.entry.get());
    if (item == nullptr || slot.entry->kind == kKindSeparator) continue;
    zrkmenu::ZrkMenuItem& row = *slot.row;
    if (what & kChangeText) row.text = item->text;
    if ((what & kChangeChecked) && item->kind == kKindCheck) row.checkMark = item->checked ? 1 : 0;
    if ((what & kChangeEnabled) && item->kind != kKindSubmenu) row.disabled = !item->enabled;
    if ((what & kChangeIcon) && item->kind == kKindIcon) {
      const MenuIcon& icon = static_cast<IconMenuItem*>(item)->icon;
      if (icon.type == 0) {
        row.icon.reset();
        row.altIcon.reset();
      } else {
        std::shared_ptr<Webview> owner = webview.lock();
        // An image that cannot be found leaves the row's present icon in place; only icon type 0
        // clears it.
        if (auto image = menuIconImage(icon, owner.get())) row.icon = std::move(image);
      }
    }
  }
}

// Moves the popup and its rows into one object, so both are released together wherever the last
// reference ends. The result is typed void, but the shared pointer still destroys the real type.
// Afterwards popup_ is null, and sync and refresh return at once.
std::shared_ptr<void> PopupRows::detach() {
  using Bundle = std::pair<std::shared_ptr<zrkmenu::ZrkMenu>, std::vector<Slot>>;
  auto bundle = std::make_shared<Bundle>(std::move(popup_), std::move(slots_));
  popup_.reset();
  slots_.clear();
  return bundle;
}

void PopupRows::drop() {
  // popup_ is emptied before the message is sent, so a call that comes back into this object
  // during the dismissal finds no popup. The local reference keeps the menu alive until
  // SendMessage, which waits for the window to handle the message, has returned.
  std::shared_ptr<zrkmenu::ZrkMenu> popup = std::move(popup_);
  slots_.clear();
  // A popup on screen ends as a dismissal before it goes.
  if (popup && popup->hwnd && desk::IsWindow(popup->hwnd) && desk::IsWindowVisible(popup->hwnd)) {
    desk::SendMessage(popup->hwnd, zrkmenu::MENU_MSG_DISMISS, 0, 0);
  }
}

// ---- popups and routing --------------------------------------------------------------------

namespace {

// Everything one popup call needs until its turn on the UI thread, held by shared pointers so that
// nothing goes away in between.
struct PopupTask {
  // When null or no longer a window, the position is used as screen coordinates; otherwise it is
  // relative to this window's client area.
  desk::HWND owner = nullptr;
  std::shared_ptr<Webview> webview;
  // Channel that is told the chosen id; 0 means the page gave none.
  uint32_t handler = 0;
  int32_t align = 0;
  std::shared_ptr<Window> window;
  MenuPoint position;
  std::shared_ptr<MenuItemBase> menu;  // owned: the page may close it before the task runs
  // Asked when the task runs, not when it is queued, so a menu closed meanwhile yields null.
  std::function<std::shared_ptr<zrkmenu::ZrkMenu>()> popupMenu;
  // Affects only what is logged.
  bool submenu = false;
};

bool autoDestroyOf(const PopupTask& task) {
  MenuContainer* container = asContainer(task.menu.get());
  return container != nullptr && container->autoDestroy;
}

// Posts "wm_command" for the chosen row (its command is the entry's rid), then tells the popup's
// page callback the chosen id.
void report(const PopupTask& task, const std::string& id,
            std::shared_ptr<zrkmenu::ZrkMenuItem> row,
            const std::shared_ptr<zrkmenu::ZrkMenu>& popup) {
  // The popup's last chosen row is preferred; the search by id is the fallback. An empty id with
  // no row is a dismissal: no "wm_command" is posted, but the callback still receives the empty id
  // and so learns that the popup has ended.
  if (!row && !id.empty() && popup) row = popup->findItem(id, true);
  if (row) {
    const uint32_t command =
        row->command.empty() ? 0 : static_cast<uint32_t>(std::strtoul(row->command.c_str(), nullptr, 10));
    auto userInfo = std::make_shared<Vesk::TDictionary>();
    userInfo->set("command", std::make_shared<Vesk::TNumber>(command));
    if (task.window) userInfo->set("window", task.window);
    if (task.webview) userInfo->set("webview", task.webview);
    Vesk::TNotificationCenter::defaultCenter()->postNotification("wm_command", nullptr, userInfo);
  }
  if (task.handler != 0 && task.webview) task.webview->sendChannelData(task.handler, nlohmann::json(id));
}

// Closes an auto-destroying menu after its popup: later, on the UI thread, so the popup menu is
// never released inside its own window procedure.
void closeLater(const PopupTask& task) {
  // A menu without autoDestroy stays open as a resource and can be shown again.
  if (!autoDestroyOf(task)) return;
  // The copy keeps the menu alive until the queued close has run.
  std::shared_ptr<MenuItemBase> menu = task.menu;
  dispatch_queue_t main = dispatch_get_main_queue();
  if (main == nullptr) {
    runGuarded([&menu] { menu->close(); });
    return;
  }
  dispatch_async(main, [menu] { runGuarded([&menu] { menu->close(); }); });
}

// Runs on the UI thread and takes one of two paths. With TPM_RETURNCMD the choice is in `result`
// when trackPopup returns, and is reported here. Without it the choice arrives through the command
// handler, which then does the reporting and closing, so exactly one of the two paths does this
// for a popup.
void runPopupTask(const PopupTask& task) {
  std::shared_ptr<zrkmenu::ZrkMenu> popup = task.popupMenu();
  if (!popup) {
    // Closed before its turn came: the page's popup call ends as a dismissal.
    report(task, "", nullptr, nullptr);
    return;
  }
  desk::POINT point{static_cast<int>(task.position.x), static_cast<int>(task.position.y)};
  if (task.owner != nullptr && desk::IsWindow(task.owner)) {
    desk::ClientToScreen(task.owner, &point);
    desk::SetForegroundWindow(task.owner);
  }
  const int flags = task.align != 0 ? trackFlagsOf(task.align) : 0;
  const bool modal = (flags & zrkmenu::TPM_RETURNCMD) != 0;
  if (!modal) {
    std::weak_ptr<zrkmenu::ZrkMenu> weakPopup = popup;
    // Set before trackPopup so that it is in place by the time a row can be chosen.
    popup->setCommandHandler([task, weakPopup](const std::string& id) {
      runGuarded([&] {
        ZRK_LOG_INFO("TrackPopupMenu ret: %s", id.c_str());
        // If the popup is gone by now, both the row and the menu passed to report are null, and
        // the page is still told the id.
        std::shared_ptr<zrkmenu::ZrkMenu> shown = weakPopup.lock();
        report(task, id, shown ? shown->lastChosenItem() : nullptr, shown);
        closeLater(task);
      });
    });
  }
  std::string result;
  popup->trackPopup(result, point.x, point.y, task.owner, flags, 100);
  if (modal) {
    report(task, result, popup->lastChosenItem(), popup);
    if (task.submenu) ZRK_LOG_INFO("TrackPopupMenu ret: %d", result.empty() ? 0 : 1);
    closeLater(task);
  }
}

// Fills in the rest of the task and queues it, even when called on the UI thread, so the page's
// call returns before the popup is shown. Missing "handler" and "align" options count as 0: no
// callback and no flags.
void queuePopup(PopupTask task, const std::shared_ptr<Window>& window,
                const std::shared_ptr<Webview>& webview, MenuPoint position,
                const nlohmann::json& options) {
  task.owner = window ? window->nativeHandle() : nullptr;
  task.webview = webview ? webview->shared_from_this() : nullptr;
  task.handler = payload::integerOr<uint32_t>(options, "handler", 0);
  task.align = payload::integerOr<int32_t>(options, "align", 0);
  task.window = window;
  task.position = position;
  dispatch_queue_t main = dispatch_get_main_queue();
  if (main == nullptr) {
    ZRK_LOG_WARN("menu popup without a UI thread queue: dropped");
    return;
  }
  dispatch_async(main, [task = std::move(task)] { runGuarded([&task] { runPopupTask(task); }); });
}

}  // namespace

// Reads the same keys that report writes: "command" is required, along with at least one of
// "window" and "webview".
void onMenuCommand(const std::shared_ptr<Vesk::TNotification>& notification) {
  runGuarded([&] {
    std::shared_ptr<Vesk::TDictionary> info = notification ? notification->userInfo() : nullptr;
    if (!info) return;
    auto number = std::dynamic_pointer_cast<Vesk::TNumber>(info->objectForKey("command"));
    auto window = std::dynamic_pointer_cast<Window>(info->objectForKey("window"));
    auto popupWebview = std::dynamic_pointer_cast<Webview>(info->objectForKey("webview"));
    if (!number || (!window && !popupWebview)) return;
    const uint32_t command = number->unsignedIntValue();
    ZRK_LOG_INFO("wm_command: %d", static_cast<int>(command));

    std::shared_ptr<MenuItem> entry;
    std::shared_ptr<Webview> owner;
    // The rid may belong to another kind of resource, so only a MenuItem counts. A later match
    // replaces an earlier one when several webviews are looked through.
    auto look = [&](const std::shared_ptr<Webview>& webview) {
      if (!webview) return;
      std::shared_ptr<Resource> found = webview->resourceManager()->find(command);
      if (found && found->isKindOfClass(&MenuItem::classDescriptor)) {
        entry = std::static_pointer_cast<MenuItem>(found);
        owner = webview;
      }
    };
    // Rids are looked up in a webview's own resource manager, so the same number can mean
    // different things in two webviews. When the popup's webview is known, only that one is asked.
    if (popupWebview) {
      look(popupWebview);
    } else {
      window->forEachWebview(look);
    }
    if (!entry) {
      std::printf("could not find menuitem with id: %u\n", command);
      return;
    }
    // An entry without a handler is valid: choosing it sends nothing from here.
    if (entry->handler.empty()) return;
    uint32_t channel = 0;
    try {
      channel = parseChannelCallback(entry->handler);
    } catch (const std::exception& e) {
      ZRK_LOG_WARN("menu entry %u: handler \"%s\" is no channel: %s", command,
                   entry->handler.c_str(), e.what());
      return;
    }
    owner->sendChannelData(channel, nlohmann::json{{"message", entry->id}, {"id", -1}});
  });
}

// ---- menus ---------------------------------------------------------------------------------

namespace {

// Closes the children of a list: entries at once, menus and submenus after (their close takes
// this list's lock again through removeByRid).
void closeChildren(MenuItemList& list) {
  // Works on a copy because closing a submenu removes it from this very list.
  MenuItemList::Items children = list.copy();
  std::vector<std::shared_ptr<MenuItemBase>> containers;
  for (const auto& child : children) {
    if (asContainer(child.get()) != nullptr) {
      containers.push_back(child);
    } else {
      child->close();
    }
  }
  for (const auto& child : containers) child->close();
  // Empties whatever the children's own close calls have left in the list.
  list.takeAll();
}

}  // namespace

WinMenu::WinMenu(uint32_t rid, const std::string& id, bool autoDestroy)
    : Menu(rid, id, autoDestroy), rows_(id) {}

// The rows are handed to the UI thread without waiting for it, so the last reference to a menu may
// be dropped on any thread.
WinMenu::~WinMenu() { releaseOnUiThread(rows_.detach()); }

void WinMenu::syncRows() {
  std::weak_ptr<Webview> owner = webview_;
  // The list is copied inside the UI work rather than before it, so when two threads change the
  // menu, whichever sync runs last sees the newest list.
  runOnUiThread([this, &owner] { rows_.sync(list.copy(), owner); });
}

void WinMenu::insertItem(const std::shared_ptr<MenuItemBase>& item, int mode, int position) {
  // The list is changed first because syncRows builds the rows from it; the other changing methods
  // keep the same order.
  Menu::insertItem(item, mode, position);
  syncRows();
}

void WinMenu::removeByRid(uint32_t rid) {
  Menu::removeByRid(rid);
  syncRows();
}

void WinMenu::removeItem(const std::shared_ptr<MenuItemBase>& item) {
  if (!item) return;
  Menu::removeItem(item);
  syncRows();
}

// Changes the row in place, leaving the order of rows and the other rows untouched; `what` is a
// set of kChange bits.
void WinMenu::updateItem(uint32_t rid, int what) {
  std::weak_ptr<Webview> owner = webview_;
  runOnUiThread([this, rid, what, &owner] { rows_.refresh(rid, what, owner); });
}

// Children close while this menu's list and popup still exist, since a closing submenu calls back
// into removeByRid here. Then the popup goes, and the resource itself is closed last.
void WinMenu::close() {
  closeChildren(list);
  runOnUiThread([this] { rows_.drop(); });
  ResourceInternal::close();
}

void WinMenu::popup(const std::shared_ptr<Window>& window, const std::shared_ptr<Webview>& webview,
                    MenuPoint position, const nlohmann::json& options) {
  PopupTask task;
  // The task and its popupMenu function both hold the menu itself, so it outlives the wait in the
  // queue even if the page closes it.
  auto self = std::static_pointer_cast<WinMenu>(shared_from_this());
  task.menu = self;
  task.popupMenu = [self] { return self->popupMenu(); };
  queuePopup(std::move(task), window, webview, position, options);
}

WinSubmenu::WinSubmenu(uint32_t rid, const std::string& id, const std::string& text,
                       bool autoDestroy)
    : Submenu(rid, id, text, autoDestroy), rows_(id) {}

WinSubmenu::~WinSubmenu() { releaseOnUiThread(rows_.detach()); }

void WinSubmenu::syncRows() {
  std::weak_ptr<Webview> owner = webview_;
  runOnUiThread([this, &owner] { rows_.sync(list.copy(), owner); });
}

void WinSubmenu::insertItem(const std::shared_ptr<MenuItemBase>& item, int mode, int position) {
  Submenu::insertItem(item, mode, position);
  syncRows();
}

void WinSubmenu::removeByRid(uint32_t rid) {
  Submenu::removeByRid(rid);
  syncRows();
}

void WinSubmenu::removeItem(const std::shared_ptr<MenuItemBase>& item) {
  if (!item) return;
  Submenu::removeItem(item);
  syncRows();
}

void WinSubmenu::updateItem(uint32_t rid, int what) {
  std::weak_ptr<Webview> owner = webview_;
  // Without its webview the submenu leaves its rows as they are.
  if (owner.expired()) return;
  runOnUiThread([this, rid, what, &owner] { rows_.refresh(rid, what, owner); });
}

// Does nothing once the webview is gone. Otherwise the submenu first leaves its parent, whose sync
// removes the row that points here, and only then drops its own popup.
void WinSubmenu::close() {
  std::shared_ptr<Webview> webview = webview_.lock();
  if (!webview) return;
  // A parent rid of 0 means the submenu is in no menu. A parent that has already been closed is
  // not found, and the step is skipped.
  if (const uint32_t parent = parentRid.load()) {
    std::shared_ptr<Resource> found = webview->resourceManager()->find(parent);
    if (MenuContainer* container = asContainer(found.get())) container->removeByRid(id_);
  }
  closeChildren(list);
  runOnUiThread([this] { rows_.drop(); });
  ResourceInternal::close();
}

void WinSubmenu::popup(const std::shared_ptr<Window>& window,
                       const std::shared_ptr<Webview>& webview, MenuPoint position,
                       const nlohmann::json& options) {
  PopupTask task;
  auto self = std::static_pointer_cast<WinSubmenu>(shared_from_this());
  task.menu = self;
  task.popupMenu = [self] { return self->popupMenu(); };
  task.submenu = true;
  queuePopup(std::move(task), window, webview, position, options);
}

// ---- factories -----------------------------------------------------------------------------

std::shared_ptr<Menu> Menu::create(uint32_t rid, const std::string& id, bool autoDestroy) {
  // The create functions from here on are where the platform's classes are chosen; callers see
  // only the base types.
  return std::make_shared<WinMenu>(rid, id, autoDestroy);
}

std::shared_ptr<Submenu> Submenu::create(uint32_t rid, const std::string& id,
                                         const std::string& text, bool autoDestroy) {
  return std::make_shared<WinSubmenu>(rid, id, text, autoDestroy);
}

std::shared_ptr<MenuItem> MenuItem::create(uint32_t rid, const std::string& id,
                                           const std::string& text,
                                           const std::string& accelerator) {
  auto item = std::make_shared<WinMenuItem>(rid, id, text);
  item->accelerator = accelerator;
  return item;
}

std::shared_ptr<CheckMenuItem> CheckMenuItem::create(uint32_t rid, const std::string& id,
                                                     const std::string& text,
                                                     const std::string& accelerator, bool checked) {
  auto item = std::make_shared<WinCheckMenuItem>(rid, id, text, checked);
  item->accelerator = accelerator;
  return item;
}

std::shared_ptr<IconMenuItem> IconMenuItem::create(uint32_t rid, const std::string& id,
                                                   const std::string& text,
                                                   const std::string& accelerator,
                                                   const MenuIcon& icon) {
  auto item = std::make_shared<WinIconMenuItem>(rid, id, text);
  item->icon = icon;
  item->accelerator = accelerator;
  return item;
}

std::shared_ptr<SeparatorMenuItem> SeparatorMenuItem::create(uint32_t rid) {
  return std::make_shared<WinSeparatorMenuItem>(rid);
}

// Takes the menu bar off the window if the window still exists. The result is null in either case,
// so the caller gets no menu object to put back.
std::shared_ptr<Menu> Menu::removeWindowMenu(const std::shared_ptr<Window>& window,
                                             const std::shared_ptr<Webview>& webview) {
  (void)webview;
  if (window) {
    desk::HWND handle = window->nativeHandle();
    if (handle != nullptr && desk::IsWindow(handle)) {
      desk::GetMenu(handle);
      desk::SetMenu(handle, nullptr);
    }
  }
  return nullptr;
}

}  // namespace zrk::plugin

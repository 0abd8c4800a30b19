/*
 * Publishes tray icon records as StatusNotifierItem objects over GDBus and turns the host's method
 * calls back into tray events. The public methods hand their work to State on the thread of its
 * BusLoop, where the item map, the watcher flag and the connections are used, so no lock guards
 * them. A new record gets an Item with a connection and name of its own; a later one replaces the
 * stored copy and signals what differs, and the host reads the new values through onProperty. A
 * separate control connection follows the watcher. Work starts with begin and is taken down by
 * end.
 */
#include "desk/services/sni_tray.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <unistd.h>

#include "desk/detail/codec.h"
#include "desk/log.h"
#include "desk/services/bus.h"

namespace desk::services {
namespace {

// The watcher's interface is called the same as its bus name, so registerWithWatcher passes this
// constant for both.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// One path can serve every item, because an item is alone on its connection and is told apart by
// its bus name.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// RequestName and NameHasOwner are called synchronously, so each can hold the loop's thread, and
// whoever waits for it, for this long.
constexpr int kCallTimeoutMs = 5000;

// GDBus checks incoming calls against this description before onMethod or onProperty sees them. A
// type changed here must be changed in the matching g_variant call below too.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The description is parsed on the first call and kept for the rest of the process, shared by all
// items.
GDBusInterfaceInfo* itemInterfaceInfo() {
  static GDBusInterfaceInfo* info = [] {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    // The node owns its interfaces, so the one that is kept needs a reference of its own before
    // the node is released.
    GDBusInterfaceInfo* found = g_dbus_interface_info_ref(node->interfaces[0]);
    g_dbus_node_info_unref(node);
    return found;
  }();
  return info;
}

std::string utf8(const std::u16string& text) { return detail::utf16ToUtf8(text); }

// The icon in the layout of the bus: one entry per size, ARGB32 pixels in network byte order.
GVariant* pixmapOf(const std::vector<std::shared_ptr<const gfx::Bitmap>>& images) {
  // The array type is given up front, so a list without a usable image still ends as a valid empty
  // a(iiay). The overlay, attention and tooltip pictures rely on that.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& image : images) {
    if (!image || image->empty()) continue;
    std::vector<uint8_t> bytes;
    bytes.reserve(image->pixels().size() * 4);
    for (uint32_t p : image->pixels()) {
      // Shifting puts the highest byte first whatever the byte order of the machine: the pixel
      // 0x80FF0000 goes out as 80 FF 00 00, that is alpha, red, green, blue.
      bytes.push_back(static_cast<uint8_t>(p >> 24));
      bytes.push_back(static_cast<uint8_t>(p >> 16));
      bytes.push_back(static_cast<uint8_t>(p >> 8));
      bytes.push_back(static_cast<uint8_t>(p));
    }
    // The bytes are copied into the variant, so the vector may end with this pass. The new variant
    // is floating and the builder takes it over through "@ay", so it needs no unref here.
    GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", image->width(), image->height(), data);
  }
  return g_variant_builder_end(&builder);
}

// Every size the icon has: those its maker gave, else its own picture.
std::vector<std::shared_ptr<const gfx::Bitmap>> sizesOf(const TrayHostIcon& icon) {
  if (!icon.sizes.empty()) return icon.sizes;
  if (icon.image) return {icon.image};
  return {};
}

}  // namespace

// GDBus keeps a plain pointer to the Item as callback data, so it must stay at one address and be
// taken off the bus before it is destroyed. The map therefore holds it by unique_ptr.
struct Item {
  SniTray::State* owner = nullptr;
  TrayHostIcon icon;
  // Null as long as the item is not on the bus; emit, registerWithWatcher, unpublish and itemName
  // all test this. When set, the item owns the reference.
  GDBusConnection* connection = nullptr;
  guint object = 0;
  std::string name;
};

// Shared by SniTray and the tasks it posts, so a task still queued keeps it alive. The members
// below are read and changed on the loop's thread once start has set the address.
struct SniTray::State {
  BusLoop loop;
  std::string address;
  GDBusConnection* control = nullptr;
  guint watcherSubscription = 0;
  // The last known answer to whether a watcher owns its name. begin sets it and onNameOwnerChanged
  // follows it.
  bool watcherPresent = false;
  bool stopped = false;
  // Goes up with each attempt to publish, also a failed one, so a name is not tried twice: the
  // third attempt of process 4200 asks for a name ending in "-4200-3".
  int counter = 0;
  bool loggedRegistration = false;
  // The window and the id together identify an icon; two windows may use the same id.
  std::map<std::pair<HWND, UINT>, std::unique_ptr<Item>> items;

  // ---- on the loop's thread ----

  static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer data) {
    auto* item = static_cast<Item*>(data);
    gint32 x = 0, y = 0;
    // Scroll comes with "(is)" instead, and reading that as two integers would be a type error, so
    // the point then stays at 0, 0.
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ii)"))) {
      g_variant_get(parameters, "(ii)", &x, &y);
    }
    const POINT at{x, y};
    const HWND hwnd = item->icon.hwnd;
    const UINT id = item->icon.id;
    if (g_strcmp0(method, "Activate") == 0) {
      postTrayEvent(hwnd, id, WM_LBUTTONDOWN, at);
      postTrayEvent(hwnd, id, WM_LBUTTONUP, at);
    } else if (g_strcmp0(method, "SecondaryActivate") == 0) {
      postTrayEvent(hwnd, id, WM_MBUTTONDOWN, at);
      postTrayEvent(hwnd, id, WM_MBUTTONUP, at);
    } else if (g_strcmp0(method, "ContextMenu") == 0) {
      // The press and release come before WM_CONTEXTMENU, so a program that listens for either
      // form gets its usual sequence.
      postTrayEvent(hwnd, id, WM_RBUTTONDOWN, at);
      postTrayEvent(hwnd, id, WM_RBUTTONUP, at);
      postTrayEvent(hwnd, id, WM_CONTEXTMENU, at);
    }
    // Scroll has no counterpart among the tray's events.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // GDBus takes over the floating variant returned here. Values are built from the stored record
  // at the time of asking, which is why changed stores the new record before it signals.
  static GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* property, GError** error, gpointer data) {
    const TrayHostIcon& icon = static_cast<Item*>(data)->icon;
    const std::string p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("pelmora");
    if (p == "Title") return g_variant_new_string(utf8(icon.title).c_str());
    if (p == "Status") return g_variant_new_string(icon.hidden ? "Passive" : "Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return pixmapOf(sizesOf(icon));
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmapOf({});
    if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (p == "ToolTip") {
      // The four fields are icon name, icon pictures, title and text. The tip goes into the title,
      // and the pictures are an empty array.
      return g_variant_new("(s@a(iiay)ss)", "", pixmapOf({}), utf8(icon.tip).c_str(), "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    // Null has to come together with a set error; GDBus sends that error to the caller.
    return nullptr;
  }

  void emit(Item& item, const char* signal, GVariant* parameters = nullptr) {
    if (item.connection == nullptr) {
      // A signal that is sent consumes its floating parameters. Here nobody does, so they are sunk
      // and released to avoid a leak.
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return;
    }
    g_dbus_connection_emit_signal(item.connection, nullptr, kItemPath, kItemInterface, signal,
                                  parameters, nullptr);
  }

  void registerWithWatcher(Item& item) {
    // An item published while no watcher is there is not lost: onNameOwnerChanged registers the
    // whole map when one appears.
    if (!watcherPresent || item.connection == nullptr) return;
    // The call is asynchronous, so a slow watcher does not hold up the loop. The callback gets no
    // pointer to the item, which may have been removed before the reply comes.
    g_dbus_connection_call(
        item.connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", item.name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply != nullptr) g_variant_unref(reply);
          if (error != nullptr) {
            logFormat(2, "tray: the StatusNotifierWatcher refused an icon: %s", error->message);
            g_error_free(error);
          }
        },
        nullptr);
  }

  // Puts the item on the bus under a name of its own.
  void publish(Item& item) {
    std::string error;
    GDBusConnection* connection = connectBus(address, error);
    if (connection == nullptr) {
      logFormat(2, "tray: an icon stays off the desktop: %s", error.c_str());
      return;
    }
    item.name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                std::to_string(++counter);
    static const GDBusInterfaceVTable vtable = {&State::onMethod, &State::onProperty, nullptr, {}};
    GError* failure = nullptr;
    // The object is registered before the name is requested, so whoever sees the name appear finds
    // the object already there. The callbacks arrive in the default main context of the
    // registering thread, so this must run on the loop's thread.
    item.object = g_dbus_connection_register_object(connection, kItemPath, itemInterfaceInfo(),
                                                    &vtable, &item, nullptr, &failure);
    GVariant* reply = nullptr;
    if (item.object != 0) {
      reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", item.name.c_str(), 4u /* do not queue */),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &failure);
    }
    // Stays 0 when the object was not registered or the call failed, so both cases take the same
    // way out as a refused name.
    guint32 answer = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    }
    if (answer != 1 /* primary owner */) {
      // The failure is null when the bus did answer but with another code; the message then ends
      // after the name.
      logFormat(2, "tray: an icon stays off the desktop: its bus name %s was not granted%s%s",
                item.name.c_str(), failure != nullptr ? ": " : "",
                failure != nullptr ? failure->message : "");
      g_clear_error(&failure);
      // Undone in reverse order. The item stays in the map with a null connection, and emit and
      // registerWithWatcher pass over it.
      if (item.object != 0) g_dbus_connection_unregister_object(connection, item.object);
      item.object = 0;
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
      item.name.clear();
      return;
    }
    // Set only after the name is granted, since a set connection marks the item as published.
    item.connection = connection;
    registerWithWatcher(item);
  }

  void unpublish(Item& item) {
    if (item.connection == nullptr) return;
    if (item.object != 0) g_dbus_connection_unregister_object(item.connection, item.object);
    // Closing gives the name up: the watcher sees the item go.
    g_dbus_connection_close_sync(item.connection, nullptr, nullptr);
    g_object_unref(item.connection);
    item.connection = nullptr;
    item.object = 0;
  }

  // Handles both new and known icons: the first record for a key creates and publishes the item,
  // later ones update it.
  void changed(const TrayHostIcon& icon) {
    if (stopped) return;
    const auto key = std::make_pair(icon.hwnd, icon.id);
    auto it = items.find(key);
    if (it == items.end()) {
      auto item = std::make_unique<Item>();
      item->owner = this;
      item->icon = icon;
      // The reference is taken before the pointer moves into the map. Moving the unique_ptr leaves
      // the Item where it is, so the reference stays good for publish.
      Item& made = *item;
      items.emplace(key, std::move(item));
      publish(made);
      return;
    }
    Item& item = *it->second;
    const TrayHostIcon before = item.icon;
    item.icon = icon;
    // Pictures are compared by pointer, not by pixels: a new bitmap object counts as a change,
    // while drawing into the same one would go unnoticed.
    if (before.image != icon.image || before.sizes != icon.sizes) emit(item, "NewIcon");
    if (before.tip != icon.tip) emit(item, "NewToolTip");
    if (before.title != icon.title) emit(item, "NewTitle");
    // Hiding keeps the item on the bus and only changes its status to "Passive"; leaving the bus
    // is the work of removed.
    if (before.hidden != icon.hidden) {
      emit(item, "NewStatus", g_variant_new("(s)", icon.hidden ? "Passive" : "Active"));
    }
  }

  void removed(HWND hwnd, UINT id) {
    auto it = items.find(std::make_pair(hwnd, id));
    if (it == items.end()) return;
    // Must come before the erase, because the registered object still points at the Item.
    unpublish(*it->second);
    items.erase(it);
  }

  static void onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant* parameters, gpointer data) {
    auto* self = static_cast<State*>(data);
    const gchar* name = nullptr;
    const gchar* oldOwner = nullptr;
    const gchar* newOwner = nullptr;
    // "&s" lends pointers into the parameters, so the three names are valid only during this call.
    g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
    // The bus reports a name without an owner as an empty string. An owner going from ":1.5" to
    // ":1.9" counts as replaced, and the icons are registered again although watcherPresent was
    // already true.
    const bool present = newOwner != nullptr && newOwner[0] != '\0';
    // A watcher that takes the name straight from another (one signal, both owners named) is a
    // new watcher too: it knows none of the icons.
    const bool replaced = present && self->watcherPresent && oldOwner != nullptr &&
                          oldOwner[0] != '\0' && g_strcmp0(oldOwner, newOwner) != 0;
    if (self->stopped || (present == self->watcherPresent && !replaced)) return;
    self->watcherPresent = present;
    if (!present) {
      logText(2, "tray: the StatusNotifierWatcher left the session bus; the icons wait for one");
      return;
    }
    logText(3, "tray: a StatusNotifierWatcher appeared; the icons go to it");
    for (auto& [key, item] : self->items) self->registerWithWatcher(*item);
  }

  bool begin() {
    std::string error;
    control = connectBus(address, error);
    if (control == nullptr) {
      logFormat(2, "tray: icons stay off the desktop: %s", error.c_str());
      return false;
    }
    // Subscribed before asking NameHasOwner, so a watcher that appears in between is not missed.
    // If both report it, the signal finds watcherPresent already true with no old owner and is
    // ignored.
    watcherSubscription = g_dbus_connection_signal_subscribe(
        control, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE,
        &State::onNameOwnerChanged, this, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        control, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    // No reply counts as no watcher; a later signal can still correct that.
    gboolean has = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    watcherPresent = has != FALSE;
    if (!watcherPresent) {
      logText(2,
              "tray: no StatusNotifierWatcher on the session bus (the desktop shows no tray "
              "icons); the icons wait for one");
    }
    return true;
  }

  void end() {
    // Set first, so a change that reaches the loop afterwards cannot publish a new item.
    stopped = true;
    for (auto& [key, item] : items) unpublish(*item);
    items.clear();
    if (control != nullptr) {
      if (watcherSubscription != 0) {
        // The subscription holds a plain pointer to this State and so must end with it. Clearing
        // control below makes a second call of end do nothing.
        g_dbus_connection_signal_unsubscribe(control, watcherSubscription);
      }
      g_dbus_connection_close_sync(control, nullptr, nullptr);
      g_object_unref(control);
      control = nullptr;
    }
  }
};

SniTray::SniTray() : state_(std::make_shared<State>()) {}

SniTray::~SniTray() { stop(); }

std::shared_ptr<SniTray> SniTray::start(const std::string& address) {
  std::shared_ptr<SniTray> tray(new SniTray());
  tray->state_->address = address;
  bool ok = false;
  // run waits for the task to finish: it writes the local ok by reference, and ok is read right
  // after.
  tray->state_->loop.run([&] { ok = tray->state_->begin(); });
  if (!ok) {
    tray->state_->loop.stop();
    return nullptr;
  }
  return tray;
}

void SniTray::iconChanged(const TrayHostIcon& icon) {
  std::shared_ptr<State> state = state_;
  // The record and the shared state are copied into the task, so the caller returns at once and
  // may drop both.
  state->loop.post([state, icon] { state->changed(icon); });
}

void SniTray::iconRemoved(HWND hwnd, UINT id) {
  std::shared_ptr<State> state = state_;
  state->loop.post([state, hwnd, id] { state->removed(hwnd, id); });
}

void SniTray::stop() {
  std::shared_ptr<State> state = state_;
  // Everything leaves the bus on the loop's own thread, and only then is the loop stopped.
  state->loop.run([state] { state->end(); });
  state->loop.stop();
}

std::string SniTray::itemName(HWND hwnd, UINT id) {
  std::string name;
  std::shared_ptr<State> state = state_;
  state->loop.run([&] {
    // Looked up on the loop's thread, so an item is never seen halfway through publish. One whose
    // name was refused counts as having none.
    auto it = state->items.find(std::make_pair(hwnd, id));
    if (it != state->items.end() && it->second->connection != nullptr) name = it->second->name;
  });
  return name;
}

}  // namespace desk::services

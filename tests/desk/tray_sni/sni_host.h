// The desktop's side of tray icons for tests on a private session bus: a StatusNotifierWatcher as
// a panel runs it, and a host that reads an item's properties, calls its methods and hears its
// signals.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "support/fake_dbus_service.h"

namespace pel::test {

using namespace std::chrono_literals;

// A StatusNotifierWatcher as a desktop's panel runs it: it keeps the names items register.
class FakeWatcher : public pel::test::FakeDbusService {
 public:
  // RequestName's flags: 1 lets a later watcher take the name over, 2 takes it over, 4 does not
  // queue.
  static constexpr guint32 kAllowReplacement = 1u | 4u;
  // Takes the name only from an owner that allowed replacement, such as a watcher started with
  // kAllowReplacement. Otherwise the request fails at once, since 4 rules out queueing.
  static constexpr guint32 kReplace = 2u | 4u;

  explicit FakeWatcher(const std::string& address, guint32 flags = 4u) {
    static const char* xml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    </interface></node>)xml";
    // Only method calls are handled; the interface declares no properties, so the getter and
    // setter stay null.
    static const GDBusInterfaceVTable vtable = {&FakeWatcher::onCall, nullptr, nullptr, {}};
    // Passes this as the data that onCall gets back. The members are already built when the
    // constructor's body runs, so a call may arrive at once.
    start(address, xml, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", &vtable, this,
          flags);
  }
  // Stops here and not in the base class, whose destructor runs after items_ and mutex_ are gone,
  // while onCall still uses them.
  ~FakeWatcher() { stop(); }

  // Gives up after five seconds and returns whatever has come, so callers must check the size. It
  // may also hold more than count, and a name registered twice appears twice.
  std::vector<std::string> waitForItems(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, 5s, [&] { return items_.size() >= count; });
    return items_;
  }

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    const gchar* name = nullptr;
    // The name is borrowed from parameters, not owned; push_back makes the copy that is kept.
    g_variant_get(parameters, "(&s)", &name);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->items_.push_back(name);
    }
    self->cv_.notify_all();
    // Answered only after the name is stored, so an item that has its reply is already in the
    // list. The invocation is used up by this call.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

// The host's side: calls and property reads, and the items' signals as they come.
class SniHost {
 public:
  explicit SniHost(const std::string& address) {
    // A context of its own lets signals arrive on thread_ while the test's thread blocks in calls
    // or waits.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // A separate connection to the given address. The message bus flag makes GDBus say Hello to
    // the bus, without which it would have no name there and could not call others.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // With exit-on-close set, the end of the private bus would end the test process too.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    // GDBus delivers signals to the context that is the thread's default at the moment of
    // subscribing, so it is pushed just around that call.
    g_main_context_push_thread_default(context_);
    // A null sender and a null member match every item and every signal of the interface on this
    // path.
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, "org.kde.StatusNotifierItem", nullptr, "/StatusNotifierItem",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &SniHost::onSignal, this, nullptr);
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~SniHost() {
    // The quit is queued as a source and so runs inside the loop. Called directly before
    // g_main_loop_run had begun, it would be lost and the join would hang.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // Joined before anything is released: after this no onSignal can be running, and nothing uses
    // the loop or the context.
    thread_.join();
    g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // The caller owns the returned value and must unref it. Null covers every failure alike: no such
  // item, no such property, or no answer within five seconds. The variant wrapper of the reply is
  // already removed.
  GVariant* property(const std::string& item, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  // Every property in one call, as hosts read them: name -> printed value.
  std::map<std::string, std::string> all(const std::string& item) {
    std::map<std::string, std::string> out;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return out;
    GVariant* properties = g_variant_get_child_value(reply, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, properties);
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    // The name is borrowed from properties, but each value is a new reference and must be released
    // in every round.
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
      // TRUE adds type annotations: an unsigned 5 prints as uint32 5, and a string comes with its
      // quotes, unlike the bare string that text returns.
      gchar* printed = g_variant_print(value, TRUE);
      out[name] = printed;
      g_free(printed);
      g_variant_unref(value);
    }
    g_variant_unref(properties);
    g_variant_unref(reply);
    return out;
  }
  std::string text(const std::string& item, const char* name) {
    GVariant* value = property(item, name);
    if (value == nullptr) return "<none>";
    std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                          ? g_variant_get_string(value, nullptr)
                          : g_variant_print(value, TRUE);
    g_variant_unref(value);
    return out;
  }
  // True means that the item answered without an error; what it answered is not looked at.
  bool call(const std::string& item, const char* method, int x, int y) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
        g_variant_new("(ii)", x, y), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_clear_error(&error);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }
  bool hasOwner(const std::string& name) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // Stays FALSE when the call itself fails, so a false result does not prove that the bus
    // answered.
    gboolean has = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    return has != FALSE;
  }
  // Waits until the signal (with its argument, if any, after a colon) has come.
  bool waitForSignal(const std::string& signal) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Looks through everything kept since the last clearSignals, so a signal that came before this
    // call counts too. To wait for a repeat, clear the list before causing it. False after five
    // seconds.
    return cv_.wait_for(lock, 5s, [&] {
      return std::find(signals_.begin(), signals_.end(), signal) != signals_.end();
    });
  }
  std::vector<std::string> signals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return signals_;
  }
  void clearSignals() {
    std::lock_guard<std::mutex> lock(mutex_);
    signals_.clear();
  }

 private:
  // Runs on thread_. A single string argument is joined to the name, so NewStatus with Passive is
  // kept as NewStatus:Passive; with any other arguments only the name is kept.
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* signal, GVariant* parameters, gpointer data) {
    auto* self = static_cast<SniHost*>(data);
    std::string entry = signal;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
      const gchar* arg = nullptr;
      g_variant_get(parameters, "(&s)", &arg);
      entry += std::string(":") + arg;
    }
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->signals_.push_back(entry);
    }
    self->cv_.notify_all();
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  guint subscription_ = 0;
  std::thread thread_;
  // Guards signals_, which thread_ appends to and the test's thread reads and clears.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> signals_;
};

}  // namespace pel::test

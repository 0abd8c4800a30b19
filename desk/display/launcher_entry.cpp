/*
 * Broadcasts a launcher button's progress and urgency as a D-Bus signal. update() clamps the
 * progress, compares the state with the last one under the mutex, and emits over the connection
 * that connect() opens at first need and keeps. The outcome is stored with the state, so a
 * repeated call gets the same answer without touching the bus.
 */
#include "desk/display/launcher_entry.h"

#include "desk/services/bus.h"

#include <gio/gio.h>

#include <cstdlib>
#include <functional>
#include <mutex>

namespace desk::display {

namespace {
constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";
}  // namespace

struct LauncherEntry::State {
  std::mutex mutex;
  std::string desktopId;
  std::string address;
  GDBusConnection* connection = nullptr;
  bool tried = false;
  bool sent = false;
  double progress = 0;
  bool visible = false;
  bool urgent = false;

  GDBusConnection* connect() {
    // A connection the bus has closed is released and replaced; the caller holds the mutex, since
    // this changes the shared pointer.
    if (connection != nullptr && !g_dbus_connection_is_closed(connection)) return connection;
    if (connection != nullptr) g_object_unref(connection);
    connection = nullptr;
    const std::string where = address.empty() ? services::sessionBusAddress() : address;
    if (where.empty()) return nullptr;
    GError* error = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        where.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    // With exit-on-close set, GDBus would end the whole process when the bus goes away.
    if (connection != nullptr) g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
  }
};

LauncherEntry::LauncherEntry(std::string desktopId, std::string address) : state_(std::make_unique<State>()) {
  state_->desktopId = std::move(desktopId);
  state_->address = std::move(address);
}

LauncherEntry::~LauncherEntry() {
  if (state_->connection != nullptr) {
    // update() only starts a flush, so the last signal may still be queued here; this waits until
    // it is written out.
    g_dbus_connection_flush_sync(state_->connection, nullptr, nullptr);
    g_object_unref(state_->connection);
  }
}

bool LauncherEntry::update(double progress, bool visible, bool urgent) {
  if (progress < 0) progress = 0;
  if (progress > 1) progress = 1;
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  // `tried` lets the first call through even when it matches the initial values (0, false, false).
  if (s.tried && s.progress == progress && s.visible == visible && s.urgent == urgent) return s.sent;
  // Tried once for each state: a bus that cannot be reached is not asked again until it changes.
  s.tried = true;
  // Cleared before connecting, so that the early return below leaves a failure on record for
  // repeated calls.
  s.sent = false;
  s.progress = progress;
  s.visible = visible;
  s.urgent = urgent;
  GDBusConnection* connection = s.connect();
  if (connection == nullptr) return false;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(progress));
  g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(visible));
  g_variant_builder_add(&properties, "{sv}", "urgent", g_variant_new_boolean(urgent));
  const std::string uri = "application://" + s.desktopId;
  // The object path only has to be the program's own and stable.
  const std::string path = "/com/canonical/unity/launcherentry/" + std::to_string(std::hash<std::string>{}(uri));
  GError* error = nullptr;
  // The null destination makes it a broadcast. The call consumes the floating variant, which has
  // taken in the builder, so neither is freed here; success means queued, not received.
  bool ok = g_dbus_connection_emit_signal(connection, nullptr, path.c_str(), kInterface, "Update",
                                          g_variant_new("(sa{sv})", uri.c_str(), &properties), &error) != FALSE;
  g_clear_error(&error);
  if (ok) g_dbus_connection_flush(connection, nullptr, nullptr, nullptr);
  s.sent = ok;
  return ok;
}

}  // namespace desk::display

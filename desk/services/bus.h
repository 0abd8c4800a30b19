// The session bus for the desktop services (tray icons, the file manager): GIO's GDBus, with
// each service's bus work on a thread of its own that runs a GLib main context. GDBus delivers
// method calls and signals in the context that was the thread's default when they were set up,
// so everything of a service happens on its loop's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;

namespace desk::services {

// The session bus of the environment: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when
// that socket exists; empty when there is none. Never a bus started on demand.
std::string sessionBusAddress();

// A new connection of its own to the message bus at the address (empty: the session's), or null
// with `error` saying why. The process never exits when it closes.
GDBusConnection* connectBus(const std::string& address, std::string& error);

// A thread running a main context of its own until stop().
class BusLoop {
 public:
  BusLoop();
  ~BusLoop();
  BusLoop(const BusLoop&) = delete;
  BusLoop& operator=(const BusLoop&) = delete;

  // Runs the work on the loop's thread (with its context as the thread's default); nothing once
  // stopped.
  void post(std::function<void()> work);
  // Runs it there and waits for it; on the loop's own thread it runs at once. False once stopped.
  bool run(const std::function<void()>& work);
  bool onLoopThread() const;
  // Runs what was posted before, then ends the thread (not from the loop's own thread).
  void stop();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace desk::services

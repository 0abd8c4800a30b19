/*
 * Finds and opens a D-Bus session connection, and runs a GLib main loop on a thread of its own.
 * Other threads hand it work through post(), which does not wait for the loop thread, or run(),
 * which does. The loop's state is shared between the BusLoop object and its thread, so it lasts
 * until both have let go. After stop() new posts are dropped, while work already queued is still
 * carried out.
 */
#include "desk/services/bus.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <sys/stat.h>

namespace desk::services {

std::string sessionBusAddress() {
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A variable that is set but empty counts as unset. The fallback is the socket in the runtime
  // directory: /run/user/1000 gives "unix:path=/run/user/1000/bus", provided a socket really
  // exists there.
  if (env != nullptr && env[0] != '\0') return env;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    const std::string socket = std::string(runtime) + "/bus";
    struct stat info;
    if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return "unix:path=" + socket;
  }
  return {};
}

// An empty address means the session bus. On success the caller owns the returned reference; on
// failure the result is null and error says why.
GDBusConnection* connectBus(const std::string& address, std::string& error) {
  const std::string where = address.empty() ? sessionBusAddress() : address;
  if (where.empty()) {
    error = "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
    return nullptr;
  }
  GError* failure = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      where.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure);
  if (connection == nullptr) {
    error = std::string("the session bus cannot be reached: ") +
            (failure != nullptr ? failure->message : "unknown error");
    g_clear_error(&failure);
    return nullptr;
  }
  // With exit-on-close set, GDBus would end the whole process when the bus goes away.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

struct BusLoop::Shared {
  std::mutex mutex;
  bool stopped = false;
  // Must be declared before loop, whose initialiser uses it.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  std::thread::id threadId;

  ~Shared() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

namespace {

struct Work {
  std::function<void()> run;
};

}  // namespace

BusLoop::BusLoop() : shared_(std::make_shared<Shared>()) {
  std::shared_ptr<Shared> s = shared_;
  // The thread tells it has begun through these, kept alive by its own copy: once it has said so
  // the constructor may return, and what its frame held is gone while the thread still runs.
  struct Start {
    std::mutex mutex;
    std::condition_variable cv;
    bool running = false;
  };
  auto start = std::make_shared<Start>();
  s->thread = std::thread([s, start] {
    // Makes GDBus deliver signals and async results requested from this thread to this context.
    g_main_context_push_thread_default(s->context);
    {
      std::lock_guard<std::mutex> lock(start->mutex);
      start->running = true;
    }
    start->cv.notify_all();
    g_main_loop_run(s->loop);
    // What was posted before the quit still runs.
    while (g_main_context_iteration(s->context, FALSE)) {
    }
    g_main_context_pop_thread_default(s->context);
  });
  // Kept separately because the thread object loses its id once joined or detached.
  s->threadId = s->thread.get_id();
  std::unique_lock<std::mutex> lock(start->mutex);
  start->cv.wait(lock, [&] { return start->running; });
}

BusLoop::~BusLoop() { stop(); }

bool BusLoop::onLoopThread() const { return std::this_thread::get_id() == shared_->threadId; }

void BusLoop::post(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->stopped) return;
  g_main_context_invoke_full(
      shared_->context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        static_cast<Work*>(data)->run();
        return G_SOURCE_REMOVE;
      },
      new Work{std::move(work)}, [](gpointer data) { delete static_cast<Work*>(data); });
}

bool BusLoop::run(const std::function<void()>& work) {
  // Waiting here on the loop thread would block the very thread that has to do the work, so it is
  // called directly.
  if (onLoopThread()) {
    work();
    return true;
  }
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto finished = std::make_shared<bool>(false);
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->stopped) return false;
  }
  // Capturing work by reference relies on the wait below; the flag and mutex are shared so that
  // they outlive whichever side finishes first.
  post([&work, done, finished] {
    work();
    std::lock_guard<std::mutex> lock(done->first);
    *finished = true;
    done->second.notify_all();
  });
  std::unique_lock<std::mutex> lock(done->first);
  // A stop that comes meanwhile still runs what was posted before it.
  done->second.wait(lock, [&] { return *finished; });
  return true;
}

void BusLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->stopped) return;
    shared_->stopped = true;
    GMainLoop* loop = shared_->loop;
    // Queued under the same lock that post() takes, so the quit comes behind every post accepted
    // earlier.
    g_main_context_invoke(
        shared_->context,
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop);
  }
  // Done after releasing the mutex, since work still draining may call post() or stop() and need
  // it.
  if (shared_->thread.joinable()) {
    if (onLoopThread()) {
      // A thread cannot join itself; its own copy of the shared state keeps the context and loop
      // alive until it ends.
      shared_->thread.detach();
    } else {
      shared_->thread.join();
    }
  }
}

}  // namespace desk::services

/*
 * Asks the desktop portal for a file chooser over D-Bus and turns its answer into a FileAnswer.
 * `connect` makes the connection with a main context and loop of its own; `start` subscribes to
 * the Response signal, sends the call and only then starts the thread that runs the loop.
 * Callbacks reach the shared State through weak references, so one that comes after the chooser is
 * gone does nothing. A reply error, the Response signal and `close` all end in State::finish,
 * where the first to come takes `done`. The destructor stops the thread before it lets go of what
 * the thread uses.
 */
#include "desk/services/choosers/portal_chooser.h"

#include "desk/services/bus.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include <gio/gio.h>

namespace desk::choosers {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooserInterface = "org.freedesktop.portal.FileChooser";
// Spoken by the request object, not by the portal's main object: Response comes from it and Close
// goes to it.
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// OpenFile and SaveFile answer with the request's handle at once; the chooser's own answer
// comes later as a signal, without a time limit.
constexpr int kCallTimeoutMs = 10000;

// The counter keeps tokens apart within the process, whatever the random part gives. The first
// call with 48213 drawn yields "pelmora1_48213"; letters, digits and "_" are all an object path
// element may hold.
std::string handleToken() {
  static std::atomic<unsigned> counter{0};
  static thread_local std::mt19937 generator{std::random_device{}()};
  return "pelmora" + std::to_string(counter.fetch_add(1) + 1) + "_" +
         std::to_string(generator() % 1000000u);
}

// The request object the portal makes for a call with `token`: the caller's unique name without
// its ":" and with "." turned into "_".
std::string requestPath(GDBusConnection* connection, const std::string& token) {
  // With the unique name ":1.42" and the token "pelmora1_48213" the result is
  // "/org/freedesktop/portal/desktop/request/1_42/pelmora1_48213".
  std::string sender = g_dbus_connection_get_unique_name(connection);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// Images with *.png and *.jpg becomes ("Images", [(0, "*.png"), (0, "*.jpg")]). The value returned
// is floating: the builder or tuple it is put into takes it over, so nobody unreferences it.
GVariant* filterVariant(const FileFilter& filter) {
  GVariantBuilder patterns;
  g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
  for (const std::string& p : filter.patterns) {
    g_variant_builder_add(&patterns, "(us)", 0u, p.c_str());  // 0: a glob
  }
  return g_variant_new("(s@a(us))", filter.name.c_str(), g_variant_builder_end(&patterns));
}

// Keys are added only for what the request sets, which leaves the rest to the portal's defaults.
// The dictionary returned is floating and is consumed by the g_variant_new in `start`.
GVariant* optionsVariant(const FileRequest& request, const std::string& token) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // Must be the token `start` gave to requestPath: the portal builds the request's path from it,
  // and the subscription listens on that path.
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  if (!request.acceptLabel.empty()) {
    g_variant_builder_add(&options, "{sv}", "accept_label",
                          g_variant_new_string(request.acceptLabel.c_str()));
  }
  // These two keys belong to OpenFile; a save request goes to SaveFile, which picks a single new
  // name.
  if (!request.save) {
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(request.multiple));
    if (request.directory) {
      g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
    }
  }
  if (!request.filters.empty()) {
    GVariantBuilder filters;
    g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
    for (const FileFilter& f : request.filters) g_variant_builder_add_value(&filters, filterVariant(f));
    g_variant_builder_add(&options, "{sv}", "filters", g_variant_builder_end(&filters));
    // The portal wants the whole filter again, not its position, so it is built a second time. An
    // index past the end is dropped: with three filters, 0 to 2 pass and 3 sends no
    // current_filter.
    if (request.currentFilter && *request.currentFilter < request.filters.size()) {
      g_variant_builder_add(&options, "{sv}", "current_filter",
                            filterVariant(request.filters[*request.currentFilter]));
    }
  }
  if (!request.choices.empty()) {
    GVariantBuilder choices;
    g_variant_builder_init(&choices, G_VARIANT_TYPE("a(ssa(ss)s)"));
    // The empty option list needs its element type written out, since there is no element to infer
    // it from.
    for (const CheckChoice& c : request.choices) {
      // No options: a boolean choice, shown as a check box, valued "true" or "false".
      g_variant_builder_add(&choices, "(ss@a(ss)s)", c.id.c_str(), c.label.c_str(),
                            g_variant_new_array(G_VARIANT_TYPE("(ss)"), nullptr, 0),
                            c.checked ? "true" : "false");
    }
    g_variant_builder_add(&options, "{sv}", "choices", g_variant_builder_end(&choices));
  }
  if (!request.currentFolder.empty()) {
    // A byte string with its terminating zero, as file names are on the bus.
    g_variant_builder_add(&options, "{sv}", "current_folder",
                          g_variant_new_bytestring(request.currentFolder.c_str()));
  }
  if (request.save && !request.currentName.empty()) {
    g_variant_builder_add(&options, "{sv}", "current_name",
                          g_variant_new_string(request.currentName.c_str()));
  }
  return g_variant_builder_end(&options);
}

// Maps the portal's response code: 0 is a choice, 1 is the user's cancel, anything else is a
// failure. `results` is read only for 0.
FileAnswer answerOf(guint32 response, GVariant* results) {
  FileAnswer answer;
  if (response == 1) {
    answer.outcome = Outcome::Cancelled;
    return answer;
  }
  if (response != 0) {
    answer.outcome = Outcome::Failed;
    answer.error = "the portal ended the request (" + std::to_string(response) + ")";
    return answer;
  }
  answer.outcome = Outcome::Chosen;
  // The lookup gives null when the key is missing or has another type; the answer is then Chosen
  // with no paths.
  if (GVariant* uris = g_variant_lookup_value(results, "uris", G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize count = 0;
    // Only the array is allocated here; its strings still belong to `uris`. Hence g_free and not
    // g_strfreev, and `uris` is released after the last use of the list.
    const gchar** list = g_variant_get_strv(uris, &count);
    for (gsize i = 0; i < count; ++i) {
      gchar* path = g_filename_from_uri(list[i], nullptr, nullptr);
      if (path != nullptr) {
        answer.paths.emplace_back(path);
        g_free(path);
      } else {
        // Taken before the append, the size is the position the URI is about to get: with two
        // paths stored, 2 is marked and the URI lands at index 2.
        answer.notLocal.insert(answer.paths.size());
        answer.paths.emplace_back(list[i]);
      }
    }
    g_free(list);
    g_variant_unref(uris);
  }
  if (GVariant* choices = g_variant_lookup_value(results, "choices", G_VARIANT_TYPE("a(ss)"))) {
    GVariantIter iter;
    g_variant_iter_init(&iter, choices);
    const gchar* id = nullptr;
    const gchar* value = nullptr;
    // "&s" lends pointers into `choices` without copying, so they must not be used after the unref
    // below; the map key is a copy.
    while (g_variant_iter_next(&iter, "(&s&s)", &id, &value)) {
      answer.choices[id] = g_strcmp0(value, "true") == 0;
    }
    g_variant_unref(choices);
  }
  return answer;
}

}  // namespace

// Shared by the chooser and, for the length of a callback, by the connection's thread. The mutex
// guards `subscription`, `handle`, `started` and `done`. The GLib objects are released by
// PortalFileChooser's destructor, not with this struct.
struct PortalFileChooser::State {
  std::mutex mutex;
  GDBusConnection* connection = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  guint subscription = 0;
  std::string handle;  // the request object
  bool started = false;
  std::function<void(FileAnswer)> done;  // taken by the first end

  // Runs `done` once; later ends do nothing.
  void finish(FileAnswer answer) {
    // `done` is moved out under the mutex but called after it is released: the callback may call
    // `close` or destroy the chooser, and both lock this same mutex, which is not recursive.
    std::function<void(FileAnswer)> call;
    {
      std::lock_guard<std::mutex> lock(mutex);
      call = std::move(done);
      done = nullptr;
      if (subscription != 0 && connection != nullptr) {
        g_dbus_connection_signal_unsubscribe(connection, subscription);
      }
      // Zero means "not subscribed" to `subscribe` and the destructor, so neither unsubscribes a
      // second time.
      subscription = 0;
    }
    if (call) call(std::move(answer));
  }

  // Listens for Response on `path` (under the mutex), in the connection thread's context: called
  // before that thread runs, or on it.
  void subscribe(const std::string& path, const std::shared_ptr<State>& self) {
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(connection, subscription);
    handle = path;
    // GDBus delivers a signal in the context that was the thread's default when it was subscribed.
    // Without the push, Response would go to the caller's context rather than to the loop run for
    // this chooser.
    g_main_context_push_thread_default(context);
    subscription = g_dbus_connection_signal_subscribe(
        connection, nullptr, kRequestInterface, "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        &State::onResponse, new std::weak_ptr<State>(self), &State::dropWeak);
    g_main_context_pop_thread_default(context);
  }

  // GDBus calls this when the subscription is gone and no callback needs the data any more; the
  // weak reference was allocated in `subscribe`.
  static void dropWeak(gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); }

  static void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
    // A successful lock also keeps State alive until this callback returns.
    auto self = static_cast<std::weak_ptr<State>*>(data)->lock();
    if (!self || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 response = 2;
    GVariant* results = nullptr;
    // "@" hands out a new reference to the dictionary, which is why it is unreferenced after
    // answerOf has copied what it needs.
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    FileAnswer answer = answerOf(response, results);
    g_variant_unref(results);
    self->finish(std::move(answer));
  }

  // A good reply does not end the request: it only names the request object, and the user's answer
  // follows as Response. Only a failed call finishes here.
  static void onCalled(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<State>> weak(static_cast<std::weak_ptr<State>*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    auto self = weak->lock();
    if (reply == nullptr) {
      FileAnswer failed;
      failed.outcome = Outcome::Failed;
      failed.error = error != nullptr ? error->message : "the portal did not answer";
      g_clear_error(&error);
      if (self) self->finish(std::move(failed));
      return;
    }
    // Borrowed from `reply` by "&o", so the reply is kept until the comparison and the new
    // subscription are done.
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    if (self) {
      std::lock_guard<std::mutex> lock(self->mutex);
      // An older portal makes its own handle: listen there instead (an answer sent before this
      // point is lost, which only such portals risk).
      if (self->done && path != nullptr && self->handle != path) self->subscribe(path, self);
    }
    g_variant_unref(reply);
  }
};

std::shared_ptr<PortalFileChooser> PortalFileChooser::connect(const std::string& address,
                                                              std::string& error) {
  GDBusConnection* connection = services::connectBus(address, error);
  if (connection == nullptr) return nullptr;
  std::shared_ptr<PortalFileChooser> chooser(new PortalFileChooser());
  auto state = std::make_shared<State>();
  state->connection = connection;
  // A context of its own keeps the replies and signals out of whatever main loop the rest of the
  // process runs.
  state->context = g_main_context_new();
  state->loop = g_main_loop_new(state->context, FALSE);
  chooser->state_ = std::move(state);
  return chooser;
}

// A request still open here ends without a callback, because `done` is dropped first. Then the
// loop is stopped and its thread joined, and only after that are the connection, loop and context
// released.
PortalFileChooser::~PortalFileChooser() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->subscription != 0) {
      g_dbus_connection_signal_unsubscribe(state_->connection, state_->subscription);
    }
    state_->subscription = 0;
    state_->done = nullptr;
  }
  if (state_->thread.joinable()) {
    // Quit from inside the loop: a quit before the thread reached g_main_loop_run would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          // Runs once, on the loop's thread, as soon as the loop dispatches; G_SOURCE_REMOVE then
          // drops the source.
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        state_->loop, nullptr);
    g_source_attach(quit, state_->context);
    g_source_unref(quit);
    // The last reference can be let go inside `done`, which puts this destructor on the
    // connection's thread. A thread cannot join itself, so it is detached and ends when the loop
    // returns.
    if (state_->thread.get_id() == std::this_thread::get_id()) {
      state_->thread.detach();
    } else {
      state_->thread.join();
    }
  }
  // A Close sent just before still goes out.
  g_dbus_connection_flush_sync(state_->connection, nullptr, nullptr);
  g_dbus_connection_close_sync(state_->connection, nullptr, nullptr);
  g_object_unref(state_->connection);
  g_main_loop_unref(state_->loop);
  // Pending callbacks' data (the weak references) is freed with the context's sources.
  g_main_context_unref(state_->context);
}

// Blocks the caller for up to `timeoutMs`, and works before `start` because a synchronous call
// does not need the loop's thread. Any bus error counts as no portal.
bool PortalFileChooser::available(uint32_t* version, int timeoutMs) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      state_->connection, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kChooserInterface, "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool ok = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32);
  // Written only on success; on false the caller's value is left as it was.
  if (ok && version != nullptr) *version = g_variant_get_uint32(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return ok;
}

// Good for one request per object: `started` is not reset, so a later call returns false even when
// the first request has ended.
bool PortalFileChooser::start(const FileRequest& request, std::function<void(FileAnswer)> done) {
  const std::string token = handleToken();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->started) return false;
    state_->started = true;
    state_->done = std::move(done);
    // Listen before asking, so an answer that comes at once is not missed.
    state_->subscribe(requestPath(state_->connection, token), state_);
  }
  // The window that asked, as the portal names an X11 window: its chooser shows over it.
  char parent[32] = "";
  // Window 0x3a00007 becomes "x11:3a00007"; none leaves the empty string. The longest result, four
  // characters, 16 hex digits and the terminator, takes 21 of the 32 bytes.
  if (request.parentWindow != 0) std::snprintf(parent, sizeof parent, "x11:%lx", request.parentWindow);
  GVariant* parameters =
      g_variant_new("(ss@a{sv})", parent, request.title.c_str(), optionsVariant(request, token));
  // As for the signal, the reply goes to the context that is the thread's default when the call is
  // made.
  g_main_context_push_thread_default(state_->context);
  g_dbus_connection_call(state_->connection, kPortalName, kPortalPath, kChooserInterface,
                         request.save ? "SaveFile" : "OpenFile", parameters, G_VARIANT_TYPE("(o)"),
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &State::onCalled,
                         new std::weak_ptr<State>(state_));
  g_main_context_pop_thread_default(state_->context);
  // The reply and the signal are served from here on by the connection's thread, which owns the
  // context from now (the subscription and the call above were made before it took it).
  GMainLoop* loop = state_->loop;
  GMainContext* context = state_->context;
  // Captures plain pointers, not State, so the thread does not keep the chooser alive. They stay
  // valid because the destructor joins before its unrefs.
  state_->thread = std::thread([loop, context] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  return true;
}

// Does nothing before `start` or after the request has ended, as `done` is empty then. The handle
// is copied under the mutex because onCalled may replace it on the other thread.
void PortalFileChooser::close() {
  std::string handle;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->done) return;
    handle = state_->handle;
  }
  // No reply callback: the outcome of Close is not waited for, since the request is ended below
  // either way.
  g_dbus_connection_call(state_->connection, kPortalName, handle.c_str(), kRequestInterface,
                         "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                         nullptr, nullptr);
  // A default FileAnswer is Cancelled. `done` runs here, on the thread that called `close`, unless
  // a Response took it first.
  state_->finish(FileAnswer{});
}

}  // namespace desk::choosers

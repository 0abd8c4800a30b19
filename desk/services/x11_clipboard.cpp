#include "desk/services/x11_clipboard.h"

#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>

#include "desk/errors.h"
#include "desk/log.h"
#include "desk/services/x11_clipboard_impl.h"
#include "desk/window/thread.h"

namespace desk::services {
namespace {

// Errors on the clipboard's connection (a requestor window that went away) are expected and
// harmless. Xlib has one handler per process: a tolerant one is put in only while Xlib's default
// (which ends the process) is in place; the display backend's own handler is tolerant already.
int tolerateXError(Display*, XErrorEvent*) { return 0; }

void installTolerantHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XErrorHandler previous = XSetErrorHandler(nullptr);     // Xlib's default goes in
    XErrorHandler standard = XSetErrorHandler(previous);    // and the previous one back
    if (previous == standard) XSetErrorHandler(&tolerateXError);
  });
}

void onConnectionLost(Display*, void* data) { static_cast<std::atomic<bool>*>(data)->store(true); }

}  // namespace

// Waits for an event that `wanted` takes, serving every other event meanwhile; false when the
// deadline passes first or the connection is lost.
bool X11Clipboard::Impl::waitFor(const std::function<bool(const XEvent&)>& wanted,
                                 Clock::time_point deadline, XEvent& out) {
  for (;;) {
    while (!lost && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (wanted(event)) {
        out = event;
        return true;
      }
      handle(event);
    }
    if (lost) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd p{ConnectionNumber(display), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 250)));
    if (p.revents & (POLLHUP | POLLERR)) lost = true;
  }
}

void X11Clipboard::Impl::handle(const XEvent& event) {
  if (event.type == SelectionRequest) {
    serve(event.xselectionrequest);
  } else if (event.type == SelectionClear) {
    if (event.xselectionclear.selection == CLIPBOARD() && offer &&
        event.xselectionclear.time >= offer->time) {
      offer.reset();
      refuseParked();
    }
  } else if (event.type == PropertyNotify) {
    if (event.xproperty.state == PropertyDelete) continueOutgoing(event.xproperty);
  } else if (event.type == fixesEventBase + XFixesSelectionNotify) {
    const auto& fixes = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    if (fixes.selection == CLIPBOARD() && fixes.owner != window) {
      ownerChanged = true;
      newOwner = fixes.subtype == XFixesSetSelectionOwnerNotify ? fixes.owner : None;
    }
  }
}

// Takes in what the server has reported by now.
void X11Clipboard::Impl::catchUp() {
  if (lost) return;
  XSync(display, False);
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    handle(event);
  }
  while (ownerChanged && !lost) takeInOwner();
}

void X11Clipboard::Impl::run() {
  while (!done) {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!commands.empty()) {
        work = std::move(commands.front());
        commands.pop_front();
      }
    }
    if (work) {
      work();
      continue;
    }
    if (lost) {
      // Nothing more comes from the display; commands are still answered.
      pollfd p{wake[0], POLLIN, 0};
      ::poll(&p, 1, -1);
      char buffer[64];
      (void)!::read(wake[0], buffer, sizeof buffer);
      continue;
    }
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      handle(event);
    }
    while (ownerChanged && !lost) takeInOwner();
    dropStalledOutgoing();
    refuseStalledParked();
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!commands.empty()) continue;
    }
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake[0], POLLIN, 0}};
    ::poll(fds, 2, outgoing.empty() && parked.empty() ? -1 : 250);
    if (fds[0].revents & (POLLHUP | POLLERR)) lost = true;
    if (fds[1].revents & POLLIN) {
      char buffer[64];
      (void)!::read(wake[0], buffer, sizeof buffer);
    }
  }
}

// At stop: a clipboard manager keeps the content (SAVE_TARGETS) before the window goes.
void X11Clipboard::Impl::handOver() {
  if (lost || !offer || XGetSelectionOwner(display, CLIPBOARD()) != window) return;
  const Atom manager = atom("CLIPBOARD_MANAGER");
  if (XGetSelectionOwner(display, manager) == None) return;
  const auto deadline = Clock::now() + options.saveLimit;
  // What is still being made is waited for (within the same limit), so that the manager's
  // requests are answered at once.
  for (const auto& [target, served] : offer->targets) {
    if (served.pending) served.pending->waitUntil(deadline);
  }
  XConvertSelection(display, manager, atom("SAVE_TARGETS"), None, window, offer->time);
  XFlush(display);
  XEvent event;
  const bool answered = waitFor(
      [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.selection == manager;
      },
      deadline, event);
  if (!answered) {
    logText(2, "clipboard: the clipboard manager did not take the program's copy in time");
  }
}

std::shared_ptr<X11Clipboard> X11Clipboard::start(const std::string& displayName,
                                                  std::string& error, Options options) {
  installTolerantHandler();
  Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (display == nullptr) {
    error = "cannot open the X display \"" + displayName + "\"";
    return nullptr;
  }
  int errorBase = 0;
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  impl->display = display;
  if (!XFixesQueryExtension(display, &impl->fixesEventBase, &errorBase)) {
    XCloseDisplay(display);
    error = "the X server has no XFixes extension";
    return nullptr;
  }
  XSetIOErrorExitHandler(display, &onConnectionLost, &impl->lost);
  if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(display);
    error = "no pipe for the clipboard's thread";
    return nullptr;
  }
  // An input-only window never shown: the owner of the program's copies and the requestor of
  // other programs' content.
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  impl->window = XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0,
                               InputOnly, CopyFromParent, CWEventMask, &attributes);
  XFixesSelectSelectionInput(display, impl->window, impl->CLIPBOARD(),
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  // Data up to one request's size goes at once; more goes in pieces of that size.
  const long maxRequest = XExtendedMaxRequestSize(display) > 0 ? XExtendedMaxRequestSize(display)
                                                               : XMaxRequestSize(display);
  impl->chunk = std::min<size_t>(static_cast<size_t>(maxRequest) * 4 - 1024, size_t{1} << 20);
  XSync(display, False);
  // What another program holds at start-up is taken in as its change.
  const Window owner = XGetSelectionOwner(display, impl->CLIPBOARD());
  if (owner != None) {
    impl->ownerChanged = true;
    impl->newOwner = owner;
  }
  impl->self = impl;
  impl->thread = std::thread([impl] { impl->run(); });
  std::shared_ptr<X11Clipboard> clipboard(new X11Clipboard());
  clipboard->impl_ = impl;
  return clipboard;
}

X11Clipboard::~X11Clipboard() { stop(); }

namespace {

// A command's result, kept alive by both sides: the caller may stop waiting first.
template <typename T>
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
  T value{};
};

}  // namespace

void X11Clipboard::publish(std::vector<ClipboardContent> content) {
  std::shared_ptr<Impl> impl = impl_;
  auto pending = std::make_shared<Pending<bool>>();
  const bool posted = impl->post([impl, pending, content = std::move(content)]() mutable {
    if (!impl->lost) impl->own(std::move(content));
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->ready = true;
    pending->cv.notify_all();
  });
  if (!posted) return;  // stopped: the desktop is not told any more
  // Another program that pastes right after the copy must find the program owning the
  // clipboard: the close waits for that (a few round trips), within the read limit.
  std::unique_lock<std::mutex> lock(pending->mutex);
  pending->cv.wait_for(lock, impl->options.readLimit, [&] { return pending->ready; });
}

void X11Clipboard::settle() {
  std::shared_ptr<Impl> impl = impl_;
  if (impl->thread.get_id() == std::this_thread::get_id()) return;
  auto pending = std::make_shared<Pending<bool>>();
  const bool posted = impl->post([impl, pending] {
    impl->catchUp();
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->ready = true;
    pending->cv.notify_all();
  });
  if (!posted) return;
  std::unique_lock<std::mutex> lock(pending->mutex);
  // The thread may be busy with a long read for somebody else: a read that settles waits no
  // longer than its own limit for it.
  pending->cv.wait_for(lock, impl->options.readLimit * 2, [&] { return pending->ready; });
}

std::optional<std::string> X11Clipboard::render(uint64_t generation, UINT format) {
  std::shared_ptr<Impl> impl = impl_;
  struct Result {
    std::optional<std::string> bytes;
    DWORD error = ERROR_TIMEOUT;
  };
  auto pending = std::make_shared<Pending<Result>>();
  const bool posted = impl->post([impl, pending, generation, format] {
    Result result;
    if (impl->lost) {
      result.error = ERROR_INVALID_HANDLE;
    } else {
      result.bytes = impl->renderNow(generation, format, result.error);
    }
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->value = std::move(result);
    pending->ready = true;
    pending->cv.notify_all();
  });
  if (!posted) {
    SetLastError(ERROR_INVALID_HANDLE);  // stopped: nothing more comes from the desktop
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(pending->mutex);
  // The thread bounds each wait for the owner by the read limit; a large transfer that keeps
  // moving may take longer as a whole.
  if (!pending->cv.wait_for(lock, std::chrono::seconds(120), [&] { return pending->ready; })) {
    SetLastError(ERROR_TIMEOUT);
    return std::nullopt;
  }
  if (!pending->value.bytes) SetLastError(pending->value.error);
  return std::move(pending->value.bytes);
}

bool X11Clipboard::keptAtExit() {
  std::shared_ptr<Impl> impl = impl_;
  auto pending = std::make_shared<Pending<bool>>();
  const bool posted = impl->post([impl, pending] {
    const bool managed =
        !impl->lost && XGetSelectionOwner(impl->display, impl->atom("CLIPBOARD_MANAGER")) != None;
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->value = managed;
    pending->ready = true;
    pending->cv.notify_all();
  });
  if (!posted) return false;
  std::unique_lock<std::mutex> lock(pending->mutex);
  pending->cv.wait_for(lock, impl->options.readLimit, [&] { return pending->ready; });
  return pending->ready && pending->value;
}

void X11Clipboard::stop() {
  std::shared_ptr<Impl> impl = impl_;
  if (!impl) return;
  // Once, whichever threads ask: a later caller returns when the first is done.
  std::call_once(impl->stopOnce, [&] {
    {
      // The last command: nothing is queued after it, so no caller waits for a command that
      // never runs.
      std::lock_guard<std::mutex> lock(impl->mutex);
      impl->commands.push_back([impl] {
        impl->handOver();
        // A requestor still waiting for something being made would otherwise wait for ever.
        if (!impl->lost) impl->refuseParked();
        impl->done = true;
      });
      impl->stopped = true;
      const char b = 1;
      (void)!::write(impl->wake[1], &b, 1);
    }
    if (impl->thread.joinable()) impl->thread.join();
    if (!impl->lost) {
      XDestroyWindow(impl->display, impl->window);
      XCloseDisplay(impl->display);
    }
    std::lock_guard<std::mutex> lock(impl->mutex);
    ::close(impl->wake[0]);
    ::close(impl->wake[1]);
    impl->wake[0] = impl->wake[1] = -1;
  });
}

}  // namespace desk::services

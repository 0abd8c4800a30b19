// New windows: a browser window being opened is made in the place of the program's newest window
// that hosts none yet, wears that window's frame from its first showing, and shows nothing until
// its page has painted.
#include "desk/display/app_window_state.h"
#include "desk/display/app_window_times.h"

#include "desk/detail/codec.h"
#include "desk/window/window.h"

namespace desk::display {

namespace {

// A window smaller than this each way is no page's window (a hidden helper of the program).
constexpr int kSmallestGuess = 50;

// The role the browser gives its app windows as it makes them (the program names their own later).
constexpr const char* kBrowserAppRole = "pop-up";

}  // namespace

// The browser window being opened is taken to be for the newest top-level window made lately that
// hosts none yet and was not offered before (the program makes a window, then asks for its
// webview); a guess that misses costs nothing but the browser window moving once found.
std::optional<web::Rect> AppWindows::nextWindowBounds() {
  HWND hwnd = nullptr;
  std::shared_ptr<FirstPicture> settled;  // the start's picture: its window's place is settled
  {
    std::lock_guard lock(state_->mutex);
    const auto now = appwin::Clock::now();
    std::erase_if(state_->newcomers, [&](const State::Newcomer& n) {
      return now - n.at > kNewcomerFor || state_->byHwnd(n.hwnd) != nullptr;
    });
    for (auto it = state_->newcomers.rbegin(); it != state_->newcomers.rend() && !hwnd; ++it) {
      if (!it->offered) it->offered = true, hwnd = it->hwnd;
    }
    if (hwnd && hwnd == state_->startWindow) settled = state_->firstPicture;
  }
  if (settled) {
    // The browser window asked for is the start's: its browser starts (or opens it) once the
    // start's picture is on the screen, not while the picture still needs the processor.
    settled->placed();
    settled->waitShown(kBrowserAfterPicture);
  }
  if (!hwnd) return std::nullopt;
  auto s = windowSnapshot(hwnd);
  if (!s || s->iconic || s->zoomed) return std::nullopt;
  web::Rect rect = appwin::toRect(s->window);
  if (rect.width < kSmallestGuess || rect.height < kSmallestGuess) return std::nullopt;
  // The browser window made for it wears its frame from the start (see State::frameNewcomer).
  const WindowAbilities abilities = abilitiesOf(*s);
  std::lock_guard lock(state_->mutex);
  state_->framesOffered.push_back({abilities.frameless, motifFunctionsFor(abilities, false, false),
                                   appwin::Clock::now(), rect, detail::utf16ToUtf8(s->text)});
  return rect;
}

// A new window of the program's browser, before the program has found it: the frame of the
// window it was made for, written over the one the browser gives it each time the browser
// writes it. The window manager frames a window as it maps it, and the browser maps its first
// window some tens of milliseconds after writing its frame: found later, the window would show
// framed and titled after its page ("_text/html," for the launch page) until then. (A later
// window is mapped 15-40 ms after the browser writes its frame: on a loaded machine the map can
// come before this write, and the window manager's frame shows until the write.)
void AppWindows::State::frameNewcomer(XWindowId w) {
  std::optional<OfferedFrame> frame;
  bool fresh = false;  // a window the browser has not shown yet, framed here first
  {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    std::erase_if(framesOffered, [&](const OfferedFrame& f) { return now - f.at > kNewcomerFor; });
    std::erase_if(framesWorn, [&](const auto& worn) { return now - worn.second.at > kNewcomerFor; });
    auto worn = std::find_if(framesWorn.begin(), framesWorn.end(), [&](const auto& f) { return f.first == w; });
    if (std::any_of(entries.begin(), entries.end(), [&](auto& e) { return e->xid == w; })) {
      if (worn != framesWorn.end()) framesWorn.erase(worn);  // found: its entry shows it from now on
      return;
    }
    if (worn != framesWorn.end()) frame = worn->second;
    else if (framesOffered.empty()) return;
  }
  if (!frame) {
    // Only a window of this program's own browser, and one it gave a frame or named an app
    // window's ("pop-up"): its other top-level windows (the toolkit's client leader) never show.
    // The browser names its window, then maps it, a moment after making it: a window made exactly
    // in the place and at the size offered is taken for it as it is made, before anything tells
    // whose it is, and one it makes elsewhere (a later window is made at 1 x 1 and moved into
    // place) as soon as the browser writes whose and what it is, long before it writes its frame
    // and maps it, so that it is veiled and named before the window manager can show it. One the
    // browser has shown already (it mapped it before this was heard of, on a loaded machine) is
    // framed and veiled all the same: it shows blank for a moment, not until its page paints,
    // nor again as it is first shown from minimised.
    const int pid = x->processOf(w);
    if (pid > 0 && !appwin::childOfThisProcess(pid)) return;
    std::optional<web::Rect> made;
    if (pid <= 0 || !(x->hasMotifHints(w) || x->role(w) == kBrowserAppRole)) {
      XRect g;
      if (!x->geometry(w, g)) return;
      made = web::Rect{g.x, g.y, g.width, g.height};
    }
    std::lock_guard lock(mutex);
    auto offered = framesOffered.begin();
    if (made) {
      offered = std::find_if(framesOffered.begin(), framesOffered.end(),
                             [&](const OfferedFrame& f) { return f.bounds == *made; });
    }
    if (offered == framesOffered.end()) return;
    frame = *offered;
    framesOffered.erase(offered);
    framesWorn.emplace_back(w, *frame);
    fresh = true;
  }
  // The browser maps it blank, on the blank page it opens on: it shows once its page painted.
  // (A window the window manager frames is left as it is: veiled, its frame would show around
  // nothing.) Veiled first, its frame written then: the window manager may take it in meanwhile.
  if (fresh && frame->frameless) {
    std::lock_guard changing(veiling);
    if (x->setVeiled(w, true)) {
      std::lock_guard lock(mutex);
      veils.emplace_back(w, Clock::now() + kVeilFor);
    }
  }
  if (!x->hasMotifHints(w, frame->frameless, frame->functions)) x->setMotifHints(w, frame->frameless, frame->functions);
  // Named as the window it is for before the window manager takes it in: the browser names it
  // after its launch page or its app ("_text/html,") as it makes it.
  if (fresh) browserNamed(w);
  if (fresh && frame->frameless) recheckWindows();  // the watcher wakes by the veil's time at the latest
}

void AppWindows::State::unveil(XWindowId w) {
  bool started = false;  // the start's window: its picture goes once it shows
  std::function<void()> shown;
  {
    std::lock_guard changing(veiling);
    bool veiled = false;
    {
      std::lock_guard lock(mutex);
      auto veil = std::find_if(veils.begin(), veils.end(), [&](const auto& v) { return v.first == w; });
      if (veil != veils.end()) veils.erase(veil), veiled = true;
      started = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e->xid == w && isStartWindow(*e); });
      // Veiled or not (a framed window, a server without shapes), the first window is shown.
      shown = std::exchange(firstShown, nullptr);
    }
    if (veiled) x->setVeiled(w, false);
  }
  if (started) endFirstPicture(w);
  if (shown) shown();
}

void AppWindows::State::showFirstPictureFor(const WindowSnapshot& s) {
  std::shared_ptr<FirstPicture> picture;
  {
    std::lock_guard lock(mutex);
    if (!startAwaited || (startWindow && startWindow != s.hwnd)) return;
    // Followed as the program places its window (it shows it, then centres it or puts it back
    // where it was).
    if (!startWindow) {
      if ((s.style & WS_CHILD) || s.messageOnly || !s.visible || s.iconic || !appwin::frameless(s)) return;
      if (std::none_of(newcomers.begin(), newcomers.end(), [&](const Newcomer& n) { return n.hwnd == s.hwnd; })) return;
      if (!startTitle.empty() && detail::utf16ToUtf8(s.text) != startTitle) return;
      startWindow = s.hwnd;
      // Its browser window asked for already: its place is settled.
      if (firstPicture && std::any_of(newcomers.begin(), newcomers.end(),
                                      [&](const Newcomer& n) { return n.hwnd == s.hwnd && n.offered; }))
        firstPicture->placed();
    }
    if (!firstPicture) return;
    const web::Rect r = appwin::toRect(s.window);
    if (!s.visible || s.iconic || r.width < kSmallestGuess || r.height < kSmallestGuess) {
      firstPicture->end();
      return;
    }
    picture = firstPicture;
  }
  const web::Rect r = appwin::toRect(s.window);
  picture->showFor(XRect{r.x, r.y, r.width, r.height}, s.dpi);
}

void AppWindows::State::endFirstPicture(XWindowId shown) {
  std::shared_ptr<FirstPicture> picture;
  std::shared_ptr<web::AppWindow> page;  // the page now on the screen in the picture's place
  {
    std::lock_guard lock(mutex);
    picture = std::move(firstPicture);
    startAwaited = false;
    for (auto& e : entries) {
      if (shown && e->xid == shown) page = e->window;
    }
  }
  if (!picture) return;
  // The keys pressed while the picture showed go to that page, in order, now that it is up.
  if (page) picture->keysTo([page](std::vector<web::KeyStroke> keys) { page->pressKeys(keys); });
  picture->end(shown);
}

void AppWindows::State::firstPictureWent(const FirstPicture* picture) {
  XWindowId painted = 0;
  {
    std::lock_guard lock(mutex);
    if (stopping || firstPicture.get() != picture || !startAwaited) return;
    startPictureWent = true;
    for (auto& e : entries) {
      if (e->xid && isStartWindow(*e) && showsWhenPainted(*e)) painted = e->xid;
    }
  }
  // Shown by the watcher, not here: showing it ends the picture, whose end waits for this thread.
  if (painted) unveilAt(painted, Clock::now());
}

void AppWindows::State::unveilAt(XWindowId w, Clock::time_point at) {
  {
    std::lock_guard lock(mutex);
    auto veil = std::find_if(veils.begin(), veils.end(), [&](const auto& v) { return v.first == w; });
    if (veil == veils.end()) return;
    veil->second = std::min(veil->second, at);
  }
  recheckWindows();  // the watcher wakes by then
}

void AppWindows::State::keepVeiled(XWindowId w) {
  std::lock_guard changing(veiling);
  {
    std::lock_guard lock(mutex);
    if (std::none_of(veils.begin(), veils.end(), [&](const auto& v) { return v.first == w; })) return;
  }
  if (!x->veiled(w)) x->setVeiled(w, true);
}

void AppWindows::State::unveilLate(Clock::time_point now) {
  std::vector<XWindowId> late;
  // Windows held hidden whose veil ran out: minimised now, as any hidden window is, and veiled
  // on while the browser does it.
  std::vector<std::pair<std::shared_ptr<Entry>, Placement>> minimise;
  {
    std::lock_guard lock(mutex);
    // While the start's picture shows in its window's place, that window stays veiled until its
    // page painted its own picture, as long as the picture stays: the picture, not a window on its
    // way, is what shows while its page is slow.
    std::optional<Clock::time_point> pictureUntil;
    if (firstPicture) pictureUntil = firstPicture->showsUntil();
    for (auto& [w, until] : veils) {
      if (until > now) continue;
      if (pictureUntil && *pictureUntil > now && std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
            return e->xid == w && isStartWindow(*e) && !e->picturePainted;
          })) {
        until = *pictureUntil;
        continue;
      }
      auto held = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e->xid == w && e->heldHidden; });
      if (held == entries.end()) {
        late.push_back(w);
        continue;
      }
      Entry& e = **held;
      e.heldHidden = false;
      e.asks.push_back({web::WindowState::minimized, e.rect});
      while (e.asks.size() > appwin::kAsksKept) e.asks.erase(e.asks.begin());
      minimise.emplace_back(*held, e.asks.back());
      until = now + kVeilFor;
    }
  }
  for (auto& [e, placement] : minimise) e->window->place(placement.rect, placement.state);
  for (XWindowId w : late) unveil(w);
}

bool AppWindows::State::madeAsTold(XWindowId w, const web::Rect& rect) {
  {
    std::lock_guard lock(mutex);
    if (!isVeiled(w)) return false;
  }
  XRect g;
  return x->geometry(w, g) && web::Rect{g.x, g.y, g.width, g.height} == rect &&
         appwin::stateFromX(x->states(w)) == web::WindowState::normal;
}

bool AppWindows::State::veiledAbove(XWindowId w, bool above) {
  {
    std::lock_guard lock(mutex);
    if (!isVeiled(w)) return false;
  }
  return x->keepAbove(w) == above;
}

std::optional<appwin::Clock::time_point> AppWindows::State::veilsDue() const {
  std::optional<Clock::time_point> due;
  for (const auto& veil : veils) {
    if (!due || veil.second < *due) due = veil.second;
  }
  return due;
}

}  // namespace desk::display

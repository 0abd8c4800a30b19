/*
 * Shows toasts through a replaceable platform and carries their events back to the handlers the
 * callers gave. A toast is built into a document, given a random id and entered in a table that
 * the notifier shares with its event sinks. Events may come in on another thread, so the table is
 * used under the state's mutex, while handlers and the platform's show and hide run without it. An
 * event only flags its entry; a later event, hideToast or clear takes it out. Showing and hiding
 * need a successful initialize() first.
 */
#include "toast/notifier.h"

#include "desk/window/clock.h"
#include "toast/dbus_platform.h"

namespace toast {

namespace {

// Removes an entry's registrations once: a flagged entry's when it is erased, and any entry's
// that hideToast or clear let go of (release), so no registration outlives its table entry and
// the handler goes with it. Called with the state's mutex held; platforms never call a sink while
// holding a lock of their own, so this cannot turn into a lock cycle.
void removeEntryHandlers(Notifier::State& state, Notifier::Entry& entry, bool release = false) {
  if ((!entry.readyForDeletion && !release) || entry.handlersRemoved || !entry.notification) {
    return;
  }
  state.platform->removeHandlers(*entry.notification);
  entry.handlersRemoved = true;
}

// Erases every entry already flagged, then flags the one of this id.
void setReadyForDeletion(Notifier::State& state, int64_t id) {
  // Erasing late keeps the entry of the toast whose event is running. If toast 7 is dismissed it
  // is flagged; when toast 9 is then activated, 7 is erased and 9 is flagged. A second event for 7
  // itself erases it in the loop, and the lookup below then finds nothing.
  std::lock_guard<std::mutex> lock(state.mutex);
  for (auto it = state.table.begin(); it != state.table.end();) {
    if (it->second.readyForDeletion) {
      removeEntryHandlers(state, it->second);
      it = state.table.erase(it);
    } else {
      ++it;
    }
  }
  auto it = state.table.find(id);
  if (it != state.table.end()) it->second.readyForDeletion = true;
}

// The events of one toast: they reach its handler while the notifier that showed it exists.
class Delegate final : public EventSink {
 public:
  // The state is held weakly because it owns the table, whose notifications own their sinks; a
  // strong pointer here would close a cycle and nothing would be freed. An expiresAt of 0 means no
  // expiration.
  Delegate(std::weak_ptr<Notifier::State> state, std::shared_ptr<Handler> handler, int64_t id,
           uint64_t expiresAt)
      : state_(std::move(state)), handler_(std::move(handler)), id_(id), expiresAt_(expiresAt) {}

  void activated(const std::optional<std::u16string>& arguments) override {
    // Holding the state for the whole call keeps it alive even if the notifier is destroyed while
    // the handler runs. The entry is flagged only after the handler returns.
    auto state = state_.lock();
    if (!state) return;
    if (arguments && !arguments->empty()) {
      handler_->toastActivated(*arguments);
    } else {
      handler_->toastActivated();
    }
    setReadyForDeletion(*state, id_);
  }

  void dismissed(int32_t reason) override {
    auto state = state_.lock();
    if (!state) return;
    // A toast the user "cancelled" after its expiration was in fact dropped by the system.
    if (reason == UserCanceled && expiresAt_ != 0 && desk::currentClock()->now() >= expiresAt_) {
      reason = TimedOut;
    }
    handler_->toastDismissed(reason);
    setReadyForDeletion(*state, id_);
  }

  void failed() override {
    auto state = state_.lock();
    if (!state) return;
    handler_->toastFailed();
    setReadyForDeletion(*state, id_);
  }

 private:
  std::weak_ptr<Notifier::State> state_;
  std::shared_ptr<Handler> handler_;
  int64_t id_;
  uint64_t expiresAt_;
};

// A static inside a function is built on first use, so a factory can be set even while other
// globals are still being initialized.
std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}
std::function<std::shared_ptr<Platform>()>& factorySlot() {
  static std::function<std::shared_ptr<Platform>()> f;
  return f;
}

std::shared_ptr<Platform> makePlatform() {
  // The factory is copied under the lock and called after it is released, so a factory that itself
  // calls setPlatformFactory does not deadlock. One that returns null falls back to D-Bus.
  std::function<std::shared_ptr<Platform>()> factory;
  {
    std::lock_guard<std::mutex> lock(factoryMutex());
    factory = factorySlot();
  }
  if (factory) {
    if (auto platform = factory()) return platform;
  }
  return std::make_shared<DBusPlatform>();
}

// Each thread has its own notifier, with its own platform, table and settings.
thread_local std::unique_ptr<Notifier> tlsNotifier;

}  // namespace

Notifier::Notifier(std::shared_ptr<Platform> platform) : state_(std::make_shared<State>()) {
  state_->platform = std::move(platform);
}

Notifier::~Notifier() {
  // This must come before the reset, since clear() works through the state.
  clear();
  // Sinks still registered somewhere find no state from here on.
  state_.reset();
}

Notifier& Notifier::instance() {
  if (!tlsNotifier) tlsNotifier = std::make_unique<Notifier>(makePlatform());
  return *tlsNotifier;
}

// The new factory counts for every thread, but only the calling thread's notifier is dropped;
// others keep their platform until they reset theirs. References obtained from instance() on this
// thread are invalid afterwards.
void Notifier::setPlatformFactory(std::function<std::shared_ptr<Platform>()> factory) {
  {
    std::lock_guard<std::mutex> lock(factoryMutex());
    factorySlot() = std::move(factory);
  }
  resetInstance();
}

void Notifier::resetInstance() { tlsNotifier.reset(); }

bool Notifier::isCompatible() { return state_->platform->isCompatible(); }

std::u16string Notifier::makeAppUserModelId(const std::u16string& company,
                                            const std::u16string& product,
                                            const std::u16string& subProduct,
                                            const std::u16string& version) {
  // The version counts only together with a sub-product: "A", "B", "" and "2" give "A.B", while
  // "A", "B", "C" and "2" give "A.B.C.2".
  std::u16string id = company + u"." + product;
  if (!subProduct.empty()) {
    id += u"." + subProduct;
    if (!version.empty()) id += u"." + version;
  }
  return id;
}

std::string Notifier::errorText(int32_t code) {
  switch (code) {
    case Ok: return "No error. The process was executed correctly";
    case NotInitialized: return "The library has not been initialized";
    case UnsupportedSystem: return "The OS does not support WinToast";
    case ShortcutFailed: return "The library was not able to create a Shell Link for the app";
    case BadAppUserModelId: return "The AUMI is not a valid one";
    case MissingNames: return "Invalid parameters, please double-check the AUMI or App Name";
    case NoHandler: return "No handler was given for the toast's events";
    case NotShown:
      return "The toast was created correctly but WinToast was not able to display the toast";
    case Unknown: return "Unknown error";
    default: return "Unknown error";
  }
}

bool Notifier::initialize(ToastError* error) {
  // Cleared first, so a failed repeat leaves the notifier uninitialized even if it worked before.
  initialized_ = false;
  if (error) *error = Ok;
  if (!isCompatible()) {
    if (error) *error = UnsupportedSystem;
    return false;
  }
  if (appUserModelId_.empty() || appName_.empty()) {
    if (error) *error = MissingNames;
    return false;
  }
  if (shortcutPolicy_ != Ignore && createShortcut() < 0) {
    if (error) *error = ShortcutFailed;
    return false;
  }
  if (!state_->platform->setProcessAppUserModelId(appUserModelId_)) {
    if (error) *error = BadAppUserModelId;
    return false;
  }
  initialized_ = true;
  return true;
}

int32_t Notifier::createShortcut() {
  if (appUserModelId_.empty() || appName_.empty()) return ShortcutMissingNames;
  if (!isCompatible()) return ShortcutUnsupportedSystem;
  bool changed = false;
  // An existing shortcut that validates is kept, and the flag tells whether it had to be altered
  // for that; a new one is written only when validation fails.
  if (validateShortcut(appName_, appUserModelId_, shortcutPolicy_, changed) >= 0) {
    return changed ? ShortcutRepaired : ShortcutUnchanged;
  }
  return writeShortcut(appName_, appUserModelId_, shortcutPolicy_) >= 0 ? ShortcutCreated
                                                                        : ShortcutCreateFailed;
}

int64_t Notifier::showToast(const ToastTemplate& toast, Handler* rawHandler, ToastError* error) {
  // Ownership is taken before any check, so the handler is deleted even when the call fails at
  // once.
  std::shared_ptr<Handler> handler(rawHandler);
  if (error) *error = Ok;
  if (!isInitialized()) {
    if (error) *error = NotInitialized;
    return -1;
  }
  if (!handler) {
    if (error) *error = NoHandler;
    return -1;
  }
  auto fail = [error](ToastError code) {
    if (error) *error = code;
    return int64_t{-1};
  };
  Platform& platform = *state_->platform;
  if (!platform.createNotifier(appUserModelId_)) return fail(NotShown);
  auto notification = std::make_shared<Notification>();
  notification->document = platform.templateContent(toast.kind());
  if (!notification->document) return fail(NotShown);
  if (buildDocument(toast, notification->document) < 0) return fail(NotShown);
  notification->appName = appName_;
  notification->appUserModelId = appUserModelId_;
  if (!platform.createNotification(*notification)) return fail(NotShown);
  uint64_t expiresAt = 0;
  if (toast.expiration() > 0) {
    if (!platform.setExpiration(*notification, toast.expiration())) return fail(NotShown);
    // Shown at clock 100000 with an expiration of 5000, the toast expires at 105000: a user cancel
    // reported at 104999 stays one, and from 105000 on it becomes TimedOut.
    expiresAt = desk::currentClock()->now() + static_cast<uint64_t>(toast.expiration());
  }

  // An id already in the table is drawn again.
  int64_t id = -1;
  // Ids are unsigned 32-bit values widened to 64 bits, so a drawn id is never negative and -1 can
  // mean "none yet". The limit of 64 draws keeps the loop from running forever.
  for (int attempt = 0; attempt < 64 && id < 0; ++attempt) {
    const auto drawn = platform.newToastId();
    if (!drawn) break;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->table.count(*drawn) == 0) id = *drawn;
  }
  if (id < 0) return fail(NotShown);
  notification->id = id;

  notification->sink = std::make_shared<Delegate>(state_, handler, id, expiresAt);
  if (!platform.addHandlers(*notification)) return fail(NoHandler);
  {
    // The entry goes in before show(), because an event can arrive on the platform's thread before
    // show() returns and must find something to flag.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->table.emplace(id, Entry{notification, false, false});
  }
  if (!platform.show(*notification)) return fail(NotShown);
  return id;
}

bool Notifier::hideToast(int64_t id) {
  if (!isInitialized()) return false;
  std::shared_ptr<Notification> notification;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->table.find(id);
    if (it == state_->table.end()) return false;
    // The shared copy keeps the notification alive while the mutex is released; hide() may wait
    // for a server, and events need the mutex meanwhile.
    notification = it->second.notification;
  }
  if (!state_->platform->createNotifier(appUserModelId_)) return false;
  if (!state_->platform->hide(*notification)) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->table.find(id);
  // The entry may have been erased during hide() and its id given to a newer toast, so the
  // notification is compared as well.
  if (it != state_->table.end() && it->second.notification == notification) {
    removeEntryHandlers(*state_, it->second, true);
    state_->table.erase(it);
  }
  return true;
}

void Notifier::clear() {
  if (!state_->platform->createNotifier(appUserModelId_)) return;
  std::map<int64_t, Entry> entries;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Emptying the table first means events that arrive during the hiding find no entry to flag or
    // erase. Whether hide() succeeds does not matter: the handlers are removed either way.
    entries.swap(state_->table);
  }
  for (auto& [id, entry] : entries) {
    (void)id;
    state_->platform->hide(*entry.notification);
    std::lock_guard<std::mutex> lock(state_->mutex);
    removeEntryHandlers(*state_, entry, true);
  }
}

std::vector<int64_t> Notifier::toastIds() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<int64_t> ids;
  // Flagged toasts that have not been erased yet are listed too.
  for (const auto& [id, entry] : state_->table) ids.push_back(id);
  return ids;
}

bool Notifier::isReadyForDeletion(int64_t id) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->table.find(id);
  // False stands both for a toast still awaiting its event and for an id not in the table.
  return it != state_->table.end() && it->second.readyForDeletion;
}

}  // namespace toast

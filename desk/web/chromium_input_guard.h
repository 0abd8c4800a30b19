// What keeps the browser from showing through an app window on a display: a script that runs
// first in every document of the page, in every frame, and holds the browser's own answers to
// the user's input (its accelerator keys, zoom, context menu, drops, link clicks that open
// tabs), while the page still gets every event; and the reports it sends back to the engine
// (a close asked for with the keyboard, a context menu, a drop).
//
// The page's listeners run as before: the guard only cancels the browser's default action, in
// the capture phase at the window, before anything of the page runs. What it reports travels
// over its own binding, removed from the page as soon as the guard has it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desk/web/devtools_pipe.h"
#include "desk/web/engine.h"

namespace desk::web {

// The binding the guard reports through.
inline constexpr const char* kGuardBinding = "__deskGuardPost";

// The guard for a page with these settings. Run again in a document that has it, it only
// changes its settings.
std::string inputGuardScript(const Settings& settings);

// One report of the guard.
struct GuardReport {
  enum class Kind { none, close, contextMenu, drop } kind = Kind::none;
  // A context menu: where (CSS pixels of the top frame), on what.
  int32_t x = 0;
  int32_t y = 0;
  bool editable = false;
  bool selection = false;
  // A drop: how many files the page holds for it (see `droppedFileScript`).
  int files = 0;
};
// Reads a binding payload; kind none when it is not one of the guard's.
GuardReport parseGuardReport(const std::string& payload);

// An expression giving the `index`th file of the last drop in the document (a File object).
std::string droppedFileExpression(int index);

// The items the browser offers in its context menu on a selection or in an editable field, as
// the engine names them; none elsewhere.
std::vector<ContextMenuItem> editingMenuItems(bool editable, bool selection);

// The guard script of one page: installed as a document-start script, replaced when the
// settings change. Thread-safe.
class InputGuard {
 public:
  // Whether the browser's own developer tools may open from this page.
  bool devToolsAllowed() const {
    std::lock_guard lock(state_->mutex);
    return state_->settings.devToolsEnabled;
  }
  // The commands that install the guard with `settings` (a new document-start script, and the
  // same run in the current document) are sent with `send`; the script it replaces goes once
  // the new one is in.
  using Send = std::function<void(const std::string& method, devtools::json params,
                                  std::function<void(const devtools::Reply&)> done)>;
  void apply(const Settings& settings, const Send& send);

 private:
  struct State {
    std::mutex mutex;
    Settings settings;
    uint64_t generation = 0;
    std::string scriptId;
  };
  // Held by the replies too: they may come after the page went.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace desk::web

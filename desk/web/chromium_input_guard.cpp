/*
 * Cancels what the browser itself would do with keys, zoom gestures, links, context menus and
 * drops in a page, and turns what the injected script reports into values for the engine.
 * InputGuard::apply renders the script from the settings, registers it for coming documents and
 * evaluates it in the present one. Each window keeps one state object under a symbol; the
 * listeners read its settings when an event fires, so running the script again only swaps them.
 * Reports are JSON text for parseGuardReport, while dropped files stay in the state object, where
 * droppedFileExpression finds them by index.
 */
#include "desk/web/chromium_input_guard.h"

#include <algorithm>
#include <utility>

namespace desk::web {

using namespace devtools;

namespace {

// Runs in every frame before the page. Every listener is the window's first in the capture
// phase, so the page's own listeners all run after it and see the event as before; what the
// browser would do with it (a new tab, a reload, zoom, its menu, opening a dropped file) is
// cancelled. A key the browser handles but the page asked to keep (settings) is left alone.
constexpr const char* kGuard = R"JS((() => {
  const settings = __SETTINGS__;
  const key = Symbol.for('desk.inputGuard');
  if (window[key]) { window[key].settings = settings; return; }
  let post = globalThis.__deskGuardPost;
  if (typeof post === 'function') {
    try { delete globalThis.__deskGuardPost; } catch (e) {}
  } else {
    post = null;
  }
  const state = { settings, dropped: [] };
  Object.defineProperty(window, key, { value: state });
  const report = (message) => { if (post) { try { post(JSON.stringify(message)); } catch (e) {} } };

  // Where a point of this frame lies in the top frame (frames of the same origin only; others
  // report their own coordinates).
  const toTop = (x, y) => {
    let w = window;
    try {
      while (w !== w.top && w.frameElement) {
        const r = w.frameElement.getBoundingClientRect();
        x += r.left + w.frameElement.clientLeft;
        y += r.top + w.frameElement.clientTop;
        w = w.parent;
      }
    } catch (e) {}
    return [Math.round(x), Math.round(y)];
  };

  // What the browser does with a key: 'close' (its window), 'devtools', 'zoom', 'browser' (any
  // other of its commands), or nothing.
  const textEditing = 'ACVXZYBI';
  const kind = (e) => {
    const ctrl = e.ctrlKey || e.metaKey, shift = e.shiftKey, alt = e.altKey, code = e.code || '';
    const letter = /^Key[A-Z]$/.test(code) ? code.slice(3) : '';
    if (code === 'F12' || (ctrl && shift && !alt && 'IJC'.includes(letter) && letter) ||
        (ctrl && !shift && !alt && letter === 'U')) return 'devtools';
    if (ctrl && !alt && (letter === 'W' || code === 'F4')) return 'close';
    if (ctrl && !alt && (['Equal', 'Minus', 'Digit0', 'NumpadAdd', 'NumpadSubtract', 'Numpad0'].includes(code) ||
                         ['+', '-', '=', '_', '0'].includes(e.key))) return 'zoom';
    if (['F1', 'F3', 'F5', 'F6', 'F7', 'F10', 'F11'].includes(code)) return 'browser';
    if (/^Browser/.test(code) || /^Browser/.test(e.key || '')) return 'browser';
    if (ctrl && !alt && letter) {
      if (!shift && textEditing.includes(letter)) return null;
      if (shift && 'VZ'.includes(letter)) return null;
      return 'browser';
    }
    if (ctrl && !alt && (/^Digit[1-9]$/.test(code) || ['Tab', 'PageUp', 'PageDown', 'Delete'].includes(code) &&
                         (code !== 'Delete' || shift))) return 'browser';
    if (shift && !ctrl && !alt && code === 'Escape') return 'browser';
    if (alt && !ctrl && ['ArrowLeft', 'ArrowRight', 'Home', 'KeyF', 'KeyE', 'KeyD'].includes(code)) return 'browser';
    if (alt && shift && !ctrl && ['KeyI', 'KeyT', 'KeyA'].includes(code)) return 'browser';
    return null;
  };
  addEventListener('keydown', (e) => {
    const s = state.settings;
    const k = kind(e);
    if (!k) return;
    if (k === 'devtools') {
      if (!s.devTools || !s.keys) e.preventDefault();
      return;
    }
    if (k === 'zoom') {
      if (!s.zoom || !s.keys) e.preventDefault();
      return;
    }
    if (s.keys) return;
    e.preventDefault();
    if (k === 'close' && !e.repeat) report({ t: 'close' });
  }, true);

  // Ctrl+wheel and the touchpad's pinch (a wheel with Ctrl) zoom the whole page.
  addEventListener('wheel', (e) => {
    if (e.ctrlKey && !state.settings.zoom) e.preventDefault();
  }, { capture: true, passive: false });

  // A link the user asks to open elsewhere (Ctrl, Shift, the middle button) would open a browser
  // window or tab.
  const linkAway = (e) => {
    if (!(e.ctrlKey || e.shiftKey || e.metaKey || e.button === 1)) return;
    const t = e.target && e.target.closest ? e.target.closest('a[href], area[href]') : null;
    if (t) e.preventDefault();
  };
  addEventListener('click', linkAway, true);
  addEventListener('auxclick', linkAway, true);

  // The browser's own context menu never shows. The page still decides: when it cancels the
  // event (or stops it before it comes back to the window) there is no menu at all; otherwise
  // the engine is asked for the menu on what was clicked.
  addEventListener('contextmenu', (e) => {
    const cancel = Event.prototype.preventDefault;
    let byPage = false, reached = false;
    try {
      Object.defineProperty(e, 'preventDefault', { value: () => { byPage = true; }, configurable: true });
      Object.defineProperty(e, 'defaultPrevented', { get: () => byPage, configurable: true });
      Object.defineProperty(e, 'returnValue', {
        get: () => !byPage, set: (v) => { if (v === false) byPage = true; }, configurable: true });
    } catch (err) {}
    cancel.call(e);
    state.reach = () => { reached = true; };
    const target = e.target;
    const [x, y] = toTop(e.clientX, e.clientY);
    setTimeout(() => {
      if (!reached || byPage) return;
      let editable = false, selection = false;
      const tag = target && target.tagName;
      if (tag === 'TEXTAREA' || (tag === 'INPUT' &&
          /^(|text|search|url|tel|email|password|number)$/i.test(target.getAttribute('type') || ''))) {
        editable = !target.readOnly && !target.disabled;
        try { selection = target.selectionStart !== target.selectionEnd; } catch (err) {}
      } else {
        editable = !!(target && target.isContentEditable);
        const s = getSelection();
        selection = !!s && !s.isCollapsed && String(s).length > 0;
      }
      report({ t: 'menu', x, y, editable, selection });
    }, 0);
  }, true);
  addEventListener('contextmenu', () => { if (state.reach) state.reach(); });

  // A drop never opens what was dropped in the browser. Files dropped are kept for the engine,
  // which turns them into paths for the program's drop road.
  const files = (e) => !!e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
  const over = (e) => {
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = files(e) && !state.settings.drop ? 'copy' : 'none';
  };
  addEventListener('dragenter', over, true);
  addEventListener('dragover', over, true);
  addEventListener('drop', (e) => {
    e.preventDefault();
    if (!files(e) || state.settings.drop) return;
    state.dropped = Array.from(e.dataTransfer.files || []);
    const [x, y] = toTop(e.clientX, e.clientY);
    report({ t: 'drop', x, y, files: state.dropped.length });
  }, true);
  // The page's own picture or link dragged out: no browser drag unless the page asks for one
  // (marks it draggable, or gives the drag its data).
  let given = false;
  addEventListener('dragstart', (e) => {
    given = false;
    const dt = e.dataTransfer;
    if (!dt) return;
    const set = dt.setData;
    try {
      Object.defineProperty(dt, 'setData', {
        value: function (...args) { given = true; return set.apply(dt, args); }, configurable: true });
    } catch (err) {}
  }, true);
  addEventListener('dragstart', (e) => {
    const t = e.target;
    if (given || e.defaultPrevented || !t || t.nodeType !== 1) return;
    if (t.tagName !== 'IMG' && t.tagName !== 'A') return;
    if (t.closest && t.closest('[draggable="true"]')) return;
    e.preventDefault();
  });
})();)JS";

}  // namespace

std::string inputGuardScript(const Settings& settings) {
  // The property names must match those the script reads, since a misspelt one is undefined there
  // and counts as off. Zoom and developer tools keys need the keys flag as well as their own: with
  // zoom true and keys false, Ctrl+wheel still zooms but Ctrl+Plus is cancelled.
  json s = {{"keys", settings.browserAcceleratorKeysEnabled},
            {"zoom", settings.zoomControlEnabled},
            {"devTools", settings.devToolsEnabled},
            {"drop", settings.externalDropAllowed}};
  std::string script = kGuard;
  const std::string mark = "__SETTINGS__";
  // Replaces the first occurrence alone, so kGuard must hold the marker exactly once; without it
  // find gives npos and replace throws std::out_of_range.
  script.replace(script.find(mark), mark.size(), dumpJson(s));
  return script;
}

// Assumes nothing about the payload's shape: malformed text, a value that is no object or an
// unknown t gives the report as default constructed, and a missing or mistyped number or flag
// reads as zero or false.
GuardReport parseGuardReport(const std::string& payload) {
  GuardReport report;
  json m = json::parse(payload, nullptr, false);
  if (!m.is_object()) return report;
  auto integer = [&](const char* name) {
    auto it = m.find(name);
    if (it == m.end() || !it->is_number()) return 0;
    double v = it->get<double>();
    // Limited while still a double, because converting one that int32_t cannot hold is undefined
    // behaviour. 3e9 becomes 1000000, and 12.7 is cut to 12.
    return v > 1e6 ? 1000000 : v < -1e6 ? -1000000 : static_cast<int32_t>(v);
  };
  auto flag = [&](const char* name) {
    auto it = m.find(name);
    // The type check comes first because get<bool> throws on anything but a boolean; 1 or the
    // string "true" therefore gives false.
    return it != m.end() && it->is_boolean() && it->get<bool>();
  };
  std::string t = stringOr(m, "t");
  if (t == "close") {
    // The script sends this for the first keydown only, not for auto-repeat, and only while the
    // keys setting is off.
    report.kind = GuardReport::Kind::close;
  } else if (t == "menu") {
    report.kind = GuardReport::Kind::contextMenu;
    report.x = integer("x");
    report.y = integer("y");
    report.editable = flag("editable");
    report.selection = flag("selection");
  } else if (t == "drop") {
    report.kind = GuardReport::Kind::drop;
    report.x = integer("x");
    report.y = integer("y");
    // The script sends the length of its dropped array, so the indexes for droppedFileExpression
    // run from 0 to files - 1. The count is held in range: -3 becomes 0 and 10000 becomes 4096.
    report.files = std::clamp(integer("files"), 0, 4096);
  }
  return report;
}

// Must be evaluated in the window that took the drop, since each frame has its own state object,
// and the symbol's name must equal the one in kGuard. The next reported drop replaces the array;
// an index past its end gives undefined.
std::string droppedFileExpression(int index) {
  return "window[Symbol.for('desk.inputGuard')].dropped[" + std::to_string(index) + "]";
}

// Both flags give cut, copy, paste, selectAll in that order; a selection alone gives copy, an
// empty text box paste and selectAll, and neither flag an empty list. The script reports a
// read-only box as not editable, so text selected there can only be copied.
std::vector<ContextMenuItem> editingMenuItems(bool editable, bool selection) {
  std::vector<ContextMenuItem> items;
  if (editable && selection) items.push_back({"cut", "Cut"});
  if (selection) items.push_back({"copy", "Copy"});
  if (editable) {
    items.push_back({"paste", "Paste"});
    items.push_back({"selectAll", "Select all"});
  }
  return items;
}

// Can be called again when settings change. The stored script is removed only once its successor
// is registered, so a document created in between still gets a guard; one that runs both installs
// its listeners once.
void InputGuard::apply(const Settings& settings, const Send& send) {
  std::string script = inputGuardScript(settings);
  uint64_t generation;
  {
    // Settings and generation change together under the lock, which ends before anything is sent:
    // a continuation may run on the sending thread and takes this same mutex.
    std::lock_guard lock(state_->mutex);
    state_->settings = settings;
    generation = ++state_->generation;
  }
  // The commands of one session are answered in order: a reply for an older generation comes
  // before the newest, and its script is taken away at once.
  Send again = send;
  // The reply can come after this call returns, so the continuation holds state_ and its own copy
  // of send, not the caller's reference.
  send("Page.addScriptToEvaluateOnNewDocument", {{"source", script}},
       [state = state_, generation, again](const Reply& r) {
         // A failed registration leaves scriptId naming the script stored before it.
         if (!r.ok) return;
         std::string id = stringOr(*r.result, "identifier"), old;
         {
           std::lock_guard lock(state->mutex);
           // Two quick calls make generations 1 and 2. Reply 1 finds 1 < 2 and marks its own
           // identifier for removal; reply 2 stores its identifier and marks the one it displaces,
           // which is empty if none was stored.
           if (generation < state->generation) {
             old = id;
           } else {
             old = std::exchange(state->scriptId, id);
           }
         }
         if (!old.empty()) again("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", old}}, [](const Reply&) {});
       });
  // A registered script runs only in documents created later, so the one already loaded gets it
  // here.
  send("Runtime.evaluate", {{"expression", script}}, [](const Reply&) {});
}

}  // namespace desk::web

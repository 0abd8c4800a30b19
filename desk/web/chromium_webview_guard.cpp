// The input guard of a webview in a window of its own: its reports, the context menu it asks
// for and the files dropped on its page.
#include <algorithm>
#include <memory>

#include "desk/web/chromium_environment.h"
#include "desk/web/chromium_webview.h"

namespace desk::web {

using namespace devtools;

// Connects the page's input guard to the window and acts on what it reports. startGuard adds the
// binding the page reports through, then has guard_ apply the settings over the same session.
// onGuardReport parses each payload and passes a close to the host, offers a context menu to the
// owner before showing it, or hands a drop to resolveDrop. A chosen menu item comes back to
// runMenuCommand, while resolveDrop gathers the files' paths from the browser before the window
// gets them.
void WebviewImpl::startGuard() {
  env_->send("Runtime.addBinding", {{"name", kGuardBinding}}, sessionId_, [](const Reply&) {});
  auto env = env_;
  std::string session = sessionId_;
  guard_.apply(settings(), [env, session](const std::string& method, json params, Continuation done) {
    env->send(method, std::move(params), session, std::move(done));
  });
}

void WebviewImpl::onGuardReport(const std::string& payload) {
  // The reports handled below act on a window, so without one they are dropped.
  if (!appWindow_) return;
  GuardReport report = parseGuardReport(payload);
  switch (report.kind) {
    case GuardReport::Kind::close:
      // The keyboard's close of the window: its close handling decides, as for its close button.
      if (auto& host = env_->host()) host->closeRequested(appWindow_);
      return;
    case GuardReport::Kind::contextMenu: {
      // Shared because the owner's handler and the check after it must see the same object:
      // handled and items are read once the handler has returned.
      auto menu = std::make_shared<ContextMenuRequested>();
      menu->items = editingMenuItems(report.editable, report.selection);
      menu->kind = report.selection ? ContextMenuTargetKind::selectedText : ContextMenuTargetKind::page;
      menu->isEditable = report.editable;
      menu->x = report.x;
      menu->y = report.y;
      std::weak_ptr<WebviewImpl> weak = weak_from_this();
      auto window = appWindow_;
      deliver([menu, weak, window](const WebviewEvents& e) {
        if (e.contextMenuRequested) e.contextMenuRequested(*menu);
        if (menu->handled || menu->items.empty()) return;
        presentContextMenu(window, menu->items, [weak](const std::string& chosen) {
          if (auto self = weak.lock()) self->runMenuCommand(chosen);
        });
      });
      return;
    }
    case GuardReport::Kind::drop:
      // The count also sizes the path list in resolveDrop, so zero or less must not get there.
      if (report.files > 0) resolveDrop(report.files, report.x, report.y);
      return;
    case GuardReport::Kind::none:
      return;
  }
}

Result WebviewImpl::openDevToolsImpl() {
  // Headless there is no window to show them in; and a page that turned them off has none.
  if (!appWindow_ || !guard_.devToolsAllowed()) return Result::failed;
  env_->send("Target.openDevTools", {{"targetId", targetId_}}, "", [](const Reply&) {});
  return Result::ok;
}

void WebviewImpl::runMenuCommand(const std::string& name) {
  if (openState() != Result::ok) return;
  if (name == "paste") {
    // A page may not read the clipboard itself; the browser's own paste command does it.
    env_->send("Input.dispatchKeyEvent", {{"type", "rawKeyDown"}, {"commands", json::array({"paste"})}}, sessionId_,
               [](const Reply&) {});
    env_->send("Input.dispatchKeyEvent", {{"type", "keyUp"}}, sessionId_, [](const Reply&) {});
    return;
  }
  // Only these fixed words enter the script text; another name gives nullptr and nothing is sent.
  const char* command = name == "cut" ? "cut" : name == "copy" ? "copy" : name == "selectAll" ? "selectAll" : nullptr;
  if (!command) return;
  env_->send("Runtime.evaluate",
             {{"expression", std::string("void document.execCommand('") + command + "')"}, {"userGesture", true}},
             sessionId_, [](const Reply&) {});
}

void WebviewImpl::resolveDrop(int count, int32_t x, int32_t y) {
  struct Drop {
    std::mutex mutex;
    std::vector<std::string> paths;
    int left = 0;
  };
  auto drop = std::make_shared<Drop>();
  drop->left = count;
  // One slot per file, so the paths keep the drop's order whatever order the replies come in.
  drop->paths.resize(static_cast<size_t>(count));
  auto env = env_;
  std::string session = sessionId_;
  auto window = appWindow_;
  auto one = [drop, env, window, x, y](int index, std::string path) {
    std::vector<std::string> paths;
    {
      std::lock_guard lock(drop->mutex);
      drop->paths[static_cast<size_t>(index)] = std::move(path);
      // With three files left goes 3, 2, 1, 0, and only the last reply goes on to deliver.
      if (--drop->left > 0) return;
      for (auto& p : drop->paths) {
        // An empty slot is a file whose path was not found; the others are still delivered.
        if (!p.empty()) paths.push_back(p);
      }
    }
    if (paths.empty()) return;
    env->post([window, paths, x, y] { dropOnWindow(window, paths, x, y); });
  };
  for (int i = 0; i < count; ++i) {
    env_->send("Runtime.evaluate", {{"expression", droppedFileExpression(i)}}, session,
               [env, session, one, i](const Reply& r) {
                 std::string objectId;
                 if (r.ok) {
                   auto result = r.result->find("result");
                   if (result != r.result->end() && result->is_object()) objectId = stringOr(*result, "objectId");
                 }
                 // A failed lookup must still be counted, or left would not reach zero and the
                 // whole drop would be lost.
                 if (objectId.empty()) return one(i, "");
                 env->send("DOM.getFileInfo", {{"objectId", objectId}}, session, [one, i](const Reply& r2) {
                   one(i, r2.ok ? stringOr(*r2.result, "path") : std::string());
                 });
               });
  }
}

}  // namespace desk::web

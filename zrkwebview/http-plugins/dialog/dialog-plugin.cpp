/*
 * Receives dialog commands from pages, answers them at once and runs the dialogs later on the main
 * queue. A command goes from invoke through a static handler to a launch function, which checks
 * the options and picks the owner while the request is still being handled, then posts a
 * DialogTask. Errors thrown up to that point belong to the request; later ones travel as an
 * "error" object over the webview's channel, under the id in "handler". File, folder and font
 * dialogs share one blocking runner, while the alert has its own because its result arrives after
 * its task has ended.
 */
#include "zrkwebview/http-plugins/dialog/dialog-plugin.h"

#include <stdexcept>
#include <utility>

#include "desk/services/system_dialogs.h"
#include "desk/window/window.h"
#include "libdispatch/src/dispatch.h"
#include "vesk/log.h"
#include "zrkwebview/app/app.h"
#include "zrkwebview/dialogs/dialog.h"
#include "zrkwebview/http-plugins/dialog/dialog-impl.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http-plugins/replies.h"
#include "zrkwebview/http/http-message.h"
#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/webview/webview.h"
#include "zrkwebview/window/window.h"

namespace zrk::plugin {

namespace {

using json = nlohmann::json;

std::string windowLabel(const json& options) { return payload::stringOr(options, "window"); }

// Null stands for an empty label, no running app and an unknown window alike; callers decide
// whether that is an error.
desk::HWND windowHandle(const std::string& label) {
  if (label.empty()) return nullptr;
  auto app = App::instance();
  auto window = app ? app->findWindow(label) : nullptr;
  return window ? window->nativeHandle() : nullptr;
}

// The webview's window, else the foreground window; a "window" label that names a window wins.
desk::HWND ownerFor(const std::shared_ptr<Webview>& webview, const json& options) {
  desk::HWND owner = nullptr;
  bool found = false;
  if (webview) {
    if (auto window = webview->window()) {
      owner = window->nativeHandle();
      found = true;
    }
  }
  // The foreground window is used only when there is no webview or it has no window. A window
  // whose native handle is null still counts as found and leaves the dialog unowned.
  if (!found) owner = desk::GetForegroundWindow();
  // A label that names no window is ignored here, whereas launchAlertDialog throws for it.
  if (desk::HWND named = windowHandle(windowLabel(options))) owner = named;
  return owner;
}

// What is refused before a dialog is posted: a "handler" beyond 32 bits, and a "defaultPath"
// holding a NUL (it would cut the path to the folder named before it).
void checkOptions(const json& options) {
  // The values are thrown away: the calls are made for the exception they raise, while the request
  // can still be answered with it.
  payload::integer<uint32_t>(options, "handler");
  payload::pathOf(options, "defaultPath");
}

void deliver(const DialogTask& task, const json& value) {
  // Without a webview there is no channel to answer on, and the outcome is dropped.
  if (task.webview) task.webview->sendChannelData(callbackIdOf(task.options), value);
}

// Runs a blocking dialog on the UI thread and sends its outcome: the result, null, or an "error"
// object; exactly one value when the task has a webview.
void runModalTask(const DialogTask& task, bool (*show)(desk::HWND, const json&, json&)) {
  json value = nullptr;
  try {
    // An owner closed before the task ran: the dialog is unowned.
    const desk::HWND owner = task.owner && desk::IsWindow(task.owner) ? task.owner : nullptr;
    // `result` is kept apart from `value`, so whatever a dialog wrote before returning false is
    // not sent, and a cancelled dialog gives null.
    json result = nullptr;
    if (show(owner, task.options, result)) value = std::move(result);
    // One of the framework's dialogs still open on the owner keeps it disabled.
    if (owner && desk::IsWindow(owner) && openDialogsOf(owner) > 0) desk::EnableWindow(owner, 0);
  } catch (const std::exception& e) {
    // The request has already been answered, so a failure can reach the page only as a value on
    // the channel.
    value = json{{"error", e.what()}};
  } catch (...) {
    value = json{{"error", "unknown error"}};
  }
  // Sending has its own try block, so a failure to send is logged and not mistaken for a failure
  // of the dialog, which would lead to a second send.
  try {
    deliver(task, value);
  } catch (const std::exception& e) {
    ZRK_LOG_ERROR("dialog: the outcome could not be sent: %s", e.what());
  }
}

// The task is moved into the block, so it owns its webview reference and its copy of the options
// after the request has ended. `show` is a plain function pointer, which lets the three blocking
// dialogs share this path.
void post(DialogTask task, bool (*show)(desk::HWND, const json&, json&)) {
  dispatch_async(dispatch_get_main_queue(), [task = std::move(task), show] { runModalTask(task, show); });
}

void runAlertTask(const DialogTask& task) {
  try {
    // The alert can't do without an owner, so a window that closed in the meantime gives null,
    // whereas runModalTask goes on with an unowned dialog.
    if (task.owner == nullptr || !desk::IsWindow(task.owner)) {
      // The owner went before the dialog could show: nothing to be modal to.
      deliver(task, nullptr);
      return;
    }
    // showAlertDialog returns before the user answers, and the task may be gone by then. The
    // callback therefore holds its own webview reference and an id worked out now, not a reference
    // to the task.
    auto webview = task.webview;
    const uint32_t callback = callbackIdOf(task.options);
    showAlertDialog(task.owner, task.options, [webview, callback](const json& value) {
      if (webview) webview->sendChannelData(callback, value);
    });
  } catch (const std::exception& e) {
    // Reached for options the alert rejects while it is being built, such as a "buttonsLayout"
    // that is not a string.
    deliver(task, json{{"error", e.what()}});
  } catch (...) {
    deliver(task, json{{"error", "unknown error"}});
  }
}

}  // namespace

uint32_t callbackIdOf(const json& options) {
  try {
    // A missing handler gives id 0, and the outcome is still sent under that id.
    return payload::integerOr<uint32_t>(options, "handler", 0);
  } catch (const payload::Refused&) {
    return 0;  // refused before the dialog was posted (checkOptions)
  }
}

void launchFileDialog(const std::shared_ptr<Webview>& webview, const json& options) {
  checkOptions(options);
  // The owner is picked now and not when the task runs, so a later change of the foreground window
  // makes no difference. runModalTask checks again that the window still exists.
  post(DialogTask{webview, ownerFor(webview, options), options}, &showFileDialog);
}

void launchFolderDialog(const std::shared_ptr<Webview>& webview, const json& options) {
  checkOptions(options);
  post(DialogTask{webview, ownerFor(webview, options), options}, &showFolderDialog);
}

void launchFontDialog(const std::shared_ptr<Webview>& webview, const json& options) {
  checkOptions(options);
  // showFontDialog reads both numbers again later. Reading them here first turns a number beyond
  // 64 bits into a refusal of the request instead of an "error" value on the channel.
  for (const char* key : {"fontSize", "fontWeight"}) payload::integer<int64_t>(options, key);
  fontColor(options);
  post(DialogTask{webview, ownerFor(webview, options), options}, &showFontDialog);
}

void launchAlertDialog(const std::shared_ptr<Webview>& webview, const json& options) {
  checkOptions(options);
  const std::string label = windowLabel(options);
  // Both checks run before anything is posted, so a request that fails them brings no value on the
  // channel.
  if (label.empty()) throw std::runtime_error("Missing window label in options.");
  const desk::HWND owner = windowHandle(label);
  if (owner == nullptr) throw std::runtime_error("Window not found: " + label);
  DialogTask task{webview, owner, options};
  dispatch_async(dispatch_get_main_queue(), [task = std::move(task)] { runAlertTask(task); });
}

std::shared_ptr<http::HttpResponse> DialogPlugin::chooseFolder(const json& payload,
                                                               const std::shared_ptr<Webview>& webview) {
  // A refusal thrown by the launch leaves before the reply is made, so `true` means that the
  // dialog was posted, not that a folder was chosen.
  launchFolderDialog(webview, payload);
  return replies::yes();
}

std::shared_ptr<http::HttpResponse> DialogPlugin::openFile(const json& payload,
                                                           const std::shared_ptr<Webview>& webview) {
  launchFileDialog(webview, payload);
  return replies::yes();
}

std::shared_ptr<http::HttpResponse> DialogPlugin::saveFile(const json& payload,
                                                           const std::shared_ptr<Webview>& webview) {
  // The same launch as openFile: the payload's "action", read in showFileDialog, decides between
  // the open and the save dialog, not the command name.
  launchFileDialog(webview, payload);
  return replies::yes();
}

std::shared_ptr<http::HttpResponse> DialogPlugin::chooseFont(const json& payload,
                                                             const std::shared_ptr<Webview>& webview) {
  launchFontDialog(webview, payload);
  return replies::yes();
}

std::shared_ptr<http::HttpResponse> DialogPlugin::alert(const json& payload,
                                                        const std::shared_ptr<Webview>& webview) {
  // Throws for a missing or unknown window label, so the alert is the one command here that
  // insists on "window".
  launchAlertDialog(webview, payload);
  return replies::yes();
}

std::shared_ptr<Vesk::TObject> DialogPlugin::invoke(const std::string& command, Webview* webview,
                                                    http::HttpResponseConnection* connection,
                                                    http::HttpRequest* request,
                                                    const json& payload) {
  (void)connection;
  // A webview already being destroyed throws std::bad_weak_ptr here, for the handler to answer.
  std::shared_ptr<Webview> self = webview ? webview->shared_from_this() : nullptr;
  using Handler = std::shared_ptr<http::HttpResponse> (*)(const json&, const std::shared_ptr<Webview>&);
  // Adapts a static handler, which wants a shared webview, to the table's raw pointer signature.
  // The lambdas refer to the local `self`, so neither they nor the table may outlive this call.
  auto wrap = [&self](Handler handler) {
    return [handler, &self](const json& p, Webview*, http::HttpRequest*) { return handler(p, self); };
  };
  const CommandTable table{
      {"choose_folder", wrap(&DialogPlugin::chooseFolder)},
      {"open_file", wrap(&DialogPlugin::openFile)},
      {"save_file", wrap(&DialogPlugin::saveFile)},
      {"choose_font", wrap(&DialogPlugin::chooseFont)},
      {"alert", wrap(&DialogPlugin::alert)},
  };
  return runCommandOr400(table, command, payload, webview, request);
}

void registerDialogPlugin() { registerPluginOnce<DialogPlugin>("dialog", "dialog plugin", "1.0"); }

}  // namespace zrk::plugin

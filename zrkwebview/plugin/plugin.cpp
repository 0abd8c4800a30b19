/*
 * Routes page commands to named plugins and keeps the hooks that run as the application stops.
 * dispatch finds a plugin by name and calls its invoke, which can use runCommand or
 * runCommandOr400 to pick a handler from a table. Plugins and stop hooks live in two separate
 * process-wide stores, each made on first use and guarded by its own lock. Commands, visitors and
 * hooks run with that lock released, on references or copies taken under it.
 */
#include "zrkwebview/plugin/plugin.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "zrkwebview/http/http-message.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http/http-responses.h"

namespace zrk::plugin {

namespace {

struct Registry {
  std::shared_mutex lock;
  std::unordered_map<std::string, std::shared_ptr<Plugin>> plugins;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

Plugin::Plugin() {
  std::fputs("Plugin::Plugin()\n", stdout);
  // Redirected standard output is usually block-buffered; the flush makes the line appear at once.
  std::fflush(stdout);
}

void PluginRegistry::add(const std::shared_ptr<Plugin>& plugin) {
  if (!plugin) return;
  std::shared_ptr<Plugin> replaced;
  {
    Registry& r = registry();
    std::unique_lock guard(r.lock);
    // For a new name operator[] makes an empty slot, so `replaced` stays null. name() runs under
    // the exclusive lock here, so an override of it must not call the registry.
    auto& slot = r.plugins[plugin->name()];
    replaced = std::move(slot);
    slot = plugin;
  }
  // `replaced` is released here, outside the lock, so its destructor may use the registry.
}

std::shared_ptr<Plugin> PluginRegistry::find(const std::string& pluginName) {
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  auto it = r.plugins.find(pluginName);
  return it == r.plugins.end() ? nullptr : it->second;
}

std::shared_ptr<Vesk::TObject> PluginRegistry::dispatch(const std::string& pluginName,
                                                        const std::string& command,
                                                        zrk::Webview* webview,
                                                        http::HttpResponseConnection* connection,
                                                        http::HttpRequest* request,
                                                        const nlohmann::json& payload) {
  // The request holds its own reference, so a plugin replaced meanwhile finishes this command.
  const std::shared_ptr<Plugin> plugin = find(pluginName);
  if (!plugin) return nullptr;
  return plugin->invoke(command, webview, connection, request, payload);
}

void PluginRegistry::forEach(const std::function<void(const std::shared_ptr<Plugin>&)>& visitor) {
  std::vector<std::pair<std::string, std::shared_ptr<Plugin>>> snapshot;
  {
    Registry& r = registry();
    std::shared_lock guard(r.lock);
    snapshot.assign(r.plugins.begin(), r.plugins.end());
  }
  // The hash map has no defined order, hence the sort. The copied pointers keep a plugin alive for
  // its visit even if it is replaced meanwhile, and one added by a visitor is not visited in this
  // round.
  std::sort(snapshot.begin(), snapshot.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& entry : snapshot) visitor(entry.second);
}

std::shared_ptr<Vesk::TObject> runCommand(const CommandTable& table, const std::string& command,
                                          const nlohmann::json& payload, zrk::Webview* webview,
                                          http::HttpRequest* request) {
  auto it = table.find(command);
  // An entry with an empty handler counts as an unknown command; calling it would throw
  // std::bad_function_call.
  if (it == table.end() || !it->second) return nullptr;
  try {
    return it->second(payload, webview, request);
  } catch (const payload::Refused& e) {
    // A value the payload reader refused: the page's to mend, whatever the plugin's own guard.
    return std::make_shared<http::HttpStatusResponse>(400, std::string(e.what()));
  }
}

std::shared_ptr<Vesk::TObject> runCommandOr400(const CommandTable& table,
                                               const std::string& command,
                                               const nlohmann::json& payload,
                                               zrk::Webview* webview, http::HttpRequest* request) {
  try {
    // A refused payload value comes back from runCommand as a finished 400 reply, so the catch
    // below serves the other std::exception types. Something thrown that does not derive from
    // std::exception still passes through.
    return runCommand(table, command, payload, webview, request);
  } catch (const std::exception& e) {
    return std::make_shared<http::HttpStatusResponse>(400, std::string(e.what()));
  }
}

namespace {

struct StopHook {
  StopPhase phase;
  std::string name;
  std::function<void()> call;
};

struct StopHooks {
  std::mutex lock;
  std::vector<StopHook> hooks;
};

StopHooks& stopHooks() {
  static StopHooks hooks;
  return hooks;
}

}  // namespace

void addStopHook(StopPhase phase, std::string name, std::function<void()> hook) {
  StopHooks& all = stopHooks();
  std::lock_guard<std::mutex> guard(all.lock);
  // Nothing here compares names or removes hooks, so a hook added twice runs twice at every stop.
  all.hooks.push_back(StopHook{phase, std::move(name), std::move(hook)});
}

void runStopHooks(StopPhase phase) {
  std::vector<std::function<void()>> calls;
  {
    StopHooks& all = stopHooks();
    std::lock_guard<std::mutex> guard(all.lock);
    for (const StopHook& hook : all.hooks) {
      // Copying the callables lets them run without the mutex; a hook that called addStopHook
      // under it would lock a non-recursive mutex twice. Empty callables are left out because
      // calling one throws.
      if (hook.phase == phase && hook.call) calls.push_back(hook.call);
    }
  }
  for (const auto& call : calls) call();
}

std::vector<std::string> stopHookNames(StopPhase phase) {
  StopHooks& all = stopHooks();
  std::lock_guard<std::mutex> guard(all.lock);
  std::vector<std::string> names;
  for (const StopHook& hook : all.hooks) {
    if (hook.phase == phase) names.push_back(hook.name);
  }
  return names;
}

}  // namespace zrk::plugin

/*
 * Exercises the process-wide plugin registry and the stop hooks through their public functions. A
 * dispatch looks a plugin up by name and calls its invoke(), which passes a command table to
 * runCommand(); bodyOf() then turns the result into text that a test can compare. Plugins and
 * hooks stay registered after a test ends, so the tests register under names of their own and
 * forEach results are filtered by prefix. Making a plugin prints a line, which makePlugin()
 * captures to keep the output quiet.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/plugin/plugin.h"

namespace {

using zrk::plugin::CommandTable;
using zrk::plugin::Plugin;
using zrk::plugin::PluginRegistry;

// A plugin with the commands "hello" (answers its tag and the payload) and "fail" (throws); other
// commands are unknown.
class TablePlugin : public Plugin {
  // The first test reads this name back through className(), and the parent link through
  // isKindOfClass().
  VESK_DECLARE_CLASS(TablePlugin, Plugin, "test")

 public:
  explicit TablePlugin(std::string tag) : tag_(std::move(tag)) {}

  std::shared_ptr<Vesk::TObject> invoke(const std::string& command, zrk::Webview* webview,
                                        http::HttpResponseConnection*, http::HttpRequest* request,
                                        const nlohmann::json& payload) override {
    // The handler captures a copy of the tag instead of this, so it needs nothing from the plugin
    // object.
    const std::string tag = tag_;
    const CommandTable table = {
        {"hello",
         [tag](const nlohmann::json& p, zrk::Webview*, http::HttpRequest*) {
           // With the tag "one" and the payload {"x":1} the body is one:{"x":1}; a null payload
           // dumps as null, giving "new:null".
           return std::make_shared<http::HttpMimeResponse>(tag + ":" + p.dump(), "text/plain");
         }},
        {"fail",
         [](const nlohmann::json&, zrk::Webview*, http::HttpRequest*) -> std::shared_ptr<http::HttpResponse> {
           // A lambda that only throws would deduce void, hence the return type spelled out above.
           throw std::runtime_error("disk full");
         }},
    };
    return zrk::plugin::runCommand(table, command, payload, webview, request);
  }

 private:
  std::string tag_;
};

// Do not call this while a stdout capture is open: gtest permits one at a time and aborts on a
// second.
std::shared_ptr<Plugin> makePlugin(const std::string& name, const std::string& tag) {
  testing::internal::CaptureStdout();
  auto plugin = std::make_shared<TablePlugin>(tag);
  testing::internal::GetCapturedStdout();
  plugin->setName(name);
  plugin->setVersion("1.0");
  plugin->setDescription("test plugin");
  return plugin;
}

std::string bodyOf(const std::shared_ptr<Vesk::TObject>& result) {
  auto response = std::dynamic_pointer_cast<http::HttpResponse>(result);
  return response ? response->read(1000) : "<none>";
}

TEST(Plugin, EveryPluginMadeSaysSo) {
  testing::internal::CaptureStdout();
  TablePlugin first("a");
  TablePlugin second("b");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Plugin::Plugin()\nPlugin::Plugin()\n");
  EXPECT_STREQ(first.className(), "TablePlugin");
  EXPECT_TRUE(first.isKindOfClass(&Plugin::classDescriptor));
  EXPECT_EQ(first.name(), "");
  EXPECT_EQ(first.initScript(), "");
}

TEST(PluginRegistry, DispatchFindsPluginsByExactName) {
  PluginRegistry::add(makePlugin("reg.hello", "one"));
  const nlohmann::json payload = {{"x", 1}};
  struct Case {
    const char* plugin;
    const char* command;
    const char* body;
  } cases[] = {
      {"reg.hello", "hello", "one:{\"x\":1}"},
      {"reg.hello", "Hello", "<none>"},  // unknown command
      {"reg.hello", "", "<none>"},
      {"REG.HELLO", "hello", "<none>"},  // names compare exactly
      {"reg.never", "hello", "<none>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bodyOf(PluginRegistry::dispatch(c.plugin, c.command, nullptr, nullptr, nullptr, payload)), c.body)
        << c.plugin << " " << c.command;
  }
  // A command's exception must come out of dispatch unchanged; FAIL() is reached only if it was
  // swallowed.
  try {
    PluginRegistry::dispatch("reg.hello", "fail", nullptr, nullptr, nullptr, payload);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
}

// A plugin whose command waits until the test lets it finish.
class BlockingPlugin : public Plugin {
 public:
  // A promise can be set once, so one instance can run only one command; a second invoke() would
  // throw.
  std::promise<void> started;
  // Must be assigned before the plugin is dispatched to, because waiting on an empty future is
  // undefined.
  std::shared_future<void> release;

  std::shared_ptr<Vesk::TObject> invoke(const std::string&, zrk::Webview*, http::HttpResponseConnection*,
                                        http::HttpRequest*, const nlohmann::json&) override {
    started.set_value();
    release.wait();
    return std::make_shared<http::HttpMimeResponse>("old finished", "text/plain");
  }
};

TEST(PluginRegistry, ReplacedPluginFinishesTheCommandItRuns) {
  std::promise<void> releasePromise;
  testing::internal::CaptureStdout();
  auto old = std::make_shared<BlockingPlugin>();
  testing::internal::GetCapturedStdout();
  old->setName("reg.replace");
  old->release = releasePromise.get_future().share();
  std::weak_ptr<BlockingPlugin> oldAlive = old;
  // Taken while the test still owns the plugin; after the reset below only the weak pointer is
  // left.
  auto started = old->started.get_future();
  PluginRegistry::add(old);
  // With the test's own reference gone, the plugin's lifetime depends on the registry and the
  // running call alone.
  old.reset();

  // A thread of its own is essential: a deferred task would not start before get(), and
  // started.wait() would block forever.
  auto running = std::async(std::launch::async, [] {
    return bodyOf(PluginRegistry::dispatch("reg.replace", "any", nullptr, nullptr, nullptr, nullptr));
  });
  started.wait();
  // The registry lock is free while the command runs: replacing and dispatching do not wait.
  PluginRegistry::add(makePlugin("reg.replace", "new"));
  // An ASSERT that returned early here would hang: the destructor of running waits for the task,
  // which waits for a promise not yet set.
  EXPECT_EQ(bodyOf(PluginRegistry::dispatch("reg.replace", "hello", nullptr, nullptr, nullptr, nullptr)),
            "new:null");
  EXPECT_FALSE(oldAlive.expired());  // held by the running command only
  // Has to precede running.get(), since the old command returns only after this.
  releasePromise.set_value();
  EXPECT_EQ(running.get(), "old finished");
  EXPECT_TRUE(oldAlive.expired());
}

// "each.b" is added first but visited second, so the order is by name. "each.c", added during the
// visit, is not visited in that round, though find() sees it afterwards.
TEST(PluginRegistry, ForEachVisitsEveryPluginByNameAndMayRegister) {
  PluginRegistry::add(makePlugin("each.b", "b"));
  PluginRegistry::add(makePlugin("each.a", "a"));
  std::vector<std::string> names;
  PluginRegistry::forEach([&](const std::shared_ptr<Plugin>& plugin) {
    // Searching backwards from position 0 can match only at the start, so this skips plugins left
    // by other tests.
    if (plugin->name().rfind("each.", 0) != 0) return;
    names.push_back(plugin->name());
    // A visitor may register plugins without dead-locking the registry.
    if (plugin->name() == "each.a") PluginRegistry::add(makePlugin("each.c", "c"));
  });
  EXPECT_EQ(names, (std::vector<std::string>{"each.a", "each.b"}));
  EXPECT_NE(PluginRegistry::find("each.c"), nullptr);
}

TEST(PluginRegistry, ConcurrentDispatchAndReplacement) {
  PluginRegistry::add(makePlugin("reg.busy", "0"));
  std::vector<std::thread> threads;
  // Four threads increment this at once, 500 dispatches each, so a full score is 2000. A single
  // miss would mean that a replacement left a moment with no plugin under the name.
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (bodyOf(PluginRegistry::dispatch("reg.busy", "hello", nullptr, nullptr, nullptr, nullptr)) != "<none>") {
          ++answered;
        }
      }
    });
  }
  // Only this thread makes plugins, so makePlugin() never has two captures open.
  for (int i = 0; i < 200; ++i) PluginRegistry::add(makePlugin("reg.busy", std::to_string(i)));
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 2000);
}

// A stop runs each hook of its phase once, in the order added; a hook added while a stop runs
// waits for the next one. Hooks stay for a later run of the application in the same process.
TEST(StopHooks, RunOncePerStopInTheirPhaseInOrder) {
  using zrk::plugin::StopPhase;
  // The registry is process-wide and keeps the hooks: they hold what they write to.
  auto calls = std::make_shared<std::vector<std::string>>();
  // The hook "first" runs again at the second stop; without this flag it would add another "late".
  auto addedLate = std::make_shared<bool>(false);
  zrk::plugin::addStopHook(StopPhase::loopEnded, "first", [calls, addedLate] {
    calls->push_back("first");
    if (*addedLate) return;
    *addedLate = true;
    zrk::plugin::addStopHook(StopPhase::loopEnded, "late", [calls] { calls->push_back("late"); });
  });
  zrk::plugin::addStopHook(StopPhase::windowGone, "gone", [calls] { calls->push_back("gone"); });
  zrk::plugin::addStopHook(StopPhase::loopEnded, "second", [calls] { calls->push_back("second"); });

  zrk::plugin::runStopHooks(StopPhase::loopEnded);
  EXPECT_EQ(*calls, (std::vector<std::string>{"first", "second"}));
  zrk::plugin::runStopHooks(StopPhase::windowGone);
  EXPECT_EQ(*calls, (std::vector<std::string>{"first", "second", "gone"}));
  // "late" is listed as soon as it is added, although it has not run yet.
  EXPECT_EQ(zrk::plugin::stopHookNames(StopPhase::loopEnded),
            (std::vector<std::string>{"first", "second", "late"}));

  calls->clear();
  zrk::plugin::runStopHooks(StopPhase::loopEnded);
  EXPECT_EQ(*calls, (std::vector<std::string>{"first", "second", "late"}));
}

}  // namespace

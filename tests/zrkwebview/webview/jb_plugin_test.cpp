// The bridge-plugin registry, process-wide and filled before main: its own executable.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "zrkwebview/plugin/jb-plugin.h"

namespace {

using zrk::plugin::HelloPlugin;
using zrk::plugin::JBPlugin;
using zrk::plugin::JBPluginRegistry;

// Covers how the process-wide registry resolves a plugin name to an entry: the first registration
// of a name stays, unusable factories leave nothing behind, and a live instance is held through a
// weak pointer. NamedPlugin supplies plugins whose name and description the tests choose, so a
// description read back tells which registration or factory it came from. Entries outlive the test
// that added them, so a new test needs a name not used here, unless it means to collide as the
// second one does with "hello".
class NamedPlugin : public JBPlugin {
 public:
  NamedPlugin(std::string name, bool perCall, std::string description)
      : name_(std::move(name)), perCall_(perCall) {
    // Inherited members cannot go in the constructor's initializer list, so they are assigned in
    // the body.
    description_ = std::move(description);
    version_ = "2.0";
  }
  std::string name() const override { return name_; }
  std::string initScript() const override { return "/*" + name_ + "*/"; }
  bool instancePerCall() const override { return perCall_; }
  nlohmann::json handle(const nlohmann::json& message) override { return message; }

 private:
  std::string name_;
  bool perCall_;
};

TEST(JBPluginRegistryTest, HelloIsRegisteredAtStartUpAndNoInstanceSurvives) {
  EXPECT_EQ(HelloPlugin::liveCount(), 0);
  const auto entry = JBPluginRegistry::entry("hello");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->description, "");
  EXPECT_EQ(entry->version, "");
  EXPECT_EQ(entry->initScript, "");
  EXPECT_TRUE(entry->instance.expired());
  ASSERT_TRUE(entry->factory);

  // The factory makes a fresh plugin that knows itself.
  auto made = std::dynamic_pointer_cast<HelloPlugin>(entry->factory());
  ASSERT_TRUE(made);
  EXPECT_EQ(HelloPlugin::liveCount(), 1);
  // The plugin's self pointer must be weak: a strong one would keep it alive after the reset
  // below, and the count would stay at 1.
  EXPECT_EQ(made->self().lock(), made);
  EXPECT_EQ(made->name(), "hello");
  EXPECT_STREQ(made->className(), "HelloPlugin");
  EXPECT_TRUE(made->isKindOfClass(&JBPlugin::classDescriptor));
  EXPECT_TRUE(made->instancePerCall());
  EXPECT_EQ(made->invoke(1), (nlohmann::json{{"hello", 1}}));
  made.reset();
  EXPECT_EQ(HelloPlugin::liveCount(), 0);
}

TEST(JBPluginRegistryTest, TheFirstRegistrationOfANameWins) {
  int madeBy = 0;
  JBPluginRegistry::add(std::make_shared<NamedPlugin>("hello", false, "impostor"), [&] {
    madeBy = 1;
    return std::make_shared<NamedPlugin>("hello", false, "impostor");
  });
  auto entry = JBPluginRegistry::entry("hello");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->description, "");
  EXPECT_TRUE(std::dynamic_pointer_cast<HelloPlugin>(entry->factory()));
  // Still 0 after the factory call above, so the rejected lambda was neither stored nor run.
  EXPECT_EQ(madeBy, 0);

  // The factory-only form makes one plugin, registers it, and likewise keeps the first.
  JBPluginRegistry::add([] { return std::make_shared<NamedPlugin>("second", true, "first one"); });
  JBPluginRegistry::add([] { return std::make_shared<NamedPlugin>("second", true, "later one"); });
  entry = JBPluginRegistry::entry("second");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->description, "first one");
  EXPECT_EQ(entry->version, "2.0");
  EXPECT_EQ(entry->initScript, "/*second*/");

  // A factory that makes nothing usable registers nothing.
  JBPluginRegistry::add([] { return std::shared_ptr<Vesk::TObject>(); });
  // Throws a string literal, which a handler for std::exception would not catch; if it escaped
  // add, this test would fail.
  JBPluginRegistry::add([]() -> std::shared_ptr<Vesk::TObject> { throw "no plugin"; });
  JBPluginRegistry::add(nullptr, [] { return std::shared_ptr<Vesk::TObject>(); });
  EXPECT_FALSE(JBPluginRegistry::entry(""));
}

TEST(JBPluginRegistryTest, ASharedInstanceIsHeldOnlyWeakly) {
  auto plugin = std::make_shared<NamedPlugin>("shared", false, "one for all");
  JBPluginRegistry::add(plugin, [] { return std::make_shared<NamedPlugin>("shared", false, "fresh"); });
  auto entry = JBPluginRegistry::entry("shared");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->instance.lock(), plugin);
  // Drops the last strong reference; the entry fetched earlier does not keep the plugin alive.
  plugin.reset();
  entry = JBPluginRegistry::entry("shared");
  EXPECT_TRUE(entry->instance.expired());
  auto fresh = std::dynamic_pointer_cast<JBPlugin>(entry->factory());
  ASSERT_TRUE(fresh);
  // "fresh" rather than "one for all" shows that the factory built a new object.
  EXPECT_EQ(fresh->description(), "fresh");
}

}  // namespace

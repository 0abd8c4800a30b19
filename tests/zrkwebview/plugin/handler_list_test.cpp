/*
 * Checks how the shared handler list is filled: which objects a HandlerWrapper adds, at which end,
 * and that the register functions add their handlers once however often they are called. The steps
 * depend on each other, because the list must start empty and later additions build on the order
 * left by earlier ones. At the end paths() reads the whole list back as strings for a single
 * comparison.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zrkwebview/handlers/http-plugin-handler.h"
#include "zrkwebview/http/handler-list.h"

namespace {

class NamedHandler : public http::HttpHandler {
  VESK_DECLARE_CLASS(NamedHandler, http::HttpHandler, "test")

 public:
  explicit NamedHandler(const char* name) : name_(name) {}
  const char* path() override { return name_; }

 private:
  // Holds the bare pointer, so the name must outlive the handler; the string literals passed below
  // do.
  const char* name_;
};

std::vector<std::string> paths() {
  std::vector<std::string> out;
  for (const auto& entry : *http::handlerList()) {
    out.push_back(std::dynamic_pointer_cast<http::HttpHandler>(entry)->path());
  }
  return out;
}

TEST(HandlerList, RegistrationOrderKindsAndOnce) {
  auto& list = http::handlerList();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(&http::handlerList(), &list);

  http::HandlerWrapper(std::make_shared<NamedHandler>("/thumbnail"), false);
  http::HandlerWrapper(std::make_shared<NamedHandler>("/get-image"), false);
  // With true the entry goes to the front, so /bundle ends up ahead of the two handlers added
  // before it.
  http::HandlerWrapper(std::make_shared<NamedHandler>("/bundle"), true);
  http::HandlerWrapper(std::make_shared<NamedHandler>("/update"), false);
  // Not handlers: ignored.
  http::HandlerWrapper(std::make_shared<Vesk::TNull>(), true);
  http::HandlerWrapper(nullptr, false);
  http::HandlerWrapper();

  http::registerAssetHandler();
  http::registerLocalfileHandler();
  http::registerPluginHandler();
  http::registerAssetHandler();
  http::registerLocalfileHandler();
  http::registerPluginHandler();

  EXPECT_EQ(paths(), (std::vector<std::string>{"/bundle", "/thumbnail", "/get-image", "/update", "/asset",
                                               "/localfile", "/plugin"}));
  EXPECT_TRUE(list->back()->isKindOfClass(&http::HttpPluginHandler::classDescriptor));
  EXPECT_STREQ(list->back()->className(), "HttpPluginHandler");
}

}  // namespace

// What the engine webview's tests stand a webview in: an application object that records the page
// events raised through it, a window of fixed size and scale, the host names of its pages, and a
// delegate that serves the pages itself, by path.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zrkwebview/app/app.h"
#include "zrkwebview/http/http-message.h"
#include "zrkwebview/webview/webview-delegate.h"
#include "zrkwebview/window/window.h"

namespace pel::test {

// The application object: records the page events raised through it. Installed with
// zrk::App::setFactory before the first zrk::App::instance().
class EventRecordingApp : public zrk::App {
 public:
  void emit(const std::string& event, const std::string& payload, const std::string& label,
            const std::string& kind) override {
    emitted.push_back(event + " " + label + " " + kind + " " + payload);
    servedBy.push_back(nullptr);
  }
  bool emitToWebview(const std::shared_ptr<zrk::Webview>& webview, const std::string& event,
                     const std::string& payload, const std::string& label,
                     const std::string& kind) override {
    emitted.push_back(event + " " + label + " " + kind + " " + payload);
    servedBy.push_back(webview.get());
    return true;
  }
  std::vector<std::string> emitted;
  // The one webview each event was meant for (null: every matching one).
  std::vector<const zrk::Webview*> servedBy;

  static EventRecordingApp& instance() { return static_cast<EventRecordingApp&>(*zrk::App::instance()); }
};

// A window with a settable inner area, scale and theme, over a native window a test may give it.
class TestWindow : public zrk::Window {
 public:
  zrk::FloatSize innerSize() override { return inner; }
  zrk::FloatPoint innerPosition() override { return origin; }
  double deviceScaleFactor() override { return scale; }
  int theme() override { return themeValue; }
  void setNative(desk::HWND h) { nativeHandle_ = h; }
  zrk::FloatSize inner{800, 600};
  zrk::FloatPoint origin{0, 0};
  double scale = 1.0;
  int themeValue = 0;
};

// The host names of the pages: `domain` for requests, "." + `domain` for the pages themselves.
class TestDomains : public zrk::WindowDelegate {
 public:
  explicit TestDomains(std::string domain) : domain_(std::move(domain)) {}
  std::string uriScheme() const override { return "https"; }
  std::string uriDomain() const override { return domain_; }
  std::vector<std::string> webResourceDomains() const override { return {"." + domain_}; }
  void forEachWindow(const std::function<void(const std::shared_ptr<zrk::Window>&)>&) override {}

 private:
  std::string domain_;
};

// Serves the pages by path (the query left out) from the request queues, and records the page
// messages, titles and completed navigations.
class PageServingDelegate : public zrk::Webview2Delegate {
 public:
  using Webview2Delegate::Webview2Delegate;
  bool handleRequest(http::HttpRequest* request, http::HttpResponseConnection* connection) override {
    std::string uri = request->uri();
    std::string path = uri.substr(0, uri.find('?'));
    size_t p = path.find("://");
    if (p != std::string::npos) path = path.substr(path.find('/', p + 3));
    std::string body;
    {
      std::lock_guard lock(mutex);
      auto it = pages.find(path);
      if (it == pages.end()) return false;
      body = it->second;
    }
    connection->setStatus(200, "OK");
    connection->addHeader("Content-Type", "text/html; charset=utf-8");
    connection->write(body.data(), body.size());
    connection->finish();
    return true;
  }
  void onTitleChanged(const std::string& title) override {
    std::lock_guard lock(mutex);
    titles.push_back(title);
  }
  void onNavigationCompleted(zrk::Webview*) override { ++completed; }
  void onWebMessage(const std::string& message) override { messages.push_back(message); }
  void injectScripts() override {}

  std::mutex mutex;
  std::map<std::string, std::string> pages;
  std::vector<std::string> titles;
  std::vector<std::string> messages;
  std::atomic<int> completed{0};
};

}  // namespace pel::test

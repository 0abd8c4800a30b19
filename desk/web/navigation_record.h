#pragma once
// How each navigation of a page's top frame ended, read from what the browser reports of it: the
// start, the document that commits (the browser's error page or the document asked for) and the
// load event. The browser may report a start after the error page it ended in has committed (seen
// under load), so only what commits decides whether a navigation failed.
#include <cstdint>
#include <string>

#include "desk/web/engine.h"

namespace desk::web {

class NavigationRecord {
 public:
  // A navigation of the top frame started (not one within its document): its id.
  uint64_t started() { return ++id_; }
  // The id of the newest navigation.
  uint64_t current() const { return id_; }
  // A document committed in the top frame. `unreachableUrl` is the failed address the browser
  // gives with its error page (null without one); the error page's own address starts with
  // "chrome-error:".
  void committed(const std::string& url, const std::string& fragment, const std::string* unreachableUrl);
  // The browser's reason a navigation it was asked for failed (its answer to the command).
  void refused(const std::string& errorText) { error_ = errorText; }
  // The committed document's load event: how its navigation ended.
  NavigationCompleted loaded();
  // The address of the page shown: the document's, or the failed one after a failure.
  const std::string& source() const { return source_; }

 private:
  uint64_t id_ = 0;
  std::string source_ = "about:blank";
  std::string failed_;
  std::string error_;
};

}  // namespace desk::web

// The page shim: the first script of every document of a Chromium page. It gives the page
// `window.chrome.webview` (page messages both ways) and reports the document's title and the
// file: navigations it stopped, all through one binding.
#pragma once

#include <string>

#include "desk/web/engine.h"

namespace desk::web {

// The name of the binding behind the shim; the shim removes it from the page.
inline constexpr char kShimBinding[] = "__deskWebPost";
// The shim's source (it names the binding above).
extern const char kPageShim[];

// What one call of the binding reported.
struct ShimReport {
  enum class Kind { none, message, title, fileNavigation };
  Kind kind = Kind::none;
  WebMessage message;  // kind message
  std::string text;    // the title, or the URL of the stopped navigation
};
ShimReport readShimReport(const std::string& payload);

}  // namespace desk::web

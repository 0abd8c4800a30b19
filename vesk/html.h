// Text made safe inside HTML and XML markup. Part of the library of the codec (vesk_utf), which
// needs nothing else: the browser engine escapes its print headers with it, the notifier a body
// in markup, the framework its error page.
#pragma once

#include <string>
#include <string_view>

namespace Vesk {

// Escapes &, <, >, " and ' for HTML text and attributes. The apostrophe becomes the numeric
// "&#39;", which every HTML and XML reader knows ("&apos;" is not HTML 4).
std::string escapeHtml(std::string_view text);

}  // namespace Vesk

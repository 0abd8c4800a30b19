/*
 * Decides how a navigation ended: committed() notes either a failed address or the document's own,
 * and loaded() turns that into the result and clears it for the next one.
 */
#include "desk/web/navigation_record.h"

namespace desk::web {

void NavigationRecord::committed(const std::string& url, const std::string& fragment,
                                 const std::string* unreachableUrl) {
  if (unreachableUrl) {
    failed_ = *unreachableUrl;
  } else if (url.rfind("chrome-error:", 0) == 0) {
    failed_ = url;
  } else {
    failed_.clear();
    source_ = url + fragment;
  }
}

NavigationCompleted NavigationRecord::loaded() {
  NavigationCompleted done;
  done.navigationId = id_;
  done.success = failed_.empty();
  done.url = done.success ? source_ : failed_;
  if (!done.success) {
    done.errorText = error_.empty() ? "net::ERR_FAILED" : error_;
    // Until now source() still gave the previous address.
    source_ = failed_;
  }
  failed_.clear();
  error_.clear();
  return done;
}

}  // namespace desk::web

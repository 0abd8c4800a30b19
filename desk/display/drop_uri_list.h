// The files a drag from another program names: its "text/uri-list" (RFC 2483), one address a
// line, read as the drop's data.
#pragma once

#include <string>
#include <vector>

namespace desk::display {

// The paths of the list's file addresses on this machine (host `host`, "localhost" or none), in
// the list's order: percent-escapes decoded to the bytes they stand for (a name need not be
// UTF-8), a folder's trailing slash taken off. Comment lines ("#"), addresses of other schemes or
// hosts, and addresses that name no absolute path or decode to a NUL byte are left out.
std::vector<std::string> filesOfUriList(const std::string& list, const std::string& host);

// This machine's host name, as a file address names it.
std::string thisHost();

}  // namespace desk::display

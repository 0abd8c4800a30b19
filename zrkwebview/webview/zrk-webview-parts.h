// What the webview's source files share (zrk-webview.cpp and its -page and -view parts); not for
// other users.
#pragma once

#include <functional>

namespace zrk {

// Runs `work` on the UI thread and waits for it (inline there). False when it never ran (no main
// queue, or the queue dropped it).
bool onUiSync(const std::function<void()>& work);
// Runs `work` on the UI thread: inline there, else later through the main queue.
void onUiAsync(std::function<void()> work);

}  // namespace zrk

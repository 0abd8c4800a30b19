// The desktop's clipboard on X11 (XWayland included): the CLIPBOARD selection, served and read
// through an invisible window on a connection and a thread of the clipboard's own.
//
// The program's content goes out as text (UTF8_STRING, text/plain;charset=utf-8, text/plain,
// TEXT, STRING), HTML (text/html, from "HTML Format"), images (image/png, from a "PNG" block as it
// is, else made from the bitmap blocks when first asked for) and files (text/uri-list); TARGETS
// and TIMESTAMP are answered, and data larger than one request goes in pieces (INCR). A target
// whose data is still being made (ClipboardPending) is offered at once; a request for it is
// answered when it is made (refused if it cannot be, if the copy is no longer the program's, or
// if it is not made within the park limit), while every other request is served meanwhile.
// Another program's content comes in as the formats its targets allow: text, "HTML Format",
// CF_DIBV5 and CF_DIB from image/png, image/bmp or image/jpeg, CF_HDROP from a list of files;
// each fetched when first read, INCR included.
//
// XFixes reports every change of the selection's owner, so the store's listeners hear other
// programs' copies too. A read from another program that makes no progress for the read limit
// ends with ERROR_TIMEOUT and one log line. At stop, a clipboard manager that runs
// (CLIPBOARD_MANAGER) is asked to keep the program's content (SAVE_TARGETS); once stopped, every
// call answers at once (a read with ERROR_INVALID_HANDLE).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "desk/services/clipboard.h"

namespace desk::services {

class X11Clipboard final : public ClipboardBridge {
 public:
  struct Options {
    // How long a read from another program may go without an answer.
    std::chrono::milliseconds readLimit{3000};
    // How long a piece-by-piece transfer to another program may wait for it to take the next
    // piece before it is given up (a busy requestor is slow, not gone).
    std::chrono::milliseconds sendLimit{10000};
    // How long the hand-over to a clipboard manager may take at stop.
    std::chrono::milliseconds saveLimit{3000};
    // How long a request for data still being made may wait for it before it is refused (as
    // long as a reader of the store waits for it).
    std::chrono::milliseconds parkLimit{120000};
  };

  // Opens a connection of its own to the display; null with `error` when it cannot.
  static std::shared_ptr<X11Clipboard> start(const std::string& displayName, std::string& error,
                                             Options options);
  static std::shared_ptr<X11Clipboard> start(const std::string& displayName, std::string& error) {
    return start(displayName, error, Options{});
  }
  ~X11Clipboard() override;

  void publish(std::vector<ClipboardContent> content) override;
  void settle() override;
  std::optional<std::string> render(uint64_t generation, UINT format) override;
  // A clipboard manager runs (CLIPBOARD_MANAGER has an owner).
  bool keptAtExit() override;

  // Hands the content to a clipboard manager where one runs, then closes the connection. Once,
  // from whichever thread first asks.
  void stop();

  struct Impl;

 private:
  X11Clipboard() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace desk::services

// A Chromium webview's output: its pixels as PNG, and its document printed to a PDF file
// streamed from the browser.
#include "desk/web/chromium_webview.h"

#include <algorithm>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desk/web/base64.h"
#include "desk/web/chromium_environment.h"

namespace desk::web {

using namespace devtools;

// Asks the browser for the page's pixels or a print of its document. A screenshot comes in one
// reply and goes to the callback from memory. A print goes to a temporary file beside the target:
// printToPdfImpl creates it and sends the command, readPdfStream pulls the stream chunk by chunk,
// and PdfTransfer::finish renames the file into place or removes it. The print's reply closures
// share the transfer but hold the webview weakly, so a pending print does not keep the webview
// alive through them.
Result WebviewImpl::capturePngImpl(std::function<void(Result, const std::string&)> done) {
  call("Page.captureScreenshot", {{"format", "png"}, {"fromSurface", true}},
       [done](Result r2, const json& result) {
         if (!done) return;
         if (r2 != Result::ok) return done(r2, std::string());
         auto data = result.find("data");
         if (data == result.end() || !data->is_string()) return done(Result::failed, std::string());
         done(Result::ok, base64Decode(data->get<std::string>()));
       });
  return Result::ok;
}

// One print to PDF: the temporary file beside the target, filled from the browser's stream.
struct PdfTransfer {
  std::string path;
  // Empty until the temporary file exists, so an earlier end has nothing to unlink.
  std::string part;
  FILE* file = nullptr;
  std::string stream;
  std::function<void(Result, const std::string&)> done;
  // Lets the transfer end once: a second finish returns at once and the destructor leaves the file
  // alone.
  bool finished = false;

  // Dropped unfinished (its completion never came back): no partial file stays.
  ~PdfTransfer() {
    if (finished) return;
    if (file != nullptr) std::fclose(file);
    if (!part.empty()) ::unlink(part.c_str());
  }
  void finish(Result r, const std::string& error) {
    if (finished) return;
    finished = true;
    // Closing flushes the last buffered bytes, so a full disk may show only here. The failure must
    // be known before the rename, or a truncated PDF would replace the target.
    if (file != nullptr && std::fclose(file) != 0 && r == Result::ok) {
      r = Result::failed;
    }
    file = nullptr;
    std::string reason = error;
    // Both names are in one folder, so the rename replaces an existing target in one step; until
    // then that file is untouched.
    if (r == Result::ok && std::rename(part.c_str(), path.c_str()) != 0) {
      r = Result::failed;
      reason = "cannot rename the PDF to " + path;
    }
    if (r != Result::ok && !part.empty()) ::unlink(part.c_str());
    auto f = std::move(done);
    done = nullptr;
    if (f) f(r, reason);
  }
};

Result WebviewImpl::printToPdfImpl(const PdfSettings& s, const std::string& path,
                                   std::function<void(Result, const std::string&)> done) {
  auto transfer = std::make_shared<PdfTransfer>();
  transfer->path = path;
  transfer->done = std::move(done);
  // The file is made now, beside its final place, so a folder that cannot take it fails at once.
  std::string name = path + ".XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    // A failure this early is told by the return value alone; done is not called.
    transfer->finished = true;
    return Result::failed;
  }
  ::fchmod(fd, 0644);
  // mkostemp has written the real name over the six X's by now.
  transfer->part = name;
  transfer->file = ::fdopen(fd, "wb");
  if (transfer->file == nullptr) {
    ::close(fd);
    ::unlink(name.c_str());
    transfer->finished = true;
    return Result::failed;
  }
  json params = {
      {"landscape", s.landscape},
      {"displayHeaderFooter", s.displayHeaderFooter},
      {"printBackground", s.printBackground},
      {"scale", std::clamp(s.scale, 0.1, 2.0)},
      {"paperWidth", s.paperWidth},
      {"paperHeight", s.paperHeight},
      {"marginTop", s.marginTop},
      {"marginBottom", s.marginBottom},
      {"marginLeft", s.marginLeft},
      {"marginRight", s.marginRight},
      {"preferCSSPageSize", false},
      {"transferMode", "ReturnAsStream"},
  };
  if (s.displayHeaderFooter) {
    params["headerTemplate"] = pdfHeaderTemplate(s.headerTitle);
    params["footerTemplate"] = pdfFooterTemplate(s.footerUri);
  }
  std::weak_ptr<WebviewImpl> weak = weak_from_this();
  call("Page.printToPDF", std::move(params), [weak, transfer](Result r, const json& result) {
    if (r != Result::ok) return transfer->finish(r, std::string("the page could not be printed: ") + resultName(r));
    auto self = weak.lock();
    if (!self) return transfer->finish(Result::closed, "the webview is gone");
    transfer->stream = stringOr(result, "stream");
    if (transfer->stream.empty()) {
      // An engine that answers with the whole document at once.
      const std::string bytes = base64Decode(stringOr(result, "data"));
      if (bytes.empty()) return transfer->finish(Result::failed, "the browser gave no PDF");
      if (std::fwrite(bytes.data(), 1, bytes.size(), transfer->file) != bytes.size()) {
        return transfer->finish(Result::failed, "cannot write the PDF");
      }
      return transfer->finish(Result::ok, "");
    }
    self->readPdfStream(transfer);
  });
  // Only says that the print was asked for; its outcome goes to done.
  return Result::ok;
}

void WebviewImpl::readPdfStream(const std::shared_ptr<PdfTransfer>& transfer) {
  std::weak_ptr<WebviewImpl> weak = weak_from_this();
  // Asks for at most 1 << 20 = 1048576 bytes. The next read is sent only from this one's reply, so
  // chunks reach the file in order.
  call("IO.read", {{"handle", transfer->stream}, {"size", 1 << 20}}, [weak, transfer](Result r, const json& result) {
    auto self = weak.lock();
    auto closeStream = [&] {
      if (self) self->env_->send("IO.close", {{"handle", transfer->stream}}, self->sessionId_, [](const Reply&) {});
    };
    if (r != Result::ok) {
      closeStream();
      return transfer->finish(r, std::string("the PDF could not be read: ") + resultName(r));
    }
    std::string data = stringOr(result, "data");
    auto encoded = result.find("base64Encoded");
    // The encoding is told per chunk; one without the flag is written as it came.
    if (encoded != result.end() && encoded->is_boolean() && encoded->get<bool>()) data = base64Decode(data);
    // Written before eof is looked at, since the last reply may carry data too. An empty chunk is
    // no error.
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), transfer->file) != data.size()) {
      closeStream();
      return transfer->finish(Result::failed, "cannot write the PDF");
    }
    auto eof = result.find("eof");
    if (eof != result.end() && eof->is_boolean() && eof->get<bool>()) {
      closeStream();
      return transfer->finish(Result::ok, "");
    }
    // Checked after eof, so a print whose last chunk has arrived still succeeds without the
    // webview.
    if (!self) return transfer->finish(Result::closed, "the webview is gone");
    self->readPdfStream(transfer);
  });
}

}  // namespace desk::web

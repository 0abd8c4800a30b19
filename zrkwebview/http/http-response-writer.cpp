/*
 * Turns a response object into one complete reply on a connection. sendResponse first settles the
 * framing (chunked, full length, one byte range or several), collects status and headers in an
 * HttpMessage, and hands them to the connection before the first body byte. The body is then
 * pulled with read calls, after a seek for ranges, or taken straight from a shared memory buffer.
 * A body copy that stops early still leads to finish; only a null argument or an exception skips
 * it.
 */
#include "zrkwebview/http/http-response-writer.h"

#include <Poco/UUIDGenerator.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "zrkwebview/http/http-body-buffer.h"

namespace http {

namespace {

// "offset-last" of a range; an empty range's last byte is the one before its offset.
std::string rangeText(const Range& range) {
  const long long first = static_cast<long long>(range.offset);
  const long long last = static_cast<long long>(range.offset + range.length) - 1;
  char text[64];
  std::snprintf(text, sizeof text, "%lld-%lld", first, last);
  return text;
}

// Copies one range of the response to the connection, in chunks; an empty read, a short write or
// a closed connection ends it early.
void copyRange(HttpResponseConnection* connection, HttpResponse* response, const Range& range,
               uint64_t chunkSize) {
  // read continues from the response's own position, which an earlier part of a multi-range reply
  // has moved, so each range has to seek first.
  response->seek(range.offset);
  uint64_t copied = 0;
  uint64_t n = std::min(range.length, chunkSize);
  while (!connection->isClosed()) {
    // Trims the last piece to what is left of the range: 1000 bytes in chunks of 400 go out as
    // 400, 400 and 200.
    n = std::min(n, range.length - copied);
    const std::string data = response->read(static_cast<size_t>(n));
    if (data.empty()) break;
    const int written = connection->write(data.data(), data.size());
    if (written < 0 || static_cast<size_t>(written) != data.size()) break;
    copied += data.size();
    if (copied >= range.length || response->isEnd()) break;
  }
}

}  // namespace

void HttpMessage::setHeader(const std::string& name, const std::string& value, bool replace) {
  if (value.empty()) {
    std::erase_if(headers, [&](const auto& header) { return header.first == name; });
    return;
  }
  // The value is replaced in place, so the header keeps its position in the sending order; further
  // headers of the same name stay as they are.
  if (replace) {
    for (auto& header : headers) {
      if (header.first == name) {
        header.second = value;
        return;
      }
    }
  }
  headers.emplace_back(name, value);
}

std::shared_ptr<HttpMessage> makeHttpMessage(int status, const std::string& reason,
                                             const std::string& version) {
  auto message = std::make_shared<HttpMessage>();
  message->built = true;
  message->status = status;
  message->reasonPhrase = reason.empty() ? std::string(statusReasonPhrase(status)) : reason;
  message->version = version;
  return message;
}

uint64_t chunkSizeFor(const std::string& headerValue) {
  if (headerValue.empty()) return kDefaultChunkSize;
  // As a C decimal conversion reads it: blanks, a sign, digits up to the first other character.
  const long long asked = std::strtoll(headerValue.c_str(), nullptr, 10);
  // The cast turns a negative number into a huge unsigned one, which the cap below reduces: "-1"
  // gives 8388608. Text without a leading number converts to 0 and, like "500", gives 16384, while
  // "4096" stays 4096.
  const uint64_t size = static_cast<uint64_t>(asked);
  if (size < kMinChunkSize) return kSmallChunkSize;
  return std::min(size, kMaxChunkSize);
}

std::string formatHttpDate(int64_t secondsSince1970) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t time = static_cast<std::time_t>(secondsSince1970);
  std::tm parts{};
  // gmtime_r fills the local parts, so concurrent calls share no state. The range checks protect
  // the two table lookups and keep the year within four digits; a time that fails them gets the
  // epoch date.
  if (::gmtime_r(&time, &parts) == nullptr || parts.tm_wday < 0 || parts.tm_wday > 6 ||
      parts.tm_mon < 0 || parts.tm_mon > 11 || parts.tm_year + 1900 < 0 ||
      parts.tm_year + 1900 > 9999) {
    return "Thu, 01 Jan 1970 00:00:00 GMT";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return text;
}

int sendResponse(HttpResponseConnection* connection, HttpRequest* request, HttpResponse* response) {
  if (connection == nullptr || response == nullptr) return -1;

  const uint64_t chunkSize = chunkSizeFor(request != nullptr ? request->header("X-ChunkSize") : "");

  const bool chunked = response->isChunked();
  // A chunked response is not asked for its length. The 0 is never sent, because ranges are then
  // off and Transfer-Encoding takes the place of Content-Length.
  const uint64_t length = chunked ? 0 : response->contentLength();

  std::vector<Range> ranges;
  bool ranged = false;
  if (!chunked && request != nullptr) {
    const std::string rangeHeader = request->header("Range");
    // If one of these tests fails, the reply falls back to the full body. supportsRanges is asked
    // last, so ranges can be filled while ranged is false; test ranged before relying on the list.
    ranged = !rangeHeader.empty() && parseRangeHeader(rangeHeader, length, ranges) &&
             response->supportsRanges();
  }

  std::shared_ptr<HttpMessage> head;
  std::vector<std::string> partHeads;
  std::string closing;
  if (!ranged) {
    int status = response->status();
    // A negative status counts as not set.
    if (status < 0) status = 200;
    head = makeHttpMessage(status, response->reasonPhrase(), "HTTP/1.1");
    if (chunked) {
      head->setHeader("Transfer-Encoding", "chunked", false);
    } else {
      head->setHeader("Content-Length", std::to_string(length), false);
    }
  } else if (ranges.size() == 1) {
    head = makeHttpMessage(206, "", "HTTP/1.1");
    // For offset 100 and length 50 in a 1000-byte body, this gives Content-Length 50 and "bytes
    // 100-149/1000".
    head->setHeader("Content-Length", std::to_string(ranges[0].length), false);
    head->setHeader("Content-Range",
                    "bytes " + rangeText(ranges[0]) + "/" + std::to_string(length), false);
  } else {
    head = makeHttpMessage(206, "", "HTTP/1.1");
    const std::string boundary = Poco::UUIDGenerator::defaultGenerator().createOne().toString();
    uint64_t total = 0;
    for (const Range& range : ranges) {
      partHeads.push_back("\r\n--" + boundary + "\r\nContent-Range: bytes " + rangeText(range) +
                          "/" + std::to_string(length) + "\r\n\r\n");
      total += partHeads.back().size() + range.length;
    }
    closing = "\r\n--" + boundary + "--\r\n";
    total += closing.size();
    head->setHeader("Content-Length", std::to_string(total), false);
    head->setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary, false);
  }

  head->setHeader("Cache-Control", "no-cache", false);
  head->setHeader("Date", formatHttpDate(static_cast<int64_t>(std::time(nullptr))), false);
  head->setHeader("Accept-Ranges", "bytes", false);

  // The response's own headers replace the writer's of the same name (an empty value removes
  // it), except the type of a multi-range reply: its body is multipart whatever the parts hold.
  const bool multipart = ranged && ranges.size() > 1;
  for (const auto& [name, value] : response->headers()) {
    if (multipart && equalsIgnoringCase(name, "Content-Type")) continue;
    head->setHeader(name, value, true);
  }

  const std::string statusMessage = response->statusMessage();
  if (!statusMessage.empty()) head->customReason = statusMessage;

  std::string reason;
  // The response's message wins over the standard phrase. The text is made safe here because the
  // connection receives it directly as the reason, not only as a header value.
  if (head->status != 200) {
    reason = httpSafeText(head->customReason.empty() ? std::string(statusReasonPhrase(head->status))
                                                     : head->customReason);
  }
  connection->setStatus(head->status, head->status == 200 ? nullptr : reason.c_str());
  // Appended directly because setHeader would take an empty reason as a removal, and after the
  // response's own headers so that none of them replaces it.
  if (head->status < 200 || head->status > 399) head->headers.emplace_back("x-status-error", reason);

  for (const auto& [name, value] : head->headers) {
    connection->addHeader(httpSafeText(name), httpSafeText(value));
  }

  const bool headOnly =
      (request != nullptr && equalsIgnoringCase(request->method(), "HEAD")) || head->status == 304;
  if (!headOnly) {
    // A body held whole in memory goes without being read: handed over as it is when the
    // connection takes it, else written straight from the buffer in pieces.
    auto* buffered = !ranged && !chunked ? dynamic_cast<HttpBufferResponse*>(response) : nullptr;
    const std::shared_ptr<const HttpBodyBuffer> whole = buffered ? buffered->body() : nullptr;
    // The buffer is used only when its size equals the length computed for the head; otherwise the
    // read loop below delivers the body.
    if (whole && whole->size() == length) {
      auto* taker = dynamic_cast<HttpBodyTaker*>(connection);
      if (length > 0 && !(taker && taker->takeBody(whole))) {
        uint64_t sent = 0;
        while (sent < length && !connection->isClosed()) {
          // With the default chunk size, 1200000 bytes go out as 524288, 524288 and 151424.
          const size_t n = static_cast<size_t>(std::min(chunkSize, length - sent));
          const int written = connection->write(whole->data() + sent, n);
          if (written < 0 || static_cast<size_t>(written) != n) break;
          sent += n;
        }
      }
    } else if (!ranged) {
      // There is no seek on this path, so the response has to arrive positioned at its start. An
      // empty read ends the loop even if isEnd is still false, which keeps a stalled source from
      // looping forever.
      while (!response->isEnd()) {
        if (connection->isClosed()) break;
        const std::string data = response->read(static_cast<size_t>(chunkSize));
        if (data.empty()) break;
        const int written = connection->write(data.data(), data.size());
        if (written < 0 || static_cast<size_t>(written) != data.size()) break;
      }
    } else if (ranges.size() == 1) {
      copyRange(connection, response, ranges[0], chunkSize);
    } else {
      // The parts follow the order in which total was summed: head, bytes, next head, and the
      // closing line last.
      for (size_t i = 0; i < ranges.size(); ++i) {
        // Once the peer is gone, the remaining parts have nowhere to go.
        if (connection->isClosed()) break;
        connection->write(partHeads[i].data(), partHeads[i].size());
        copyRange(connection, response, ranges[i], chunkSize);
      }
      if (!connection->isClosed()) connection->write(closing.data(), closing.size());
    }
  }

  // Also reached after a short write or a closed connection, so the 0 returned does not prove that
  // the whole body was delivered.
  connection->finish();
  return 0;
}

}  // namespace http

/*
 * Sends HTTP requests for pages and hands the replies back while their bodies are still arriving.
 * The options are read into an Outgoing, send() turns that into an exchange, and the client
 * library writes the body through a PipeStreambuf into a BodyPipe that the plugin reads from the
 * other end. "fetch" wraps the exchange in a FetchResponse, while "request" stores it under a uid
 * for repeated "get" calls, and the end of the body or "cancel" takes it out again. Destroying an
 * exchange abandons its pipe, which makes the client's waiting write fail.
 */
#include "zrkwebview/http-plugins/fetch/fetch-plugin.h"

#include <cpprest/astreambuf.h>
#include <cpprest/http_client.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "desk/descriptors.h"
#include "vesk/log.h"
#include "zrkwebview/http-plugins/fetch/body-pipe.h"
#include "zrkwebview/http-plugins/fetch/multipart.h"
#include "zrkwebview/http-plugins/commands.h"
#include "zrkwebview/http-plugins/payload.h"

namespace zrk::plugin {

namespace {
using json = nlohmann::json;
namespace wh = web::http;
namespace whc = web::http::client;

// The client time-out when the page sets none.
constexpr uint32_t kDefaultTimeoutSeconds = 30;
// "get" without a length, and the most one "get" reads.
constexpr uint64_t kDefaultGetLength = 524288;
constexpr uint64_t kMaxGetLength = 8 * 1024 * 1024;

// Changes a to z and leaves other bytes alone, whatever the locale, so method names compare the
// same on any system.
std::string upperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Rethrowing is the way to reach the text inside an exception_ptr. A null pointer gives an empty
// string, and an exception not derived from std::exception gives "unknown error".
std::string messageOf(const std::exception_ptr& error) {
  if (!error) return std::string();
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

// The client library's response stream: every write goes into the exchange's BodyPipe and
// completes only once the pipe has taken it all in.
class PipeStreambuf : public Concurrency::streams::details::streambuf_state_manager<uint8_t> {
  using Base = Concurrency::streams::details::streambuf_state_manager<uint8_t>;

 public:
  // The stream is opened for writing alone. The reading members below answer end of file or zero
  // bytes, since the data leaves through the pipe.
  explicit PipeStreambuf(std::shared_ptr<BodyPipe> pipe)
      : Base(std::ios_base::out), pipe_(std::move(pipe)) {}

  bool can_seek() const override { return false; }
  bool has_size() const override { return false; }
  size_t buffer_size(std::ios_base::openmode) const override { return 0; }
  void set_buffer_size(size_t, std::ios_base::openmode) override {}
  size_t in_avail() const override { return 0; }
  pos_type getpos(std::ios_base::openmode) const override { return static_cast<pos_type>(traits::eof()); }
  pos_type seekpos(pos_type, std::ios_base::openmode) override {
    return static_cast<pos_type>(traits::eof());
  }
  pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override {
    return static_cast<pos_type>(traits::eof());
  }
  bool acquire(uint8_t*& ptr, size_t& count) override {
    ptr = nullptr;
    count = 0;
    return false;
  }
  void release(uint8_t*, size_t) override {}

 protected:
  pplx::task<int_type> _putc(uint8_t ch) override {
    // `ch` is gone once this function returns, but the pipe may take the byte later, so it is sent
    // as a copy.
    return _putn(&ch, 1, true).then([ch](size_t n) {
      return n == 1 ? static_cast<int_type>(ch) : traits::eof();
    });
  }
  pplx::task<size_t> _putn(const uint8_t* ptr, size_t count, bool copy) override {
    if (!copy) return _putn(ptr, count);
    // The caller may reuse its buffer at once, so the bytes are copied to the heap. The completion
    // callback holds the copy and thereby keeps it alive for as long as the pipe may read from it.
    auto held = std::make_shared<std::vector<uint8_t>>(ptr, ptr + count);
    return put(held->data(), count, held);
  }
  pplx::task<size_t> _putn(const uint8_t* ptr, size_t count) override {
    // Nothing is copied here: the caller keeps its buffer valid until the task completes, which is
    // what BodyPipe::put asks for.
    return put(ptr, count, nullptr);
  }
  pplx::task<int_type> _bumpc() override { return pplx::task_from_result(traits::eof()); }
  int_type _sbumpc() override { return traits::eof(); }
  pplx::task<int_type> _getc() override { return pplx::task_from_result(traits::eof()); }
  int_type _sgetc() override { return traits::eof(); }
  pplx::task<int_type> _nextc() override { return pplx::task_from_result(traits::eof()); }
  pplx::task<int_type> _ungetc() override { return pplx::task_from_result(traits::eof()); }
  pplx::task<size_t> _getn(uint8_t*, size_t) override { return pplx::task_from_result<size_t>(0); }
  size_t _scopy(uint8_t*, size_t) override { return 0; }
  pplx::task<bool> _sync() override { return pplx::task_from_result(true); }
  // A null block tells the client that it cannot write into this buffer directly and has to use
  // the put calls.
  uint8_t* _alloc(size_t) override { return nullptr; }
  void _commit(size_t) override {}
  pplx::task<void> _close_write() override {
    m_stream_can_write = false;
    // Closed with an error: the exchange failed. A plain close is the end of the body.
    if (m_currentException) {
      pipe_->fail(messageOf(m_currentException));
    } else {
      pipe_->finish();
    }
    return pplx::task_from_result();
  }

 private:
  pplx::task<size_t> put(const uint8_t* ptr, size_t count, std::shared_ptr<std::vector<uint8_t>> held) {
    // Turns the pipe's callback into a task. While the pipe is full the task stays incomplete,
    // which holds back the client's next write; a refused put fails the task instead of reporting
    // a short count.
    pplx::task_completion_event<size_t> done;
    pipe_->put(ptr, count, [done, count, held](bool ok) {
      if (ok) {
        done.set(count);
      } else {
        done.set_exception(std::make_exception_ptr(std::runtime_error("The body's reader is gone")));
      }
    });
    return pplx::create_task(done);
  }

  std::shared_ptr<BodyPipe> pipe_;
};

}  // namespace

// One exchange with the upstream server. The client's stream buffer shares the pipe, so letting go
// of this struct would not end the pipe by itself; the destructor has to abandon it.
struct FetchUpstream {
  wh::http_request request;
  wh::http_response response;
  std::shared_ptr<BodyPipe> pipe;
  std::chrono::milliseconds timeout{kDefaultTimeoutSeconds * 1000};

  ~FetchUpstream() {
    // Nobody reads the rest: a write the client is waiting on fails, and it drops the exchange.
    if (pipe) pipe->abandon();
  }
};

namespace {

// What the options ask for, read before anything is sent.
struct Outgoing {
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  // Without a value the request goes out with no body; an empty string still counts as a body and
  // brings its type along.
  std::optional<std::string> body;
  std::string bodyType;      // the Content-Type a body brings, unless the headers set one
  bool bodyTypeWins = false;  // the multipart type replaces a Content-Type of the headers
  // 0 means not set: the client then keeps its own default, and reads of the body wait
  // kDefaultTimeoutSeconds.
  uint32_t timeoutSeconds = 0;
  std::string proxyAddress;
  std::optional<std::pair<std::string, std::string>> proxyCredentials;
  size_t maxRedirects = 10;
  bool httpsToHttp = false;
};

// Overwrites what the options give and leaves the defaults of Outgoing otherwise. A header value
// that is not a string or a negative redirect limit throws, and since this runs before send(),
// nothing has gone out by then.
void readCommonOptions(const json& options, Outgoing& out) {
  const std::string method = payload::stringOr(options, "method");
  if (!method.empty()) out.method = method;
  if (const json* headers = payload::objectOf(options, "headers")) {
    for (const auto& [name, value] : headers->items()) {
      out.headers.emplace_back(name, value.get<std::string>());  // another type: a type error
    }
  }
  out.timeoutSeconds = payload::integerOr<uint32_t>(options, "timeout", 0);
  if (const json* proxy = payload::objectOf(options, "proxy")) {
    const std::string user = payload::stringOr(*proxy, "username");
    // A password without a user name is ignored.
    if (!user.empty()) out.proxyCredentials.emplace(user, payload::stringOr(*proxy, "password"));
    out.proxyAddress = payload::stringOr(*proxy, "address");
  }
  if (const json* redirects = payload::objectOf(options, "redirects")) {
    if (auto max = payload::integer<int32_t>(*redirects, "max_redirects")) {
      // Widened with its sign, a negative number would be some 4 billion redirects.
      if (*max < 0) throw payload::Refused("Number out of range: \"max_redirects\"");
      out.maxRedirects = static_cast<size_t>(*max);
    }
    if (const json* follow = payload::member(*redirects, "follow_https_to_http")) {
      out.httpsToHttp = follow->get<bool>();  // another type: a type error
    }
  }
}

// Holds the whole file in memory, as the body is handed to the client as one string.
std::string fileBytes(const std::string& path) {
  desk::InputFile in(path);
  if (!in) throw std::runtime_error("\"" + path + "\" cannot be opened.");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("\"" + path + "\" cannot be read.");
  return bytes;
}

void requireRegularFile(const std::string& path) {
  // The system would read the file named before the NUL.
  payload::checkedPath(path);
  // status() follows symbolic links, so a link to a regular file passes. A missing file is not
  // reported as a system error: it falls through to the check below and is refused as "is not a
  // file", like a directory or a FIFO.
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) throw std::runtime_error(error.message());
  if (!std::filesystem::is_regular_file(status)) {
    throw std::runtime_error("\"" + path + "\" is not a file.");
  }
}

MultipartPart partOf(const json& description) {
  MultipartPart part;
  part["path"] = payload::pathOr(description, "path");
  for (const char* key : {"filename", "mime", "name"}) {
    part[key] = payload::stringOr(description, key);
  }
  return part;
}

void setMultipart(Outgoing& out, const std::vector<MultipartPart>& parts) {
  std::string boundary;
  // The builder chooses the boundary and hands it back through its second argument. The type must
  // name that same boundary or the receiver cannot split the body, which is why it overrides a
  // Content-Type from the page.
  out.body = buildMultipartBodyWithFreshBoundary(parts, boundary);
  out.bodyType = "multipart/form-data; boundary=" + boundary;
  out.bodyTypeWins = true;
}

// The body of "fetch", by the JSON type of "body".
void readBody(const json& options, http::HttpRequest* pageRequest, Outgoing& out) {
  const json* body = payload::member(options, "body");
  if (body == nullptr) {
    // The page's own body passes through.
    const std::string method = upperAscii(out.method);
    // fetch() has already mapped the method at this point, so a word it does not know counts as
    // GET and the page's body stays behind.
    if (method == "GET" || method == "HEAD" || pageRequest == nullptr ||
        pageRequest->contentLength() == 0) {
      return;
    }
    out.body = payload::readRequestBody(pageRequest, 65536);
    const std::string type = pageRequest->header("Content-Type");
    out.bodyType = type.empty() ? "application/octet-stream" : type;
    return;
  }
  switch (body->type()) {
    case json::value_t::string:
      out.body = body->get<std::string>();
      out.bodyType = "text/plain; charset=utf-8";
      return;
    case json::value_t::array: {
      if (body->empty()) return;
      std::vector<MultipartPart> parts;
      bool anyObject = false;
      for (const json& element : *body) {
        // One object is enough to make the array multipart, and elements of other types are then
        // skipped: an object followed by 5 gives one part, while [1, 2] is sent as two raw bytes.
        if (!element.is_object()) continue;
        anyObject = true;
        parts.push_back(partOf(element));
        // A FIFO or device would block the read (and every call behind it).
        if (!parts.back()["path"].empty()) requireRegularFile(parts.back()["path"]);
      }
      if (anyObject) return setMultipart(out, parts);
      // 300 gives 44, -1 gives 255; a string, array, object or null: the library's type error.
      const std::vector<uint8_t> bytes = payload::wrappedBytesOf(*body, "body");
      out.body = std::string(bytes.begin(), bytes.end());
      out.bodyType = "application/octet-stream";
      return;
    }
    case json::value_t::object: {
      if (body->empty()) return;
      const std::string path = payload::pathOr(*body, "path");
      if (path.empty()) {
        // An object without a path is sent as its own JSON text. The replace handler substitutes
        // bytes that are not valid UTF-8, over which dump() would otherwise throw.
        out.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
        out.bodyType = "text/plain; charset=utf-8";
        return;
      }
      requireRegularFile(path);
      // A file name asks for a form upload with this one part; without it the file's bytes are the
      // entire body.
      if (!payload::stringOr(*body, "filename").empty()) return setMultipart(out, {partOf(*body)});
      out.body = fileBytes(path);
      out.bodyType = "application/octet-stream";
      return;
    }
    case json::value_t::binary:
      std::fputs("binary body [NOT SUPPORTED]\n", stdout);
      std::fflush(stdout);
      throw std::runtime_error("binary body [NOT SUPPORTED]");
    default:
      return;  // null, boolean, number: no body
  }
}

// The method "fetch" sends: one of the known words, anything else GET.
std::string fetchMethod(const std::string& method) {
  // Case does not matter: "patch" gives "PATCH", while "PURGE" or an empty word gives "GET".
  const std::string upper = upperAscii(method);
  for (const char* known : {"POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "TRACE", "CONNECT"}) {
    if (upper == known) return upper;
  }
  return "GET";
}

whc::http_client_config clientConfig(const Outgoing& out) {
  whc::http_client_config config;
  if (out.timeoutSeconds != 0) config.set_timeout(std::chrono::seconds(out.timeoutSeconds));
  if (!out.proxyAddress.empty()) {
    web::web_proxy proxy{web::uri(out.proxyAddress)};
    if (out.proxyCredentials) {
      proxy.set_credentials(web::credentials(out.proxyCredentials->first, out.proxyCredentials->second));
    }
    config.set_proxy(proxy);
  } else {
    // Proxies are switched off explicitly here, so the choice does not rest on the library's
    // default.
    config.set_proxy(web::web_proxy(web::web_proxy::disabled));
  }
  // Redirects are followed here, hop by hop, so each hop's body goes into a pipe of its own.
  config.set_max_redirects(0);
  return config;
}

// Other 3xx codes, such as 300 and 304, are not followed and reach the caller as they are.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sends the request and waits for the reply's status line and headers, following redirects:
// at most maxRedirects hops, never from https to http unless allowed, never to an address seen
// before; 301, 302 and 303 turn a method other than GET and HEAD into GET without a body.
std::shared_ptr<FetchUpstream> send(Outgoing out) {
  const whc::http_client_config config = clientConfig(out);
  std::set<std::string> seen;
  web::uri address(out.url);
  // `hop` counts the redirects already followed. With a limit of 10, the reply at hop 10 is the
  // eleventh and is returned even if it redirects again; with a limit of 0 the first reply is
  // returned.
  for (size_t hop = 0;; ++hop) {
    seen.insert(address.to_string());
    // A client is bound to one base address and a redirect may lead to another host, so a new one
    // is made for the hop.
    whc::http_client client(address, config);
    wh::http_request request(out.method);
    for (const auto& [name, value] : out.headers) request.headers().add(name, value);
    if (out.body) {
      std::string type = out.bodyType;
      // A Content-Type among the page's headers replaces the type derived from the body, except
      // for multipart, where the header is removed instead.
      if (!out.bodyTypeWins && request.headers().has(wh::header_names::content_type)) {
        type = request.headers().content_type();
      }
      if (out.bodyTypeWins) request.headers().remove(wh::header_names::content_type);
      request.set_body(*out.body, type);
    }
    auto upstream = std::make_shared<FetchUpstream>();
    upstream->pipe = std::make_shared<BodyPipe>();
    upstream->timeout = std::chrono::seconds(out.timeoutSeconds != 0 ? out.timeoutSeconds
                                                                     : kDefaultTimeoutSeconds);
    // Has to be set before the request is sent, or the library would collect the body in a buffer
    // of its own, without the pipe's bound.
    request.set_response_stream(
        Concurrency::streams::streambuf<uint8_t>(std::make_shared<PipeStreambuf>(upstream->pipe))
            .create_ostream());
    upstream->request = request;
    // get() blocks until the headers are in, not the body, which goes on arriving in the pipe from
    // the library's threads. A failed connection throws from here.
    upstream->response = client.request(request).get();
    // The library makes its connection's socket without close-on-exec, and none of its options
    // reaches the socket before it is connected: made so now, while the body has yet to come.
    desk::setCloseOnExecOfSockets();
    // Held weakly so that this continuation does not prolong the pipe's life. The stream's close
    // may report the same end: a second finish() changes nothing, and a fail() after finish() is
    // ignored.
    std::weak_ptr<BodyPipe> weakPipe = upstream->pipe;
    upstream->response.content_ready().then([weakPipe](pplx::task<wh::http_response> done) {
      std::shared_ptr<BodyPipe> pipe = weakPipe.lock();
      try {
        // get() rethrows a failure of the body and marks it as observed; the task library ends the
        // process over an exception that nobody looked at.
        done.get();
        if (pipe) pipe->finish();
      } catch (const std::exception& e) {
        if (pipe) pipe->fail(e.what());
      } catch (...) {
        if (pipe) pipe->fail(std::string());
      }
    });

    const int status = upstream->response.status_code();
    const auto location = upstream->response.headers().find(wh::header_names::location);
    if (!isRedirect(status) || location == upstream->response.headers().end() ||
        hop >= out.maxRedirects) {
      return upstream;
    }
    // Location may be relative: "/b" keeps the scheme and host of the current address.
    const web::uri next(address.resolve_uri(location->second));
    // A refused downgrade is not an error: the caller gets the redirect reply itself, as it does
    // when the hops run out.
    if (address.scheme() == "https" && next.scheme() == "http" && !out.httpsToHttp) return upstream;
    if (seen.count(next.to_string()) != 0) {
      throw wh::http_exception("Redirect loop at " + next.to_string());
    }
    // isRedirect() has let through five codes, so this means 301, 302 and 303; 307 and 308 repeat
    // the method and the body.
    if (status <= 303) {
      const std::string method = upperAscii(out.method);
      if (method != "GET" && method != "HEAD") {
        out.method = "GET";
        out.body.reset();
      }
    }
    address = next;
    // `upstream` goes here: its pipe is abandoned and the client drops the hop's body.
  }
}

// Builds a plain status reply with a text. cancel() uses it for its 200 as well, so the status
// need not be an error.
std::shared_ptr<http::HttpResponse> failure(int status, const std::string& text) {
  return std::make_shared<http::HttpStatusResponse>(status, text);
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace

// --- FetchResponse -------------------------------------------------------------------------------

FetchResponse::FetchResponse(bool explicitHeaders, std::shared_ptr<FetchUpstream> upstream)
    : explicitHeaders_(explicitHeaders), upstream_(std::move(upstream)) {
  // Taken from the request that was sent last, so after a redirect that turned a POST into a GET
  // this is "GET".
  requestMethod_ = upperAscii(upstream_->request.method());
  const wh::http_headers& headers = upstream_->response.headers();
  bool hasLength = false;
  for (const auto& [name, value] : headers) {
    if (http::equalsIgnoringCase(name, "Transfer-Encoding")) {
      if (value == "chunked") upstreamChunked_ = true;
      if (name == "Transfer-Encoding" && value != "chunked") continue;
    }
    if (http::equalsIgnoringCase(name, "Content-Length")) hasLength = true;
    if (explicitHeaders_) {
      // With explicit headers the upstream's names get a prefix, so that a Content-Length, for
      // example, reaches the page as information and does not take part in framing this reply.
      headers_.emplace_back("--ZRK-Middleware-" + name, value);
    } else if (!http::equalsIgnoringCase(name, "Content-Length") &&
               !http::equalsIgnoringCase(name, "Transfer-Encoding") &&
               !http::equalsIgnoringCase(name, "Connection")) {
      // The writer frames the reply itself.
      headers_.emplace_back(name, value);
    }
  }
  const int code = status();
  if (!upstreamChunked_ && isSuccess(code)) {
    if (hasLength) {
      // A length is recorded for a successful reply that is not chunked; for an error status,
      // read() delivers no body.
      knownLength_ = headers.content_length();
    } else if (code != 204 && requestMethod_ != "HEAD") {
      // No length and no chunks: the body runs to the end of the connection. The page gets it
      // chunked, never under a length of 0.
      openLength_ = true;
    }
  }
}

FetchResponse::~FetchResponse() = default;

bool FetchResponse::isChunked() { return upstreamChunked_ || openLength_; }

bool FetchResponse::isEnd() {
  const uint64_t n = contentLength();
  // A length of 0 stands for unknown or HEAD, and without the first test such a reply would end
  // before its first byte. With a length of 10, reads of 4 and 6 bytes end it without waiting for
  // the pipe to be finished.
  if (n != 0 && deliveredBytes_ >= n) return true;
  return failed_ || upstream_->pipe->atEnd();
}

int FetchResponse::status() { return upstream_->response.status_code(); }

// A HEAD reply may state the length of a body that does not follow: for 500 the page is told 0, so
// it does not wait for bytes.
uint64_t FetchResponse::contentLength() { return requestMethod_ == "HEAD" ? 0 : knownLength_; }

std::string FetchResponse::read(size_t maxBytes) {
  std::string out;
  // A failure sticks: later reads return nothing, and isEnd() turns true so that the writer stops.
  if (!isSuccess(status()) || failed_ || maxBytes == 0) return out;
  ZRK_LOG_TRACE("start reading %zu bytes", maxBytes);
  // The time-out applies to one wait for data, not to the whole body, so a slow but steady
  // download can last longer than it.
  const BodyPipe::State state = upstream_->pipe->read(maxBytes, upstream_->timeout, out);
  switch (state) {
    case BodyPipe::State::data:
      deliveredBytes_ += out.size();
      break;
    case BodyPipe::State::end:
      break;
    case BodyPipe::State::failed:
      failed_ = true;
      std::cerr << upstream_->pipe->error() << std::endl;
      break;
    case BodyPipe::State::timedOut:
      failed_ = true;
      std::cerr << "The upstream body stalled" << std::endl;
      // Abandoning makes the client's waiting write fail at once instead of when this response is
      // destroyed.
      upstream_->pipe->abandon();
      break;
  }
  return out;
}

// Does nothing: the bytes are dropped from the pipe as they are read, so there is no position to
// return to.
void FetchResponse::seek(uint64_t) {}

size_t FetchResponse::bufferHighWaterMark() const { return upstream_->pipe->highWaterMark(); }

// --- ExtendMimeResponse --------------------------------------------------------------------------

ExtendMimeResponse::ExtendMimeResponse(std::string body,
                                       const std::vector<std::pair<std::string, std::string>>& headers)
    : http::HttpMimeResponse(std::move(body), "application/octet-stream") {
  for (const auto& [name, value] : headers) addHeader(name, value);
}

std::shared_ptr<ExtendMimeResponse> makeExtendMimeResponse(
    const char* body, const std::vector<std::pair<std::string, std::string>>& headers) {
  // A null body becomes an empty one, since building a std::string from a null pointer is
  // undefined.
  return std::make_shared<ExtendMimeResponse>(std::string(body != nullptr ? body : ""), headers);
}

// --- Commands ------------------------------------------------------------------------------------

std::shared_ptr<Vesk::TObject> FetchPlugin::invoke(const std::string& command, zrk::Webview* webview,
                                                   http::HttpResponseConnection* connection,
                                                   http::HttpRequest* request,
                                                   const nlohmann::json& payload) {
  (void)connection;
  const CommandTable table{
      {"fetch", handlerOf(&FetchPlugin::fetch)},
      {"request", handlerOf(&FetchPlugin::request)},
      {"get", handlerOf(&FetchPlugin::get)},
      {"cancel", handlerOf(&FetchPlugin::cancel)},
  };
  return runCommandOr400(table, command, payload, webview, request);
}

std::shared_ptr<http::HttpResponse> FetchPlugin::fetch(const json& payload,
                                                       http::HttpRequest* pageRequest) {
  Outgoing out;
  out.url = payload::stringOr(payload, "url");
  if (out.url.empty()) return failure(400, std::string("Missing url"));
  const json* optionsValue = payload::member(payload, "options");
  // The conditional yields a temporary in both cases, and binding it to the reference keeps it
  // alive to the end of the function.
  const json& options = optionsValue != nullptr ? *optionsValue : json();
  try {
    readCommonOptions(options, out);
    const bool explicitHeaders = payload::boolOr(options, "explicitHeaders", false);
    // Must come before readBody(), which decides by the method whether the page's own body is
    // passed through.
    out.method = fetchMethod(out.method);
    readBody(options, pageRequest, out);
    std::shared_ptr<FetchUpstream> upstream = send(std::move(out));
    return std::make_shared<FetchResponse>(explicitHeaders, std::move(upstream));
  } catch (const wh::http_exception& e) {
    // http_exception derives from std::exception, so its handler has to come first. 440 marks a
    // failed exchange, a redirect loop included, while 400 below covers options, files or
    // addresses that cannot be used.
    ZRK_LOG_ERROR("%s", e.what());
    return failure(440, std::string(e.what()));
  } catch (const std::exception& e) {
    ZRK_LOG_ERROR("%s", e.what());
    return failure(400, std::string(e.what()));
  }
}

std::shared_ptr<http::HttpResponse> FetchPlugin::request(const json& payload, http::HttpRequest*) {
  Outgoing out;
  out.url = payload::stringOr(payload, "url");
  if (out.url.empty()) return failure(400, std::string("Missing url"));
  const json* optionsValue = payload::member(payload, "options");
  const json& options = optionsValue != nullptr ? *optionsValue : json();
  // There is no try block in this command: what is thrown here or by send() is left to
  // runCommandOr400.
  readCommonOptions(options, out);
  if (upperAscii(out.method) != "GET") {
    return failure(400, "Unsupported method: " + out.method);
  }
  out.method = "GET";
  // Kept in the item as milliseconds; without the option a stored request gets 60000, one minute.
  const uint32_t lifetime = payload::integerOr<uint32_t>(options, "query_timeout", 60000);
  // Checked before sending, so a full store costs no network exchange.
  if (FetchItemStore::count() >= FetchItemStore::kMaxItems) {
    return failure(400, std::string("Too many stored requests"));
  }
  std::shared_ptr<FetchUpstream> upstream = send(std::move(out));

  auto item = std::make_shared<GetItem>();
  item->uid = "dl-" + randomAlphanumeric(29);
  item->timeoutMs = lifetime;
  item->upstream = upstream;
  json headers;
  for (const auto& [name, value] : upstream->response.headers()) {
    // A header becomes a pair such as ["Content-Type", "text/html"]. If the reply has no headers,
    // the value stays null rather than an empty array.
    headers.push_back(json::array({name, value}));
  }
  // Stored after send() has succeeded, so a failed request leaves no item behind.
  FetchItemStore::insert(item);
  startPurgeThread();
  json reply{{"uid", item->uid}, {"headers", headers}};
  return std::make_shared<http::HttpMimeResponse>(
      reply.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

std::shared_ptr<http::HttpResponse> FetchPlugin::get(const json& payload, http::HttpRequest*) {
  const std::string uid = payload::stringOr(payload, "uid");
  std::optional<uint64_t> length;
  try {
    // The optional keeps a missing length apart from 0: a missing one is refused below, while 0
    // selects the default length.
    length = payload::integer<uint64_t>(payload, "length");
  } catch (const payload::Refused& e) {
    return failure(400, std::string(e.what()));
  }
  if (uid.empty() || !length) return failure(400, std::string("uid is required"));
  // The shared pointer keeps the item and its exchange alive during the read, even if a "cancel"
  // removes it from the store meanwhile.
  const std::shared_ptr<GetItem> item = FetchItemStore::find(uid);
  if (!item) return failure(400, "item not found: " + uid);
  FetchUpstream& upstream = *item->upstream;
  // The end of the body is reported once, as a remote status of 0, and the item goes with it; a
  // further "get" with this uid finds nothing.
  if (upstream.pipe->atEnd()) {
    FetchItemStore::remove(uid);
    return makeExtendMimeResponse("", {{"zrk-remote-status", "0"}});
  }
  const int status = upstream.response.status_code();
  if (!isSuccess(status)) {
    // A status such as 404 is passed on in the header with an empty body, and the item stays in
    // the store.
    return makeExtendMimeResponse("", {{"zrk-remote-status", std::to_string(status)}});
  }
  // 0 becomes 524,288, 1,000 stays 1,000, and 20,000,000 is cut to 8,388,608.
  const uint64_t want = std::min(*length == 0 ? kDefaultGetLength : *length, kMaxGetLength);
  std::string bytes;
  // Returns what has arrived, which may be less than `want`; the page has to ask again until the
  // end is reported.
  switch (upstream.pipe->read(static_cast<size_t>(want), upstream.timeout, bytes)) {
    case BodyPipe::State::data:
    case BodyPipe::State::end:
      // If the body ended during the wait, this reply is empty, and the next "get" reports the
      // end.
      return std::make_shared<http::HttpMimeResponse>(std::move(bytes), "application/octet-stream");
    case BodyPipe::State::failed: {
      const std::string error = upstream.pipe->error();
      ZRK_LOG_ERROR("%s", error.c_str());
      return failure(440, error);
    }
    case BodyPipe::State::timedOut:
    default:
      // Unlike FetchResponse::read(), this leaves the pipe open, so a later "get" can go on if
      // bytes arrive after all.
      ZRK_LOG_ERROR("%s", "The upstream body stalled");
      return failure(440, std::string("The upstream body stalled"));
  }
}

std::shared_ptr<http::HttpResponse> FetchPlugin::cancel(const json& payload, http::HttpRequest*) {
  const std::string uid = payload::stringOr(payload, "uid");
  if (uid.empty()) return failure(400, std::string("uid is required"));
  // Drops the store's hold on the item. Once no running "get" holds it either, the exchange is
  // destroyed and its pipe abandoned. The answer is the same for an unknown uid.
  FetchItemStore::remove(uid);
  return failure(200, std::string("ok"));
}

void registerFetchPlugin() {
  // The name, description and version are passed in here rather than set in a constructor in this
  // code.
  registerPluginOnce<FetchPlugin>("fetch", "fetch middleware plugin", "1.0");
}

}  // namespace zrk::plugin

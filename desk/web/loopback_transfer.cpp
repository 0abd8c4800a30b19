#include "desk/web/loopback_transfer.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerConnectionFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/TCPServerDispatcher.h>
#include <Poco/ThreadPool.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace desk::web {

namespace {

constexpr const char* kPathPrefix = "/t/";
constexpr size_t kTokenBytes = 16;  // 128 bits
constexpr size_t kChunk = 1 << 20;  // bytes per read and per write
// How long a token whose transfer failed keeps failing the browser's repeated request.
constexpr std::chrono::seconds kFailedTokenLife{60};

bool randomToken(std::string& out) {
  unsigned char bytes[kTokenBytes];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  out.clear();
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return true;
}

bool sameLetters(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

// One redirected request, from its token to its reply.
struct LoopbackTransfer {
  enum class State { waiting, answered, failed };

  std::string token;
  uint64_t group = 0;
  Request request;
  LoopbackServer::Arrived arrived;

  std::mutex mutex;
  std::condition_variable cv;
  State state = State::waiting;
  bool cancelled = false;
  Result endedWith = Result::failed;  // what the deferral answers once cancelled
  Response response;
  Poco::Net::StreamSocket socket;  // the browser's connection, while the transfer uses it
  bool connected = false;

  // Ends the transfer from the engine's side: a reply not given yet can no longer be given, and
  // a reply under way is cut off. The connection is cut under the lock: once the transfer let it
  // go, it may carry the browser's next request, which is none of this transfer's business.
  void cancel(Result why) {
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;
      endedWith = why;
      if (state == State::waiting) state = State::failed;
      if (connected) {
        try {
          socket.shutdown();
        } catch (...) {
        }
      }
    }
    cv.notify_all();
  }
  // The handler is done with the connection.
  void release() {
    std::lock_guard lock(mutex);
    connected = false;
    socket = Poco::Net::StreamSocket();
  }
  bool isCancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }
  // Whether the browser closed the connection while the reply is awaited (the page gave the
  // request up): it sends nothing more on it before the reply, so an end of stream is all a read
  // can see.
  bool peerGone() {
    std::lock_guard lock(mutex);
    if (cancelled || peerClosed) return true;
    if (!connected || state != State::waiting) return false;
    char c;
    const ssize_t n = ::recv(socket.impl()->sockfd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    peerClosed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    return peerClosed;
  }
  bool peerClosed = false;
};

namespace {

class LoopbackDeferral final : public Deferral {
 public:
  explicit LoopbackDeferral(std::shared_ptr<LoopbackTransfer> t) : t_(std::move(t)) {}
  // Released without a reply: the request fails, so the page does not wait for ever.
  ~LoopbackDeferral() override { settle(LoopbackTransfer::State::failed, nullptr); }

  bool done() const override {
    std::lock_guard lock(t_->mutex);
    return t_->state != LoopbackTransfer::State::waiting;
  }
  bool cancelled() const override { return t_->peerGone(); }

 protected:
  Result completeImpl(Response response) override { return settle(LoopbackTransfer::State::answered, &response); }
  Result failImpl() override { return settle(LoopbackTransfer::State::failed, nullptr); }

 private:
  Result settle(LoopbackTransfer::State state, Response* response) {
    {
      std::lock_guard lock(t_->mutex);
      if (t_->state != LoopbackTransfer::State::waiting) {
        return t_->cancelled && t_->endedWith != Result::ok ? t_->endedWith : Result::failed;
      }
      t_->state = state;
      if (response) t_->response = std::move(*response);
    }
    t_->cv.notify_all();
    return Result::ok;
  }
  std::shared_ptr<LoopbackTransfer> t_;
};

}  // namespace

class LoopbackServer::Handler final : public Poco::Net::HTTPRequestHandler {
 public:
  explicit Handler(LoopbackServer& server) : server_(server) {}

  void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& res) override {
    const std::string& uri = req.getURI();
    std::shared_ptr<LoopbackTransfer> t;
    std::string token;
    if (uri.rfind(kPathPrefix, 0) == 0) {
      token = uri.substr(std::strlen(kPathPrefix));
      t = server_.claim(token);
    }
    if (!t && !token.empty() && server_.failedRecently(token)) {
      // The browser sends a request again when the kept-alive connection it went on ended
      // without a reply: it failed, and fails again, so the page sees a failed request.
      res.setKeepAlive(false);
      try {
        static_cast<Poco::Net::HTTPServerRequestImpl&>(req).socket().shutdown();
      } catch (...) {
      }
      return;
    }
    if (!t) {
      server_.refuse(req.getMethod() + " " + uri.substr(0, 120));
      res.setKeepAlive(false);
      res.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_FORBIDDEN);
      res.setContentLength(0);
      res.send();
      return;
    }
    bool replied = serve(t, req, res);
    t->release();
    server_.finished(t, replied);
  }

 private:
  // Cuts the connection without (the rest of) a reply: the browser fails the request.
  static bool cut(LoopbackTransfer& t, Poco::Net::HTTPServerResponse& res) {
    res.setKeepAlive(false);
    try {
      t.socket.shutdown();
    } catch (...) {
    }
    return false;
  }

  // True when the whole reply went out.
  bool serve(const std::shared_ptr<LoopbackTransfer>& transfer, Poco::Net::HTTPServerRequest& req,
             Poco::Net::HTTPServerResponse& res) {
    LoopbackTransfer& t = *transfer;
    {
      std::lock_guard lock(t.mutex);
      t.socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(req).socket();
      t.connected = true;
    }
    if (t.isCancelled()) return cut(t, res);
    Request request = std::move(t.request);
    if (req.hasContentLength() || req.getChunkedTransferEncoding()) {
      int64_t announced = req.hasContentLength() ? req.getContentLength64() : -1;
      if (announced > 0) request.body.reserve(static_cast<size_t>(announced));
      std::istream& in = req.stream();
      std::vector<char> chunk(kChunk);
      for (;;) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        std::streamsize n = in.gcount();
        if (n > 0) request.body.append(chunk.data(), static_cast<size_t>(n));
        if (!in || n <= 0) break;
        if (t.isCancelled()) return cut(t, res);
      }
      if (announced >= 0 && request.body.size() != static_cast<uint64_t>(announced)) return cut(t, res);
    }
    if (t.arrived) {
      LoopbackServer::Arrived arrived = std::move(t.arrived);
      arrived(std::move(request), std::make_shared<LoopbackDeferral>(transfer));
    }
    Response response;
    {
      std::unique_lock lock(t.mutex);
      // The connection is watched meanwhile: a page that gave the request up closes it, and the
      // transfer then fails at once (its deferral says so to whoever is working on the reply).
      while (!t.cv.wait_for(lock, std::chrono::milliseconds(100),
                            [&] { return t.state != LoopbackTransfer::State::waiting; })) {
        lock.unlock();
        const bool gone = t.peerGone();
        lock.lock();
        if (gone && t.state == LoopbackTransfer::State::waiting) t.state = LoopbackTransfer::State::failed;
      }
      if (t.state != LoopbackTransfer::State::answered) {
        lock.unlock();
        return cut(t, res);
      }
      response = std::move(t.response);
    }
    return write(t, response, res, req.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD);
  }

  // Writes all `n` bytes; false when the connection failed or was cut.
  static bool sendAll(Poco::Net::StreamSocket& socket, const char* p, size_t n) {
    try {
      while (n > 0) {
        const int k = socket.sendBytes(p, static_cast<int>(std::min<size_t>(n, 1u << 30)));
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
      }
      return true;
    } catch (...) {
      return false;
    }
  }

  bool write(LoopbackTransfer& t, Response& response, Poco::Net::HTTPServerResponse& res, bool headOnly) {
    res.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(response.status), response.reason);
    for (auto& [name, value] : response.headers) {
      // The length and the framing are this connection's own.
      if (sameLetters(name, "content-length") || sameLetters(name, "transfer-encoding") ||
          sameLetters(name, "connection") || sameLetters(name, "keep-alive")) {
        continue;
      }
      res.add(name, value);
    }
    std::shared_ptr<BodySource> source = std::move(response.bodySource);
    uint64_t size = source ? source->size() : response.body.size();
    res.setContentLength64(static_cast<Poco::Int64>(size));
    std::ostream& out = res.send();
    uint64_t sent = 0;
    // A reply the connection carries a body for (not one to HEAD, nor a 1xx, 204 or 304) goes
    // past the stream, which would copy it and hand it to the socket a few kilobytes at a time:
    // the head is flushed, then the body is written to the socket in pieces of `kChunk`.
    const int status = static_cast<int>(response.status);
    const bool bodyless = headOnly || status < 200 || status == 204 || status == 304;
    if (!bodyless && size > 0) {
      out.flush();
      if (!out) return cut(t, res);
      Poco::Net::StreamSocket socket;
      {
        std::lock_guard lock(t.mutex);
        socket = t.socket;
      }
      std::vector<char> chunk(source ? static_cast<size_t>(std::min<uint64_t>(kChunk, size)) : 0);
      while (sent < size) {
        if (t.isCancelled()) return cut(t, res);
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, size - sent));
        const char* piece = nullptr;
        size_t n = want;
        if (source) {
          const int64_t got = source->read(chunk.data(), want);
          if (got <= 0) return cut(t, res);  // the source failed or ended before its length
          piece = chunk.data();
          n = static_cast<size_t>(got);
        } else {
          piece = response.body.data() + sent;
        }
        if (!sendAll(socket, piece, n)) return cut(t, res);
        sent += n;
      }
      if (t.isCancelled()) return cut(t, res);
      return true;
    }
    if (!source) {
      while (sent < size && out) {
        if (t.isCancelled()) return cut(t, res);
        size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - sent));
        out.write(response.body.data() + sent, static_cast<std::streamsize>(n));
        sent += n;
      }
    } else {
      std::vector<char> chunk(kChunk);
      while (sent < size && out) {
        if (t.isCancelled()) return cut(t, res);
        int64_t n = source->read(chunk.data(), static_cast<size_t>(std::min<uint64_t>(kChunk, size - sent)));
        if (n <= 0) return cut(t, res);  // the source failed or ended before its length
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        sent += static_cast<uint64_t>(n);
      }
    }
    out.flush();
    if (!out || sent != size || t.isCancelled()) return cut(t, res);
    return true;
  }

  LoopbackServer& server_;
};

class LoopbackServer::Factory final : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit Factory(LoopbackServer& server) : server_(server) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new Handler(server_);
  }
  // Tells the connections that the server stops: those under way are cut at once.
  void stopConnections() { serverStopped.notify(this, true); }

 private:
  LoopbackServer& server_;
};

// A connection's socket. POCO's own wait on a socket makes an epoll descriptor for each wait,
// without close-on-exec, and a kept-alive connection waits for its next request for up to its
// time-out: a program started meanwhile would take the descriptor. poll() makes none.
class LoopbackSocket final : public Poco::Net::StreamSocketImpl {
 public:
  explicit LoopbackSocket(int fd) : Poco::Net::StreamSocketImpl(fd) {}

  bool poll(const Poco::Timespan& timeout, int mode) override {
    const int fd = sockfd();
    if (fd < 0) throw Poco::Net::InvalidSocketException();
    pollfd wait{fd, 0, 0};
    if (mode & SELECT_READ) wait.events |= POLLIN;
    if (mode & SELECT_WRITE) wait.events |= POLLOUT;
    if (mode & SELECT_ERROR) wait.events |= POLLPRI;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout.totalMicroseconds());
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int ready = ::poll(&wait, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (ready >= 0) return ready > 0;
      if (errno != EINTR) error(errno);
    }
  }

 protected:
  ~LoopbackSocket() override = default;
};

// Accepts the browser's connections and hands each to POCO's HTTP connection threads. POCO's own
// TCPServer wakes every 250 ms to look whether it was told to stop, four wake-ups a second of a
// program at rest; this thread sleeps in poll() until a connection comes or its stop rings.
class LoopbackServer::Listener {
 public:
  // A descriptor closed with its owner.
  class Descriptor {
   public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
      if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

   private:
    int fd_;
  };

  // Takes the listening socket.
  Listener(LoopbackServer& server, Poco::ThreadPool& pool, Descriptor socket,
           Poco::Net::HTTPServerParams::Ptr params)
      : socket_(std::move(socket)), factory_(new Factory(server)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    dispatcher_ = new Poco::Net::TCPServerDispatcher(
        new Poco::Net::HTTPServerConnectionFactory(params, factory_), pool, params);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      dispatcher_->release();
      ::close(wake_);
      throw;
    }
  }
  ~Listener() {
    stop();
    dispatcher_->release();
    ::close(wake_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Accepts no more connections, ends the queued ones and cuts those under way.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    thread_.join();
    dispatcher_->stop();
    static_cast<Factory*>(factory_.get())->stopConnections();
  }

  int totalConnections() const { return dispatcher_->totalConnections(); }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "loopback-accept");
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      const int fd = ::accept4(fds[0].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        try {
          Poco::Net::StreamSocket connection(new LoopbackSocket(fd));
          connection.setNoDelay(true);
          dispatcher_->enqueue(connection);
        } catch (const Poco::Exception&) {
          // The connection is closed with its socket; the browser sends its request again.
        }
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
        // No descriptor left (or the like): the socket stays readable, so wait a little before
        // trying again, still listening for the stop.
        if (::poll(&fds[1], 1, 250) > 0) return;
      }
    }
  }

  Descriptor socket_;
  Poco::Net::HTTPRequestHandlerFactory::Ptr factory_;
  Poco::Net::TCPServerDispatcher* dispatcher_ = nullptr;  // counted reference, released at the end
  int wake_ = -1;
  bool stopped_ = false;
  std::thread thread_;
};

LoopbackServer::LoopbackServer() = default;

LoopbackServer::~LoopbackServer() { stop(Result::closed); }

bool LoopbackServer::start(std::string& error) {
  try {
    // The listening socket is ours, not POCO's (which makes it without close-on-exec): a program
    // started meanwhile must not take it. Never blocked in accept(): a connection the browser
    // drops between poll() and accept() must not hold the thread there, deaf to its stop.
    Listener::Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), 64) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
    }
    auto* params = new Poco::Net::HTTPServerParams;
    // Connections are kept alive; a request the browser sends again after a kept-alive
    // connection ended without a reply is cut off again (see `failedRecently`).
    params->setKeepAlive(true);
    params->setKeepAliveTimeout(Poco::Timespan(10, 0));
    params->setMaxKeepAliveRequests(1000);
    params->setTimeout(Poco::Timespan(60, 0));
    params->setMaxQueued(256);
    params->setMaxThreads(32);
    pool_ = std::make_unique<Poco::ThreadPool>("deskweb-loopback", 1, 32);
    server_ = std::make_unique<Listener>(*this, *pool_, std::move(socket), params);
    std::lock_guard lock(mutex_);
    port_ = ntohs(address.sin_port);
    running_ = true;
    return true;
  } catch (const std::exception& e) {
    error = std::string("cannot start the loopback server: ") + e.what();
    server_.reset();
    pool_.reset();
    return false;
  }
}

void LoopbackServer::stop(Result why) {
  std::lock_guard stopping(stopMutex_);
  std::vector<std::shared_ptr<LoopbackTransfer>> all;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    for (auto& [token, t] : expected_) all.push_back(t);
    for (auto& [p, t] : active_) all.push_back(t);
    expected_.clear();
  }
  for (auto& t : all) t->cancel(why);
  if (server_) {
    server_->stop();
    pool_->joinAll();
    server_.reset();
    pool_.reset();
  }
  std::lock_guard lock(mutex_);
  active_.clear();
  failed_.clear();
}

std::string LoopbackServer::expect(Request request, uint64_t group, Arrived arrived, std::string* tokenOut) {
  auto t = std::make_shared<LoopbackTransfer>();
  t->group = group;
  t->request = std::move(request);
  t->arrived = std::move(arrived);
  std::string url = registerTransfer(t);
  if (tokenOut && !url.empty()) *tokenOut = t->token;
  return url;
}

std::string LoopbackServer::expectReply(Response response, uint64_t group, std::string* tokenOut) {
  auto t = std::make_shared<LoopbackTransfer>();
  t->group = group;
  t->state = LoopbackTransfer::State::answered;
  t->response = std::move(response);
  std::string url = registerTransfer(t);
  if (tokenOut && !url.empty()) *tokenOut = t->token;
  return url;
}

std::string LoopbackServer::registerTransfer(std::shared_ptr<LoopbackTransfer> t) {
  if (!randomToken(t->token)) return {};
  std::lock_guard lock(mutex_);
  if (!running_) return {};
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + kPathPrefix + t->token;
  expected_[t->token] = std::move(t);
  return url;
}

uint64_t LoopbackServer::connections() const {
  std::lock_guard lock(mutex_);
  return running_ && server_ ? static_cast<uint64_t>(server_->totalConnections()) : 0;
}

void LoopbackServer::forget(const std::string& token) {
  std::lock_guard lock(mutex_);
  expected_.erase(token);
}

void LoopbackServer::cancelGroup(uint64_t group, Result why) {
  std::vector<std::shared_ptr<LoopbackTransfer>> hit;
  {
    std::lock_guard lock(mutex_);
    for (auto it = expected_.begin(); it != expected_.end();) {
      if (it->second->group == group) {
        hit.push_back(it->second);
        it = expected_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [p, t] : active_) {
      if (t->group == group) hit.push_back(t);
    }
  }
  for (auto& t : hit) t->cancel(why);
}

size_t LoopbackServer::activeTransfers() const {
  std::lock_guard lock(mutex_);
  return expected_.size() + active_.size();
}

std::shared_ptr<LoopbackTransfer> LoopbackServer::claim(const std::string& token) {
  std::lock_guard lock(mutex_);
  if (!running_) return nullptr;
  auto it = expected_.find(token);
  if (it == expected_.end()) return nullptr;
  std::shared_ptr<LoopbackTransfer> t = std::move(it->second);
  expected_.erase(it);
  active_[t.get()] = t;
  ++served_;
  // Counted as failed until its reply went out whole, so a request the browser sends again
  // meanwhile is cut off too.
  auto now = std::chrono::steady_clock::now();
  for (auto f = failed_.begin(); f != failed_.end();) {
    if (now - f->second > kFailedTokenLife) f = failed_.erase(f);
    else ++f;
  }
  failed_[token] = now;
  return t;
}

void LoopbackServer::finished(const std::shared_ptr<LoopbackTransfer>& t, bool replied) {
  std::lock_guard lock(mutex_);
  active_.erase(t.get());
  if (replied) failed_.erase(t->token);
  else failed_[t->token] = std::chrono::steady_clock::now();
}

bool LoopbackServer::failedRecently(const std::string& token) {
  std::lock_guard lock(mutex_);
  auto it = failed_.find(token);
  return it != failed_.end() && std::chrono::steady_clock::now() - it->second <= kFailedTokenLife;
}

void LoopbackServer::refuse(const std::string& what) {
  ++refusals_;
  fprintf(stderr, "deskweb: loopback request refused (no valid token): %s\n", what.c_str());
}

}  // namespace desk::web

#include "net/http_server.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "net/readiness_pool.h"
#include "net/socket_reads.h"
#include "net/sync_stream.h"
#include "net/tls_context.h"
#include "net/tls_stream.h"
#include "net/url.h"

namespace kl::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string Request::HeaderValue(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); })) {
      return h.value;
    }
  }
  return {};
}

std::optional<std::string> Request::Query(std::string_view name) const { return QueryParam(query, name); }

namespace {

using Clock = std::chrono::steady_clock;

// State of one open connection shared between its thread and the server.
struct ConnState {
  int fd = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  // Waiting for the next request of a keep-alive connection: first to go when slots run out.
  std::atomic<bool> idle{false};
  // The reaper closes the connection once this passes; 0 while nothing is awaited from the peer
  // (a handler at work, a watch between events).
  std::atomic<Clock::rep> deadline{0};
  std::atomic<Clock::rep> idle_since{0};

  void Expect(std::chrono::milliseconds within) {
    deadline = (Clock::now() + within).time_since_epoch().count();
  }
  void Clear() { deadline = 0; }
  void Close() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      // Under the lock, so the descriptor cannot be closed (and its number reused) meanwhile.
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    cv.notify_all();
  }
  // Called before the socket is closed: later Close() calls must not touch a reused descriptor.
  void Release() {
    std::lock_guard lock(mu);
    fd = -1;
  }
  bool IsClosed() {
    std::lock_guard lock(mu);
    return closed;
  }
};

// A response (or its header only) as one piece of text, written with one call: over TLS that is one
// record and one send instead of one for each buffer the serializer yields.
template <class Body>
std::string Serialize(http::response<Body>& res, bool header_only) {
  http::response_serializer<Body> sr{res};
  sr.split(header_only);
  std::string out;
  if constexpr (std::is_same_v<Body, http::string_body>) out.reserve(256 + (header_only ? 0 : res.body().size()));
  beast::error_code ec;
  while (!ec && !(header_only ? sr.is_header_done() : sr.is_done())) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
  return out;
}

// Told when the thread serving a connection is about to be held for long: a handler starts a stream,
// or a request's bytes are still to come.
struct HoldHook {
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
};

// Reads of a request beyond what had arrived when its connection became readable: the first one tells
// `hold` that the thread is about to wait on the peer (a slow or stalled client must not keep a thread
// the other connections need). Writes pass through.
template <class Stream>
class WaitingReads : public SyncStreamForms<WaitingReads<Stream>> {
 public:
  using SyncStreamForms<WaitingReads<Stream>>::read_some;
  using SyncStreamForms<WaitingReads<Stream>>::write_some;

  WaitingReads(Stream& stream, HoldHook hold) : stream_(stream), hold_(hold) {}
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    if (hold_.fn != nullptr) {
      hold_.fn(hold_.arg);
      hold_.fn = nullptr;
    }
    std::size_t n = stream_.read_some(buffers, ec);
    // A TLS stream's socket reads are its own (and noted there).
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      NoteSocketRead(beast::buffer_bytes(buffers), ec ? -1 : static_cast<ssize_t>(n));
    }
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    return stream_.write_some(buffers, ec);
  }

 private:
  Stream& stream_;
  HoldHook hold_;
};

template <class Stream>
class Writer final : public ResponseWriter {
 public:
  Writer(Stream& stream, ConnState& state, bool head, unsigned version, std::chrono::milliseconds write_timeout,
         HoldHook on_stream = {})
      : stream_(stream),
        state_(state),
        head_(head),
        version_(version),
        write_timeout_(write_timeout),
        on_stream_(on_stream) {}

  bool Send(Response response) override {
    if (started_) return false;
    started_ = true;
    http::response<http::string_body> res{static_cast<http::status>(response.status), version_};
    for (const auto& h : response.headers) res.set(h.name, h.value);
    res.body() = std::move(response.body);
    res.prepare_payload();
    if (close_after_) res.keep_alive(false);
    std::string wire = Serialize(res, head_);
    beast::error_code ec;
    state_.Expect(write_timeout_);
    asio::write(stream_, asio::buffer(wire), ec);
    state_.Clear();
    if (ec) failed_ = true;
    return !ec;
  }

  bool StartStream(int status, const std::vector<Header>& headers) override {
    if (started_) return false;
    started_ = true;
    streaming_ = true;
    if (on_stream_.fn != nullptr) on_stream_.fn(on_stream_.arg);
    http::response<http::empty_body> res{static_cast<http::status>(status), version_};
    for (const auto& h : headers) res.set(h.name, h.value);
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    beast::error_code ec;
    state_.Expect(write_timeout_);
    http::write_header(stream_, sr, ec);
    state_.Clear();
    if (ec) failed_ = true;
    return !ec;
  }

  bool WriteChunk(std::string_view data) override {
    if (!streaming_ || failed_ || state_.IsClosed()) return false;
    if (data.empty()) return true;
    beast::error_code ec;
    state_.Expect(write_timeout_);
    asio::write(stream_, http::make_chunk(asio::const_buffer(data.data(), data.size())), ec);
    state_.Clear();
    if (ec) failed_ = true;
    return !ec;
  }

  // Also true once the peer has hung up, so a watch that has nothing to send frees its connection
  // (and thread) when its client goes away rather than at its time-out.
  bool Closed() const override { return failed_ || state_.IsClosed() || PeerGone(0); }

  bool WaitClosed(std::chrono::milliseconds timeout) override {
    auto end = Clock::now() + timeout;
    for (;;) {
      if (failed_ || state_.IsClosed()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      // Close() shuts the socket down, which wakes this as a hang-up would.
      if (PeerGone(static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000)))) return true;
    }
  }

  void CloseAfter() override { close_after_ = true; }

  bool Started() const { return started_; }
  bool handler_failed = false;  // threw after starting its response: the connection cannot go on

  bool PeerGone(int wait_ms) const {
    pollfd pfd{state_.fd, POLLRDHUP, 0};
    return ::poll(&pfd, 1, wait_ms) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // Ends a stream; returns whether the connection can be reused.
  bool Finish() {
    if (!started_) {
      Send(Response{500, {{"Content-Type", "text/plain"}}, "handler sent no response"});
      return !failed_ && !close_after_;
    }
    if (handler_failed) return false;
    if (streaming_ && !failed_) {
      beast::error_code ec;
      state_.Expect(write_timeout_);
      asio::write(stream_, http::make_chunk_last(), ec);
      state_.Clear();
      if (ec) failed_ = true;
    }
    return !failed_ && !close_after_;
  }

 private:
  Stream& stream_;
  ConnState& state_;
  bool head_;
  unsigned version_;
  std::chrono::milliseconds write_timeout_;
  HoldHook on_stream_;
  bool started_ = false;
  bool streaming_ = false;
  bool failed_ = false;
  bool close_after_ = false;
};

// Half-closes and discards what the peer still sends (bounded), so that closing does not reset the
// connection before the peer has read the response.
void Drain(int fd) {
  if (fd < 0) return;
  ::shutdown(fd, SHUT_WR);
  auto deadline = Clock::now() + std::chrono::seconds(1);
  char buf[16384];
  std::size_t total = 0;
  while (total < (64u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

void WriteSimple(auto& stream, http::status status, unsigned version, std::string body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.prepare_payload();
  res.keep_alive(false);
  beast::error_code ec;
  http::write(stream, res, ec);
}

// What a failed read of a request means for the peer: nothing to answer (it went away, or was cut
// off by a time-out), or the status that says what was wrong with what it sent.
std::optional<http::status> RejectionOf(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec.category() != beast::error_code(http::error::end_of_stream).category()) return std::nullopt;  // transport
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::need_more ||
      ec == http::error::need_buffer) {
    return std::nullopt;
  }
  return http::status::bad_request;
}

// The descriptor limit bounds the connections a process can hold; use what the hard limit allows,
// as a server that expects thousands of clients must.
std::size_t DescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(rl.rlim_cur);
}

// The connection of ServeBytes: reads yield the input and then the end of the stream, as a socket
// whose peer sent it and half-closed; writes are kept.
class MemoryStream : public SyncStreamForms<MemoryStream> {
 public:
  using SyncStreamForms<MemoryStream>::read_some;
  using SyncStreamForms<MemoryStream>::write_some;

  explicit MemoryStream(std::string_view input) : input_(input) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    ec = {};
    if (input_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    std::size_t n = asio::buffer_copy(buffers, asio::buffer(input_.data(), input_.size()));
    input_.remove_prefix(n);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    ec = {};
    std::size_t n = 0;
    for (auto b : beast::buffers_range_ref(buffers)) {
      output.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }

  std::string output;

 private:
  std::string_view input_;
};

constexpr auto kReapInterval = std::chrono::milliseconds(200);
constexpr std::size_t kAwaitReadBytes = std::size_t{16} * 1024;

bool Pending(const TlsStream& stream) { return stream.Pending(); }
bool Pending(const tcp::socket&) { return false; }
bool Pending(const MemoryStream&) { return false; }

// A read that takes what has arrived and never waits: would_block when nothing has.
std::size_t ReadNow(TlsStream& stream, asio::mutable_buffer into, beast::error_code& ec) {
  return stream.ReadArrived(into.data(), into.size(), ec);
}
std::size_t ReadNow(tcp::socket& socket, asio::mutable_buffer into, beast::error_code& ec) {
  ssize_t n = 0;
  do {
    n = ::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  NoteSocketRead(into.size(), n);
  if (n > 0) {
    ec = {};
    return static_cast<std::size_t>(n);
  }
  if (n == 0) {
    ec = asio::error::eof;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    ec = asio::error::would_block;
  } else {
    ec = beast::error_code(errno, boost::system::system_category());
  }
  return 0;
}

}  // namespace

struct HttpServer::Impl {
  ServerOptions options;
  Handler handler;
  // Accepted sockets belong to a context nobody runs: they are served with blocking calls by the
  // pool's threads, and registered with the I/O thread's reactor every arriving segment would wake it.
  asio::io_context conn_ioc;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer reaper{ioc};
  asio::steady_timer monitor{ioc};
  asio::steady_timer retry{ioc};  // accept failed (descriptors exhausted): try again shortly
  std::thread accept_thread;
  std::uint16_t bound_port = 0;
  bool started = false;
  std::size_t max_connections = 0;

  // Touched only on the I/O thread.
  bool running = false;
  bool paused = false;               // no accept outstanding: every slot is taken
  std::deque<tcp::socket> waiting;   // accepted while full; served as slots free

  PeerHook hook;  // stable address for the TLS verify callback
  std::mutex ctx_mu;
  SslCtxPtr ssl_ctx;  // for handshakes from now on (each connection's stream keeps its own reference)

  // One open connection. The pool hands it to one thread at a time, so only the thread serving it
  // touches socket, stream and buffer; the reaper, eviction and Stop use `state` alone.
  struct Conn {
    std::shared_ptr<ConnState> state;
    tcp::socket socket;
    std::unique_ptr<TlsStream> tls;
    beast::flat_buffer buffer;
    std::string remote;
    std::optional<PeerCertificate> peer;
    bool ready = false;  // TLS handshake done
    bool first = false;  // waits for its first request (after the handshake)
    std::list<std::unique_ptr<Conn>>::iterator self;

    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  };
  mutable std::mutex conns_mu;
  std::condition_variable conns_cv;  // signalled when the last connection goes
  std::list<std::unique_ptr<Conn>> conns;
  std::atomic<std::size_t> open{0};
  bool stopping = false;
  // Serves the connections that became readable (see readiness_pool.h).
  std::unique_ptr<ReadinessPool> pool;

  Impl(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

  void Accept() {
    acceptor.async_accept(conn_ioc, [this](beast::error_code ec, tcp::socket socket) {
      if (!running) return;
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](beast::error_code e) {
          if (!e && running) Accept();
        });
        return;
      }
      if (open < max_connections) {
        Launch(std::move(socket));
        Accept();
        return;
      }
      // Full: hold the newcomer, make room by closing the longest-idle keep-alive connection, and
      // leave further clients in the listen queue until a slot frees.
      waiting.push_back(std::move(socket));
      paused = true;
      EvictIdle();
    });
  }

  void EvictIdle() {
    std::lock_guard lock(conns_mu);
    ConnState* oldest = nullptr;
    for (auto& c : conns) {
      if (c->state->idle && (oldest == nullptr || c->state->idle_since < oldest->idle_since)) oldest = c->state.get();
    }
    if (oldest != nullptr) oldest->Close();
  }

  // A connection finished: serve who waits, then accept again.
  void Resume() {
    if (!running) return;
    while (!waiting.empty() && open < max_connections) {
      Launch(std::move(waiting.front()));
      waiting.pop_front();
    }
    if (!waiting.empty()) {
      EvictIdle();
      return;
    }
    if (paused && open < max_connections) {
      paused = false;
      Accept();
    }
  }

  void Reap() {
    reaper.expires_after(kReapInterval);
    reaper.async_wait([this](beast::error_code ec) {
      // Stop clears `running` on this thread: a tick that was already due when the timer was
      // cancelled must not arm it again, or the I/O thread never ends.
      if (ec || !running) return;
      auto now = Clock::now().time_since_epoch().count();
      {
        std::lock_guard lock(conns_mu);
        for (auto& c : conns) {
          auto deadline = c->state->deadline.load();
          if (deadline != 0 && now > deadline) c->state->Close();
        }
      }
      pool->JoinFinished();
      Reap();
    });
  }

  void Monitor(std::chrono::milliseconds after) {
    monitor.expires_after(after);
    monitor.async_wait([this](beast::error_code ec) {
      if (ec || !running) return;
      Monitor(pool->Check(open > 0));
    });
  }

  // What serving a connection came to.
  enum class Served : std::uint8_t {
    kWaits,    // it waits for its next request
    kNothing,  // nothing had arrived: it waits as it did
    kEnded,    // it is to be closed
  };

  ReadinessPool::After OnReady(Conn& c) {
    HoldHook on_stream{[](void* p) { static_cast<ReadinessPool*>(p)->Leave(); }, pool.get()};
    for (;;) {
      switch (Serve(c, on_stream)) {
        case Served::kWaits:
          Await(c);
          // The last read filled its buffer: more may wait in the socket, and nothing would say so.
          if (t_socket_read_filled) continue;
          return ReadinessPool::After::kWait;
        case Served::kNothing:
          return ReadinessPool::After::kWait;
        case Served::kEnded:
          Finish(c);
          return ReadinessPool::After::kGone;
      }
    }
  }

  void Launch(tcp::socket socket) {
    std::unique_lock lock(conns_mu);
    if (stopping) return;
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);  // responses go out as soon as they are written
    auto conn = std::make_unique<Conn>(std::move(socket));
    auto endpoint = conn->socket.remote_endpoint(ec);
    if (!ec) conn->remote = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    int fd = conn->socket.native_handle();
    conn->state = std::make_shared<ConnState>();
    conn->state->fd = fd;
    conn->state->Expect(options.tls ? options.handshake_timeout : options.read_header_timeout);
    if (options.tls) {
      std::lock_guard ctx_lock(ctx_mu);
      conn->tls = std::make_unique<TlsStream>(fd, ssl_ctx.get());
    }
    Conn* raw = conn.get();
    conns.push_back(std::move(conn));
    raw->self = std::prev(conns.end());
    ++open;
    lock.unlock();
    if (!pool->Add(fd, raw)) Finish(*raw);
  }

  // The deadline and standing of a connection that waits for its next request.
  void Await(Conn& c) {
    ConnState& state = *c.state;
    if (c.first) {
      state.Expect(options.read_header_timeout);
    } else {
      state.idle_since = Clock::now().time_since_epoch().count();
      state.Expect(options.idle_timeout);
      state.idle = true;
    }
  }

  void Finish(Conn& c) {
    // Send close_notify without waiting for the peer's.
    if (c.tls && c.ready && !c.state->IsClosed()) c.tls->Shutdown();
    c.state->Release();
    c.tls.reset();
    beast::error_code ec;
    c.socket.close(ec);  // also leaves the epoll set
    std::unique_ptr<Conn> gone;
    {
      std::lock_guard lock(conns_mu);
      gone = std::move(*c.self);
      conns.erase(c.self);
      if (conns.empty()) conns_cv.notify_all();
    }
    --open;
    asio::post(ioc, [this] { Resume(); });
  }

  // Serves what a readable connection has: the handshake first on TLS, then requests as long as
  // their bytes are at hand.
  Served Serve(Conn& c, HoldHook on_stream) {
    if (!c.tls) return Requests(c.socket, c, on_stream);
    if (c.ready) return Requests(*c.tls, c, on_stream);
    // The first readiness of a connection: its client has sent something (or gone).
    c.state->idle = false;
    beast::error_code ec;
    c.tls->Handshake(ec);
    if (ec) return Served::kEnded;
    if (X509* cert = SSL_get1_peer_certificate(c.tls->native_handle())) {
      c.peer = DescribeCertificate(cert);
      X509_free(cert);
    }
    c.ready = true;
    // The first request may have come with the client's last handshake message; if not, it is
    // awaited like any other.
    if (!c.tls->Pending()) {
      c.first = true;
      return Served::kWaits;
    }
    return Requests(*c.tls, c, on_stream);
  }

  template <class Stream>
  Served Requests(Stream& stream, Conn& c, HoldHook hold) {
    beast::error_code ec;
    std::size_t n = ReadArrived(stream, *c.state, c.buffer, ec);
    if (ec == asio::error::would_block) return Served::kNothing;
    c.state->idle = false;
    c.first = false;
    if (ec || n == 0 || c.state->IsClosed()) return Served::kEnded;
    return ServeBuffered(stream, *c.state, c.buffer, c.remote, c.peer, hold) ? Served::kWaits : Served::kEnded;
  }

  // One read of what has arrived, without waiting for more (would_block when nothing has), into
  // `buffer`. Part of a TLS record is kept by the stream until the rest comes: the connection is then
  // in the middle of a request, and given the time a request's header has, not an idle one's.
  template <class Stream>
  std::size_t ReadArrived(Stream& stream, ConnState& state, beast::flat_buffer& buffer, beast::error_code& ec) {
    std::size_t n = ReadNow(stream, buffer.prepare(kAwaitReadBytes), ec);
    if (ec == asio::error::would_block && Pending(stream) && state.idle) {
      state.idle = false;
      state.Expect(options.read_header_timeout);
    }
    if (!ec) buffer.commit(n);
    return n;
  }

  // Serves the requests of a connection whose bytes are at hand. True when it waits for more.
  template <class Stream>
  bool ServeBuffered(Stream& stream, ConnState& state, beast::flat_buffer& buffer, const std::string& remote,
                     const std::optional<PeerCertificate>& peer, HoldHook hold) {
    for (;;) {
      if (!ServeOne(stream, state, buffer, remote, peer, hold) || state.IsClosed()) return false;
      if (buffer.size() == 0 && !Pending(stream)) return true;
    }
  }

  // Answers a request that cannot be read, then closes the connection.
  template <class Stream>
  void Reject(Stream& stream, ConnState& state, http::status status) {
    std::string body;
    if (status == http::status::payload_too_large) {
      body = "request entity is too large; limit is " + std::to_string(options.max_body_bytes) + " bytes";
    } else if (status == http::status::request_header_fields_too_large) {
      body = "431 Request Header Fields Too Large";
    } else {
      body = "400 Bad Request";
    }
    state.Expect(options.write_timeout);
    WriteSimple(stream, status, 11, std::move(body));
    state.Expect(std::chrono::seconds(2));
    Drain(state.fd);
  }

  // Reads one request (from `buffer`, then the stream) and answers it. False when the connection
  // cannot serve another one.
  // `hold` is told before a read waits for the peer, and when the handler starts a stream.
  template <class Stream>
  bool ServeOne(Stream& stream, ConnState& state, beast::flat_buffer& buffer, const std::string& remote,
                const std::optional<PeerCertificate>& peer, HoldHook hold) {
    state.Expect(options.read_header_timeout);
    WaitingReads<Stream> reads(stream, hold);
    beast::error_code ec;
    http::request_parser<http::string_body> parser;
    parser.body_limit(options.max_body_bytes);
    parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    try {
      http::read_header(reads, buffer, parser, ec);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;  // one field longer than the header store can hold
    }
    // A declared length over the limit is seen with the header, a chunked one while reading.
    bool too_large = ec == http::error::body_limit && options.pass_oversized_requests;
    if (ec && !too_large) {
      if (auto status = RejectionOf(ec)) Reject(stream, state, *status);
      return false;
    }
    if (!too_large) {
      const auto& hdr = parser.get();
      state.Expect(options.read_body_timeout);
      if (beast::iequals(hdr[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, hdr.version()};
        http::write(stream, cont, ec);
        if (ec) return false;
      }
      http::read(reads, buffer, parser, ec);
      too_large = ec == http::error::body_limit && options.pass_oversized_requests;
      if (ec && !too_large) {
        if (auto status = RejectionOf(ec)) Reject(stream, state, *status);
        return false;
      }
    }
    state.Clear();
    auto msg = parser.release();
    if (too_large) msg.body().clear();
    Request req;
    req.body_too_large = too_large;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.path = PercentDecode(req.target.substr(0, q), false);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& field : msg) req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    req.body = std::move(msg.body());
    req.remote_address = remote;
    req.tls = options.tls.has_value();
    req.peer = peer;
    Writer<Stream> writer(stream, state, msg.method() == http::verb::head, msg.version(), options.write_timeout,
                          hold);
    if (!msg.keep_alive() || too_large) writer.CloseAfter();
    try {
      handler(req, writer);
    } catch (const std::exception& e) {
      if (!writer.Started()) {
        writer.Send(Response{500, {{"Content-Type", "text/plain"}}, std::string("internal error: ") + e.what()});
      }
      writer.handler_failed = true;
    }
    if (!writer.Finish()) {
      if (too_large) Drain(state.fd);
      return false;
    }
    return true;
  }
};

void BeforeBlockingCall() { ReadinessPool::BeforeWaiting(); }

HttpServer::HttpServer(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() { Stop(); }

Result<> HttpServer::Start() {
  auto& im = *impl_;
  if (im.started) return Fail("server already started");
  if (im.options.tls) {
    im.hook = im.options.tls->peer_hook;
    auto ctx = MakeServerContext(*im.options.tls, &im.hook);
    if (!ctx) return Fail(ctx.error().Wrap("TLS configuration"));
    im.ssl_ctx = std::move(*ctx);
  }
  beast::error_code ec;
  auto address = asio::ip::make_address(im.options.address, ec);
  if (ec) return Fail("bad listen address " + im.options.address + ": " + ec.message());
  tcp::endpoint endpoint(address, im.options.port);
  im.acceptor.open(endpoint.protocol(), ec);
  if (!ec) im.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(endpoint, ec);
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    im.acceptor.close(ignored);
    return Fail("listen on " + im.options.address + ":" + std::to_string(im.options.port) + ": " + ec.message());
  }
  // Leave descriptors for the listener, files, and the clients the process itself opens.
  std::size_t fds = DescriptorLimit();
  std::size_t room = fds > 256 ? fds - 128 : fds / 2;
  im.max_connections = std::max<std::size_t>(1, std::min(im.options.max_connections, room));
  im.pool = std::make_unique<ReadinessPool>(
      [&im](void* conn) { return im.OnReady(*static_cast<Impl::Conn*>(conn)); }, im.max_connections,
      im.options.quick_handlers);
  if (auto r = im.pool->Start(); !r) {
    beast::error_code ignored;
    im.acceptor.close(ignored);
    return Fail(r.error());
  }
  im.bound_port = im.acceptor.local_endpoint().port();
  im.started = true;
  im.running = true;
  im.paused = false;
  im.Accept();
  im.Reap();
  im.Monitor(im.pool->Check(false));
  im.accept_thread = std::thread([&im] { im.ioc.run(); });
  return {};
}

void HttpServer::Stop() {
  auto& im = *impl_;
  if (!im.started) return;
  im.started = false;
  asio::post(im.ioc, [&im] {
    im.running = false;
    beast::error_code ec;
    im.acceptor.close(ec);
    im.reaper.cancel();
    im.monitor.cancel();
    im.retry.cancel();
    im.waiting.clear();
  });
  im.accept_thread.join();
  {
    std::unique_lock lock(im.conns_mu);
    im.stopping = true;
    for (auto& c : im.conns) c->state->Close();
    // The pool's threads see each connection end and let it go.
    im.conns_cv.wait(lock, [&im] { return im.conns.empty(); });
  }
  im.pool->Stop();
  im.ioc.restart();
  im.stopping = false;
}

std::uint16_t HttpServer::port() const { return impl_->bound_port; }

bool HttpServer::tls() const { return impl_->options.tls.has_value(); }

Result<> HttpServer::ReloadCertificate(const std::string& cert_chain_pem, const std::string& key_pem) {
  auto& im = *impl_;
  if (!im.options.tls) return Fail("server is not serving TLS");
  TlsOptions next = *im.options.tls;
  next.cert_chain_pem = cert_chain_pem;
  next.key_pem = key_pem;
  auto ctx = MakeServerContext(next, &im.hook);
  if (!ctx) return Fail(ctx.error().Wrap("reloading certificate"));
  std::lock_guard lock(im.ctx_mu);
  im.options.tls = next;
  im.ssl_ctx = std::move(*ctx);
  return {};
}

std::size_t HttpServer::open_connections() const { return impl_->open; }

std::string HttpServer::ServeBytes(std::string_view input) {
  MemoryStream stream(input);
  ConnState state;  // no descriptor: nothing to shut down, drain or poll
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    std::size_t n = stream.read_some(buffer.prepare(kAwaitReadBytes), ec);
    buffer.commit(n);
    if (ec || n == 0 || !impl_->ServeBuffered(stream, state, buffer, "", std::nullopt, {})) break;
  }
  return std::move(stream.output);
}

}  // namespace kl::net

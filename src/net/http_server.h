// A small HTTP/1.1 server (plain or TLS) used by the operator's webhook, metrics and health endpoints
// and by the API server simulator. A pool of threads serves the connections: a thread takes one that
// became readable, serves the requests it sent and goes back to waiting, so a busy server answers
// request after request without switching threads. Handlers may block: the pool grows when all its
// threads are held up, and a handler that streams (a watch) keeps its thread for as long as the stream
// lasts. Responses are either whole or streamed with chunked transfer encoding.
//
// Hostile or slow peers: the TLS handshake and each request header must arrive within a few seconds,
// a keep-alive connection waiting for its next request is closed after the idle time-out (and first,
// when every slot is taken and a newcomer waits), and a response the peer does not read fails after
// the write time-out. A malformed request is answered 400, an oversized header 431, an oversized body
// 413. Connections beyond the limit wait in the listen queue instead of being refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/tls_options.h"

namespace kl::net {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as sent
  std::string path;    // percent-decoded path without the query
  std::string query;   // raw query string without '?'
  std::vector<net::Header> headers;
  std::string body;
  std::string remote_address;
  bool tls = false;
  std::optional<PeerCertificate> peer;  // verified client certificate, if one was presented
  // The body passed the limit (only with ServerOptions::pass_oversized_requests): `body` is empty and
  // the connection closes after the answer.
  bool body_too_large = false;

  // Case-insensitive lookup; empty when absent.
  [[nodiscard]] std::string HeaderValue(std::string_view name) const;
  // Decoded value of a query parameter (last one wins); nullopt when absent.
  [[nodiscard]] std::optional<std::string> Query(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
};

// Handed to the handler for each request. Exactly one of Send or StartStream must be called; if the
// handler returns without either, the server answers 500.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Sends a whole response with Content-Length.
  virtual bool Send(Response response) = 0;
  // Sends the status line and headers (Transfer-Encoding: chunked) and flushes them.
  virtual bool StartStream(int status, const std::vector<Header>& headers) = 0;
  // Writes one chunk and flushes it. False once the peer has gone or the server is stopping.
  virtual bool WriteChunk(std::string_view data) = 0;
  // True once the server is stopping or the connection failed; streaming handlers poll or wait on it.
  [[nodiscard]] virtual bool Closed() const = 0;
  // Blocks up to `timeout` or until the connection is closed. Returns Closed().
  virtual bool WaitClosed(std::chrono::milliseconds timeout) = 0;
  // Closes the connection after this response instead of keeping it alive.
  virtual void CloseAfter() = 0;
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

struct ServerOptions {
  std::string address = "127.0.0.1";  // "0.0.0.0" or "::" for any
  std::uint16_t port = 0;             // 0 picks a free port
  std::optional<TlsOptions> tls;      // plain HTTP when empty
  std::size_t max_body_bytes = std::size_t{3} * 1024 * 1024;
  std::size_t max_header_bytes = std::size_t{1024} * 1024;
  // Hand requests whose body passes the limit to the handler (marked body_too_large) instead of
  // answering 413 here, for protocols that report every error in their own envelope.
  bool pass_oversized_requests = false;
  // Every handler answers from memory, without waiting on anything (no streams, no calls out): the
  // thread that takes a request serves it without first waking another to watch for the next (see
  // readiness_pool.h). A handler that waits after all should call BeforeBlockingCall() first (the
  // API client does so for every request); otherwise it holds up the other connections until the
  // server's monitor notices, at its next check (20 to 100 ms).
  bool quick_handlers = false;
  // Connections served at once (each holds a thread); further ones wait to be accepted. Lowered at
  // Start to what the process's descriptor limit allows.
  std::size_t max_connections = 4096;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(90)};
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds read_body_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
};

// Called on a thread that may be serving a request of a server with quick handlers, before it waits
// on something outside (a call to another server): another thread then watches the server's other
// connections meanwhile. Costs next to nothing on other threads.
void BeforeBlockingCall();

class HttpServer {
 public:
  HttpServer(ServerOptions options, Handler handler);
  ~HttpServer();  // Stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts accepting. Fails on a bad address, a busy port or bad TLS material.
  Result<> Start();
  // Closes the listener and every open connection, wakes streaming handlers and joins all threads.
  void Stop();
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] bool tls() const;
  // Serves a new certificate chain and key to handshakes that start after this call.
  Result<> ReloadCertificate(const std::string& cert_chain_pem, const std::string& key_pem);
  // Connections currently open.
  [[nodiscard]] std::size_t open_connections() const;
  // Serves `input` as the whole byte stream of one plain connection whose peer then half-closes, in
  // memory: the same request reading, limits, rejections and handler calls as on a socket (but no
  // time-outs), without starting the server. Returns what the server wrote back. For fuzzing the
  // request reader at the speed of the parser rather than of loopback round trips.
  [[nodiscard]] std::string ServeBytes(std::string_view input);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kl::net

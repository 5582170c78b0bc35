// One TLS connection over a blocking socket, for the server's pool threads. OpenSSL reads and
// writes the descriptor itself: bytes are not copied through a memory BIO, and what arrived but was
// not yet handed out stays visible to Pending(), so a connection can wait for readiness in epoll
// without losing a request that is already buffered. Meets Beast's synchronous stream concepts.
// Internal to kl_net.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <cstddef>
#include <string>

#include "net/sync_stream.h"

namespace kl::net {

class TlsStream : public SyncStreamForms<TlsStream> {
 public:
  using SyncStreamForms<TlsStream>::read_some;
  using SyncStreamForms<TlsStream>::write_some;

  // `fd` stays owned by the caller and must outlive the stream. The stream holds its own reference to
  // `ctx` (SSL_new takes one), so a context replaced meanwhile stays alive as long as it is needed.
  TlsStream(int fd, SSL_CTX* ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The server side of the handshake.
  void Handshake(boost::beast::error_code& ec);
  // Sends close_notify without waiting for the peer's.
  void Shutdown();
  // Bytes received that a read returns without touching the socket.
  [[nodiscard]] bool Pending() const;
  [[nodiscard]] SSL* native_handle() const { return ssl_; }

  std::size_t Read(void* data, std::size_t size, boost::beast::error_code& ec);
  // Like Read, but takes only what has arrived: would_block when no whole record has (Pending() then
  // tells whether part of one has).
  std::size_t ReadArrived(void* data, std::size_t size, boost::beast::error_code& ec);
  std::size_t Write(const void* data, std::size_t size, boost::beast::error_code& ec);

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::beast::error_code& ec) {
    for (auto b : boost::beast::buffers_range_ref(buffers)) {
      if (b.size() > 0) return Read(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  // A sequence of several small pieces (a chunk's size line, data and CRLF) goes out as one record.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::beast::error_code& ec) {
    std::size_t pieces = 0;
    std::size_t total = 0;
    boost::asio::const_buffer first;
    for (auto b : boost::beast::buffers_range_ref(buffers)) {
      if (b.size() == 0) continue;
      if (pieces++ == 0) first = b;
      total += b.size();
    }
    if (pieces == 0) {
      ec = {};
      return 0;
    }
    // One piece, or too much to copy: the first piece alone (the caller writes the rest next).
    if (pieces == 1 || total > kCoalesceBytes) return Write(first.data(), first.size(), ec);
    std::string joined;
    joined.reserve(total);
    for (auto b : boost::beast::buffers_range_ref(buffers)) joined.append(static_cast<const char*>(b.data()), b.size());
    return Write(joined.data(), joined.size(), ec);
  }

 private:
  static constexpr std::size_t kCoalesceBytes = std::size_t{16} * 1024;
  boost::beast::error_code ErrorOf(int ret);
  SSL* ssl_;
};

}  // namespace kl::net

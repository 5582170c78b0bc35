#include "net/tls_stream.h"

#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "net/socket_reads.h"

namespace kl::net {

namespace asio = boost::asio;

namespace {

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE (and ends the process) when the
// peer has gone. This one sends with MSG_NOSIGNAL: the write fails with EPIPE instead.
int SocketWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = 0;
  do {
    n = ::send(BIO_get_fd(bio, nullptr), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

// Set while a read must not wait: the socket stays blocking, this one recv does not.
thread_local bool t_read_arrived_only = false;

int SocketRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = 0;
  do {
    n = ::recv(BIO_get_fd(bio, nullptr), data, static_cast<size_t>(size), t_read_arrived_only ? MSG_DONTWAIT : 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  NoteSocketRead(static_cast<std::size_t>(size), n);
  return static_cast<int>(n);
}

int SocketPuts(BIO* bio, const char* text) { return SocketWrite(bio, text, static_cast<int>(std::strlen(text))); }

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    // Reads and writes of its own; the descriptor handling (BIO_set_fd, BIO_get_fd, close flag) is
    // the stock socket BIO's.
    const BIO_METHOD* stock = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "nosignal socket");
    BIO_meth_set_write(m, SocketWrite);
    BIO_meth_set_read(m, SocketRead);
    BIO_meth_set_puts(m, SocketPuts);
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(stock));
    BIO_meth_set_create(m, BIO_meth_get_create(stock));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(stock));
    return m;
  }();
  return method;
}

}  // namespace

TlsStream::TlsStream(int fd, SSL_CTX* ctx) : ssl_(SSL_new(ctx)) {
  if (ssl_ == nullptr) return;
  BIO* bio = BIO_new(SocketMethod());
  if (bio == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl_, bio, bio);
  // One read takes a record's header and body, and whatever follows it (Pending() sees that too).
  SSL_set_read_ahead(ssl_, 1);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

boost::beast::error_code TlsStream::ErrorOf(int ret) {
  int err = SSL_get_error(ssl_, ret);
  boost::beast::error_code ec;
  switch (err) {
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;  // close_notify
      break;
    case SSL_ERROR_WANT_READ:
      ec = asio::error::would_block;  // ReadArrived, before a whole record came
      break;
    case SSL_ERROR_SYSCALL:
      // Nothing queued and no errno: the peer closed the socket without close_notify, or the server
      // shut it down. Either way the stream has ended.
      if (ERR_peek_error() == 0) {
        ec = errno != 0 ? boost::beast::error_code(errno, boost::system::system_category())
                        : boost::beast::error_code(asio::error::eof);
        break;
      }
      [[fallthrough]];
    default: {
      unsigned long code = ERR_get_error();
      ec = code != 0 ? boost::beast::error_code(static_cast<int>(code), asio::error::get_ssl_category())
                     : boost::beast::error_code(asio::ssl::error::unspecified_system_error);
      break;
    }
  }
  ERR_clear_error();
  return ec;
}

void TlsStream::Handshake(boost::beast::error_code& ec) {
  if (ssl_ == nullptr) {
    ec = asio::error::no_memory;
    return;
  }
  errno = 0;
  int ret = SSL_accept(ssl_);
  ec = ret == 1 ? boost::beast::error_code() : ErrorOf(ret);
}

void TlsStream::Shutdown() {
  if (ssl_ == nullptr) return;
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

bool TlsStream::Pending() const { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }

std::size_t TlsStream::Read(void* data, std::size_t size, boost::beast::error_code& ec) {
  std::size_t n = 0;
  errno = 0;
  int ret = SSL_read_ex(ssl_, data, size, &n);
  ec = ret == 1 ? boost::beast::error_code() : ErrorOf(ret);
  return ret == 1 ? n : 0;
}

std::size_t TlsStream::ReadArrived(void* data, std::size_t size, boost::beast::error_code& ec) {
  t_read_arrived_only = true;
  std::size_t n = Read(data, size, ec);
  t_read_arrived_only = false;
  return n;
}

std::size_t TlsStream::Write(const void* data, std::size_t size, boost::beast::error_code& ec) {
  std::size_t n = 0;
  errno = 0;
  int ret = SSL_write_ex(ssl_, data, size, &n);
  ec = ret == 1 ? boost::beast::error_code() : ErrorOf(ret);
  return ret == 1 ? n : 0;
}

}  // namespace kl::net

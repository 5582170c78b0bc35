// The throwing forms of read_some and write_some that Beast's synchronous stream concepts ask for,
// made from a stream's error-code forms. A stream derives from SyncStreamForms<itself> and says
// `using SyncStreamForms<itself>::read_some; using SyncStreamForms<itself>::write_some;`.
// Internal to kl_net.
#pragma once

#include <boost/beast/core/error.hpp>
#include <cstddef>

namespace kl::net {

template <class Stream>
class SyncStreamForms {
 public:
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::beast::error_code ec;
    std::size_t n = static_cast<Stream&>(*this).read_some(buffers, ec);
    if (ec) throw boost::beast::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::beast::error_code ec;
    std::size_t n = static_cast<Stream&>(*this).write_some(buffers, ec);
    if (ec) throw boost::beast::system_error(ec);
    return n;
  }
};

}  // namespace kl::net

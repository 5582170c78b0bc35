// Whether the last read from a socket on this thread took all the room it was given. Readiness is
// reported once for each arrival, so a connection whose last read filled its buffer is read again
// before it waits: the rest of what arrived may still be in the socket, and nothing would say so.
// Internal to kl_net.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kl::net {

inline thread_local bool t_socket_read_filled = false;

inline void NoteSocketRead(std::size_t room, ssize_t got) {
  t_socket_read_filled = got > 0 && static_cast<std::size_t>(got) == room;
}

}  // namespace kl::net

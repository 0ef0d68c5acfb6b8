// Whether a database connection's socket is still open, without a round
// trip: a non-blocking peek. An idle connection has nothing to read; a
// closed one reads as end of file, and a server that said something
// unasked (a termination notice) is about to close it.
#pragma once

#include <sys/socket.h>

#include <cerrno>

namespace sqldb {

inline bool SocketAlive(int fd) {
  if (fd < 0) return false;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace sqldb

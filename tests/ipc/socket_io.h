// Whole reads and writes on a plain socket, for tests that play the other end by hand.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

// False when the peer closed or the socket failed before `size` bytes came.
inline bool ReadExactly(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size) {
    ssize_t n = recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= n;
  }
  return true;
}

inline bool SendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= n;
  }
  return true;
}

// The program's socket, played by a test: what a host sends, seen frame by frame, and what it
// hears, chosen by the test.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "browser_fixture.h"

namespace harness {

// The program's socket, played by the test: takes one host at a time, greets it, and keeps every
// frame it sends.
class StandIn {
 public:
  explicit StandIn(const std::string& path) : path_(path) {
    unlink(path.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listen_fd_, 4) != 0) {
      Crash();
    }
  }
  ~StandIn() { Crash(); }

  // Accepts the host and sends the greeting (110) with this connection id.
  bool Accept(uint32_t connection_id) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (listen_fd_ < 0 || poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) != 1) return false;
    fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    FrameWriter greeting(hostframe::kConnected, connection_id);
    return fd_ >= 0 && Send(greeting);
  }
  // A host waits to be accepted.
  bool Pending() {
    pollfd p{listen_fd_, POLLIN, 0};
    return listen_fd_ >= 0 && poll(&p, 1, 0) == 1;
  }
  bool Send(const FrameWriter& frame) {
    return send(fd_, frame.bytes().data(), frame.bytes().size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.bytes().size());
  }
  // Waits until `count` frames have come.
  std::vector<Frame> Frames(size_t count) {
    WaitUntil([&] {
      pollfd p{fd_, POLLIN, 0};
      while (fd_ >= 0 && poll(&p, 1, 10) == 1) {
        uint8_t buffer[65536];
        ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
        if (n <= 0) return true;
        pending_.insert(pending_.end(), buffer, buffer + n);
      }
      while (pending_.size() >= 8 && pending_.size() >= hostframe::LoadU32(pending_.data())) {
        uint32_t size = hostframe::LoadU32(pending_.data());
        frames_.emplace_back(pending_.begin(), pending_.begin() + size);
        pending_.erase(pending_.begin(), pending_.begin() + size);
      }
      return frames_.size() >= count;
    });
    return frames_;
  }
  // Gone as a killed program goes: the connection drops, the socket file stays.
  void Crash() {
    if (fd_ >= 0) close(fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
    fd_ = listen_fd_ = -1;
  }

 private:
  std::string path_;
  int listen_fd_ = -1;
  int fd_ = -1;
  std::vector<uint8_t> pending_;
  std::vector<Frame> frames_;
};

}  // namespace harness

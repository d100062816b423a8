/*
 * Relays X connections between clients and the real server, and can keep back one client's
 * requests from a focus change on. The constructor finds a free display number, listens on it and
 * starts a thread that runs the poll loop in Run. Each accepted client gets a Pair with its own
 * server connection; its bytes go from `unread`, cut into whole requests, to `held` or
 * `to_server`, while the server's bytes pass straight through `to_client`. The test's thread
 * speaks to the loop through the atomics and a wake pipe, and the pairs belong to the loop alone.
 */
#include "slow_x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;
// The request's major opcode, the first byte of a request in the X protocol.
constexpr uint8_t kSetInputFocus = 42;

// A listening socket at `path`, or in the abstract namespace under that name (where X clients on
// Linux look first); or, with `listen_there` false, a connection to `path`.
int UnixSocket(const std::string& path, bool listen_there, bool abstract = false) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (listen_there ? SOCK_NONBLOCK : 0), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract name starts with a zero byte, so the text is shifted by one. The limit leaves room
  // for that byte and a closing zero.
  std::strncpy(addr.sun_path + (abstract ? 1 : 0), path.c_str(), sizeof addr.sun_path - 2);
  // The length of an abstract address decides its name, and trailing zeros would count as part of
  // it. For /tmp/.X11-unix/X800 that is the offset of sun_path plus 1 plus 19.
  const socklen_t length =
      abstract ? static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size()) : sizeof addr;
  const bool ok = fd >= 0 && (listen_there ? bind(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0 &&
                                                 listen(fd, 16) == 0
                                           : connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0);
  if (!ok && fd >= 0) close(fd);
  return ok ? fd : -1;
}

// One client's connection and the relay's own to the server. The client's bytes are cut into
// whole requests, so that a hold begins at one.
struct Pair {
  int client = -1, server = -1;
  bool little_endian = true, set_up = false, done = false;
  std::string unread;              // the client's bytes not yet a whole request
  std::string to_server, held, to_client;
  std::optional<Clock::time_point> held_until;
  ~Pair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }

  // Reads a number from `unread` in the client's byte order: the bytes 1, 2 give 513 for a
  // little-endian client and 258 for a big-endian one. The caller checks that enough bytes are
  // there.
  uint32_t Card(size_t at, size_t size) const {
    uint32_t v = 0;
    for (size_t i = 0; i < size; ++i) {
      const uint32_t byte = static_cast<uint8_t>(unread[at + i]);
      v |= little_endian ? byte << (8 * i) : byte << (8 * (size - 1 - i));
    }
    return v;
  }
  // The length of the whole unit (the set-up, or a request) at the front, or 0 while unknown.
  size_t NextUnit() const {
    auto pad = [](size_t n) { return (n + 3) & ~size_t{3}; };
    // The set-up is 12 bytes, then the authorization name and data, each padded to four. A name of
    // 18 bytes and data of 16 make 12 + 20 + 16 = 48.
    if (!set_up) return unread.size() < 12 ? 0 : 12 + pad(Card(6, 2)) + pad(Card(8, 2));
    if (unread.size() < 4) return 0;
    // A request gives its length in units of four bytes, header included; 3 means 12 bytes.
    if (const uint32_t words = Card(2, 2)) return size_t{words} * 4;
    return unread.size() < 8 ? 0 : size_t{Card(4, 4)} * 4;  // BIG-REQUESTS
  }
};

// Appends what the descriptor has to read, if poll said so; false when its peer is gone.
bool ReadSome(const pollfd& polled, std::string& into) {
  // Hang-ups and errors are read as well, so that recv can deliver what is left and then report
  // the end.
  if (!(polled.revents & (POLLIN | POLLHUP | POLLERR))) return true;
  char buffer[65536];
  ssize_t n = recv(polled.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n > 0) into.append(buffer, static_cast<size_t>(n));
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

// Sends until nothing is left or the socket is full. The rest stays in `bytes`, for which Run then
// asks poll for POLLOUT.
bool WriteSome(int fd, std::string& bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    bytes.erase(0, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

SlowXDisplay::SlowXDisplay(const std::string& server) {
  server_path_ = "/tmp/.X11-unix/X" + server.substr(server.find(':') + 1);
  for (int n = 800; n < 900 && listen_fd_ < 0; ++n) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
    if (access(path.c_str(), F_OK) == 0 || access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) {
      continue;
    }
    const int abstract = UnixSocket(path, true, true);
    if (abstract < 0) continue;
    if ((listen_fd_ = UnixSocket(path, true)) >= 0) {
      number_ = n;
      abstract_fd_ = abstract;
    } else {
      close(abstract);
    }
  }
  // The destructor does not run when a constructor throws, so what was opened is undone here.
  if (listen_fd_ < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (listen_fd_ >= 0) {
      close(listen_fd_);
      close(abstract_fd_);
      unlink(("/tmp/.X11-unix/X" + std::to_string(number_)).c_str());
    }
    throw std::runtime_error("no display for the relay");
  }
  thread_ = std::thread([this] { Run(); });
}

SlowXDisplay::~SlowXDisplay() {
  (void)!write(wake_[1], "q", 1);
  // The thread polls these descriptors, so it must have ended before they are closed.
  thread_.join();
  close(listen_fd_);
  close(abstract_fd_);
  close(wake_[0]);
  close(wake_[1]);
  unlink(("/tmp/.X11-unix/X" + std::to_string(number_)).c_str());
}

void SlowXDisplay::HoldNextFocusChange(std::chrono::milliseconds at_most) {
  released_ = false;
  hold_ms_ = at_most.count();
  // Armed last: the loop looks at the time and the release flag once it has seen this one.
  armed_ = true;
}

void SlowXDisplay::Release() {
  armed_ = false;
  // Set before the wake-up byte is written, so the loop finds it when poll returns. Disarming as
  // well means no later focus change is held.
  released_ = true;
  (void)!write(wake_[1], "r", 1);
}

void SlowXDisplay::Run() {
  std::vector<std::unique_ptr<Pair>> pairs;
  for (;;) {
    const Clock::time_point now = Clock::now();
    for (auto& p : pairs) {
      // A hold ends when the test lets go or its time is up; what waited goes on, in order.
      if (p->held_until && (released_ || now >= *p->held_until)) {
        p->held_until.reset();
        p->to_server += p->held;
        p->held.clear();
      }
    }
    int timeout = -1;
    for (const auto& p : pairs) {
      if (!p->held_until) continue;
      // Rounded up, so that poll does not return just short of the deadline and spin with a
      // timeout of 0.
      const long left = std::max(0L, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(*p->held_until - now).count()));
      timeout = static_cast<int>(timeout < 0 ? left : std::min<long>(timeout, left));
    }
    // The first three places are fixed; pair i then has its client at 3 + 2i and its server at 4 +
    // 2i. The loop below relies on this, so pairs are removed and added after it.
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}, {abstract_fd_, POLLIN, 0}};
    for (const auto& p : pairs) {
      // POLLOUT is asked for while something waits to be sent; otherwise a writable socket would
      // wake poll at once each time round.
      fds.push_back({p->client, static_cast<short>(POLLIN | (p->to_client.empty() ? 0 : POLLOUT)), 0});
      fds.push_back({p->server, static_cast<short>(POLLIN | (p->to_server.empty() ? 0 : POLLOUT)), 0});
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      char why = 0;
      while (read(wake_[0], &why, 1) == 1) {
        if (why == 'q') return;
      }
    }
    for (size_t i = 0; i < pairs.size(); ++i) {
      Pair& p = *pairs[i];
      if (!ReadSome(fds[3 + 2 * i], p.unread) || !ReadSome(fds[4 + 2 * i], p.to_client)) p.done = true;
      // The set-up's first byte tells the byte order, and it must be known before NextUnit reads
      // any length.
      if (!p.set_up && !p.unread.empty()) p.little_endian = p.unread[0] == 'l';
      for (size_t unit; (unit = p.NextUnit()) > 0 && p.unread.size() >= unit;) {
        // The exchange comes last in the test, so the hold is used up by a focus change and by one
        // client alone. That request itself is the first to be held.
        if (p.set_up && static_cast<uint8_t>(p.unread[0]) == kSetInputFocus && armed_.exchange(false)) {
          p.held_until = Clock::now() + std::chrono::milliseconds(hold_ms_.load());
        }
        (p.held_until ? p.held : p.to_server).append(p.unread, 0, unit);
        p.unread.erase(0, unit);
        p.set_up = true;
      }
      if (!WriteSome(p.server, p.to_server) || !WriteSome(p.client, p.to_client)) p.done = true;
    }
    std::erase_if(pairs, [](const std::unique_ptr<Pair>& p) { return p->done; });
    for (const pollfd& listening : {fds[1], fds[2]}) {
      if (!(listening.revents & POLLIN)) continue;
      int client = accept4(listening.fd, nullptr, nullptr, SOCK_CLOEXEC);
      int server = client >= 0 ? UnixSocket(server_path_, false) : -1;
      if (server >= 0) {
        pairs.push_back(std::make_unique<Pair>());
        pairs.back()->client = client;
        pairs.back()->server = server;
      } else if (client >= 0) {
        // Without a server connection the client is closed, and sees its display refuse it.
        close(client);
      }
    }
  }
}

}  // namespace harness

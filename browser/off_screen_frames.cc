#include "browser/off_screen_frames.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "browser/main_message_loop.h"
#include "common/logging.h"
#include "platform/runtime_dir.h"
#include "zkcipc/host_frame.h"

namespace client {
namespace {

using hostframe::Field;
using hostframe::FrameWriter;

constexpr size_t kTokenLength = 32;
// A connection that has not proven itself by then is closed.
constexpr auto kProofTimeout = std::chrono::seconds(10);
// What the frame socket carries: a pool, as the host maps it.
constexpr uint32_t kPoolRecord = 1;
constexpr uint32_t kPoolGoneRecord = 2;  // with no descriptor
// A window's cursor among its frames waiting for the frame socket (a popup is named by its surface).
constexpr uint32_t kCursorKey = 0xFFFFFFFF;

std::string NewToken() {
  unsigned char bytes[kTokenLength / 2];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// A descriptor handed between threads; closed unless taken.
struct OwnedFd {
  explicit OwnedFd(int fd) : fd(fd) {}
  ~OwnedFd() {
    if (fd >= 0) close(fd);
  }
  int Take() { return std::exchange(fd, -1); }
  int fd;
};

std::string DamageText(const engine::OffScreenFrame& frame) {
  std::string text;
  for (const platform::SurfaceRect& r : frame.damage) {
    text += std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
            std::to_string(r.height) + "\n";
  }
  return text;
}

}  // namespace

HeldFrame::~HeldFrame() {
  CloseDescriptor();
  if (release_) release_(frame_.buffer);
}

void HeldFrame::CloseDescriptor() {
  if (frame_.pool_fd >= 0) close(frame_.pool_fd);
  frame_.pool_fd = -1;
}

OffScreenFrames::OffScreenFrames(SendNotice send)
    : send_(std::move(send)), alive_(std::make_shared<OffScreenFrames*>(this)) {}

OffScreenFrames::~OffScreenFrames() {
  *alive_ = nullptr;
  Stop();
  if (stop_fd_ >= 0) close(stop_fd_);
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(socket_path_.c_str());
  }
  for (auto& [connection, host] : hosts_) {
    if (host.socket >= 0) close(host.socket);
  }
}

void OffScreenFrames::Stop() {
  if (!acceptor_.joinable()) return;
  uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) < 0) {}
  acceptor_.join();
}

bool OffScreenFrames::Listen() {
  if (listen_fd_ >= 0) return true;
  socket_path_ = platform::RuntimePath("trell-frames-" + std::to_string(getpid()));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path_.empty() || socket_path_.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  unlink(socket_path_.c_str());
  // The runtime folder is the user's alone; the socket is too, and each peer is checked besides.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || chmod(socket_path_.c_str(), 0600) != 0 ||
      listen(fd, 16) != 0) {
    TRELL_LOG(Error) << "the frame socket cannot listen at " << socket_path_ << ": " << strerror(errno);
    close(fd);
    return false;
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listen_fd_ = fd;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void OffScreenFrames::AcceptLoop() {
  struct Pending {
    int fd;
    std::string token;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Pending> pending;
  for (;;) {
    std::vector<pollfd> fds = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const Pending& p : pending) fds.push_back({p.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = pending.size(); i-- > 0;) {
      Pending& p = pending[i];
      bool done = false, failed = now > p.deadline;
      if (fds[i + 2].revents) {
        char buffer[kTokenLength];
        ssize_t n = recv(p.fd, buffer, kTokenLength - p.token.size(), MSG_DONTWAIT);
        if (n > 0) p.token.append(buffer, static_cast<size_t>(n));
        failed = failed || n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        done = p.token.size() == kTokenLength;
      }
      if (done) {
        auto socket = std::make_shared<OwnedFd>(p.fd);
        RunOnMainThread([alive = alive_, token = std::move(p.token), socket] {
          if (*alive) (*alive)->Attach(token, socket->Take());
        });
      } else if (failed) {
        close(p.fd);
      }
      if (done || failed) pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      ucred peer{};
      socklen_t length = sizeof peer;
      // Only the user's own processes; the token then says which host it is.
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid()) {
        TRELL_LOG(Warning) << "the frame socket refused a process of another user";
        close(fd);
        continue;
      }
      pending.push_back({fd, "", now + kProofTimeout});
    }
  }
  for (const Pending& p : pending) close(p.fd);
}

bool OffScreenFrames::PrepareHost(uint32_t connection) {
  if (!Listen()) return false;
  auto [it, added] = hosts_.try_emplace(connection);
  if (!added) return true;
  it->second.token = NewToken();
  FrameWriter notice(hostframe::kFrameSocket, connection);
  notice.SetText(Field::kPath, socket_path_).SetText(Field::kToken, it->second.token);
  send_(notice.bytes());
  return true;
}

void OffScreenFrames::Attach(const std::string& token, int socket) {
  for (auto& [connection, host] : hosts_) {
    if (host.token != token) continue;
    if (host.socket >= 0) {
      // A host that lost its socket (its side closed it) may connect again; a live one stays.
      pollfd old{host.socket, POLLRDHUP, 0};
      if (poll(&old, 1, 0) <= 0 || !(old.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        TRELL_LOG(Warning) << "host " << connection << " has a frame socket already; the second is closed";
        close(socket);
        return;
      }
      close(host.socket);
      host.pools_sent.clear();
    }
    host.socket = socket;
    auto waiting = std::move(host.waiting);
    host.waiting.clear();
    for (auto& [key, entry] : waiting) Deliver(connection, host, key.first, entry.first, std::move(entry.second));
    return;
  }
  TRELL_LOG(Warning) << "the frame socket refused a connection with an unknown token";
  close(socket);
}

void OffScreenFrames::OnFrame(uint32_t connection, int window, int browser, std::shared_ptr<HeldFrame> frame) {
  auto it = hosts_.find(connection);
  if (it == hosts_.end()) return;  // the host is gone: the frame is given back
  Host& host = it->second;
  if (host.socket < 0) {
    // Only the newest counts; the one it replaces is given back.
    const engine::OffScreenFrame& f = frame->frame();
    const uint32_t key = f.cursor ? kCursorKey : f.popup ? f.surface : 0;
    host.waiting[{window, key}] = {browser, std::move(frame)};
    return;
  }
  Deliver(connection, host, window, browser, std::move(frame));
}

void OffScreenFrames::OnCursorHidden(uint32_t connection, int window, int browser) {
  auto it = hosts_.find(connection);
  if (it == hosts_.end()) return;
  it->second.waiting.erase({window, kCursorKey});
  // A cursor of no size: none shown.
  FrameWriter notice(hostframe::kOffScreenCursor, connection);
  notice.Set(Field::kWindowId, static_cast<uint32_t>(window)).Set(Field::kBrowserId, static_cast<uint32_t>(browser));
  send_(notice.bytes());
}

void OffScreenFrames::OnPopupGone(uint32_t connection, int window, int browser, uint32_t popup) {
  auto it = hosts_.find(connection);
  if (it == hosts_.end()) return;
  // A popup the host never saw goes unheard of.
  if (it->second.waiting.erase({window, popup}) || it->second.socket < 0) return;
  FrameWriter notice(hostframe::kOffScreenPopupGone, connection);
  notice.Set(Field::kWindowId, static_cast<uint32_t>(window))
      .Set(Field::kBrowserId, static_cast<uint32_t>(browser))
      .Set(Field::kPopup, popup);
  send_(notice.bytes());
}

bool OffScreenFrames::SendPool(Host& host, const engine::OffScreenFrame& frame) {
  // A pool the client made larger comes again, so that the host maps all of it.
  auto sent = host.pools_sent.find(frame.pool);
  if (sent != host.pools_sent.end() && sent->second >= frame.pool_size) return true;
  // A read-only descriptor of the pool's own: the host reads the pixels, and can neither write
  // them nor shrink the pool under the toolkit (whose next paint would end the program).
  const std::string own = "/proc/self/fd/" + std::to_string(frame.pool_fd);
  int readonly = open(own.c_str(), O_RDONLY | O_CLOEXEC);
  if (readonly < 0) return false;
  const bool sent_whole = FlushGone(host) && SendRecord(host, kPoolRecord, frame.pool, frame.pool_size, readonly);
  close(readonly);
  if (!sent_whole) return false;
  host.pools_sent[frame.pool] = frame.pool_size;
  return true;
}

bool OffScreenFrames::SendRecord(Host& host, uint32_t kind, uint64_t pool, uint64_t size, int fd) {
  unsigned char record[24] = {};
  std::memcpy(record, &kind, 4);
  std::memcpy(record + 8, &pool, 8);
  std::memcpy(record + 16, &size, 8);
  iovec io{record, sizeof record};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  }
  return sendmsg(host.socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof record);
}

bool OffScreenFrames::FlushGone(Host& host) {
  size_t sent = 0;
  while (sent < host.gone_unsent.size() && SendRecord(host, kPoolGoneRecord, host.gone_unsent[sent], 0, -1)) ++sent;
  host.gone_unsent.erase(host.gone_unsent.begin(), host.gone_unsent.begin() + static_cast<std::ptrdiff_t>(sent));
  return host.gone_unsent.empty();
}

void OffScreenFrames::OnPoolGone(uint64_t pool) {
  // A host reads its frame socket as frames come: one that gets none for a while finds the records
  // of pools that went later (never so many that they cost more than the mappings they free).
  constexpr size_t kMostUnsent = 1 << 16;
  for (auto& [connection, host] : hosts_) {
    auto sent = host.pools_sent.find(pool);
    if (sent == host.pools_sent.end()) continue;
    host.pools_sent.erase(sent);
    if (host.socket < 0) continue;
    if (!FlushGone(host) || !SendRecord(host, kPoolGoneRecord, pool, 0, -1)) {
      if (host.gone_unsent.size() < kMostUnsent) host.gone_unsent.push_back(pool);
    }
  }
}

void OffScreenFrames::Deliver(uint32_t connection, Host& host, int window, int browser,
                              std::shared_ptr<HeldFrame> held) {
  const engine::OffScreenFrame& frame = held->frame();
  if (!SendPool(host, frame)) return DropSocket(connection, host, "it does not read its frame socket");
  // The host has the pool now; the frame's own copy of the descriptor is not needed.
  held->CloseDescriptor();
  const hostframe::FrameType type = frame.cursor  ? hostframe::kOffScreenCursor
                                    : frame.popup ? hostframe::kOffScreenPopupFrame
                                                  : hostframe::kOffScreenFrame;
  FrameWriter notice(type, connection);
  if (frame.popup) notice.Set(Field::kPopup, frame.surface).Set(Field::kX, frame.x).Set(Field::kY, frame.y);
  if (frame.cursor) notice.Set(Field::kHotspotX, frame.x).Set(Field::kHotspotY, frame.y);
  notice.Set(Field::kWindowId, static_cast<uint32_t>(window))
      .Set(Field::kBrowserId, static_cast<uint32_t>(browser))
      .Set(Field::kBuffer, frame.buffer)
      .Set(Field::kPool, frame.pool)
      .Set(Field::kOffset, frame.offset)
      .Set(Field::kWidth, frame.width)
      .Set(Field::kHeight, frame.height)
      .Set(Field::kStride, frame.stride)
      .Set(Field::kFormat, frame.format)
      .Set(Field::kScale, static_cast<uint32_t>(frame.scale))
      .Set(Field::kSequence, frame.sequence)
      .SetText(Field::kDamage, DamageText(frame));
  if (frame.cursor) {
    // A cursor is a copy of its own, read at once: the one before it of the window is let go of,
    // also for a host that never gives cursors back.
    auto before = host.cursors.find(window);
    if (before != host.cursors.end()) host.held.erase(before->second);
    host.cursors[window] = frame.buffer;
  }
  host.held[frame.buffer] = {window, std::move(held)};
  send_(notice.bytes());
}

bool OffScreenFrames::Release(uint32_t connection, int window, uint64_t buffer) {
  auto it = hosts_.find(connection);
  if (it == hosts_.end()) return false;
  auto held = it->second.held.find(buffer);
  // Only a buffer this host holds for that window: never another host's.
  if (held == it->second.held.end() || held->second.first != window) return false;
  it->second.held.erase(held);
  return true;
}

void OffScreenFrames::DropSocket(uint32_t connection, Host& host, const char* why) {
  TRELL_LOG(Warning) << "host " << connection << " gets no more off-screen frames: " << why;
  if (host.socket >= 0) close(host.socket);
  // A host that connects again gets every pool anew, and the frames from then on.
  host.socket = -1;
  host.pools_sent.clear();
  host.gone_unsent.clear();
  host.cursors.clear();
  host.held.clear();
  host.waiting.clear();
}

void OffScreenFrames::ForgetHost(uint32_t connection) {
  auto it = hosts_.find(connection);
  if (it == hosts_.end()) return;
  if (it->second.socket >= 0) close(it->second.socket);
  hosts_.erase(it);
}

}  // namespace client

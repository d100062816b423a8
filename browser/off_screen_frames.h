// Off-screen browsers' frames on their way to their hosts. The pixels never cross the host link:
// each host maps the browsers' shared-memory pools, whose descriptors it receives once over a
// Unix socket of its own (the frame socket); the host link carries only frame notices.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/off_screen.h"

namespace client {

// One frame from its arrival until its host gives it back (or can no longer): its buffer is
// given back (`release`) and its descriptor closed when the last owner lets go.
class HeldFrame {
 public:
  HeldFrame(engine::OffScreenFrame frame, std::function<void(uint64_t buffer)> release)
      : frame_(std::move(frame)), release_(std::move(release)) {}
  ~HeldFrame();
  HeldFrame(const HeldFrame&) = delete;
  HeldFrame& operator=(const HeldFrame&) = delete;
  engine::OffScreenFrame& frame() { return frame_; }
  void CloseDescriptor();

 private:
  engine::OffScreenFrame frame_;
  std::function<void(uint64_t buffer)> release_;
};

// Main thread, except where said.
class OffScreenFrames {
 public:
  // Sends a finished notice to the host it names (the frame's connection id).
  using SendNotice = std::function<void(const std::vector<uint8_t>& frame)>;

  explicit OffScreenFrames(SendNotice send);
  ~OffScreenFrames();
  OffScreenFrames(const OffScreenFrames&) = delete;
  OffScreenFrames& operator=(const OffScreenFrames&) = delete;

  // Before a host's first off-screen browser: the frame socket listens (once), the host gets its
  // place and a token of its own (154). False when the socket cannot listen.
  bool PrepareHost(uint32_t connection);
  // A browser's new frame, or its popup's.
  void OnFrame(uint32_t connection, int window, int browser, std::shared_ptr<HeldFrame> frame);
  // The browser's popup closed: the host draws it no more.
  void OnPopupGone(uint32_t connection, int window, int browser, uint32_t popup);
  // The page wants no cursor over it.
  void OnCursorHidden(uint32_t connection, int window, int browser);
  // A pool went: the hosts that have it hear so over their frame socket, and may unmap it.
  void OnPoolGone(uint64_t pool);
  // The host is done with a buffer; false when it holds no such buffer of that window.
  bool Release(uint32_t connection, int window, uint64_t buffer);
  // Everything of a host that left goes: its socket, its frames (given back).
  void ForgetHost(uint32_t connection);

  const std::string& socket_path() const { return socket_path_; }
  // No connection is taken from now on (at shutdown, before the main loop goes).
  void Stop();

 private:
  struct Host {
    std::string token;
    int socket = -1;  // the frame socket's connection, once the host made it
    std::map<uint64_t, uint64_t> pools_sent;  // pool -> the size the host was given
    // Frames that came before the host's frame socket: the newest per window, per popup and cursor.
    std::map<std::pair<int, uint32_t>, std::pair<int, std::shared_ptr<HeldFrame>>> waiting;  // (window, popup, 0 or kCursorKey) -> (browser, frame)
    std::map<uint64_t, std::pair<int, std::shared_ptr<HeldFrame>>> held;  // buffer -> (window, frame)
    std::map<int, uint64_t> cursors;      // window -> its newest cursor's buffer
    std::vector<uint64_t> gone_unsent;    // pools gone whose record found the socket full
  };

  bool Listen();
  void AcceptLoop();
  // Main thread: a connection that proved itself with `token`.
  void Attach(const std::string& token, int socket);
  void Deliver(uint32_t connection, Host& host, int window, int browser, std::shared_ptr<HeldFrame> frame);
  bool SendPool(Host& host, const engine::OffScreenFrame& frame);
  // A pool record over the host's frame socket (with the pool's descriptor, or none).
  bool SendRecord(Host& host, uint32_t kind, uint64_t pool, uint64_t size, int fd);
  // Sends what the socket had no room for before; false while it still has none.
  bool FlushGone(Host& host);
  void DropSocket(uint32_t connection, Host& host, const char* why);

  SendNotice send_;
  // Main thread: whether this object still exists, for the acceptor's tasks, which may outlive it.
  std::shared_ptr<OffScreenFrames*> alive_;
  std::map<uint32_t, Host> hosts_;
  std::string socket_path_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::thread acceptor_;
};

}  // namespace client

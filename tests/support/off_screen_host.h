// The host's side of off-screen browsers: the frame socket, the pools it maps, and the frames
// read out of them, as a host application would do it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace harness {

// One frame notice and the pixels it names (copied out of the pool, so the buffer can go back).
struct SeenFrame {
  uint32_t window = 0, browser = 0;
  uint64_t buffer = 0, pool = 0, sequence = 0;
  uint32_t width = 0, height = 0, stride = 0, format = 0, scale = 0;
  uint32_t popup = 0;    // a popup's frame: the popup
  int32_t x = 0, y = 0;  // a popup's place in its browser, logical pixels; a cursor's hot spot
  std::string damage;
  uint32_t corner = 0;           // the top-left pixel, read in place
  std::vector<uint32_t> pixels;  // width * height, 0xAARRGGBB; empty when not copied

  uint32_t At(uint32_t x, uint32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  // Whether every pixel of the rectangle has `rgb` (alpha ignored).
  bool AllOf(uint32_t rgb, uint32_t x, uint32_t y, uint32_t w, uint32_t h) const;
};

class OffScreenHost {
 public:
  explicit OffScreenHost(HostConnection& link) : link_(link) {}
  ~OffScreenHost();
  OffScreenHost(const OffScreenHost&) = delete;
  OffScreenHost& operator=(const OffScreenHost&) = delete;

  // Waits for the program's frame socket notice and connects with its token.
  bool ConnectFrameSocket(Clock::duration timeout = kDeadline);
  int frame_socket() const { return socket_; }

  // The next frame of `window` whose pixels satisfy `match`; every frame seen is given back at once.
  template <typename F>
  std::optional<SeenFrame> FrameWhere(uint32_t window, F match, Clock::duration timeout = kDeadline) {
    const Clock::time_point end = Clock::now() + timeout;
    while (Clock::now() < end) {
      std::optional<SeenFrame> frame = NextFrame(window, end - Clock::now());
      if (frame && match(*frame)) return frame;
    }
    return std::nullopt;
  }
  // The next frame of `window`, read and given back (unless `keep`); its pixels copied unless
  // `copy` is false (as a host that draws them in place).
  std::optional<SeenFrame> NextFrame(uint32_t window, Clock::duration timeout = kDeadline, bool keep = false,
                                     bool copy = true);
  // Bytes received over the frame socket so far.
  uint64_t socket_bytes() const { return socket_bytes_; }
  // Pools mapped now, and how many the program said went.
  size_t mapped_pools() const { return pools_.size(); }
  int pools_gone() const { return pools_gone_; }
  // The next frame of one of the window's popups (a select's list, a menu), read and given back.
  std::optional<SeenFrame> NextPopupFrame(uint32_t window, Clock::duration timeout = kDeadline);
  // The next cursor the window's page wants (x, y: its hot spot); width 0: none shown.
  std::optional<SeenFrame> NextCursor(uint32_t window, Clock::duration timeout = kDeadline);
  // Whether the program says the popup closed (its frames not read by then are given back).
  bool WaitPopupGone(uint32_t window, uint32_t popup, Clock::duration timeout = kDeadline);
  void Release(uint32_t window, uint64_t buffer);

 private:
  struct Pool {
    int fd = -1;
    uint64_t size = 0;
    const uint8_t* data = nullptr;
  };
  // Reads pool records until `pool` is known and `extent` bytes long at least.
  bool WaitPool(uint64_t pool, uint64_t extent, Clock::time_point end);
  std::optional<SeenFrame> Read(const std::vector<uint8_t>& notice, Clock::time_point end, bool keep, bool copy = true);

  HostConnection& link_;
  int socket_ = -1;
  uint64_t socket_bytes_ = 0;
  int pools_gone_ = 0;
  std::map<uint64_t, Pool> pools_;
};

// The host's commands for an off-screen browser.
hostframe::FrameWriter CreateOffScreenFrame(uint32_t window, uint32_t width, uint32_t height, const std::string& url,
                                            uint32_t frame_rate = 0, uint32_t scale = 0);
hostframe::FrameWriter PointerFrame(uint32_t window, uint32_t action, int x, int y, uint32_t button = 0, int dx = 0,
                                    int dy = 0);
hostframe::FrameWriter KeyFrame(uint32_t window, uint32_t evdev_key, bool pressed);

}  // namespace harness

// The host's side of off-screen pictures: the frame socket, the pools it maps, and each frame
// notice's pixels. On the connection's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "zkcipc/host_frame.h"
#include "trell/off_screen.h"

namespace trell {

class PictureReceiver {
 public:
  PictureReceiver() = default;
  ~PictureReceiver() { Reset(); }
  PictureReceiver(const PictureReceiver&) = delete;
  PictureReceiver& operator=(const PictureReceiver&) = delete;

  // A connection's frame socket (154): connects with its token; what an earlier connection mapped goes.
  bool Connect(const std::string& path, const std::string& token);
  // A frame notice (155, 162 or 166): its pixels to `deliver`, once its pool is here (waiting up to
  // `wait` for it). False when they cannot be read; the caller gives the buffer back either way.
  bool Read(const hostframe::FrameReader& notice, std::chrono::milliseconds wait,
            const std::function<void(const Picture&)>& deliver);
  void Reset();
  bool connected() const { return socket_ >= 0; }

 private:
  struct Pool {
    int fd = -1;
    uint64_t size = 0;
    const uint8_t* data = nullptr;
  };
  bool WaitPool(uint64_t pool, uint64_t extent, std::chrono::steady_clock::time_point end);
  bool ReadPoolRecord();

  int socket_ = -1;
  std::map<uint64_t, Pool> pools_;
};

}  // namespace trell

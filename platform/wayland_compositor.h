#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct SurfaceRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const SurfaceRect&) const = default;
};

// What a window on the private display showed at one commit. The pixels stay where the client
// drew them, in a shared-memory pool the receiver may map (`pool_fd`); until the receiver gives
// the buffer back (`WaylandCompositor::ReleaseBuffer`), the client draws its next frame elsewhere.
struct WaylandFrame {
  uint32_t surface = 0;  // the surface, as its client names it
  uint32_t window = 0;   // the window it belongs to: itself, or the window a popup opened from
  bool popup = false;    // a menu or list drawn over its window
  bool cursor = false;   // the pointer's picture while it is over the window
  // Where a popup's buffer's top-left goes in its window's buffer, in logical pixels (it may lie
  // partly outside the window); a cursor's hot spot in it; 0 for a window.
  int32_t x = 0, y = 0;
  // The part of the buffer that is the window (a toolkit may draw shadows around it), in logical
  // pixels; the whole buffer when the client says nothing.
  SurfaceRect geometry;
  uint64_t pool = 0;     // the pool's id: the same pool comes back with the same id
  int pool_fd = -1;      // a descriptor of the pool, owned by the frame's receiver
  uint64_t pool_size = 0;
  // The buffer's first byte, in this process's mapping of the pool; readable until the buffer is
  // given back, whatever the client does meanwhile.
  const uint8_t* pixels = nullptr;
  uint32_t offset = 0, width = 0, height = 0, stride = 0;
  uint32_t format = 0;  // a wl_shm format: 0 = ARGB8888 (premultiplied), 1 = XRGB8888
  int32_t scale = 1;
  std::vector<SurfaceRect> damage;  // in buffer pixels
  uint64_t sequence = 0;            // per surface, from 1
  uint64_t buffer = 0;              // give it back with ReleaseBuffer
};

// A Wayland compositor of the program's own, on a thread of its own, serving one private socket:
// windows made on it are ordinary on-screen windows to their toolkit, and their frames go to the
// receiver instead of a screen. Input is put in as a seat's pointer and keyboard would.
//
// Everything the receiver hears is called on the compositor's thread; every method is safe from
// any thread (it is posted there). Only the windows of the program's own process are reported
// (surfaces are named as that client names them), unless Start says otherwise; other clients are
// served but not shown.
class WaylandCompositor {
 public:
  struct Callbacks {
    std::function<void(WaylandFrame)> frame;
    // A window or popup went (its client hid or destroyed it, or the client left); `window` is the
    // window it belonged to (a window's own surface for a window).
    std::function<void(uint32_t surface, uint32_t window)> surface_gone;
    // The window wants no cursor shown over it.
    std::function<void(uint32_t window)> cursor_hidden;
    // A pool no frame of which is held any more, and that its client let go of: a receiver that
    // mapped it may unmap it (its id does not come back).
    std::function<void(uint64_t pool)> pool_gone;
  };

  // Listens at `socket_path` (created; its folder must be the caller's own). Null with `error`
  // set when it cannot. `shows` says whose windows are shown (reported), by the client's process:
  // by default the caller's own process only. Windows are named as their client names them, so one
  // process's at a time.
  static std::unique_ptr<WaylandCompositor> Start(const std::string& socket_path, Callbacks callbacks,
                                                  std::string* error, std::function<bool(int pid)> shows = nullptr);
  ~WaylandCompositor();
  WaylandCompositor(const WaylandCompositor&) = delete;
  WaylandCompositor& operator=(const WaylandCompositor&) = delete;

  const std::string& socket_path() const;

  // The receiver is done with a frame's buffer: the client may draw into it again, and the
  // window's next frame may come.
  void ReleaseBuffer(uint64_t buffer);
  // The size the window is asked to take, in logical pixels.
  void ResizeWindow(uint32_t surface, int32_t width, int32_t height);
  // The window draws at this many buffer pixels per logical pixel (1 or 2; its popups too): it is
  // put on an output of that scale. Windows start at 1.
  void SetScale(uint32_t surface, int32_t scale);
  // At most this many frames a second per window (0: as fast as the receiver gives buffers back).
  void SetFrameRate(uint32_t surface, uint32_t frames_per_second);

  // Input into a window, in its logical coordinates. The pointer and the keyboard enter the
  // window on their first event there. While the window has popups open, the pointer goes to the
  // popup under it (else to the window), and keys to the newest popup that holds the input (a
  // menu, a list), as a desktop's grab gives them.
  void PointerMotion(uint32_t surface, double x, double y);
  void PointerButton(uint32_t surface, uint32_t linux_button, bool pressed);
  // Scroll: `dx`/`dy` in logical pixels; `discrete` steps (wheel clicks) when not zero.
  void PointerAxis(uint32_t surface, double dx, double dy, int32_t discrete_x, int32_t discrete_y);
  void PointerLeave(uint32_t surface);
  // An evdev key code (the X keycode less 8) pressed or released.
  void Key(uint32_t surface, uint32_t evdev_key, bool pressed);
  void KeyboardFocus(uint32_t surface, bool focused);

  class Impl;

 private:
  explicit WaylandCompositor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform

// The private Wayland display against a bare client that does what a toolkit would not: frames
// held by the receiver hold the client's frame callbacks back; requests out of order or out of
// bounds end the client with the protocol's error and leave the display serving others; every
// order of going (buffer, pool, window, client) leaves the receiver's held frames readable and
// their release harmless; popups arrive placed in their window and take the pointer over them and
// the keys while they hold the input.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>

#include "platform/wayland_compositor.h"
#include "xdg-shell-client-protocol.h"

// The bare clients here end by disconnecting, leaving their objects to the library (as a client
// that dies would); what the compositor keeps is still checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libwayland-client.so"; }

namespace {

using platform::WaylandCompositor;
using platform::WaylandFrame;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(60);

class Receiver {
 public:
  void OnFrame(WaylandFrame frame) {
    std::lock_guard<std::mutex> lock(lock_);
    frames_.push_back(std::move(frame));
    changed_.notify_all();
  }
  void OnGone(uint32_t surface, uint32_t window) {
    std::lock_guard<std::mutex> lock(lock_);
    gone_.push_back(surface);
    gone_window_[surface] = window;
    changed_.notify_all();
  }
  // The window a gone surface belonged to (0: not gone).
  uint32_t GoneFrom(uint32_t surface) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = gone_window_.find(surface);
    return it == gone_window_.end() ? 0 : it->second;
  }
  std::optional<WaylandFrame> WaitFrame(uint32_t surface, Clock::duration timeout = kDeadline) {
    std::unique_lock<std::mutex> lock(lock_);
    std::optional<WaylandFrame> found;
    changed_.wait_until(lock, Clock::now() + timeout, [&] {
      for (auto it = frames_.begin(); it != frames_.end(); ++it) {
        if (it->surface == surface) {
          found = std::move(*it);
          frames_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool WaitGone(uint32_t surface) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_until(lock, Clock::now() + kDeadline,
                               [&] { return std::find(gone_.begin(), gone_.end(), surface) != gone_.end(); });
  }
  // Frames nobody waited for (their descriptors closed; buffers given back by the caller).
  std::deque<WaylandFrame> TakeAll() {
    std::lock_guard<std::mutex> lock(lock_);
    return std::exchange(frames_, {});
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<WaylandFrame> frames_;
  std::vector<uint32_t> gone_;
  std::map<uint32_t, uint32_t> gone_window_;
};

// A bare client of the display.
class Client {
 public:
  explicit Client(const std::string& path) : display_(wl_display_connect(path.c_str())) {
    if (!display_) return;
    registry_ = wl_display_get_registry(display_);
    static const wl_registry_listener kListener = {
        [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
          auto* self = static_cast<Client*>(data);
          const std::string i = interface;
          if (i == wl_compositor_interface.name) {
            self->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
          } else if (i == wl_shm_interface.name) {
            self->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
          } else if (i == xdg_wm_base_interface.name) {
            self->wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 2));
          } else if (i == wl_seat_interface.name) {
            self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 5));
          }
        },
        [](void*, wl_registry*, uint32_t) {},
    };
    wl_registry_add_listener(registry_, &kListener, this);
    wl_display_roundtrip(display_);
  }
  ~Client() {
    if (display_) wl_display_disconnect(display_);
  }
  bool ok() const { return display_ && compositor && shm && wm_base; }
  wl_display* display() { return display_; }
  // Round trip: true while the connection holds (no protocol error).
  bool Sync() { return wl_display_roundtrip(display_) >= 0; }
  // The error that ended the connection: the interface's name and the code; empty when none.
  std::string Error() {
    if (wl_display_get_error(display_) != EPROTO) return "";
    const wl_interface* interface = nullptr;
    uint32_t code = wl_display_get_protocol_error(display_, &interface, nullptr);
    return std::string(interface ? interface->name : "?") + ":" + std::to_string(code);
  }

  struct Buffer {
    wl_shm_pool* pool;
    wl_buffer* buffer;
    int fd;
    bool released = false;
  };
  // A one-colour buffer in a pool of its own.
  Buffer MakeBuffer(int width, int height, uint32_t argb, int32_t pool_size = 0) {
    const int32_t size = width * height * 4;
    int fd = memfd_create("test-pool", MFD_CLOEXEC);
    EXPECT_EQ(ftruncate(fd, size), 0);
    auto* pixels = static_cast<uint32_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    for (int i = 0; i < width * height; ++i) pixels[i] = argb;
    munmap(pixels, size);
    Buffer b{wl_shm_create_pool(shm, fd, pool_size ? pool_size : size), nullptr, fd};
    b.buffer = wl_shm_pool_create_buffer(b.pool, 0, width, height, width * 4, WL_SHM_FORMAT_ARGB8888);
    return b;
  }

  struct Window {
    wl_surface* surface;
    xdg_surface* xdg;
    xdg_toplevel* toplevel;
    uint32_t id() const { return wl_proxy_get_id(reinterpret_cast<wl_proxy*>(surface)); }
  };
  // A window, configured and acknowledged.
  Window MakeWindow() {
    Window w{wl_compositor_create_surface(compositor), nullptr, nullptr};
    w.xdg = xdg_wm_base_get_xdg_surface(wm_base, w.surface);
    static const xdg_surface_listener kListener = {
        [](void*, xdg_surface* s, uint32_t serial) { xdg_surface_ack_configure(s, serial); }};
    xdg_surface_add_listener(w.xdg, &kListener, nullptr);
    w.toplevel = xdg_surface_get_toplevel(w.xdg);
    wl_surface_commit(w.surface);
    Sync();
    return w;
  }

  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm_base = nullptr;
  wl_seat* seat = nullptr;

 private:
  wl_display* display_;
  wl_registry* registry_ = nullptr;
};

// Dispatches the client's events until `done` holds (false after the deadline or an error).
bool DispatchUntil(Client& client, const std::function<bool()>& done) {
  const auto end = Clock::now() + kDeadline;
  while (!done()) {
    if (Clock::now() > end) return false;
    wl_display_flush(client.display());
    if (wl_display_prepare_read(client.display()) != 0) {
      if (wl_display_dispatch_pending(client.display()) < 0) return false;
      continue;
    }
    pollfd p{wl_display_get_fd(client.display()), POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      if (wl_display_read_events(client.display()) < 0) return false;
    } else {
      wl_display_cancel_read(client.display());
    }
    if (wl_display_dispatch_pending(client.display()) < 0) return false;
  }
  return true;
}

class WaylandProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/trell-wayland-protocol-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    std::string error;
    compositor_ = WaylandCompositor::Start(
        folder_ + "/display",
        {[this](WaylandFrame f) { receiver_.OnFrame(std::move(f)); },
         [this](uint32_t s, uint32_t w) { receiver_.OnGone(s, w); }},
        &error);
    ASSERT_TRUE(compositor_) << error;
  }
  void TearDown() override {
    for (WaylandFrame& f : receiver_.TakeAll()) {
      close(f.pool_fd);
      compositor_->ReleaseBuffer(f.buffer);
    }
    compositor_.reset();
    rmdir(folder_.c_str());
  }
  std::unique_ptr<Client> Connect() {
    auto client = std::make_unique<Client>(compositor_->socket_path());
    EXPECT_TRUE(client->ok());
    return client;
  }

  std::string folder_;
  Receiver receiver_;
  std::unique_ptr<WaylandCompositor> compositor_;
};

TEST_F(WaylandProtocolTest, AFrameHeldByTheReceiverHoldsTheClientsNextFrameBack) {
  auto client = Connect();
  ASSERT_TRUE(client->ok());
  Client::Window window = client->MakeWindow();
  Client::Buffer buffer = client->MakeBuffer(64, 32, 0xFF336699);
  static const wl_buffer_listener kReleased = {[](void* data, wl_buffer*) { *static_cast<bool*>(data) = true; }};
  wl_buffer_add_listener(buffer.buffer, &kReleased, &buffer.released);
  bool done = false;
  static const wl_callback_listener kDone = {[](void* data, wl_callback* cb, uint32_t) {
    *static_cast<bool*>(data) = true;
    wl_callback_destroy(cb);
  }};
  wl_callback_add_listener(wl_surface_frame(window.surface), &kDone, &done);
  wl_surface_attach(window.surface, buffer.buffer, 0, 0);
  wl_surface_damage_buffer(window.surface, 0, 0, 64, 32);
  wl_surface_commit(window.surface);
  wl_display_flush(client->display());

  auto frame = receiver_.WaitFrame(window.id());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 64u);
  EXPECT_EQ(frame->height, 32u);
  EXPECT_EQ(frame->sequence, 1u);
  uint32_t first_pixel;
  std::memcpy(&first_pixel, frame->pixels, 4);
  EXPECT_EQ(first_pixel, 0xFF336699u);
  // The receiver's own mapping of the pool shows the same pixels at the frame's place.
  ASSERT_GE(frame->pool_fd, 0);
  void* mapped = mmap(nullptr, frame->pool_size, PROT_READ, MAP_SHARED, frame->pool_fd, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(mapped) + frame->offset, frame->pixels, frame->stride * frame->height), 0);
  munmap(mapped, frame->pool_size);
  close(frame->pool_fd);

  // A round trip answers everything sent before it: the frame is not done while held.
  ASSERT_TRUE(client->Sync());
  EXPECT_FALSE(done) << "the frame was done while the receiver held its buffer";
  EXPECT_FALSE(buffer.released);
  compositor_->ReleaseBuffer(frame->buffer);
  EXPECT_TRUE(DispatchUntil(*client, [&] { return done && buffer.released; }));
}

// Each case does something no toolkit does; the client is ended with the protocol's error (or
// left alone), and the display goes on serving a new client.
TEST_F(WaylandProtocolTest, RequestsOutOfOrderOrBoundsEndTheirClientOnly) {
  struct Case {
    const char* what;
    std::function<void(Client&)> act;
    std::string error;  // "interface:code"; empty: no error
  };
  const Case cases[] = {
      {"a second xdg_surface for one surface",
       [](Client& c) {
         wl_surface* s = wl_compositor_create_surface(c.compositor);
         xdg_wm_base_get_xdg_surface(c.wm_base, s);
         xdg_wm_base_get_xdg_surface(c.wm_base, s);
       },
       "xdg_wm_base:" + std::to_string(XDG_WM_BASE_ERROR_ROLE)},
      {"a toplevel for a surface that is gone",
       [](Client& c) {
         wl_surface* s = wl_compositor_create_surface(c.compositor);
         xdg_surface* x = xdg_wm_base_get_xdg_surface(c.wm_base, s);
         wl_surface_destroy(s);
         xdg_surface_get_toplevel(x);
       },
       "xdg_wm_base:" + std::to_string(XDG_WM_BASE_ERROR_DEFUNCT_SURFACES)},
      {"two roles for one xdg_surface",
       [](Client& c) {
         xdg_surface* x = xdg_wm_base_get_xdg_surface(c.wm_base, wl_compositor_create_surface(c.compositor));
         xdg_surface_get_toplevel(x);
         xdg_surface_get_toplevel(x);
       },
       "xdg_surface:" + std::to_string(XDG_SURFACE_ERROR_ALREADY_CONSTRUCTED)},
      {"a positioner sized zero",
       [](Client& c) { xdg_positioner_set_size(xdg_wm_base_create_positioner(c.wm_base), 0, 10); },
       "xdg_positioner:" + std::to_string(XDG_POSITIONER_ERROR_INVALID_INPUT)},
      {"a popup from a positioner never sized",
       [](Client& c) {
         Client::Window parent = c.MakeWindow();
         xdg_surface* x = xdg_wm_base_get_xdg_surface(c.wm_base, wl_compositor_create_surface(c.compositor));
         xdg_surface_get_popup(x, parent.xdg, xdg_wm_base_create_positioner(c.wm_base));
       },
       "xdg_wm_base:" + std::to_string(XDG_WM_BASE_ERROR_INVALID_POSITIONER)},
      {"a pool larger than its file",
       [](Client& c) {
         int fd = memfd_create("small", MFD_CLOEXEC);
         (void)!ftruncate(fd, 4096);
         wl_shm_create_pool(c.shm, fd, 1 << 20);
         close(fd);
       },
       "wl_shm:" + std::to_string(WL_SHM_ERROR_INVALID_FD)},
      {"a buffer past its pool's end",
       [](Client& c) {
         int fd = memfd_create("pool", MFD_CLOEXEC);
         (void)!ftruncate(fd, 4096);
         wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd, 4096);
         close(fd);
         wl_shm_pool_create_buffer(pool, 0, 64, 64, 256, WL_SHM_FORMAT_ARGB8888);
       },
       "wl_shm_pool:" + std::to_string(WL_SHM_ERROR_INVALID_STRIDE)},
      {"a scale of zero", [](Client& c) { wl_surface_set_buffer_scale(wl_compositor_create_surface(c.compositor), 0); },
       "wl_surface:" + std::to_string(WL_SURFACE_ERROR_INVALID_SCALE)},
      {"a buffer on a surface with no role is given back at once",
       [](Client& c) {
         wl_surface* s = wl_compositor_create_surface(c.compositor);
         Client::Buffer b = c.MakeBuffer(8, 8, 0xFFFFFFFF);
         static bool released;
         released = false;
         static const wl_buffer_listener kReleased = {[](void*, wl_buffer*) { released = true; }};
         wl_buffer_add_listener(b.buffer, &kReleased, nullptr);
         wl_surface_attach(s, b.buffer, 0, 0);
         wl_surface_commit(s);
         EXPECT_TRUE(DispatchUntil(c, [] { return released; }));
         close(b.fd);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Connect();
    ASSERT_TRUE(client->ok());
    c.act(*client);
    client->Sync();
    EXPECT_EQ(client->Error(), c.error);
    client.reset();
    // Still serving.
    auto next = Connect();
    EXPECT_TRUE(next->ok() && next->Sync());
  }
}

// A frame the receiver holds stays readable, and its release harmless, whatever the client lets go
// of meanwhile and in whatever order; the window's end is reported.
TEST_F(WaylandProtocolTest, HeldFramesOutliveTheirClientInAnyOrderOfGoing) {
  enum Step { kBuffer, kPool, kToplevel, kXdg, kSurface, kClient };
  const std::vector<std::vector<Step>> orders = {
      {kClient},
      {kBuffer, kPool, kClient},
      {kSurface, kBuffer, kClient},
      {kToplevel, kXdg, kSurface, kPool, kBuffer, kClient},
      {kXdg, kToplevel, kBuffer, kSurface, kClient},
      {kPool, kSurface, kXdg, kToplevel, kClient},
  };
  for (size_t i = 0; i < orders.size(); ++i) {
    SCOPED_TRACE("order " + std::to_string(i));
    auto client = Connect();
    ASSERT_TRUE(client->ok());
    Client::Window window = client->MakeWindow();
    const uint32_t id = window.id();
    Client::Buffer buffer = client->MakeBuffer(16, 16, 0xFF00FF00);
    wl_surface_attach(window.surface, buffer.buffer, 0, 0);
    wl_surface_commit(window.surface);
    wl_display_flush(client->display());
    auto frame = receiver_.WaitFrame(id);
    ASSERT_TRUE(frame);
    close(frame->pool_fd);
    for (Step step : orders[i]) {
      switch (step) {
        case kBuffer: wl_buffer_destroy(buffer.buffer); break;
        case kPool: wl_shm_pool_destroy(buffer.pool); break;
        case kToplevel: xdg_toplevel_destroy(window.toplevel); break;
        case kXdg: xdg_surface_destroy(window.xdg); break;
        case kSurface: wl_surface_destroy(window.surface); break;
        case kClient: client.reset(); break;
      }
      if (client) client->Sync();
    }
    close(buffer.fd);
    EXPECT_TRUE(receiver_.WaitGone(id));
    uint32_t pixel;
    std::memcpy(&pixel, frame->pixels + 15 * frame->stride + 60, 4);
    EXPECT_EQ(pixel, 0xFF00FF00u);
    compositor_->ReleaseBuffer(frame->buffer);
    compositor_->ReleaseBuffer(frame->buffer);  // twice: the second finds nothing
    auto next = Connect();
    EXPECT_TRUE(next->ok() && next->Sync());
  }
}

TEST_F(WaylandProtocolTest, APopupArrivesPlacedInItsParent) {
  auto client = Connect();
  ASSERT_TRUE(client->ok());
  Client::Window parent = client->MakeWindow();
  Client::Buffer parent_buffer = client->MakeBuffer(200, 100, 0xFF0000FF);
  wl_surface_attach(parent.surface, parent_buffer.buffer, 0, 0);
  wl_surface_commit(parent.surface);

  struct Case {
    uint32_t anchor, gravity;
    int32_t offset_x, offset_y;
    int32_t x, y;  // expected
  };
  // The anchor rectangle is 10,10 20×20; the popup 50×30.
  const Case cases[] = {
      {XDG_POSITIONER_ANCHOR_BOTTOM_LEFT, XDG_POSITIONER_GRAVITY_BOTTOM_RIGHT, 0, 0, 10, 30},
      {XDG_POSITIONER_ANCHOR_TOP_RIGHT, XDG_POSITIONER_GRAVITY_TOP_RIGHT, 0, 0, 30, -20},
      {XDG_POSITIONER_ANCHOR_NONE, XDG_POSITIONER_GRAVITY_NONE, 5, -5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.anchor) + "/" + std::to_string(c.gravity));
    xdg_positioner* positioner = xdg_wm_base_create_positioner(client->wm_base);
    xdg_positioner_set_size(positioner, 50, 30);
    xdg_positioner_set_anchor_rect(positioner, 10, 10, 20, 20);
    xdg_positioner_set_anchor(positioner, c.anchor);
    xdg_positioner_set_gravity(positioner, c.gravity);
    xdg_positioner_set_offset(positioner, c.offset_x, c.offset_y);
    wl_surface* surface = wl_compositor_create_surface(client->compositor);
    xdg_surface* xdg = xdg_wm_base_get_xdg_surface(client->wm_base, surface);
    static const xdg_surface_listener kListener = {
        [](void*, xdg_surface* s, uint32_t serial) { xdg_surface_ack_configure(s, serial); }};
    xdg_surface_add_listener(xdg, &kListener, nullptr);
    xdg_popup* popup = xdg_surface_get_popup(xdg, parent.xdg, positioner);
    Client::Buffer buffer = client->MakeBuffer(50, 30, 0xFFFFFF00);
    wl_surface_attach(surface, buffer.buffer, 0, 0);
    wl_surface_commit(surface);
    wl_display_flush(client->display());
    auto frame = receiver_.WaitFrame(wl_proxy_get_id(reinterpret_cast<wl_proxy*>(surface)));
    ASSERT_TRUE(frame);
    close(frame->pool_fd);
    EXPECT_TRUE(frame->popup);
    EXPECT_EQ(frame->window, parent.id());
    EXPECT_EQ(frame->x, c.x);
    EXPECT_EQ(frame->y, c.y);
    compositor_->ReleaseBuffer(frame->buffer);
    xdg_popup_destroy(popup);
    xdg_surface_destroy(xdg);
    wl_surface_destroy(surface);
    xdg_positioner_destroy(positioner);
    close(buffer.fd);
    ASSERT_TRUE(client->Sync());
  }
  close(parent_buffer.fd);
}

// What a client's seat heard, in order: "enter <surface> <x> <y>", "motion <surface> <x> <y>",
// "button <surface> <state>",
// "key-enter <surface>", "key <surface> <key>", "mods <surface> <held modifiers>".
struct Heard {
  std::vector<std::string> events;
  wl_surface* pointer_on = nullptr;
  wl_surface* keyboard_on = nullptr;
  wl_pointer* pointer = nullptr;
  std::map<uint32_t, uint32_t> enter_serials;  // by surface
  static uint32_t Id(wl_surface* s) { return s ? wl_proxy_get_id(reinterpret_cast<wl_proxy*>(s)) : 0; }
  bool Has(const std::string& event) const { return std::find(events.begin(), events.end(), event) != events.end(); }
};

void ListenToSeat(wl_seat* seat, Heard* heard) {
  static const wl_pointer_listener kPointer = {
      [](void* data, wl_pointer*, uint32_t serial, wl_surface* s, wl_fixed_t x, wl_fixed_t y) {
        auto* h = static_cast<Heard*>(data);
        h->pointer_on = s;
        h->enter_serials[Heard::Id(s)] = serial;
        h->events.push_back("enter " + std::to_string(Heard::Id(s)) + " " + std::to_string(wl_fixed_to_int(x)) + " " +
                            std::to_string(wl_fixed_to_int(y)));
      },
      [](void* data, wl_pointer*, uint32_t, wl_surface*) { static_cast<Heard*>(data)->pointer_on = nullptr; },
      [](void* data, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
        auto* h = static_cast<Heard*>(data);
        h->events.push_back("motion " + std::to_string(Heard::Id(h->pointer_on)) + " " +
                            std::to_string(wl_fixed_to_int(x)) + " " + std::to_string(wl_fixed_to_int(y)));
      },
      [](void* data, wl_pointer*, uint32_t, uint32_t, uint32_t, uint32_t state) {
        auto* h = static_cast<Heard*>(data);
        h->events.push_back("button " + std::to_string(Heard::Id(h->pointer_on)) + " " + std::to_string(state));
      },
      [](void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {},
      [](void*, wl_pointer*) {},
      [](void*, wl_pointer*, uint32_t) {},
      [](void*, wl_pointer*, uint32_t, uint32_t) {},
      [](void*, wl_pointer*, uint32_t, int32_t) {},
  };
  static const wl_keyboard_listener kKeyboard = {
      [](void*, wl_keyboard*, uint32_t, int32_t fd, uint32_t) { close(fd); },
      [](void* data, wl_keyboard*, uint32_t, wl_surface* s, wl_array*) {
        auto* h = static_cast<Heard*>(data);
        h->keyboard_on = s;
        h->events.push_back("key-enter " + std::to_string(Heard::Id(s)));
      },
      [](void* data, wl_keyboard*, uint32_t, wl_surface*) { static_cast<Heard*>(data)->keyboard_on = nullptr; },
      [](void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t) {
        auto* h = static_cast<Heard*>(data);
        h->events.push_back("key " + std::to_string(Heard::Id(h->keyboard_on)) + " " + std::to_string(key));
      },
      [](void* data, wl_keyboard*, uint32_t, uint32_t depressed, uint32_t, uint32_t, uint32_t) {
        auto* h = static_cast<Heard*>(data);
        h->events.push_back("mods " + std::to_string(Heard::Id(h->keyboard_on)) + " " + std::to_string(depressed));
      },
      [](void*, wl_keyboard*, int32_t, int32_t) {},
  };
  heard->pointer = wl_seat_get_pointer(seat);
  wl_pointer_add_listener(heard->pointer, &kPointer, heard);
  wl_keyboard_add_listener(wl_seat_get_keyboard(seat), &kKeyboard, heard);
}

TEST_F(WaylandProtocolTest, PopupsTakeThePointerOverThemAndTheKeysWhileTheyHoldTheInput) {
  auto client = Connect();
  ASSERT_TRUE(client->ok() && client->seat);
  Heard heard;
  ListenToSeat(client->seat, &heard);
  Client::Window window = client->MakeWindow();
  Client::Buffer window_buffer = client->MakeBuffer(200, 100, 0xFF0000FF);
  wl_surface_attach(window.surface, window_buffer.buffer, 0, 0);
  wl_surface_commit(window.surface);

  struct Popup {
    wl_surface* surface = nullptr;
    xdg_surface* xdg = nullptr;
    xdg_popup* popup = nullptr;
    Client::Buffer buffer{};
    uint32_t id() const { return Heard::Id(surface); }
  };
  // A popup of `parent`, its window geometry inset by `inset` (a toolkit's shadow) in a buffer
  // that much larger on each side.
  auto open = [&](Popup& p, xdg_surface* parent, int32_t anchor_x, int width, int height, int inset, bool grab) {
    xdg_positioner* positioner = xdg_wm_base_create_positioner(client->wm_base);
    xdg_positioner_set_size(positioner, width, height);
    xdg_positioner_set_anchor_rect(positioner, anchor_x, 10, 20, 20);
    xdg_positioner_set_anchor(positioner, XDG_POSITIONER_ANCHOR_BOTTOM_LEFT);
    xdg_positioner_set_gravity(positioner, XDG_POSITIONER_GRAVITY_BOTTOM_RIGHT);
    p.surface = wl_compositor_create_surface(client->compositor);
    p.xdg = xdg_wm_base_get_xdg_surface(client->wm_base, p.surface);
    static const xdg_surface_listener kSurface = {
        [](void*, xdg_surface* s, uint32_t serial) { xdg_surface_ack_configure(s, serial); }};
    xdg_surface_add_listener(p.xdg, &kSurface, nullptr);
    p.popup = xdg_surface_get_popup(p.xdg, parent, positioner);
    if (grab) xdg_popup_grab(p.popup, client->seat, 0);
    xdg_surface_set_window_geometry(p.xdg, inset, inset, width, height);
    p.buffer = client->MakeBuffer(width + 2 * inset, height + 2 * inset, 0xFFFFFF00);
    wl_surface_attach(p.surface, p.buffer.buffer, 0, 0);
    wl_surface_commit(p.surface);
    xdg_positioner_destroy(positioner);
    wl_display_flush(client->display());
  };
  // A list 50×40 with a shadow of 5 at (10, 30) of the window, holding the input; a submenu 40×20
  // with no shadow at the list's (30, 30), over the list's bottom.
  Popup list, submenu;
  open(list, window.xdg, 10, 50, 40, 5, true);
  open(submenu, list.xdg, 30, 40, 20, 0, false);

  struct Placed {
    const Popup* popup;
    int32_t x, y;  // where its buffer goes in the window
  };
  for (const Placed& p : {Placed{&list, 10 - 5, 30 - 5}, Placed{&submenu, 10 + 30, 30 + 30}}) {
    auto frame = receiver_.WaitFrame(p.popup->id());
    ASSERT_TRUE(frame);
    close(frame->pool_fd);
    EXPECT_TRUE(frame->popup);
    EXPECT_EQ(frame->window, window.id());
    EXPECT_EQ(frame->x, p.x);
    EXPECT_EQ(frame->y, p.y);
    compositor_->ReleaseBuffer(frame->buffer);
  }

  // The pointer goes to what is under it (the submenu over the list where they meet), in that
  // surface's coordinates; keys go to the list, which holds the input.
  const std::string w = std::to_string(window.id()), l = std::to_string(list.id()), s = std::to_string(submenu.id());
  struct Motion {
    double x, y;
    std::string heard;
  };
  const Motion motions[] = {
      {45, 65, "enter " + s + " 5 5"},       // the submenu, over the list
      {15, 35, "enter " + l + " 10 10"},     // the list: its geometry starts 5 into its buffer
      {150, 80, "enter " + w + " 150 80"},  // the window, outside both
  };
  for (const Motion& m : motions) {
    compositor_->PointerMotion(window.id(), m.x, m.y);
    EXPECT_TRUE(DispatchUntil(*client, [&] { return heard.Has(m.heard); })) << m.heard;
  }
  compositor_->Key(window.id(), 30, true);
  compositor_->Key(window.id(), 30, false);
  EXPECT_TRUE(DispatchUntil(*client, [&] { return heard.Has("key " + l + " 30"); }));
  EXPECT_TRUE(heard.Has("key-enter " + l));

  // A press outside them goes to the window, whose toolkit closes its menus (as under a desktop's
  // grab).
  compositor_->PointerButton(window.id(), 0x110, true);
  compositor_->PointerButton(window.id(), 0x110, false);
  EXPECT_TRUE(DispatchUntil(*client, [&] { return heard.Has("button " + w + " 0"); }));
  EXPECT_TRUE(heard.Has("button " + w + " 1"));
  for (Popup* p : {&submenu, &list}) {
    xdg_popup_destroy(p->popup);
    xdg_surface_destroy(p->xdg);
  }
  ASSERT_TRUE(client->Sync());
  EXPECT_TRUE(receiver_.WaitGone(list.id()));
  EXPECT_TRUE(receiver_.WaitGone(submenu.id()));
  EXPECT_EQ(receiver_.GoneFrom(list.id()), window.id());
  EXPECT_EQ(receiver_.GoneFrom(submenu.id()), window.id());

  // With the popups gone the window has the pointer where the list was, and the keys.
  compositor_->PointerMotion(window.id(), 20, 40);
  compositor_->Key(window.id(), 31, true);
  EXPECT_TRUE(DispatchUntil(*client, [&] { return heard.Has("motion " + w + " 20 40") && heard.Has("key " + w + " 31"); }));

  for (Popup* p : {&submenu, &list}) {
    wl_surface_destroy(p->surface);
    close(p->buffer.fd);
  }
  close(window_buffer.fd);
}

// Each window keeps its own keys held: a host holding Shift in its window does not shift another
// host's typing, and finds it still held when it types again.
TEST_F(WaylandProtocolTest, EachWindowHasItsOwnModifiers) {
  auto client = Connect();
  ASSERT_TRUE(client->ok() && client->seat);
  Heard heard;
  ListenToSeat(client->seat, &heard);
  Client::Window one = client->MakeWindow(), two = client->MakeWindow();
  Client::Buffer buffer = client->MakeBuffer(50, 50, 0xFF0000FF);
  for (const Client::Window& w : {one, two}) {
    wl_surface_attach(w.surface, buffer.buffer, 0, 0);
    wl_surface_commit(w.surface);
  }
  ASSERT_TRUE(client->Sync());
  constexpr uint32_t kShift = 42, kA = 30, kShiftMask = 1;
  struct Step {
    const Client::Window* window;
    uint32_t key;
    bool pressed;
    uint32_t held;  // the modifiers the window's client hears after it
  };
  const Step steps[] = {
      {&one, kShift, true, kShiftMask},  // held in the first window
      {&two, kA, true, 0},               // not in the second
      {&two, kA, false, 0},
      {&one, kA, true, kShiftMask},      // still held in the first
      {&one, kShift, false, 0},
  };
  for (const Step& step : steps) {
    const std::string expected =
        "mods " + std::to_string(step.window->id()) + " " + std::to_string(step.held);
    SCOPED_TRACE(expected);
    heard.events.clear();
    compositor_->Key(step.window->id(), step.key, step.pressed);
    EXPECT_TRUE(DispatchUntil(*client, [&] {
      return !heard.events.empty() && heard.events.back().rfind("mods ", 0) == 0 &&
             heard.events.back().find(" " + std::to_string(step.window->id()) + " ") != std::string::npos;
    }));
    EXPECT_EQ(heard.events.empty() ? "" : heard.events.back(), expected);
  }
  close(buffer.fd);
}

// A cursor is for the window the pointer entered with the serial it was set with (a stale one's is
// nobody's), and each setting of it comes as a copy of its own, also of a buffer the receiver still
// holds (a toolkit sets the same buffers again without waiting for them).
TEST_F(WaylandProtocolTest, ACursorGoesToTheWindowItWasSetForAsACopyOfItsOwn) {
  auto client = Connect();
  ASSERT_TRUE(client->ok() && client->seat);
  Heard heard;
  ListenToSeat(client->seat, &heard);
  Client::Window one = client->MakeWindow(), two = client->MakeWindow();
  // A buffer each: one the receiver holds gives no frame.
  Client::Buffer window_buffers[] = {client->MakeBuffer(50, 50, 0xFF0000FF), client->MakeBuffer(50, 50, 0xFF0000FF)};
  wl_surface_attach(one.surface, window_buffers[0].buffer, 0, 0);
  wl_surface_commit(one.surface);
  wl_surface_attach(two.surface, window_buffers[1].buffer, 0, 0);
  wl_surface_commit(two.surface);
  ASSERT_TRUE(client->Sync());
  for (const Client::Window& w : {one, two}) {
    auto frame = receiver_.WaitFrame(w.id());
    ASSERT_TRUE(frame);
    close(frame->pool_fd);
    compositor_->ReleaseBuffer(frame->buffer);
  }
  compositor_->PointerMotion(one.id(), 10, 10);
  ASSERT_TRUE(DispatchUntil(*client, [&] { return heard.enter_serials.count(one.id()); }));
  compositor_->PointerMotion(two.id(), 10, 10);
  ASSERT_TRUE(DispatchUntil(*client, [&] { return heard.enter_serials.count(two.id()); }));

  wl_surface* cursor = wl_compositor_create_surface(client->compositor);
  const uint32_t cursor_id = Heard::Id(cursor);
  Client::Buffer arrow = client->MakeBuffer(16, 16, 0xFF00FF00);
  struct Step {
    const char* what;
    uint32_t serial;
    int32_t hotspot;
    bool shown;  // a cursor frame comes, for window two
  };
  const Step steps[] = {
      {"the first window's serial: stale", heard.enter_serials[one.id()], 1, false},
      {"the second window's", heard.enter_serials[two.id()], 2, true},
      {"the same buffer again, the first still held", heard.enter_serials[two.id()], 3, true},
  };
  std::vector<uint64_t> held;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    wl_pointer_set_cursor(heard.pointer, step.serial, cursor, step.hotspot, step.hotspot);
    wl_surface_attach(cursor, arrow.buffer, 0, 0);
    wl_surface_damage(cursor, 0, 0, 16, 16);
    wl_surface_commit(cursor);
    ASSERT_TRUE(client->Sync());
    // A marker frame of window one after it: whatever the cursor's commit gave came before.
    Client::Buffer marker = client->MakeBuffer(50, 50, 0xFF0000FF);
    wl_surface_attach(one.surface, marker.buffer, 0, 0);
    wl_surface_damage(one.surface, 0, 0, 50, 50);
    wl_surface_commit(one.surface);
    ASSERT_TRUE(client->Sync());
    auto marked = receiver_.WaitFrame(one.id());
    ASSERT_TRUE(marked.has_value());
    close(marked->pool_fd);
    compositor_->ReleaseBuffer(marked->buffer);
    close(marker.fd);
    auto frame = receiver_.WaitFrame(cursor_id, std::chrono::seconds(0));
    ASSERT_EQ(frame.has_value(), step.shown);
    if (!frame) continue;
    close(frame->pool_fd);
    EXPECT_TRUE(frame->cursor);
    EXPECT_EQ(frame->window, two.id());
    EXPECT_EQ(frame->x, step.hotspot);
    EXPECT_EQ(frame->width, 16u);
    uint32_t pixel;
    std::memcpy(&pixel, frame->pixels, 4);
    EXPECT_EQ(pixel, 0xFF00FF00u);
    held.push_back(frame->buffer);  // not given back yet
  }
  for (uint64_t buffer : held) compositor_->ReleaseBuffer(buffer);
  wl_surface_destroy(cursor);
  close(arrow.fd);
  for (const Client::Buffer& b : window_buffers) close(b.fd);
}

}  // namespace

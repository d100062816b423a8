#include "platform/wayland_compositor.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "xdg-shell-server-protocol.h"

namespace platform {
namespace {

// Bounds a toolkit never comes near; a request past them is a broken or hostile client.
constexpr int32_t kMaxSide = 16384;

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint32_t NowMsWire() { return static_cast<uint32_t>(NowMs()); }

struct Pool {
  uint64_t id = 0;
  int fd = -1;
  void* data = MAP_FAILED;
  size_t size = 0;
  ~Pool() {
    if (data != MAP_FAILED) munmap(data, size);
    if (fd >= 0) close(fd);
  }
};

struct Buffer {
  wl_resource* resource = nullptr;
  std::shared_ptr<Pool> pool;
  uint32_t offset = 0, width = 0, height = 0, stride = 0, format = 0;
  uint64_t token = 0;  // non-zero while the receiver holds it
};

struct Surface;

struct XdgSurface {
  wl_resource* resource = nullptr;
  Surface* surface = nullptr;
  wl_resource* role = nullptr;  // the xdg_toplevel or xdg_popup
  bool popup = false;
  XdgSurface* parent = nullptr;
  int32_t x = 0, y = 0;  // a popup's place
  uint32_t configure_serial = 0;
};

struct FrameCallback {
  wl_resource* resource = nullptr;
};

struct Surface {
  wl_resource* resource = nullptr;
  uint32_t id = 0;
  // Pending state, applied on commit.
  Buffer* pending_buffer = nullptr;
  bool buffer_attached = false;
  std::vector<SurfaceRect> pending_damage;         // surface coordinates
  std::vector<SurfaceRect> pending_buffer_damage;  // buffer coordinates
  std::vector<wl_resource*> pending_callbacks;
  int32_t pending_scale = 1;
  // Current state.
  int32_t scale = 1;
  std::vector<wl_resource*> callbacks;  // waiting for the frame to be done
  XdgSurface* xdg = nullptr;
  bool entered_output = false;
  uint64_t sequence = 0;
  uint64_t held = 0;  // the token of the buffer the receiver holds, if any
  uint32_t frame_interval_ms = 0;
  uint64_t last_done_ms = 0;
  wl_event_source* done_timer = nullptr;
};

}  // namespace

class WaylandCompositor::Impl {
 public:
  Impl(std::string socket_path, Callbacks callbacks) : socket_path_(std::move(socket_path)), callbacks_(std::move(callbacks)) {}

  ~Impl() {
    Post([this] { quit_ = true; });
    if (thread_.joinable()) thread_.join();
    if (display_) {
      wl_display_destroy_clients(display_);
      wl_display_destroy(display_);
    }
    if (wake_fd_ >= 0) close(wake_fd_);
    if (xkb_state_) xkb_state_unref(xkb_state_);
    if (xkb_keymap_) xkb_keymap_unref(xkb_keymap_);
    if (xkb_context_) xkb_context_unref(xkb_context_);
    unlink(socket_path_.c_str());
  }

  bool Start(std::string* error) {
    if (!MakeKeymap()) {
      *error = "no keyboard map (xkbcommon found no US layout)";
      return false;
    }
    display_ = wl_display_create();
    if (!display_) {
      *error = "wl_display_create failed";
      return false;
    }
    int listen_fd = Listen(error);
    if (listen_fd < 0) return false;
    if (wl_display_add_socket_fd(display_, listen_fd) != 0) {
      close(listen_fd);
      *error = "the display did not take its socket";
      return false;
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
      *error = std::string("eventfd: ") + strerror(errno);
      return false;
    }
    loop_ = wl_display_get_event_loop(display_);
    wl_event_loop_add_fd(loop_, wake_fd_, WL_EVENT_READABLE, &Impl::OnWake, this);
    wl_global_create(display_, &wl_compositor_interface, 4, this, &Impl::BindCompositor);
    wl_global_create(display_, &wl_subcompositor_interface, 1, this, &Impl::BindSubcompositor);
    wl_global_create(display_, &wl_shm_interface, 1, this, &Impl::BindShm);
    wl_global_create(display_, &xdg_wm_base_interface, 2, this, &Impl::BindWmBase);
    wl_global_create(display_, &wl_output_interface, 2, this, &Impl::BindOutput);
    wl_global_create(display_, &wl_seat_interface, 5, this, &Impl::BindSeat);
    wl_global_create(display_, &wl_data_device_manager_interface, 3, this, &Impl::BindDataDeviceManager);
    thread_ = std::thread([this] {
      while (!quit_) {
        wl_display_flush_clients(display_);
        wl_event_loop_dispatch(loop_, -1);
      }
    });
    return true;
  }

  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(tasks_lock_);
      tasks_.push_back(std::move(task));
    }
    uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
  }

  const std::string& socket_path() const { return socket_path_; }

  // Compositor-thread operations behind the public methods.
  void ReleaseBuffer(uint64_t token) {
    auto it = held_.find(token);
    if (it == held_.end()) return;
    Buffer* buffer = it->second;
    held_.erase(it);
    if (buffer) {
      buffer->token = 0;
      wl_buffer_send_release(buffer->resource);
    }
    for (auto& [id, surface] : surfaces_) {
      if (surface->held == token) {
        surface->held = 0;
        ScheduleDone(surface);
      }
    }
  }

  void ResizeWindow(uint32_t id, int32_t width, int32_t height) {
    Surface* surface = Find(id);
    if (!surface || !surface->xdg || surface->xdg->popup || !surface->xdg->role) return;
    width = std::clamp(width, 1, kMaxSide);
    height = std::clamp(height, 1, kMaxSide);
    ConfigureToplevel(surface->xdg, width, height);
  }

  void SetScale(int32_t scale) {
    scale_ = std::clamp(scale, 1, 8);
    for (wl_resource* output : outputs_) SendOutputState(output);
  }

  void SetFrameRate(uint32_t id, uint32_t fps) {
    if (Surface* surface = Find(id)) surface->frame_interval_ms = fps ? 1000 / std::min(fps, 1000u) : 0;
  }

  void PointerMotion(uint32_t id, double x, double y) {
    Surface* surface = Find(id);
    if (!surface) return;
    PointerEnter(surface, x, y);
    for (wl_resource* pointer : ResourcesOf(pointers_, surface)) {
      wl_pointer_send_motion(pointer, NowMsWire(), wl_fixed_from_double(x), wl_fixed_from_double(y));
      if (wl_resource_get_version(pointer) >= 5) wl_pointer_send_frame(pointer);
    }
  }

  void PointerButton(uint32_t id, uint32_t button, bool pressed) {
    Surface* surface = Find(id);
    if (!surface) return;
    PointerEnter(surface, pointer_x_, pointer_y_);
    const uint32_t serial = wl_display_next_serial(display_);
    for (wl_resource* pointer : ResourcesOf(pointers_, surface)) {
      wl_pointer_send_button(pointer, serial, NowMsWire(), button,
                             pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
      if (wl_resource_get_version(pointer) >= 5) wl_pointer_send_frame(pointer);
    }
  }

  void PointerAxis(uint32_t id, double dx, double dy, int32_t discrete_x, int32_t discrete_y) {
    Surface* surface = Find(id);
    if (!surface) return;
    PointerEnter(surface, pointer_x_, pointer_y_);
    for (wl_resource* pointer : ResourcesOf(pointers_, surface)) {
      const bool v5 = wl_resource_get_version(pointer) >= 5;
      if (v5) {
        wl_pointer_send_axis_source(pointer, discrete_x || discrete_y ? WL_POINTER_AXIS_SOURCE_WHEEL
                                                                      : WL_POINTER_AXIS_SOURCE_FINGER);
      }
      struct Axis {
        uint32_t axis;
        double value;
        int32_t discrete;
      };
      for (const Axis& a : {Axis{WL_POINTER_AXIS_VERTICAL_SCROLL, dy, discrete_y},
                            Axis{WL_POINTER_AXIS_HORIZONTAL_SCROLL, dx, discrete_x}}) {
        if (a.value == 0 && a.discrete == 0) continue;
        if (v5 && a.discrete) wl_pointer_send_axis_discrete(pointer, a.axis, a.discrete);
        wl_pointer_send_axis(pointer, NowMsWire(), a.axis, wl_fixed_from_double(a.value));
      }
      if (v5) wl_pointer_send_frame(pointer);
    }
  }

  void PointerLeave(uint32_t id) {
    Surface* surface = Find(id);
    if (!surface || pointer_focus_ != surface) return;
    const uint32_t serial = wl_display_next_serial(display_);
    for (wl_resource* pointer : ResourcesOf(pointers_, surface)) {
      wl_pointer_send_leave(pointer, serial, surface->resource);
      if (wl_resource_get_version(pointer) >= 5) wl_pointer_send_frame(pointer);
    }
    pointer_focus_ = nullptr;
  }

  void Key(uint32_t id, uint32_t key, bool pressed) {
    Surface* surface = Find(id);
    if (!surface) return;
    KeyboardFocus(id, true);
    const uint32_t serial = wl_display_next_serial(display_);
    for (wl_resource* keyboard : ResourcesOf(keyboards_, surface)) {
      wl_keyboard_send_key(keyboard, serial, NowMsWire(), key,
                           pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    }
    // xkb numbers keys as X does: evdev + 8.
    xkb_state_update_key(xkb_state_, key + 8, pressed ? XKB_KEY_DOWN : XKB_KEY_UP);
    SendModifiers(surface);
  }

  void KeyboardFocus(uint32_t id, bool focused) {
    Surface* surface = Find(id);
    if (!surface) return;
    if (focused == (keyboard_focus_ == surface)) return;
    if (!focused) return KeyboardLeave();
    KeyboardLeave();
    keyboard_focus_ = surface;
    const uint32_t serial = wl_display_next_serial(display_);
    for (wl_resource* keyboard : ResourcesOf(keyboards_, surface)) {
      wl_array keys;
      wl_array_init(&keys);
      wl_keyboard_send_enter(keyboard, serial, surface->resource, &keys);
      wl_array_release(&keys);
    }
    SendModifiers(surface);
  }

 private:
  int Listen(std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path_.empty() || socket_path_.size() >= sizeof address.sun_path) {
      *error = "the socket path is empty or too long";
      return -1;
    }
    std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = std::string("socket: ") + strerror(errno);
      return -1;
    }
    unlink(socket_path_.c_str());
    // Only this user's processes may connect (the folder is the caller's own too).
    mode_t old_mask = umask(0077);
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    umask(old_mask);
    if (bound != 0 || listen(fd, 16) != 0) {
      *error = "cannot listen at " + socket_path_ + ": " + strerror(errno);
      close(fd);
      return -1;
    }
    return fd;
  }

  bool MakeKeymap() {
    xkb_context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!xkb_context_) return false;
    xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap_ = xkb_keymap_new_from_names(xkb_context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!xkb_keymap_) return false;
    xkb_state_ = xkb_state_new(xkb_keymap_);
    char* text = xkb_keymap_get_as_string(xkb_keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return false;
    keymap_text_ = text;
    free(text);
    return xkb_state_ != nullptr;
  }

  static int OnWake(int fd, uint32_t, void* data) {
    auto* self = static_cast<Impl*>(data);
    uint64_t count;
    (void)!read(fd, &count, sizeof count);
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(self->tasks_lock_);
      tasks.swap(self->tasks_);
    }
    for (auto& task : tasks) task();
    return 0;
  }

  Surface* Find(uint32_t id) {
    auto it = surfaces_.find(id);
    return it == surfaces_.end() ? nullptr : it->second;
  }

  // The seat resources of the surface's own client.
  static std::vector<wl_resource*> ResourcesOf(const std::vector<wl_resource*>& all, Surface* surface) {
    std::vector<wl_resource*> mine;
    wl_client* client = wl_resource_get_client(surface->resource);
    for (wl_resource* r : all) {
      if (wl_resource_get_client(r) == client) mine.push_back(r);
    }
    return mine;
  }

  void PointerEnter(Surface* surface, double x, double y) {
    pointer_x_ = x;
    pointer_y_ = y;
    if (pointer_focus_ == surface) return;
    if (pointer_focus_) PointerLeave(pointer_focus_->id);
    pointer_focus_ = surface;
    const uint32_t serial = wl_display_next_serial(display_);
    for (wl_resource* pointer : ResourcesOf(pointers_, surface)) {
      wl_pointer_send_enter(pointer, serial, surface->resource, wl_fixed_from_double(x), wl_fixed_from_double(y));
      if (wl_resource_get_version(pointer) >= 5) wl_pointer_send_frame(pointer);
    }
  }

  void KeyboardLeave() {
    if (!keyboard_focus_) return;
    const uint32_t serial = wl_display_next_serial(display_);
    for (wl_resource* keyboard : ResourcesOf(keyboards_, keyboard_focus_)) {
      wl_keyboard_send_leave(keyboard, serial, keyboard_focus_->resource);
    }
    keyboard_focus_ = nullptr;
  }

  void SendModifiers(Surface* surface) {
    const uint32_t depressed = xkb_state_serialize_mods(xkb_state_, XKB_STATE_MODS_DEPRESSED);
    const uint32_t latched = xkb_state_serialize_mods(xkb_state_, XKB_STATE_MODS_LATCHED);
    const uint32_t locked = xkb_state_serialize_mods(xkb_state_, XKB_STATE_MODS_LOCKED);
    const uint32_t group = xkb_state_serialize_layout(xkb_state_, XKB_STATE_LAYOUT_EFFECTIVE);
    const uint32_t serial = wl_display_next_serial(display_);
    for (wl_resource* keyboard : ResourcesOf(keyboards_, surface)) {
      wl_keyboard_send_modifiers(keyboard, serial, depressed, latched, locked, group);
    }
  }

  // ---- Frames ----

  // The frame callbacks of a surface are answered once the receiver has its last buffer back and
  // the window's frame interval has passed: a receiver that falls behind slows the page down.
  void ScheduleDone(Surface* surface) {
    if (surface->held || surface->callbacks.empty() || surface->done_timer) return;
    const uint64_t now = NowMs();
    const uint64_t due = surface->last_done_ms + surface->frame_interval_ms;
    if (surface->frame_interval_ms && now < due) {
      surface->done_timer = wl_event_loop_add_timer(loop_, &Impl::OnDoneTimer, surface);
      wl_event_source_timer_update(surface->done_timer, static_cast<int>(due - now));
      return;
    }
    SendDone(surface);
  }

  static int OnDoneTimer(void* data) {
    auto* surface = static_cast<Surface*>(data);
    wl_event_source_remove(surface->done_timer);
    surface->done_timer = nullptr;
    if (!surface->held) SendDone(surface);
    return 0;
  }

  static void SendDone(Surface* surface) {
    surface->last_done_ms = NowMs();
    std::vector<wl_resource*> callbacks = std::move(surface->callbacks);
    surface->callbacks.clear();
    for (wl_resource* callback : callbacks) {
      wl_callback_send_done(callback, NowMsWire());
      wl_resource_destroy(callback);
    }
  }

  void Commit(Surface* surface) {
    surface->scale = surface->pending_scale;
    for (wl_resource* callback : surface->pending_callbacks) surface->callbacks.push_back(callback);
    surface->pending_callbacks.clear();
    std::vector<SurfaceRect> damage = std::move(surface->pending_buffer_damage);
    surface->pending_buffer_damage.clear();
    for (const SurfaceRect& r : surface->pending_damage) {
      damage.push_back({r.x * surface->scale, r.y * surface->scale, r.width * surface->scale,
                        r.height * surface->scale});
    }
    surface->pending_damage.clear();
    const bool attached = surface->buffer_attached;
    Buffer* buffer = surface->pending_buffer;
    surface->buffer_attached = false;
    surface->pending_buffer = nullptr;

    XdgSurface* xdg = surface->xdg;
    if (!attached || !buffer || !xdg || !xdg->role) {
      // Nothing to show; a frame callback still waits for a frame.
      if (!surface->held) ScheduleDone(surface);
      return;
    }
    if (!surface->entered_output) {
      surface->entered_output = true;
      for (wl_resource* output : outputs_) {
        if (wl_resource_get_client(output) == wl_resource_get_client(surface->resource)) {
          wl_surface_send_enter(surface->resource, output);
        }
      }
    }
    if (buffer->token) {
      // The receiver still holds this very buffer: nothing new to hand over.
      return;
    }
    WaylandFrame frame;
    frame.surface = surface->id;
    frame.parent = xdg->popup && xdg->parent ? xdg->parent->surface->id : 0;
    frame.x = xdg->x;
    frame.y = xdg->y;
    frame.pool = buffer->pool->id;
    frame.pool_fd = fcntl(buffer->pool->fd, F_DUPFD_CLOEXEC, 0);
    frame.pool_size = buffer->pool->size;
    frame.pixels = static_cast<const uint8_t*>(buffer->pool->data) + buffer->offset;
    frame.offset = buffer->offset;
    frame.width = buffer->width;
    frame.height = buffer->height;
    frame.stride = buffer->stride;
    frame.format = buffer->format;
    frame.scale = surface->scale;
    // Clipped to the buffer; a first frame is damaged all over.
    const SurfaceRect whole{0, 0, static_cast<int32_t>(buffer->width), static_cast<int32_t>(buffer->height)};
    for (SurfaceRect r : surface->sequence == 0 ? std::vector<SurfaceRect>{whole} : damage) {
      const int32_t x1 = std::clamp(r.x, 0, whole.width), y1 = std::clamp(r.y, 0, whole.height);
      const int64_t x2 = std::clamp<int64_t>(int64_t{r.x} + r.width, 0, whole.width);
      const int64_t y2 = std::clamp<int64_t>(int64_t{r.y} + r.height, 0, whole.height);
      if (x2 > x1 && y2 > y1) frame.damage.push_back({x1, y1, static_cast<int32_t>(x2 - x1), static_cast<int32_t>(y2 - y1)});
    }
    frame.sequence = ++surface->sequence;
    buffer->token = ++next_token_;
    frame.buffer = buffer->token;
    held_[buffer->token] = buffer;
    // A buffer handed over before this one and not yet given back is the receiver's to return.
    surface->held = buffer->token;
    if (callbacks_.frame) callbacks_.frame(std::move(frame));
  }

  void ConfigureToplevel(XdgSurface* xdg, int32_t width, int32_t height) {
    wl_array states;
    wl_array_init(&states);
    auto* activated = static_cast<uint32_t*>(wl_array_add(&states, sizeof(uint32_t)));
    if (activated) *activated = XDG_TOPLEVEL_STATE_ACTIVATED;
    xdg_toplevel_send_configure(xdg->role, width, height, &states);
    wl_array_release(&states);
    xdg->configure_serial = wl_display_next_serial(display_);
    xdg_surface_send_configure(xdg->resource, xdg->configure_serial);
  }

  void SendOutputState(wl_resource* output) {
    wl_output_send_geometry(output, 0, 0, 0, 0, WL_OUTPUT_SUBPIXEL_NONE, "trell", "off-screen",
                            WL_OUTPUT_TRANSFORM_NORMAL);
    wl_output_send_mode(output, WL_OUTPUT_MODE_CURRENT | WL_OUTPUT_MODE_PREFERRED, 3840, 2160, 60000);
    if (wl_resource_get_version(output) >= 2) {
      wl_output_send_scale(output, scale_);
      wl_output_send_done(output);
    }
  }

  static Impl* From(wl_resource* resource) {
    return static_cast<Impl*>(wl_resource_get_user_data(resource));
  }

  // ---- wl_compositor, wl_surface, wl_region ----

  static void BindCompositor(wl_client* client, void* data, uint32_t version, uint32_t id) {
    static const struct wl_compositor_interface kImpl = {
        &Impl::CreateSurface,
        &Impl::CreateRegion,
    };
    wl_resource* resource = wl_resource_create(client, &wl_compositor_interface, static_cast<int>(version), id);
    if (!resource) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(resource, &kImpl, data, nullptr);
  }

  static void CreateRegion(wl_client* client, wl_resource* compositor, uint32_t id) {
    static const struct wl_region_interface kImpl = {
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
        [](wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {},
        [](wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {},
    };
    wl_resource* resource =
        wl_resource_create(client, &wl_region_interface, wl_resource_get_version(compositor), id);
    if (!resource) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(resource, &kImpl, nullptr, nullptr);
  }

  static void CreateSurface(wl_client* client, wl_resource* compositor, uint32_t id) {
    static const struct wl_surface_interface kImpl = {
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
        &Impl::SurfaceAttach,
        [](wl_client*, wl_resource* r, int32_t x, int32_t y, int32_t w, int32_t h) {
          SurfaceOf(r)->pending_damage.push_back({x, y, w, h});
        },
        &Impl::SurfaceFrame,
        [](wl_client*, wl_resource*, wl_resource*) {},  // opaque region
        [](wl_client*, wl_resource*, wl_resource*) {},  // input region
        [](wl_client*, wl_resource* r) { From(r)->Commit(SurfaceOf(r)); },
        [](wl_client*, wl_resource*, int32_t) {},  // buffer transform
        [](wl_client*, wl_resource* r, int32_t scale) {
          if (scale < 1 || scale > 8) {
            return wl_resource_post_error(r, WL_SURFACE_ERROR_INVALID_SCALE, "scale %d", scale);
          }
          SurfaceOf(r)->pending_scale = scale;
        },
        [](wl_client*, wl_resource* r, int32_t x, int32_t y, int32_t w, int32_t h) {
          SurfaceOf(r)->pending_buffer_damage.push_back({x, y, w, h});
        },
    };
    Impl* self = From(compositor);
    wl_resource* resource =
        wl_resource_create(client, &wl_surface_interface, wl_resource_get_version(compositor), id);
    if (!resource) return wl_client_post_no_memory(client);
    auto* surface = new Surface;
    surface->resource = resource;
    surface->id = id;
    // Ids are the client's; the program's own toolkit is the client that makes windows, and a
    // second client reusing an id takes the name over (its windows are not the program's).
    if (Surface* old = self->Find(id)) {
      old->id = 0;
      self->orphans_.push_back(old);
    }
    self->surfaces_[id] = surface;
    wl_resource_set_implementation(resource, &kImpl, self, &Impl::DestroySurface);
  }

  static Surface* SurfaceOf(wl_resource* resource) {
    Impl* self = From(resource);
    for (auto& [id, surface] : self->surfaces_) {
      if (surface->resource == resource) return surface;
    }
    for (Surface* surface : self->orphans_) {
      if (surface->resource == resource) return surface;
    }
    return nullptr;
  }

  static void SurfaceAttach(wl_client*, wl_resource* resource, wl_resource* buffer, int32_t, int32_t) {
    Surface* surface = SurfaceOf(resource);
    surface->buffer_attached = true;
    surface->pending_buffer = buffer ? static_cast<Buffer*>(wl_resource_get_user_data(buffer)) : nullptr;
  }

  static void SurfaceFrame(wl_client* client, wl_resource* resource, uint32_t id) {
    wl_resource* callback = wl_resource_create(client, &wl_callback_interface, 1, id);
    if (!callback) return wl_client_post_no_memory(client);
    Surface* surface = SurfaceOf(resource);
    wl_resource_set_implementation(callback, nullptr, surface, [](wl_resource* r) {
      auto* s = static_cast<Surface*>(wl_resource_get_user_data(r));
      if (!s) return;
      auto drop = [r](std::vector<wl_resource*>& list) { std::erase(list, r); };
      drop(s->pending_callbacks);
      drop(s->callbacks);
    });
    surface->pending_callbacks.push_back(callback);
  }

  static void DestroySurface(wl_resource* resource) {
    Impl* self = From(resource);
    Surface* surface = SurfaceOf(resource);
    if (!surface) return;
    for (auto* list : {&surface->pending_callbacks, &surface->callbacks}) {
      for (wl_resource* callback : *list) wl_resource_set_user_data(callback, nullptr);
    }
    if (surface->done_timer) wl_event_source_remove(surface->done_timer);
    if (surface->xdg) surface->xdg->surface = nullptr;
    if (self->pointer_focus_ == surface) self->pointer_focus_ = nullptr;
    if (self->keyboard_focus_ == surface) self->keyboard_focus_ = nullptr;
    const uint32_t id = surface->id;
    if (id && self->Find(id) == surface) {
      self->surfaces_.erase(id);
      if (self->callbacks_.surface_gone) self->callbacks_.surface_gone(id);
    }
    std::erase(self->orphans_, surface);
    delete surface;
  }

  // ---- wl_subcompositor (the toolkit asks for it; its windows here need no sub-surfaces) ----

  static void BindSubcompositor(wl_client* client, void* data, uint32_t version, uint32_t id) {
    static const struct wl_subcompositor_interface kImpl = {
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
        [](wl_client* c, wl_resource* r, uint32_t sub_id, wl_resource*, wl_resource*) {
          static const struct wl_subsurface_interface kSub = {
              [](wl_client*, wl_resource* s) { wl_resource_destroy(s); },
              [](wl_client*, wl_resource*, int32_t, int32_t) {},
              [](wl_client*, wl_resource*, wl_resource*) {},
              [](wl_client*, wl_resource*, wl_resource*) {},
              [](wl_client*, wl_resource*) {},
              [](wl_client*, wl_resource*) {},
          };
          wl_resource* sub = wl_resource_create(c, &wl_subsurface_interface, wl_resource_get_version(r), sub_id);
          if (!sub) return wl_client_post_no_memory(c);
          wl_resource_set_implementation(sub, &kSub, nullptr, nullptr);
        },
    };
    wl_resource* resource = wl_resource_create(client, &wl_subcompositor_interface, static_cast<int>(version), id);
    if (!resource) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(resource, &kImpl, data, nullptr);
  }

  // ---- wl_shm: pools kept as descriptors, so that frames can go to a receiver without a copy ----

  static void BindShm(wl_client* client, void* data, uint32_t version, uint32_t id) {
    static const struct wl_shm_interface kImpl = {&Impl::CreatePool};
    wl_resource* resource = wl_resource_create(client, &wl_shm_interface, static_cast<int>(version), id);
    if (!resource) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(resource, &kImpl, data, nullptr);
    wl_shm_send_format(resource, WL_SHM_FORMAT_ARGB8888);
    wl_shm_send_format(resource, WL_SHM_FORMAT_XRGB8888);
  }

  static void CreatePool(wl_client* client, wl_resource* shm, uint32_t id, int32_t fd, int32_t size) {
    static const struct wl_shm_pool_interface kImpl = {
        &Impl::CreateBuffer,
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
        &Impl::ResizePool,
    };
    Impl* self = From(shm);
    auto pool = std::make_shared<Pool>();
    pool->fd = fd;
    if (size <= 0) {
      return wl_resource_post_error(shm, WL_SHM_ERROR_INVALID_STRIDE, "pool size %d", size);
    }
    pool->size = static_cast<size_t>(size);
    pool->data = mmap(nullptr, pool->size, PROT_READ, MAP_SHARED, fd, 0);
    if (pool->data == MAP_FAILED) {
      return wl_resource_post_error(shm, WL_SHM_ERROR_INVALID_FD, "cannot map the pool");
    }
    pool->id = ++self->next_pool_;
    wl_resource* resource = wl_resource_create(client, &wl_shm_pool_interface, 1, id);
    if (!resource) return wl_client_post_no_memory(client);
    auto* holder = new std::shared_ptr<Pool>(std::move(pool));
    wl_resource_set_implementation(resource, &kImpl, holder,
                                   [](wl_resource* r) { delete static_cast<std::shared_ptr<Pool>*>(wl_resource_get_user_data(r)); });
  }

  static void ResizePool(wl_client*, wl_resource* resource, int32_t size) {
    auto& pool = *static_cast<std::shared_ptr<Pool>*>(wl_resource_get_user_data(resource));
    if (size <= 0 || static_cast<size_t>(size) < pool->size) {
      return wl_resource_post_error(resource, WL_SHM_ERROR_INVALID_STRIDE, "a pool only grows");
    }
    // Buffers already handed over keep the old mapping alive through their own pool object.
    auto grown = std::make_shared<Pool>();
    grown->id = pool->id;
    grown->fd = fcntl(pool->fd, F_DUPFD_CLOEXEC, 0);
    grown->size = static_cast<size_t>(size);
    grown->data = grown->fd < 0 ? MAP_FAILED : mmap(nullptr, grown->size, PROT_READ, MAP_SHARED, grown->fd, 0);
    if (grown->data == MAP_FAILED) {
      return wl_resource_post_error(resource, WL_SHM_ERROR_INVALID_FD, "cannot map the grown pool");
    }
    pool = std::move(grown);
  }

  static void CreateBuffer(wl_client* client, wl_resource* resource, uint32_t id, int32_t offset, int32_t width,
                           int32_t height, int32_t stride, uint32_t format) {
    static const struct wl_buffer_interface kImpl = {[](wl_client*, wl_resource* r) { wl_resource_destroy(r); }};
    auto& pool = *static_cast<std::shared_ptr<Pool>*>(wl_resource_get_user_data(resource));
    if (format != WL_SHM_FORMAT_ARGB8888 && format != WL_SHM_FORMAT_XRGB8888) {
      return wl_resource_post_error(resource, WL_SHM_ERROR_INVALID_FORMAT, "format %u", format);
    }
    if (offset < 0 || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || stride < width * 4 ||
        uint64_t{static_cast<uint32_t>(offset)} + uint64_t{static_cast<uint32_t>(stride)} * static_cast<uint32_t>(height) >
            pool->size) {
      return wl_resource_post_error(resource, WL_SHM_ERROR_INVALID_STRIDE, "buffer outside its pool");
    }
    wl_resource* buffer_resource = wl_resource_create(client, &wl_buffer_interface, 1, id);
    if (!buffer_resource) return wl_client_post_no_memory(client);
    auto* buffer = new Buffer;
    buffer->resource = buffer_resource;
    buffer->pool = pool;
    buffer->offset = static_cast<uint32_t>(offset);
    buffer->width = static_cast<uint32_t>(width);
    buffer->height = static_cast<uint32_t>(height);
    buffer->stride = static_cast<uint32_t>(stride);
    buffer->format = format;
    wl_resource_set_implementation(buffer_resource, &kImpl, buffer, [](wl_resource* r) {
      auto* b = static_cast<Buffer*>(wl_resource_get_user_data(r));
      // A buffer the receiver still holds: its pixels stay mapped through the frame's pool; the
      // receiver's release finds no buffer to give back.
      if (b->token) HeldBuffers()[b->token] = nullptr;
      // Surfaces that attached it and did not commit yet see no buffer.
      for (Surface* s : AllSurfaces()) {
        if (s->pending_buffer == b) s->pending_buffer = nullptr;
      }
      delete b;
    });
  }

  // The static destructors above reach the one compositor through these (one per process).
  static std::map<uint64_t, Buffer*>& HeldBuffers() { return instance_->held_; }
  static std::vector<Surface*> AllSurfaces() {
    std::vector<Surface*> all = instance_->orphans_;
    for (auto& [id, s] : instance_->surfaces_) all.push_back(s);
    return all;
  }

  // ---- xdg_wm_base ----

  static void BindWmBase(wl_client* client, void* data, uint32_t version, uint32_t id) {
    static const struct xdg_wm_base_interface kImpl = {
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
        &Impl::CreatePositioner,
        &Impl::GetXdgSurface,
        [](wl_client*, wl_resource*, uint32_t) {},  // pong
    };
    wl_resource* resource = wl_resource_create(client, &xdg_wm_base_interface, static_cast<int>(version), id);
    if (!resource) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(resource, &kImpl, data, nullptr);
  }

  struct Positioner {
    int32_t width = 0, height = 0;
    SurfaceRect anchor_rect;
    uint32_t anchor = XDG_POSITIONER_ANCHOR_NONE;
    uint32_t gravity = XDG_POSITIONER_GRAVITY_NONE;
    int32_t offset_x = 0, offset_y = 0;
  };

  static void CreatePositioner(wl_client* client, wl_resource* base, uint32_t id) {
    static const struct xdg_positioner_interface kImpl = {
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
        [](wl_client*, wl_resource* r, int32_t w, int32_t h) {
          auto* p = static_cast<Positioner*>(wl_resource_get_user_data(r));
          p->width = w;
          p->height = h;
        },
        [](wl_client*, wl_resource* r, int32_t x, int32_t y, int32_t w, int32_t h) {
          static_cast<Positioner*>(wl_resource_get_user_data(r))->anchor_rect = {x, y, w, h};
        },
        [](wl_client*, wl_resource* r, uint32_t anchor) {
          static_cast<Positioner*>(wl_resource_get_user_data(r))->anchor = anchor;
        },
        [](wl_client*, wl_resource* r, uint32_t gravity) {
          static_cast<Positioner*>(wl_resource_get_user_data(r))->gravity = gravity;
        },
        [](wl_client*, wl_resource*, uint32_t) {},  // constraint adjustment: nothing constrains here
        [](wl_client*, wl_resource* r, int32_t x, int32_t y) {
          auto* p = static_cast<Positioner*>(wl_resource_get_user_data(r));
          p->offset_x = x;
          p->offset_y = y;
        },
        [](wl_client*, wl_resource*) {},                    // reactive
        [](wl_client*, wl_resource*, int32_t, int32_t) {},  // parent size
        [](wl_client*, wl_resource*, uint32_t) {},          // parent configure
    };
    wl_resource* resource = wl_resource_create(client, &xdg_positioner_interface, wl_resource_get_version(base), id);
    if (!resource) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(resource, &kImpl, new Positioner,
                                   [](wl_resource* r) { delete static_cast<Positioner*>(wl_resource_get_user_data(r)); });
  }

  // Where a popup goes in its parent, as the positioner asks, with nothing to constrain it.
  static void PlacePopup(const Positioner& p, int32_t* x, int32_t* y) {
    const SurfaceRect& a = p.anchor_rect;
    int32_t ax = a.x + a.width / 2, ay = a.y + a.height / 2;
    switch (p.anchor) {
      case XDG_POSITIONER_ANCHOR_TOP: ay = a.y; break;
      case XDG_POSITIONER_ANCHOR_BOTTOM: ay = a.y + a.height; break;
      case XDG_POSITIONER_ANCHOR_LEFT: ax = a.x; break;
      case XDG_POSITIONER_ANCHOR_RIGHT: ax = a.x + a.width; break;
      case XDG_POSITIONER_ANCHOR_TOP_LEFT: ax = a.x; ay = a.y; break;
      case XDG_POSITIONER_ANCHOR_BOTTOM_LEFT: ax = a.x; ay = a.y + a.height; break;
      case XDG_POSITIONER_ANCHOR_TOP_RIGHT: ax = a.x + a.width; ay = a.y; break;
      case XDG_POSITIONER_ANCHOR_BOTTOM_RIGHT: ax = a.x + a.width; ay = a.y + a.height; break;
      default: break;
    }
    int32_t gx = ax - p.width / 2, gy = ay - p.height / 2;
    switch (p.gravity) {
      case XDG_POSITIONER_GRAVITY_TOP: gy = ay - p.height; break;
      case XDG_POSITIONER_GRAVITY_BOTTOM: gy = ay; break;
      case XDG_POSITIONER_GRAVITY_LEFT: gx = ax - p.width; break;
      case XDG_POSITIONER_GRAVITY_RIGHT: gx = ax; break;
      case XDG_POSITIONER_GRAVITY_TOP_LEFT: gx = ax - p.width; gy = ay - p.height; break;
      case XDG_POSITIONER_GRAVITY_BOTTOM_LEFT: gx = ax - p.width; gy = ay; break;
      case XDG_POSITIONER_GRAVITY_TOP_RIGHT: gx = ax; gy = ay - p.height; break;
      case XDG_POSITIONER_GRAVITY_BOTTOM_RIGHT: gx = ax; gy = ay; break;
      default: break;
    }
    *x = gx + p.offset_x;
    *y = gy + p.offset_y;
  }

  static void GetXdgSurface(wl_client* client, wl_resource* base, uint32_t id, wl_resource* surface_resource) {
    static const struct xdg_surface_interface kImpl = {
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
        &Impl::GetToplevel,
        &Impl::GetPopup,
        [](wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {},  // window geometry
        [](wl_client*, wl_resource*, uint32_t) {},                            // ack configure
    };
    Surface* surface = SurfaceOf(surface_resource);
    wl_resource* resource = wl_resource_create(client, &xdg_surface_interface, wl_resource_get_version(base), id);
    if (!resource) return wl_client_post_no_memory(client);
    auto* xdg = new XdgSurface;
    xdg->resource = resource;
    xdg->surface = surface;
    if (surface) surface->xdg = xdg;
    wl_resource_set_implementation(resource, &kImpl, xdg, [](wl_resource* r) {
      auto* x = static_cast<XdgSurface*>(wl_resource_get_user_data(r));
      if (x->surface) x->surface->xdg = nullptr;
      if (x->role) wl_resource_set_user_data(x->role, nullptr);
      for (Surface* s : AllSurfaces()) {
        if (s->xdg && s->xdg->parent == x) s->xdg->parent = nullptr;
      }
      delete x;
    });
  }

  static void GetToplevel(wl_client* client, wl_resource* resource, uint32_t id) {
    static const struct xdg_toplevel_interface kImpl = {
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
        [](wl_client*, wl_resource*, wl_resource*) {},                             // parent
        [](wl_client*, wl_resource*, const char*) {},                              // title
        [](wl_client*, wl_resource*, const char*) {},                              // app id
        [](wl_client*, wl_resource*, wl_resource*, uint32_t, int32_t, int32_t) {},  // window menu
        [](wl_client*, wl_resource*, wl_resource*, uint32_t) {},                   // move
        [](wl_client*, wl_resource*, wl_resource*, uint32_t, uint32_t) {},         // resize
        [](wl_client*, wl_resource*, int32_t, int32_t) {},                         // max size
        [](wl_client*, wl_resource*, int32_t, int32_t) {},                         // min size
        [](wl_client*, wl_resource*) {},                                           // maximize
        [](wl_client*, wl_resource*) {},
        [](wl_client*, wl_resource*, wl_resource*) {},  // fullscreen
        [](wl_client*, wl_resource*) {},
        [](wl_client*, wl_resource*) {},  // minimize
    };
    auto* xdg = static_cast<XdgSurface*>(wl_resource_get_user_data(resource));
    wl_resource* role = wl_resource_create(client, &xdg_toplevel_interface, wl_resource_get_version(resource), id);
    if (!role) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(role, &kImpl, xdg, [](wl_resource* r) {
      if (auto* x = static_cast<XdgSurface*>(wl_resource_get_user_data(r))) x->role = nullptr;
    });
    xdg->role = role;
    From(xdg->surface->resource)->ConfigureToplevel(xdg, 0, 0);
  }

  static void GetPopup(wl_client* client, wl_resource* resource, uint32_t id, wl_resource* parent,
                       wl_resource* positioner) {
    static const struct xdg_popup_interface kImpl = {
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
        [](wl_client*, wl_resource*, wl_resource*, uint32_t) {},  // grab: every popup has the input it is given
        [](wl_client*, wl_resource*, wl_resource*, uint32_t) {},  // reposition
    };
    auto* xdg = static_cast<XdgSurface*>(wl_resource_get_user_data(resource));
    const auto* p = static_cast<Positioner*>(wl_resource_get_user_data(positioner));
    wl_resource* role = wl_resource_create(client, &xdg_popup_interface, wl_resource_get_version(resource), id);
    if (!role) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(role, &kImpl, xdg, [](wl_resource* r) {
      if (auto* x = static_cast<XdgSurface*>(wl_resource_get_user_data(r))) x->role = nullptr;
    });
    xdg->role = role;
    xdg->popup = true;
    xdg->parent = parent ? static_cast<XdgSurface*>(wl_resource_get_user_data(parent)) : nullptr;
    PlacePopup(*p, &xdg->x, &xdg->y);
    xdg_popup_send_configure(role, xdg->x, xdg->y, std::max(1, p->width), std::max(1, p->height));
    Impl* self = From(xdg->surface->resource);
    xdg->configure_serial = wl_display_next_serial(self->display_);
    xdg_surface_send_configure(resource, xdg->configure_serial);
  }

  // ---- wl_output ----

  static void BindOutput(wl_client* client, void* data, uint32_t version, uint32_t id) {
    static const struct wl_output_interface kImpl = {[](wl_client*, wl_resource* r) { wl_resource_destroy(r); }};
    auto* self = static_cast<Impl*>(data);
    wl_resource* resource = wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
    if (!resource) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(resource, &kImpl, self, [](wl_resource* r) { std::erase(From(r)->outputs_, r); });
    self->outputs_.push_back(resource);
    self->SendOutputState(resource);
  }

  // ---- wl_seat ----

  static void BindSeat(wl_client* client, void* data, uint32_t version, uint32_t id) {
    static const struct wl_seat_interface kImpl = {
        &Impl::GetPointer,
        &Impl::GetKeyboard,
        [](wl_client*, wl_resource* r, uint32_t) { wl_resource_post_error(r, WL_SEAT_ERROR_MISSING_CAPABILITY, "no touch"); },
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
    };
    wl_resource* resource = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    if (!resource) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(resource, &kImpl, data, nullptr);
    wl_seat_send_capabilities(resource, WL_SEAT_CAPABILITY_POINTER | WL_SEAT_CAPABILITY_KEYBOARD);
    if (version >= 2) wl_seat_send_name(resource, "seat0");
  }

  static void GetPointer(wl_client* client, wl_resource* seat, uint32_t id) {
    static const struct wl_pointer_interface kImpl = {
        [](wl_client*, wl_resource*, uint32_t, wl_resource*, int32_t, int32_t) {},  // cursor: not shown here
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
    };
    Impl* self = From(seat);
    wl_resource* resource = wl_resource_create(client, &wl_pointer_interface, wl_resource_get_version(seat), id);
    if (!resource) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(resource, &kImpl, self, [](wl_resource* r) { std::erase(From(r)->pointers_, r); });
    self->pointers_.push_back(resource);
  }

  static void GetKeyboard(wl_client* client, wl_resource* seat, uint32_t id) {
    static const struct wl_keyboard_interface kImpl = {[](wl_client*, wl_resource* r) { wl_resource_destroy(r); }};
    Impl* self = From(seat);
    wl_resource* resource = wl_resource_create(client, &wl_keyboard_interface, wl_resource_get_version(seat), id);
    if (!resource) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(resource, &kImpl, self, [](wl_resource* r) { std::erase(From(r)->keyboards_, r); });
    self->keyboards_.push_back(resource);
    // The map goes over as a sealed memory file, as compositors hand it to clients.
    const size_t size = self->keymap_text_.size() + 1;
    int fd = memfd_create("trell-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0 &&
        pwrite(fd, self->keymap_text_.c_str(), size, 0) == static_cast<ssize_t>(size)) {
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
      wl_keyboard_send_keymap(resource, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
    }
    if (fd >= 0) close(fd);
    if (wl_resource_get_version(resource) >= 4) wl_keyboard_send_repeat_info(resource, 0, 0);
  }

  // ---- wl_data_device_manager: the toolkit needs one; nothing is dragged or shared here ----

  static void BindDataDeviceManager(wl_client* client, void* data, uint32_t version, uint32_t id) {
    static const struct wl_data_device_manager_interface kImpl = {
        [](wl_client* c, wl_resource* r, uint32_t source_id) {
          static const struct wl_data_source_interface kSource = {
              [](wl_client*, wl_resource*, const char*) {},
              [](wl_client*, wl_resource* s) { wl_resource_destroy(s); },
              [](wl_client*, wl_resource*, uint32_t) {},
          };
          wl_resource* s = wl_resource_create(c, &wl_data_source_interface, wl_resource_get_version(r), source_id);
          if (!s) return wl_client_post_no_memory(c);
          wl_resource_set_implementation(s, &kSource, nullptr, nullptr);
        },
        [](wl_client* c, wl_resource* r, uint32_t device_id, wl_resource*) {
          static const struct wl_data_device_interface kDevice = {
              [](wl_client*, wl_resource*, wl_resource*, wl_resource*, wl_resource*, uint32_t) {},
              [](wl_client*, wl_resource*, wl_resource*, uint32_t) {},
              [](wl_client*, wl_resource* d) { wl_resource_destroy(d); },
          };
          wl_resource* d = wl_resource_create(c, &wl_data_device_interface, wl_resource_get_version(r), device_id);
          if (!d) return wl_client_post_no_memory(c);
          wl_resource_set_implementation(d, &kDevice, nullptr, nullptr);
        },
    };
    wl_resource* resource =
        wl_resource_create(client, &wl_data_device_manager_interface, static_cast<int>(version), id);
    if (!resource) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(resource, &kImpl, data, nullptr);
  }

 public:
  static Impl* instance_;

 private:
  std::string socket_path_;
  Callbacks callbacks_;
  wl_display* display_ = nullptr;
  wl_event_loop* loop_ = nullptr;
  int wake_fd_ = -1;
  std::thread thread_;
  bool quit_ = false;  // compositor thread only
  std::mutex tasks_lock_;
  std::deque<std::function<void()>> tasks_;

  xkb_context* xkb_context_ = nullptr;
  xkb_keymap* xkb_keymap_ = nullptr;
  xkb_state* xkb_state_ = nullptr;
  std::string keymap_text_;

  int32_t scale_ = 1;
  std::map<uint32_t, Surface*> surfaces_;
  std::vector<Surface*> orphans_;
  std::map<uint64_t, Buffer*> held_;  // tokens the receiver holds; null once the client destroyed it
  std::vector<wl_resource*> outputs_, pointers_, keyboards_;
  Surface* pointer_focus_ = nullptr;
  Surface* keyboard_focus_ = nullptr;
  double pointer_x_ = 0, pointer_y_ = 0;
  uint64_t next_pool_ = 0;
  uint64_t next_token_ = 0;
};

WaylandCompositor::Impl* WaylandCompositor::Impl::instance_ = nullptr;

std::unique_ptr<WaylandCompositor> WaylandCompositor::Start(const std::string& socket_path, Callbacks callbacks,
                                                            std::string* error) {
  if (Impl::instance_) {
    *error = "a compositor is running already";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(socket_path, std::move(callbacks));
  Impl::instance_ = impl.get();
  if (!impl->Start(error)) {
    impl.reset();
    Impl::instance_ = nullptr;
    return nullptr;
  }
  return std::unique_ptr<WaylandCompositor>(new WaylandCompositor(std::move(impl)));
}

WaylandCompositor::WaylandCompositor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WaylandCompositor::~WaylandCompositor() {
  impl_.reset();
  Impl::instance_ = nullptr;
}

const std::string& WaylandCompositor::socket_path() const { return impl_->socket_path(); }

void WaylandCompositor::ReleaseBuffer(uint64_t buffer) {
  impl_->Post([impl = impl_.get(), buffer] { impl->ReleaseBuffer(buffer); });
}
void WaylandCompositor::ResizeWindow(uint32_t surface, int32_t width, int32_t height) {
  impl_->Post([impl = impl_.get(), surface, width, height] { impl->ResizeWindow(surface, width, height); });
}
void WaylandCompositor::SetScale(int32_t scale) {
  impl_->Post([impl = impl_.get(), scale] { impl->SetScale(scale); });
}
void WaylandCompositor::SetFrameRate(uint32_t surface, uint32_t fps) {
  impl_->Post([impl = impl_.get(), surface, fps] { impl->SetFrameRate(surface, fps); });
}
void WaylandCompositor::PointerMotion(uint32_t surface, double x, double y) {
  impl_->Post([impl = impl_.get(), surface, x, y] { impl->PointerMotion(surface, x, y); });
}
void WaylandCompositor::PointerButton(uint32_t surface, uint32_t button, bool pressed) {
  impl_->Post([impl = impl_.get(), surface, button, pressed] { impl->PointerButton(surface, button, pressed); });
}
void WaylandCompositor::PointerAxis(uint32_t surface, double dx, double dy, int32_t discrete_x, int32_t discrete_y) {
  impl_->Post([=, impl = impl_.get()] { impl->PointerAxis(surface, dx, dy, discrete_x, discrete_y); });
}
void WaylandCompositor::PointerLeave(uint32_t surface) {
  impl_->Post([impl = impl_.get(), surface] { impl->PointerLeave(surface); });
}
void WaylandCompositor::Key(uint32_t surface, uint32_t key, bool pressed) {
  impl_->Post([impl = impl_.get(), surface, key, pressed] { impl->Key(surface, key, pressed); });
}
void WaylandCompositor::KeyboardFocus(uint32_t surface, bool focused) {
  impl_->Post([impl = impl_.get(), surface, focused] { impl->KeyboardFocus(surface, focused); });
}

}  // namespace platform

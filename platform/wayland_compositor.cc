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
#include <set>
#include <thread>

#include "xdg-shell-server-protocol.h"

namespace platform {
namespace {

// Bounds a toolkit never comes near; a request past them is a broken or hostile client.
constexpr int32_t kMaxSide = 16384;
// WebKit draws a page garbled at 3 and does not draw it again; 2 is what HiDPI screens use.
constexpr int32_t kMaxScale = 2;

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint32_t NowMsWire() { return static_cast<uint32_t>(NowMs()); }

// The last mapping of a pool went (on the compositor's thread, or as the compositor ends).
void PoolMappingGone(uint64_t id);

struct Pool {
  uint64_t id = 0;
  int fd = -1;
  void* data = MAP_FAILED;
  size_t size = 0;
  ~Pool() {
    if (data != MAP_FAILED) {
      munmap(data, size);
      PoolMappingGone(id);
    }
    if (fd >= 0) close(fd);
  }
};

struct Surface;

// A buffer handed to the receiver: its pool stays mapped until the receiver gives it back, even
// if the client destroys the buffer, the pool or itself meanwhile.
struct Held {
  struct Buffer* buffer = nullptr;  // null once the client destroyed it
  std::shared_ptr<struct Pool> pool;
  Surface* surface = nullptr;  // null once the client destroyed it
};

struct Buffer {
  wl_resource* resource = nullptr;
  std::shared_ptr<Pool> pool;
  uint32_t offset = 0, width = 0, height = 0, stride = 0, format = 0;
  uint64_t token = 0;  // non-zero while the receiver holds it
};

struct XdgSurface {
  wl_resource* resource = nullptr;
  wl_resource* wm_base = nullptr;  // where its protocol errors go
  Surface* surface = nullptr;
  wl_resource* role = nullptr;  // the xdg_toplevel or xdg_popup
  bool popup = false;
  XdgSurface* parent = nullptr;
  int32_t x = 0, y = 0;    // a popup's place in its parent's window geometry
  uint32_t window = 0;     // a popup's window (the root of its parents), named as its client names it
  bool grab = false;       // a popup that holds the input (a menu, a list)
  bool mapped = false;     // shows a buffer
  uint64_t order = 0;      // popups stack in the order they opened
  SurfaceRect geometry;  // empty: the whole buffer
  SurfaceRect pending_geometry;
  uint32_t configure_serial = 0;
};

struct Surface {
  wl_resource* resource = nullptr;
  uint32_t id = 0;
  bool own = false;  // made by the program's own process: reported
  // Pending state, applied on commit.
  Buffer* pending_buffer = nullptr;
  bool buffer_attached = false;
  std::vector<SurfaceRect> pending_damage;         // surface coordinates
  std::vector<SurfaceRect> pending_buffer_damage;  // buffer coordinates
  std::vector<wl_resource*> pending_callbacks;
  int32_t pending_scale = 1;
  // Current state.
  int32_t scale = 1;
  int32_t width = 0, height = 0;  // the shown buffer's size in logical pixels
  bool was_popup = false;         // its going is told as its popup's
  // A cursor's picture: for the window the pointer was over when its client set it.
  bool cursor = false;
  uint32_t cursor_window = 0;
  int32_t hotspot_x = 0, hotspot_y = 0;
  // A window's keys held and locked (Shift, Caps Lock): its own, as each window has its own host.
  xkb_state* keys = nullptr;
  std::vector<wl_resource*> callbacks;  // waiting for the frame to be done
  XdgSurface* xdg = nullptr;
  int32_t output_scale = 1;          // the scale of the output it is on (its popups: their window's)
  wl_resource* entered = nullptr;    // the output it was told it entered
  bool shown = false;                // has shown something: it is on its output
  uint64_t sequence = 0;
  uint64_t held = 0;  // the token of the buffer the receiver holds, if any
  uint32_t frame_interval_ms = 0;
  uint64_t last_done_ms = 0;
  wl_event_source* done_timer = nullptr;
};

}  // namespace


class WaylandCompositor::Impl {
 public:
  Impl(std::string socket_path, Callbacks callbacks, std::function<bool(int)> shows)
      : socket_path_(std::move(socket_path)), callbacks_(std::move(callbacks)), shows_(std::move(shows)) {}

  ~Impl() {
    if (thread_.joinable()) {
      // Clients go on the compositor's thread, and nothing is reported on the way out: the
      // receiver may be half gone already.
      Post([this] {
        callbacks_ = {};
        wl_display_destroy_clients(display_);
        quit_ = true;
      });
      thread_.join();
    }
    if (wake_source_) wl_event_source_remove(wake_source_);
    if (display_) wl_display_destroy(display_);
    if (wake_fd_ >= 0) close(wake_fd_);
    if (xkb_keymap_) xkb_keymap_unref(xkb_keymap_);
    if (xkb_context_) xkb_context_unref(xkb_context_);
    if (listening_) unlink(socket_path_.c_str());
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
    wake_source_ = wl_event_loop_add_fd(loop_, wake_fd_, WL_EVENT_READABLE, &Impl::OnWake, this);
    wl_global_create(display_, &wl_compositor_interface, 4, this, &Impl::BindCompositor);
    wl_global_create(display_, &wl_subcompositor_interface, 1, this, &Impl::BindSubcompositor);
    wl_global_create(display_, &wl_shm_interface, 1, this, &Impl::BindShm);
    wl_global_create(display_, &xdg_wm_base_interface, 2, this, &Impl::BindWmBase);
    MakeOutputs();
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
    (void)!write(wake_fd_, &one, sizeof one);
  }

  const std::string& socket_path() const { return socket_path_; }

  // ---- What the public methods do, on the compositor's thread ----

  void ReleaseBuffer(uint64_t token) {
    auto it = held_.find(token);
    if (it == held_.end()) return;
    Held held = std::move(it->second);
    held_.erase(it);
    if (held.buffer) {
      held.buffer->token = 0;
      wl_buffer_send_release(held.buffer->resource);
    }
    if (held.surface && held.surface->held == token) {
      held.surface->held = 0;
      ScheduleDone(held.surface);
    }
  }

  void ResizeWindow(uint32_t id, int32_t width, int32_t height) {
    Surface* surface = Find(id);
    if (!surface || !surface->xdg || surface->xdg->popup || !surface->xdg->role) return;
    ConfigureToplevel(surface->xdg, std::clamp(width, 1, kMaxSide), std::clamp(height, 1, kMaxSide));
  }

  void SetScale(uint32_t id, int32_t scale) {
    Surface* surface = Find(id);
    if (!surface) return;
    surface->output_scale = std::clamp(scale, 1, kMaxScale);
    // The window moves to the output of its scale, and its popups with it.
    for (Surface* other : all_surfaces_) {
      if (other->shown && RootOf(other) == surface) EnterOutput(other);
    }
  }

  void SetFrameRate(uint32_t id, uint32_t fps) {
    if (Surface* surface = Find(id)) surface->frame_interval_ms = fps ? 1000 / std::min(fps, 1000u) : 0;
  }

  void PointerMotion(uint32_t id, double x, double y) {
    Surface* window = Find(id);
    if (!window) return;
    pointer_window_ = window;
    window_x_ = x;
    window_y_ = y;
    const Hit hit = HitTest(window, x, y);
    PointerEnter(hit.surface, hit.x, hit.y);
    for (wl_resource* pointer : ResourcesOf(pointers_, hit.surface)) {
      wl_pointer_send_motion(pointer, NowMsWire(), wl_fixed_from_double(hit.x), wl_fixed_from_double(hit.y));
      PointerFrame(pointer);
    }
  }

  void PointerButton(uint32_t id, uint32_t button, bool pressed) {
    Surface* window = Find(id);
    if (!window) return;
    // A press outside the menus goes to the window, as under a desktop's grab that lets a client's
    // own windows have their events: the toolkit hands it to the menu that holds the input, which
    // closes itself. (Closing it from here instead, as the protocol's popup_done, hides the menu
    // under WebKit's feet: its select then opens no more.)
    const Hit hit = HitTest(window, window_x_, window_y_);
    Surface* surface = hit.surface;
    PointerEnter(surface, hit.x, hit.y);
    const uint32_t serial = wl_display_next_serial(display_);
    for (wl_resource* pointer : ResourcesOf(pointers_, surface)) {
      wl_pointer_send_button(pointer, serial, NowMsWire(), button,
                             pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
      PointerFrame(pointer);
    }
  }

  void PointerAxis(uint32_t id, double dx, double dy, int32_t discrete_x, int32_t discrete_y) {
    Surface* window = Find(id);
    if (!window) return;
    const Hit hit = HitTest(window, window_x_, window_y_);
    Surface* surface = hit.surface;
    PointerEnter(surface, hit.x, hit.y);
    struct Axis {
      uint32_t axis;
      double value;
      int32_t discrete;
    };
    const Axis axes[] = {{WL_POINTER_AXIS_VERTICAL_SCROLL, dy, discrete_y},
                         {WL_POINTER_AXIS_HORIZONTAL_SCROLL, dx, discrete_x}};
    const bool wheel = discrete_x || discrete_y;
    for (wl_resource* pointer : ResourcesOf(pointers_, surface)) {
      const bool v5 = wl_resource_get_version(pointer) >= 5;
      if (v5) wl_pointer_send_axis_source(pointer, wheel ? WL_POINTER_AXIS_SOURCE_WHEEL : WL_POINTER_AXIS_SOURCE_FINGER);
      for (const Axis& a : axes) {
        if (a.value == 0 && a.discrete == 0) continue;
        if (v5 && a.discrete) wl_pointer_send_axis_discrete(pointer, a.axis, a.discrete);
        wl_pointer_send_axis(pointer, NowMsWire(), a.axis, wl_fixed_from_double(a.value));
      }
      PointerFrame(pointer);
      // A host's smooth scroll is one whole gesture: no kinetic tail after it. The stop comes in a
      // frame of its own: in the frame of the motion, the toolkit hands on only the stop.
      if (v5 && !wheel) {
        for (const Axis& a : axes) {
          if (a.value != 0) wl_pointer_send_axis_stop(pointer, NowMsWire(), a.axis);
        }
        PointerFrame(pointer);
      }
    }
  }

  void PointerLeave(uint32_t id) {
    if (Surface* window = Find(id); window && pointer_focus_ && RootOf(pointer_focus_) == window) LeavePointer();
  }

  void Key(uint32_t id, uint32_t key, bool pressed) {
    Surface* window = Find(id);
    if (!window) return;
    Surface* surface = KeyboardTarget(window);
    KeyboardEnter(surface);
    const uint32_t serial = wl_display_next_serial(display_);
    for (wl_resource* keyboard : ResourcesOf(keyboards_, surface)) {
      wl_keyboard_send_key(keyboard, serial, NowMsWire(), key,
                           pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    }
    // xkb numbers keys as X does: evdev + 8.
    if (xkb_state* keys = KeysOf(window)) xkb_state_update_key(keys, key + 8, pressed ? XKB_KEY_DOWN : XKB_KEY_UP);
    SendModifiers(surface);
  }

  void KeyboardFocus(uint32_t id, bool focused) {
    Surface* window = Find(id);
    if (!window) return;
    if (focused) {
      KeyboardEnter(KeyboardTarget(window));
    } else if (keyboard_focus_ && RootOf(keyboard_focus_) == window) {
      LeaveKeyboard();
    }
  }


  static Impl* instance_;

  void PoolMappingGone(uint64_t id) {
    auto it = pool_mappings_.find(id);
    if (it == pool_mappings_.end() || --it->second > 0) return;
    pool_mappings_.erase(it);
    // Nothing of it is held any more: receivers that mapped it may let it go.
    if (callbacks_.pool_gone) callbacks_.pool_gone(id);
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
    // Only this user's processes may connect (the folder is the caller's own as well).
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(socket_path_.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
      *error = "cannot listen at " + socket_path_ + ": " + strerror(errno);
      close(fd);
      return -1;
    }
    listening_ = true;
    return fd;
  }

  bool MakeKeymap() {
    xkb_context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!xkb_context_) return false;
    xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap_ = xkb_keymap_new_from_names(xkb_context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!xkb_keymap_) return false;
    char* text = xkb_keymap_get_as_string(xkb_keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return false;
    keymap_text_ = text;
    free(text);
    return true;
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

  static void PointerFrame(wl_resource* pointer) {
    if (wl_resource_get_version(pointer) >= 5) wl_pointer_send_frame(pointer);
  }

  void PointerEnter(Surface* surface, double x, double y) {
    pointer_x_ = x;
    pointer_y_ = y;
    if (pointer_focus_ == surface) return;
    LeavePointer();
    pointer_focus_ = surface;
    const uint32_t serial = wl_display_next_serial(display_);
    enter_serial_ = serial;
    for (wl_resource* pointer : ResourcesOf(pointers_, surface)) {
      wl_pointer_send_enter(pointer, serial, surface->resource, wl_fixed_from_double(x), wl_fixed_from_double(y));
      PointerFrame(pointer);
    }
  }

  void LeavePointer() {
    if (!pointer_focus_) return;
    const uint32_t serial = wl_display_next_serial(display_);
    for (wl_resource* pointer : ResourcesOf(pointers_, pointer_focus_)) {
      wl_pointer_send_leave(pointer, serial, pointer_focus_->resource);
      PointerFrame(pointer);
    }
    pointer_focus_ = nullptr;
  }

  void KeyboardEnter(Surface* surface) {
    if (keyboard_focus_ == surface) return;
    LeaveKeyboard();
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

  void LeaveKeyboard() {
    if (!keyboard_focus_) return;
    const uint32_t serial = wl_display_next_serial(display_);
    for (wl_resource* keyboard : ResourcesOf(keyboards_, keyboard_focus_)) {
      wl_keyboard_send_leave(keyboard, serial, keyboard_focus_->resource);
    }
    keyboard_focus_ = nullptr;
  }

  // The window's keyboard state, made on its first key.
  xkb_state* KeysOf(Surface* window) {
    if (!window->keys) window->keys = xkb_state_new(xkb_keymap_);
    return window->keys;
  }

  void SendModifiers(Surface* surface) {
    xkb_state* keys = KeysOf(RootOf(surface));
    if (!keys) return;
    const uint32_t depressed = xkb_state_serialize_mods(keys, XKB_STATE_MODS_DEPRESSED);
    const uint32_t latched = xkb_state_serialize_mods(keys, XKB_STATE_MODS_LATCHED);
    const uint32_t locked = xkb_state_serialize_mods(keys, XKB_STATE_MODS_LOCKED);
    const uint32_t group = xkb_state_serialize_layout(keys, XKB_STATE_LAYOUT_EFFECTIVE);
    const uint32_t serial = wl_display_next_serial(display_);
    for (wl_resource* keyboard : ResourcesOf(keyboards_, surface)) {
      wl_keyboard_send_modifiers(keyboard, serial, depressed, latched, locked, group);
    }
  }

  // ---- Frames ----

  // A surface's frame callbacks are answered once the receiver has its last buffer back and the
  // surface's frame interval has passed: a receiver that falls behind slows the page down.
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
      wl_resource_set_user_data(callback, nullptr);
      wl_callback_send_done(callback, NowMsWire());
      wl_resource_destroy(callback);
    }
  }

  // A surface the receiver never sees (a cursor, a drag icon, another client's window): its buffer
  // is given back at once and its frames paced as a screen would.
  static constexpr uint32_t kUnshownFrameMs = 16;

  void Commit(Surface* surface) {
    surface->scale = surface->pending_scale;
    for (wl_resource* callback : surface->pending_callbacks) surface->callbacks.push_back(callback);
    surface->pending_callbacks.clear();
    std::vector<SurfaceRect> damage = std::move(surface->pending_buffer_damage);
    surface->pending_buffer_damage.clear();
    for (const SurfaceRect& r : surface->pending_damage) {
      damage.push_back(Scaled(r, surface->scale));
    }
    surface->pending_damage.clear();
    const bool attached = surface->buffer_attached;
    Buffer* buffer = surface->pending_buffer;
    surface->buffer_attached = false;
    surface->pending_buffer = nullptr;
    XdgSurface* xdg = surface->xdg;
    if (xdg) xdg->geometry = xdg->pending_geometry;

    if (surface->cursor && surface->own && attached && !buffer && Find(surface->cursor_window)) {
      // A cursor of nothing: the page wants none shown.
      if (callbacks_.cursor_hidden) callbacks_.cursor_hidden(surface->cursor_window);
    }
    if (surface->cursor && surface->own && attached && buffer && Find(surface->cursor_window)) {
      // A cursor goes as a copy of its own: the toolkit sets the same few buffers over any window
      // without waiting for them, and one host that keeps a cursor must not keep it from another.
      if (!buffer->token) wl_buffer_send_release(buffer->resource);
      if (std::shared_ptr<Pool> copy = CopyOf(*buffer)) DeliverCursor(surface, *buffer, std::move(copy));
      surface->frame_interval_ms = kUnshownFrameMs;
      ScheduleDone(surface);
      return;
    }
    const bool shown = surface->own && xdg && xdg->role;
    if (!shown) {
      if (attached && buffer && !buffer->token) wl_buffer_send_release(buffer->resource);
      surface->frame_interval_ms = kUnshownFrameMs;
      ScheduleDone(surface);
      return;
    }
    if (attached && buffer && !surface->entered) EnterOutput(surface);
    if (attached && buffer) {
      xdg->mapped = true;
      surface->width = static_cast<int32_t>(buffer->width) / std::max(1, surface->scale);
      surface->height = static_cast<int32_t>(buffer->height) / std::max(1, surface->scale);
    } else if (attached) {
      Hidden(xdg);
    }
    if (!attached || !buffer || buffer->token) {
      // Nothing new for the receiver (no buffer, or the one it holds already); a frame callback
      // is answered as the pacing allows.
      ScheduleDone(surface);
      return;
    }
    WaylandFrame frame;
    if (xdg->popup && (!xdg->window || !PlaceInWindow(xdg, &frame.x, &frame.y))) {
      // A popup whose window (or a parent) is gone has nowhere to be shown.
      wl_buffer_send_release(buffer->resource);
      ScheduleDone(surface);
      return;
    }
    frame.window = xdg->popup ? xdg->window : surface->id;
    frame.popup = xdg->popup;
    const int32_t scale = std::max(1, surface->scale);
    frame.geometry = xdg->geometry.width > 0 && xdg->geometry.height > 0
                         ? xdg->geometry
                         : SurfaceRect{0, 0, static_cast<int32_t>(buffer->width) / scale,
                                       static_cast<int32_t>(buffer->height) / scale};
    Deliver(surface, buffer, damage, std::move(frame));
  }

  // A pool of the compositor's own holding a copy of the buffer's pixels, at offset 0.
  std::shared_ptr<Pool> CopyOf(const Buffer& buffer) {
    const size_t size = static_cast<size_t>(buffer.stride) * buffer.height;
    int fd = memfd_create("trell-cursor", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      if (fd >= 0) close(fd);
      return nullptr;
    }
    auto pool = std::make_shared<Pool>();
    pool->fd = fd;
    pool->id = ++next_pool_;
    pool->size = size;
    pool->data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pool->data == MAP_FAILED) return nullptr;
    ++pool_mappings_[pool->id];
    std::memcpy(pool->data, static_cast<const uint8_t*>(buffer.pool->data) + buffer.offset, size);
    return pool;
  }

  void DeliverCursor(Surface* surface, const Buffer& buffer, std::shared_ptr<Pool> copy) {
    WaylandFrame frame;
    frame.surface = surface->id;
    frame.window = surface->cursor_window;
    frame.cursor = true;
    frame.x = surface->hotspot_x;
    frame.y = surface->hotspot_y;
    frame.scale = std::max(1, surface->scale);
    frame.geometry = {0, 0, static_cast<int32_t>(buffer.width) / frame.scale, static_cast<int32_t>(buffer.height) / frame.scale};
    frame.pool = copy->id;
    frame.pool_fd = fcntl(copy->fd, F_DUPFD_CLOEXEC, 0);
    frame.pool_size = copy->size;
    frame.pixels = static_cast<const uint8_t*>(copy->data);
    frame.width = buffer.width;
    frame.height = buffer.height;
    frame.stride = buffer.stride;
    frame.format = buffer.format;
    frame.damage = {{0, 0, static_cast<int32_t>(buffer.width), static_cast<int32_t>(buffer.height)}};
    frame.sequence = ++surface->sequence;
    frame.buffer = ++next_token_;
    // Held by nothing of the client's: given back, only the copy goes.
    held_[frame.buffer] = Held{nullptr, std::move(copy), nullptr};
    if (callbacks_.frame) callbacks_.frame(std::move(frame));
  }

  // Hands the buffer to the receiver as the surface's next frame (its role's fields filled in).
  void Deliver(Surface* surface, Buffer* buffer, const std::vector<SurfaceRect>& damage, WaylandFrame frame) {
    const int32_t scale = std::max(1, surface->scale);
    frame.surface = surface->id;
    frame.pool = buffer->pool->id;
    frame.pool_fd = fcntl(buffer->pool->fd, F_DUPFD_CLOEXEC, 0);
    frame.pool_size = buffer->pool->size;
    frame.pixels = static_cast<const uint8_t*>(buffer->pool->data) + buffer->offset;
    frame.offset = buffer->offset;
    frame.width = buffer->width;
    frame.height = buffer->height;
    frame.stride = buffer->stride;
    frame.format = buffer->format;
    frame.scale = scale;
    // Clipped to the buffer; a first frame is damaged all over.
    const SurfaceRect whole{0, 0, static_cast<int32_t>(buffer->width), static_cast<int32_t>(buffer->height)};
    for (const SurfaceRect& r : surface->sequence == 0 ? std::vector<SurfaceRect>{whole} : damage) {
      const int64_t x1 = std::clamp<int64_t>(r.x, 0, whole.width), y1 = std::clamp<int64_t>(r.y, 0, whole.height);
      const int64_t x2 = std::clamp<int64_t>(int64_t{r.x} + r.width, 0, whole.width);
      const int64_t y2 = std::clamp<int64_t>(int64_t{r.y} + r.height, 0, whole.height);
      if (x2 > x1 && y2 > y1) {
        frame.damage.push_back({static_cast<int32_t>(x1), static_cast<int32_t>(y1), static_cast<int32_t>(x2 - x1),
                                static_cast<int32_t>(y2 - y1)});
      }
    }
    frame.sequence = ++surface->sequence;
    buffer->token = ++next_token_;
    frame.buffer = buffer->token;
    held_[buffer->token] = Held{buffer, buffer->pool, surface};
    // Frames wait for the newest buffer to come back; older ones the receiver returns as it will.
    surface->held = buffer->token;
    if (callbacks_.frame) callbacks_.frame(std::move(frame));
  }

  static SurfaceRect Scaled(const SurfaceRect& r, int32_t scale) {
    auto times = [scale](int32_t v) {
      return static_cast<int32_t>(std::clamp<int64_t>(int64_t{v} * scale, INT32_MIN, INT32_MAX));
    };
    return {times(r.x), times(r.y), times(r.width), times(r.height)};
  }

  void ConfigureToplevel(XdgSurface* xdg, int32_t width, int32_t height) {
    wl_array states;
    wl_array_init(&states);
    if (auto* activated = static_cast<uint32_t*>(wl_array_add(&states, sizeof(uint32_t)))) {
      *activated = XDG_TOPLEVEL_STATE_ACTIVATED;
    }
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
      wl_output_send_scale(output, ScaleOfOutput(output));
      wl_output_send_done(output);
    }
  }

  // Each scale has an output of its own, all there from the start (the toolkit does not take an
  // output that comes later as a window's): a window is on the output of its scale (a popup on its
  // window's) once it shows something, as on a desktop (GTK takes the output's scale from then on;
  // told earlier, it keeps drawing at scale 1).
  void MakeOutputs() {
    for (int32_t scale = 1; scale <= kMaxScale; ++scale) {
      wl_global_create(display_, &wl_output_interface, 2, reinterpret_cast<void*>(static_cast<intptr_t>(scale)),
                       &Impl::BindOutput);
    }
  }

  int32_t ScaleOfOutput(wl_resource* output) const {
    auto it = outputs_.find(output);
    return it == outputs_.end() ? 1 : it->second;
  }

  // The window a popup opened from, through popups of popups; a window is its own.
  static Surface* RootOf(Surface* surface) {
    XdgSurface* xdg = surface->xdg;
    for (int depth = 0; xdg && xdg->popup && xdg->parent && depth < 64; ++depth) xdg = xdg->parent;
    return xdg && xdg->surface ? xdg->surface : surface;
  }

  // ---- Popups: menus and lists over their window ----

  // The window's popups that show something, newest first.
  std::vector<XdgSurface*> PopupsOf(Surface* window, bool grabbing_only) const {
    std::vector<XdgSurface*> popups;
    for (XdgSurface* xdg : all_xdg_) {
      if (xdg->popup && xdg->role && xdg->mapped && xdg->surface && (xdg->grab || !grabbing_only) &&
          RootOf(xdg->surface) == window) {
        popups.push_back(xdg);
      }
    }
    std::sort(popups.begin(), popups.end(), [](const XdgSurface* a, const XdgSurface* b) { return a->order > b->order; });
    return popups;
  }

  // Where a popup's buffer's top-left is in its window's buffer, in logical pixels; false when one
  // of its parents is gone.
  static bool PlaceInWindow(const XdgSurface* popup, int32_t* x, int32_t* y) {
    int64_t px = -int64_t{popup->geometry.x}, py = -int64_t{popup->geometry.y};
    const XdgSurface* at = popup;
    for (int depth = 0; at && at->popup; ++depth, at = at->parent) {
      if (depth == 64) return false;
      px += at->x;
      py += at->y;
    }
    if (!at) return false;
    *x = static_cast<int32_t>(std::clamp<int64_t>(px + at->geometry.x, -kMaxSide, kMaxSide));
    *y = static_cast<int32_t>(std::clamp<int64_t>(py + at->geometry.y, -kMaxSide, kMaxSide));
    return true;
  }

  struct Hit {
    Surface* surface;
    double x, y;  // in the surface's coordinates
  };

  // What is under a point of a window: the newest popup there, else the window.
  Hit HitTest(Surface* window, double x, double y) const {
    for (XdgSurface* popup : PopupsOf(window, false)) {
      int32_t left = 0, top = 0;
      if (!PlaceInWindow(popup, &left, &top)) continue;
      const SurfaceRect area = popup->geometry.width > 0 && popup->geometry.height > 0
                                   ? popup->geometry
                                   : SurfaceRect{0, 0, popup->surface->width, popup->surface->height};
      const double px = x - left, py = y - top;
      if (px >= area.x && py >= area.y && px < area.x + area.width && py < area.y + area.height) {
        return {popup->surface, px, py};
      }
    }
    return {window, x, y};
  }

  // Keys go to the newest menu that holds the input, else to the window.
  Surface* KeyboardTarget(Surface* window) const {
    std::vector<XdgSurface*> grabbing = PopupsOf(window, true);
    return grabbing.empty() ? window : grabbing.front()->surface;
  }

  // A surface stopped showing. A popup's going is told once, and the input it had goes back to its
  // window.
  void Hidden(XdgSurface* xdg) {
    if (!xdg->mapped) return;
    xdg->mapped = false;
    Surface* surface = xdg->surface;
    if (!xdg->popup || !surface) return;
    if (pointer_focus_ == surface) {
      // The pointer is over what was under the popup now, as on a desktop.
      LeavePointer();
      if (pointer_window_ && pointer_window_->id == xdg->window) {
        const Hit hit = HitTest(pointer_window_, window_x_, window_y_);
        PointerEnter(hit.surface, hit.x, hit.y);
      }
    }
    if (keyboard_focus_ == surface) {
      LeaveKeyboard();
      if (Surface* window = Find(xdg->window)) KeyboardEnter(KeyboardTarget(window));
    }
    if (surface->own && callbacks_.surface_gone) callbacks_.surface_gone(surface->id, xdg->window);
  }

  void EnterOutput(Surface* surface) {
    surface->shown = true;
    const int32_t scale = RootOf(surface)->output_scale;
    wl_client* client = wl_resource_get_client(surface->resource);
    wl_resource* target = nullptr;
    for (const auto& [output, output_scale] : outputs_) {
      if (output_scale == scale && wl_resource_get_client(output) == client) target = output;
    }
    // Not bound yet: entered once the client binds it.
    if (!target || target == surface->entered) return;
    if (surface->entered) wl_surface_send_leave(surface->resource, surface->entered);
    surface->entered = target;
    wl_surface_send_enter(surface->resource, target);
  }

  // ---- wl_compositor, wl_surface, wl_region ----

  static void BindCompositor(wl_client* client, void*, uint32_t version, uint32_t id) {
    static const struct wl_compositor_interface kImpl = {&Impl::CreateSurface, &Impl::CreateRegion};
    wl_resource* resource = wl_resource_create(client, &wl_compositor_interface, static_cast<int>(version), id);
    if (!resource) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(resource, &kImpl, nullptr, nullptr);
  }

  static void CreateRegion(wl_client* client, wl_resource* compositor, uint32_t id) {
    static const struct wl_region_interface kImpl = {
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
        [](wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {},
        [](wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {},
    };
    wl_resource* resource = wl_resource_create(client, &wl_region_interface, wl_resource_get_version(compositor), id);
    if (!resource) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(resource, &kImpl, nullptr, nullptr);
  }

  static Surface* SurfaceOf(wl_resource* resource) { return static_cast<Surface*>(wl_resource_get_user_data(resource)); }

  static void CreateSurface(wl_client* client, wl_resource* compositor, uint32_t id) {
    static const struct wl_surface_interface kImpl = {
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
        [](wl_client*, wl_resource* r, wl_resource* buffer, int32_t, int32_t) {
          Surface* surface = SurfaceOf(r);
          surface->buffer_attached = true;
          surface->pending_buffer = buffer ? static_cast<Buffer*>(wl_resource_get_user_data(buffer)) : nullptr;
        },
        [](wl_client*, wl_resource* r, int32_t x, int32_t y, int32_t w, int32_t h) {
          SurfaceOf(r)->pending_damage.push_back({x, y, w, h});
        },
        &Impl::SurfaceFrame,
        [](wl_client*, wl_resource*, wl_resource*) {},  // opaque region
        [](wl_client*, wl_resource*, wl_resource*) {},  // input region
        [](wl_client*, wl_resource* r) { instance_->Commit(SurfaceOf(r)); },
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
    Impl* self = instance_;
    wl_resource* resource = wl_resource_create(client, &wl_surface_interface, wl_resource_get_version(compositor), id);
    if (!resource) return wl_client_post_no_memory(client);
    auto* surface = new Surface;
    surface->resource = resource;
    surface->id = id;
    pid_t pid = 0;
    wl_client_get_credentials(client, &pid, nullptr, nullptr);
    // Ids are a client's own: only one process's windows are named and reported.
    surface->own = (self->shows_ ? self->shows_(pid) : pid == getpid()) && !self->Find(id);
    if (surface->own) self->surfaces_[id] = surface;
    self->all_surfaces_.insert(surface);
    wl_resource_set_implementation(resource, &kImpl, surface, &Impl::DestroySurface);
  }

  static void SurfaceFrame(wl_client* client, wl_resource* resource, uint32_t id) {
    wl_resource* callback = wl_resource_create(client, &wl_callback_interface, 1, id);
    if (!callback) return wl_client_post_no_memory(client);
    Surface* surface = SurfaceOf(resource);
    // Its user data is the surface while it waits, null once answered or orphaned.
    wl_resource_set_implementation(callback, nullptr, surface, [](wl_resource* r) {
      if (auto* s = static_cast<Surface*>(wl_resource_get_user_data(r))) {
        std::erase(s->pending_callbacks, r);
        std::erase(s->callbacks, r);
      }
    });
    surface->pending_callbacks.push_back(callback);
  }

  static void DestroySurface(wl_resource* resource) {
    Impl* self = instance_;
    Surface* surface = SurfaceOf(resource);
    for (auto* list : {&surface->pending_callbacks, &surface->callbacks}) {
      for (wl_resource* callback : *list) wl_resource_set_user_data(callback, nullptr);
    }
    if (surface->done_timer) wl_event_source_remove(surface->done_timer);
    if (surface->keys) xkb_state_unref(surface->keys);
    if (surface->xdg) {
      self->Hidden(surface->xdg);
      surface->xdg->surface = nullptr;
    }
    if (self->pointer_focus_ == surface) self->pointer_focus_ = nullptr;
    if (self->pointer_window_ == surface) self->pointer_window_ = nullptr;
    if (self->keyboard_focus_ == surface) self->keyboard_focus_ = nullptr;
    for (auto& [token, held] : self->held_) {
      if (held.surface == surface) held.surface = nullptr;
    }
    if (surface->own) {
      self->surfaces_.erase(surface->id);
      // Its name may come back for another window: popups it leaves behind are no one's.
      for (XdgSurface* other : self->all_xdg_) {
        if (other->popup && other->window == surface->id) other->window = 0;
      }
      for (Surface* other : self->all_surfaces_) {
        if (other->cursor_window == surface->id) other->cursor_window = 0;
      }
      if (self->callbacks_.surface_gone && !surface->was_popup) self->callbacks_.surface_gone(surface->id, surface->id);
    }
    self->all_surfaces_.erase(surface);
    delete surface;
  }

  // ---- wl_subcompositor: the toolkit asks for it; its windows here need no sub-surfaces ----

  static void BindSubcompositor(wl_client* client, void*, uint32_t version, uint32_t id) {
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
    wl_resource_set_implementation(resource, &kImpl, nullptr, nullptr);
  }

  // ---- wl_shm: pools kept as descriptors, so that frames can go to a receiver without a copy ----

  static void BindShm(wl_client* client, void*, uint32_t version, uint32_t id) {
    static const struct wl_shm_interface kImpl = {&Impl::CreatePool};
    wl_resource* resource = wl_resource_create(client, &wl_shm_interface, static_cast<int>(version), id);
    if (!resource) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(resource, &kImpl, nullptr, nullptr);
    wl_shm_send_format(resource, WL_SHM_FORMAT_ARGB8888);
    wl_shm_send_format(resource, WL_SHM_FORMAT_XRGB8888);
  }

  // Maps `size` bytes of `fd`, which must hold them (a mapping past a file's end faults when read).
  // Takes the descriptor: a pool that fails closes it.
  static std::shared_ptr<Pool> MapPool(int fd, int32_t size, uint64_t id) {
    auto pool = std::make_shared<Pool>();
    pool->fd = fd;
    pool->id = id;
    struct stat st;
    if (size <= 0 || fstat(fd, &st) != 0 || st.st_size < size) return nullptr;
    pool->size = static_cast<size_t>(size);
    pool->data = mmap(nullptr, pool->size, PROT_READ, MAP_SHARED, fd, 0);
    if (pool->data == MAP_FAILED) return nullptr;
    // A pool that grew has two mappings for a while: it is gone once both are.
    ++instance_->pool_mappings_[id];
    return pool;
  }

  static void CreatePool(wl_client* client, wl_resource* shm, uint32_t id, int32_t fd, int32_t size) {
    static const struct wl_shm_pool_interface kImpl = {
        &Impl::CreateBuffer,
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
        &Impl::ResizePool,
    };
    std::shared_ptr<Pool> pool = MapPool(fd, size, instance_->next_pool_ + 1);
    if (!pool) {
      // The failed pool closed the descriptor, which was ours either way.
      return wl_resource_post_error(shm, WL_SHM_ERROR_INVALID_FD, "cannot map a pool of %d bytes", size);
    }
    ++instance_->next_pool_;
    wl_resource* resource = wl_resource_create(client, &wl_shm_pool_interface, 1, id);
    if (!resource) return wl_client_post_no_memory(client);
    auto* holder = new std::shared_ptr<Pool>(std::move(pool));
    wl_resource_set_implementation(resource, &kImpl, holder, [](wl_resource* r) {
      delete static_cast<std::shared_ptr<Pool>*>(wl_resource_get_user_data(r));
    });
  }

  static void ResizePool(wl_client*, wl_resource* resource, int32_t size) {
    auto& pool = *static_cast<std::shared_ptr<Pool>*>(wl_resource_get_user_data(resource));
    if (size <= 0 || static_cast<size_t>(size) < pool->size) {
      return wl_resource_post_error(resource, WL_SHM_ERROR_INVALID_STRIDE, "a pool only grows");
    }
    // Buffers made before keep the old mapping alive through their own reference to it.
    int fd = fcntl(pool->fd, F_DUPFD_CLOEXEC, 0);
    std::shared_ptr<Pool> grown = fd < 0 ? nullptr : MapPool(fd, size, pool->id);
    if (!grown) {
      return wl_resource_post_error(resource, WL_SHM_ERROR_INVALID_FD, "cannot map the grown pool");
    }
    pool = std::move(grown);
  }

  static void CreateBuffer(wl_client* client, wl_resource* resource, uint32_t id, int32_t offset, int32_t width,
                           int32_t height, int32_t stride, uint32_t format) {
    static const struct wl_buffer_interface kImpl = {[](wl_client*, wl_resource* r) { wl_resource_destroy(r); }};
    const auto& pool = *static_cast<std::shared_ptr<Pool>*>(wl_resource_get_user_data(resource));
    if (format != WL_SHM_FORMAT_ARGB8888 && format != WL_SHM_FORMAT_XRGB8888) {
      return wl_resource_post_error(resource, WL_SHM_ERROR_INVALID_FORMAT, "format %u", format);
    }
    if (offset < 0 || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
        int64_t{stride} < int64_t{width} * 4 || int64_t{offset} + int64_t{stride} * height > int64_t(pool->size)) {
      return wl_resource_post_error(resource, WL_SHM_ERROR_INVALID_STRIDE, "a buffer outside its pool");
    }
    wl_resource* buffer_resource = wl_resource_create(client, &wl_buffer_interface, 1, id);
    if (!buffer_resource) return wl_client_post_no_memory(client);
    auto* buffer = new Buffer{buffer_resource, pool, static_cast<uint32_t>(offset), static_cast<uint32_t>(width),
                              static_cast<uint32_t>(height), static_cast<uint32_t>(stride), format, 0};
    wl_resource_set_implementation(buffer_resource, &kImpl, buffer, &Impl::DestroyBuffer);
  }

  static void DestroyBuffer(wl_resource* resource) {
    auto* buffer = static_cast<Buffer*>(wl_resource_get_user_data(resource));
    Impl* self = instance_;
    // One the receiver holds keeps its pixels through the held pool; its release finds no buffer.
    if (auto it = self->held_.find(buffer->token); buffer->token && it != self->held_.end()) it->second.buffer = nullptr;
    // A surface that attached it and has not committed yet commits no buffer.
    for (Surface* surface : self->all_surfaces_) {
      if (surface->pending_buffer == buffer) surface->pending_buffer = nullptr;
    }
    delete buffer;
  }

  // ---- xdg_wm_base ----

  static void BindWmBase(wl_client* client, void*, uint32_t version, uint32_t id) {
    static const struct xdg_wm_base_interface kImpl = {
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
        &Impl::CreatePositioner,
        &Impl::GetXdgSurface,
        [](wl_client*, wl_resource*, uint32_t) {},  // pong
    };
    wl_resource* resource = wl_resource_create(client, &xdg_wm_base_interface, static_cast<int>(version), id);
    if (!resource) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(resource, &kImpl, nullptr, nullptr);
  }

  struct Positioner {
    int32_t width = 0, height = 0;
    SurfaceRect anchor_rect;
    uint32_t anchor = XDG_POSITIONER_ANCHOR_NONE;
    uint32_t gravity = XDG_POSITIONER_GRAVITY_NONE;
    int32_t offset_x = 0, offset_y = 0;
  };

  static Positioner* PositionerOf(wl_resource* r) { return static_cast<Positioner*>(wl_resource_get_user_data(r)); }

  static void CreatePositioner(wl_client* client, wl_resource* base, uint32_t id) {
    static const struct xdg_positioner_interface kImpl = {
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
        [](wl_client*, wl_resource* r, int32_t w, int32_t h) {
          if (w <= 0 || h <= 0) return wl_resource_post_error(r, XDG_POSITIONER_ERROR_INVALID_INPUT, "size %dx%d", w, h);
          PositionerOf(r)->width = w;
          PositionerOf(r)->height = h;
        },
        [](wl_client*, wl_resource* r, int32_t x, int32_t y, int32_t w, int32_t h) {
          if (w < 0 || h < 0) return wl_resource_post_error(r, XDG_POSITIONER_ERROR_INVALID_INPUT, "anchor %dx%d", w, h);
          PositionerOf(r)->anchor_rect = {x, y, w, h};
        },
        [](wl_client*, wl_resource* r, uint32_t anchor) { PositionerOf(r)->anchor = anchor; },
        [](wl_client*, wl_resource* r, uint32_t gravity) { PositionerOf(r)->gravity = gravity; },
        [](wl_client*, wl_resource*, uint32_t) {},  // constraint adjustment: nothing constrains here
        [](wl_client*, wl_resource* r, int32_t x, int32_t y) {
          PositionerOf(r)->offset_x = x;
          PositionerOf(r)->offset_y = y;
        },
        [](wl_client*, wl_resource*) {},                    // reactive
        [](wl_client*, wl_resource*, int32_t, int32_t) {},  // parent size
        [](wl_client*, wl_resource*, uint32_t) {},          // parent configure
    };
    wl_resource* resource = wl_resource_create(client, &xdg_positioner_interface, wl_resource_get_version(base), id);
    if (!resource) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(resource, &kImpl, new Positioner,
                                   [](wl_resource* r) { delete PositionerOf(r); });
  }

  // Where a popup goes in its parent, as the positioner asks, with nothing to constrain it.
  static void PlacePopup(const Positioner& p, int32_t* x, int32_t* y) {
    const SurfaceRect& a = p.anchor_rect;
    int64_t ax = int64_t{a.x} + a.width / 2, ay = int64_t{a.y} + a.height / 2;
    const int64_t left = a.x, right = int64_t{a.x} + a.width, top = a.y, bottom = int64_t{a.y} + a.height;
    switch (p.anchor) {
      case XDG_POSITIONER_ANCHOR_TOP: ay = top; break;
      case XDG_POSITIONER_ANCHOR_BOTTOM: ay = bottom; break;
      case XDG_POSITIONER_ANCHOR_LEFT: ax = left; break;
      case XDG_POSITIONER_ANCHOR_RIGHT: ax = right; break;
      case XDG_POSITIONER_ANCHOR_TOP_LEFT: ax = left; ay = top; break;
      case XDG_POSITIONER_ANCHOR_BOTTOM_LEFT: ax = left; ay = bottom; break;
      case XDG_POSITIONER_ANCHOR_TOP_RIGHT: ax = right; ay = top; break;
      case XDG_POSITIONER_ANCHOR_BOTTOM_RIGHT: ax = right; ay = bottom; break;
      default: break;
    }
    int64_t gx = ax - p.width / 2, gy = ay - p.height / 2;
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
    *x = static_cast<int32_t>(std::clamp<int64_t>(gx + p.offset_x, -kMaxSide, kMaxSide));
    *y = static_cast<int32_t>(std::clamp<int64_t>(gy + p.offset_y, -kMaxSide, kMaxSide));
  }

  static XdgSurface* XdgOf(wl_resource* r) { return static_cast<XdgSurface*>(wl_resource_get_user_data(r)); }

  static void GetXdgSurface(wl_client* client, wl_resource* base, uint32_t id, wl_resource* surface_resource) {
    static const struct xdg_surface_interface kImpl = {
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
        &Impl::GetToplevel,
        &Impl::GetPopup,
        [](wl_client*, wl_resource* r, int32_t x, int32_t y, int32_t w, int32_t h) {
          if (w <= 0 || h <= 0) return wl_resource_post_error(r, XDG_SURFACE_ERROR_INVALID_SIZE, "geometry %dx%d", w, h);
          XdgOf(r)->pending_geometry = {x, y, w, h};
        },
        [](wl_client*, wl_resource*, uint32_t) {},  // ack configure
    };
    Surface* surface = SurfaceOf(surface_resource);
    if (surface->xdg || surface->cursor) {
      return wl_resource_post_error(base, XDG_WM_BASE_ERROR_ROLE, "the surface has a role already");
    }
    wl_resource* resource = wl_resource_create(client, &xdg_surface_interface, wl_resource_get_version(base), id);
    if (!resource) return wl_client_post_no_memory(client);
    auto* xdg = new XdgSurface;
    xdg->resource = resource;
    xdg->wm_base = base;
    xdg->surface = surface;
    surface->xdg = xdg;
    instance_->all_xdg_.insert(xdg);
    wl_resource_set_implementation(resource, &kImpl, xdg, &Impl::DestroyXdgSurface);
  }

  static void DestroyXdgSurface(wl_resource* resource) {
    XdgSurface* xdg = XdgOf(resource);
    instance_->Hidden(xdg);
    if (xdg->surface && xdg->surface->xdg == xdg) xdg->surface->xdg = nullptr;
    if (xdg->role) wl_resource_set_user_data(xdg->role, nullptr);
    // Popups of it lose their parent.
    instance_->all_xdg_.erase(xdg);
    for (XdgSurface* other : instance_->all_xdg_) {
      if (other->parent == xdg) other->parent = nullptr;
    }
    delete xdg;
  }

  // The checks both roles share; false when the request was an error.
  static bool TakesRole(wl_resource* resource) {
    XdgSurface* xdg = XdgOf(resource);
    if (!xdg->surface) {
      wl_resource_post_error(xdg->wm_base, XDG_WM_BASE_ERROR_DEFUNCT_SURFACES, "the surface is gone");
      return false;
    }
    if (xdg->role) {
      wl_resource_post_error(resource, XDG_SURFACE_ERROR_ALREADY_CONSTRUCTED, "the xdg_surface has a role already");
      return false;
    }
    return true;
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
    if (!TakesRole(resource)) return;
    XdgSurface* xdg = XdgOf(resource);
    wl_resource* role = wl_resource_create(client, &xdg_toplevel_interface, wl_resource_get_version(resource), id);
    if (!role) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(role, &kImpl, xdg, &Impl::DestroyRole);
    xdg->role = role;
    instance_->ConfigureToplevel(xdg, 0, 0);
  }

  static void DestroyRole(wl_resource* r) {
    if (XdgSurface* xdg = XdgOf(r)) {
      instance_->Hidden(xdg);
      xdg->role = nullptr;
    }
  }

  static void GetPopup(wl_client* client, wl_resource* resource, uint32_t id, wl_resource* parent,
                       wl_resource* positioner) {
    static const struct xdg_popup_interface kImpl = {
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
        [](wl_client*, wl_resource* r, wl_resource*, uint32_t) {
          if (XdgSurface* xdg = XdgOf(r)) xdg->grab = true;
        },
        [](wl_client*, wl_resource*, wl_resource*, uint32_t) {},  // reposition
    };
    if (!TakesRole(resource)) return;
    XdgSurface* xdg = XdgOf(resource);
    const Positioner* p = PositionerOf(positioner);
    if (p->width <= 0 || p->height <= 0) {
      return wl_resource_post_error(xdg->wm_base, XDG_WM_BASE_ERROR_INVALID_POSITIONER, "a positioner without a size");
    }
    wl_resource* role = wl_resource_create(client, &xdg_popup_interface, wl_resource_get_version(resource), id);
    if (!role) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(role, &kImpl, xdg, &Impl::DestroyRole);
    xdg->role = role;
    xdg->popup = true;
    xdg->parent = parent ? XdgOf(parent) : nullptr;
    xdg->surface->was_popup = true;
    xdg->window = xdg->parent && xdg->parent->surface ? RootOf(xdg->parent->surface)->id : 0;
    xdg->order = ++instance_->next_order_;
    PlacePopup(*p, &xdg->x, &xdg->y);
    xdg_popup_send_configure(role, xdg->x, xdg->y, p->width, p->height);
    xdg->configure_serial = wl_display_next_serial(instance_->display_);
    xdg_surface_send_configure(resource, xdg->configure_serial);
  }

  // ---- wl_output ----

  static void BindOutput(wl_client* client, void* data, uint32_t version, uint32_t id) {
    static const struct wl_output_interface kImpl = {[](wl_client*, wl_resource* r) { wl_resource_destroy(r); }};
    Impl* self = instance_;
    wl_resource* resource = wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
    if (!resource) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(resource, &kImpl, nullptr, [](wl_resource* r) {
      instance_->outputs_.erase(r);
      for (Surface* surface : instance_->all_surfaces_) {
        if (surface->entered == r) surface->entered = nullptr;
      }
    });
    self->outputs_[resource] = static_cast<int32_t>(reinterpret_cast<intptr_t>(data));
    self->SendOutputState(resource);
    // The client's windows of this scale that showed something before it knew the output.
    for (Surface* surface : self->all_surfaces_) {
      if (surface->shown && wl_resource_get_client(surface->resource) == client) self->EnterOutput(surface);
    }
  }

  // ---- wl_seat ----

  static void BindSeat(wl_client* client, void*, uint32_t version, uint32_t id) {
    static const struct wl_seat_interface kImpl = {
        &Impl::GetPointer,
        &Impl::GetKeyboard,
        [](wl_client*, wl_resource* r, uint32_t) {
          wl_resource_post_error(r, WL_SEAT_ERROR_MISSING_CAPABILITY, "no touch here");
        },
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
    };
    wl_resource* resource = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    if (!resource) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(resource, &kImpl, nullptr, nullptr);
    wl_seat_send_capabilities(resource, WL_SEAT_CAPABILITY_POINTER | WL_SEAT_CAPABILITY_KEYBOARD);
    if (version >= 2) wl_seat_send_name(resource, "seat0");
  }

  // The client's cursor for the window under the pointer (its client sets it on entering it): its
  // picture goes to the receiver as that window's once the surface shows it.
  void SetCursor(wl_client* client, wl_resource* pointer, uint32_t serial, Surface* cursor, int32_t x, int32_t y) {
    Surface* window = pointer_focus_ ? RootOf(pointer_focus_) : nullptr;
    if (cursor && cursor->xdg) {
      return wl_resource_post_error(pointer, WL_POINTER_ERROR_ROLE, "the cursor's surface has another role");
    }
    // Only for the pointer's latest entering: an older one's cursor is for a window it left (maybe
    // another host's by now).
    if (!window || !window->own || wl_resource_get_client(window->resource) != client || serial != enter_serial_) return;
    if (!cursor) {
      if (callbacks_.cursor_hidden) callbacks_.cursor_hidden(window->id);
      return;
    }
    cursor->cursor = true;
    cursor->cursor_window = window->id;
    cursor->hotspot_x = x;
    cursor->hotspot_y = y;
  }

  static void GetPointer(wl_client* client, wl_resource* seat, uint32_t id) {
    static const struct wl_pointer_interface kImpl = {
        [](wl_client* client, wl_resource* pointer, uint32_t serial, wl_resource* surface, int32_t x, int32_t y) {
          instance_->SetCursor(client, pointer, serial, surface ? SurfaceOf(surface) : nullptr, x, y);
        },
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
    };
    wl_resource* resource = wl_resource_create(client, &wl_pointer_interface, wl_resource_get_version(seat), id);
    if (!resource) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(resource, &kImpl, nullptr, [](wl_resource* r) { std::erase(instance_->pointers_, r); });
    instance_->pointers_.push_back(resource);
  }

  static void GetKeyboard(wl_client* client, wl_resource* seat, uint32_t id) {
    static const struct wl_keyboard_interface kImpl = {[](wl_client*, wl_resource* r) { wl_resource_destroy(r); }};
    Impl* self = instance_;
    wl_resource* resource = wl_resource_create(client, &wl_keyboard_interface, wl_resource_get_version(seat), id);
    if (!resource) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(resource, &kImpl, nullptr, [](wl_resource* r) { std::erase(instance_->keyboards_, r); });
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

  static void BindDataDeviceManager(wl_client* client, void*, uint32_t version, uint32_t id) {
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
    wl_resource* resource = wl_resource_create(client, &wl_data_device_manager_interface, static_cast<int>(version), id);
    if (!resource) return wl_client_post_no_memory(client);
    wl_resource_set_implementation(resource, &kImpl, nullptr, nullptr);
  }

  std::string socket_path_;
  bool listening_ = false;
  Callbacks callbacks_;
  std::map<uint64_t, int> pool_mappings_;  // live mappings of each pool, by its id
  std::function<bool(int)> shows_;
  wl_display* display_ = nullptr;
  wl_event_loop* loop_ = nullptr;
  int wake_fd_ = -1;
  wl_event_source* wake_source_ = nullptr;
  std::thread thread_;
  bool quit_ = false;  // compositor thread only
  std::mutex tasks_lock_;
  std::deque<std::function<void()>> tasks_;

  xkb_context* xkb_context_ = nullptr;
  xkb_keymap* xkb_keymap_ = nullptr;
  std::string keymap_text_;

  std::map<wl_resource*, int32_t> outputs_;       // every client's bindings, with their scale
  std::map<uint32_t, Surface*> surfaces_;  // the program's own windows, by their name
  std::set<Surface*> all_surfaces_;        // every client's
  std::set<XdgSurface*> all_xdg_;
  std::map<uint64_t, Held> held_;          // buffers the receiver holds, by token
  std::vector<wl_resource*> pointers_, keyboards_;
  Surface* pointer_focus_ = nullptr;
  Surface* keyboard_focus_ = nullptr;
  double pointer_x_ = 0, pointer_y_ = 0;  // in the pointer's surface
  uint32_t enter_serial_ = 0;             // of the pointer's latest entering
  Surface* pointer_window_ = nullptr;     // the window the pointer was last moved in
  double window_x_ = 0, window_y_ = 0;    // in that window
  uint64_t next_order_ = 0;
  uint64_t next_pool_ = 0;
  uint64_t next_token_ = 0;
};

// The protocol's callbacks are plain functions; they reach the one compositor of the process here.
WaylandCompositor::Impl* WaylandCompositor::Impl::instance_ = nullptr;

namespace {

void PoolMappingGone(uint64_t id) {
  WaylandCompositor::Impl* self = WaylandCompositor::Impl::instance_;
  if (self) self->PoolMappingGone(id);
}

}  // namespace

namespace {
std::mutex g_instance_lock;
}  // namespace

std::unique_ptr<WaylandCompositor> WaylandCompositor::Start(const std::string& socket_path, Callbacks callbacks,
                                                            std::string* error, std::function<bool(int pid)> shows) {
  std::lock_guard<std::mutex> lock(g_instance_lock);
  if (Impl::instance_) {
    *error = "a compositor is running already";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(socket_path, std::move(callbacks), std::move(shows));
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
  std::lock_guard<std::mutex> lock(g_instance_lock);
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
void WaylandCompositor::SetScale(uint32_t surface, int32_t scale) {
  impl_->Post([impl = impl_.get(), surface, scale] { impl->SetScale(surface, scale); });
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

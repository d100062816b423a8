// The program's private Wayland display against a real toolkit: GTK windows made on it send their
// frames to the receiver pixel-exact, at the output's scale and the size asked for, paced by the
// receiver giving buffers back; pointer and keyboard input reach their widgets. And a WebKit view
// on it, in a process whose default display is an X server, shows its page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <linux/input-event-codes.h>
#include <gdk/gdkwayland.h>
#include <webkit2/webkit2.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "harness.h"
#include "platform/wayland_compositor.h"

namespace {

using platform::WaylandCompositor;
using platform::WaylandFrame;
using Clock = std::chrono::steady_clock;

// What the test keeps of a frame: its shape and a copy of its pixels, read while the buffer is held.
struct SeenFrame {
  uint32_t surface, width, height, format;
  int32_t scale;
  uint64_t sequence, buffer;
  std::vector<platform::SurfaceRect> damage;
  std::vector<uint32_t> pixels;  // width × height, row by row
  uint32_t At(uint32_t x, uint32_t y) const { return pixels[y * width + x] & 0xFFFFFF; }
};

class Receiver {
 public:
  void OnFrame(WaylandFrame frame) {
    SeenFrame seen{frame.surface, frame.width, frame.height, frame.format, frame.scale, frame.sequence,
                   frame.buffer, frame.damage, {}};
    seen.pixels.resize(size_t{frame.width} * frame.height);
    for (uint32_t y = 0; y < frame.height; ++y) {
      std::memcpy(&seen.pixels[size_t{y} * frame.width], frame.pixels + size_t{y} * frame.stride, frame.width * 4);
    }
    if (frame.pool_fd >= 0) close(frame.pool_fd);
    std::lock_guard<std::mutex> lock(lock_);
    frames_.push_back(std::move(seen));
  }
  void OnGone(uint32_t surface) {
    std::lock_guard<std::mutex> lock(lock_);
    gone_.push_back(surface);
  }
  std::optional<SeenFrame> Take() {
    std::lock_guard<std::mutex> lock(lock_);
    if (frames_.empty()) return std::nullopt;
    SeenFrame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  void ForgetGone() {
    std::lock_guard<std::mutex> lock(lock_);
    gone_.clear();
  }
  std::vector<uint32_t> gone() {
    std::lock_guard<std::mutex> lock(lock_);
    return gone_;
  }

 private:
  std::mutex lock_;
  std::deque<SeenFrame> frames_;
  std::vector<uint32_t> gone_;
};

// Runs the GTK side until `done` holds or the deadline passes.
template <typename F>
bool Pump(F done, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  const auto end = Clock::now() + deadline;
  while (!done()) {
    if (Clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    // Frames come on the compositor's thread: poll the main context with a short timeout.
    GMainContext* context = g_main_context_default();
    if (!g_main_context_pending(context)) g_usleep(1000);
  }
  return true;
}

uint32_t SurfaceIdOf(GtkWidget* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  return gdk_window ? wl_proxy_get_id(reinterpret_cast<wl_proxy*>(gdk_wayland_window_get_wl_surface(gdk_window))) : 0;
}

gboolean PaintColour(GtkWidget* widget, cairo_t* cr, gpointer colour) {
  const uint32_t rgb = GPOINTER_TO_UINT(colour);
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
  cairo_paint(cr);
  (void)widget;
  return TRUE;
}

class WaylandCompositorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The X server is the process's default display, as in the program; the private display is the
    // second one.
    static harness::XServer& x = harness::SharedXServer();
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    gdk_set_allowed_backends("x11,wayland");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  // One private display for the whole process, as the program has one for its life: GTK does not
  // close a display cleanly, and ends the process when a display it holds goes away.
  static void StartDisplay() {
    char folder[] = "/tmp/trell-wayland-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    folder_holder_.path = folder;
    // GDK will not try a Wayland display without a runtime folder, though it is never used here.
    if (!getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", folder, 1);
    std::string error;
    compositor_ = WaylandCompositor::Start(
        folder_ + "/display",
        {[](WaylandFrame f) { receiver_.OnFrame(std::move(f)); }, [](uint32_t s, uint32_t) { receiver_.OnGone(s); }}, &error);
    ASSERT_TRUE(compositor_) << error;
    display_ = gdk_display_open(compositor_->socket_path().c_str());
    ASSERT_NE(display_, nullptr);
    ASSERT_TRUE(GDK_IS_WAYLAND_DISPLAY(display_));
  }

  void SetUp() override {
    if (!compositor_) StartDisplay();
    ASSERT_TRUE(compositor_ && display_);
    // Surface names are the client's and come back after a window goes.
    receiver_.ForgetGone();
  }

  void TearDown() override {
    for (GtkWidget* w : windows_) gtk_widget_destroy(w);
    // What the windows sent last is given back, so that nothing of this test is held into the next.
    Pump([] {
      while (auto f = receiver_.Take()) compositor_->ReleaseBuffer(f->buffer);
      return !g_main_context_pending(nullptr);
    }, std::chrono::seconds(5));
  }

  GtkWidget* NewWindow(int width, int height) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_screen(GTK_WINDOW(window), gdk_display_get_default_screen(display_));
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    windows_.push_back(window);
    return window;
  }

  // A shown window of one colour all over; its drawing area in `area`.
  GtkWidget* ColouredWindow(int width, int height, uint32_t colour, GtkWidget** area) {
    GtkWidget* window = NewWindow(width, height);
    *area = gtk_drawing_area_new();
    g_signal_connect(*area, "draw", G_CALLBACK(PaintColour), GUINT_TO_POINTER(colour));
    gtk_container_add(GTK_CONTAINER(window), *area);
    gtk_widget_show_all(window);
    return window;
  }

  // The next frame of `surface`, given back at once unless `keep`.
  std::optional<SeenFrame> NextFrame(uint32_t surface, bool keep = false) {
    std::optional<SeenFrame> found;
    Pump([&] {
      while (auto f = receiver_.Take()) {
        if (f->surface == surface || surface == 0) {
          found = std::move(f);
          return true;
        }
        compositor_->ReleaseBuffer(f->buffer);
      }
      return false;
    });
    if (found && !keep) compositor_->ReleaseBuffer(found->buffer);
    return found;
  }

  // Frames until one satisfies `match` (each given back).
  template <typename F>
  std::optional<SeenFrame> FrameWhere(uint32_t surface, F match) {
    std::optional<SeenFrame> found;
    Pump([&] {
      while (auto f = receiver_.Take()) {
        compositor_->ReleaseBuffer(f->buffer);
        if ((f->surface == surface || surface == 0) && match(*f)) {
          found = std::move(f);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Its folder goes after the display (members go in reverse order at exit).
  struct Folder {
    std::string path;
    ~Folder() {
      if (!path.empty()) std::filesystem::remove_all(path);
    }
  };
  static inline Folder folder_holder_;
  static inline std::string folder_;
  static inline Receiver receiver_;
  static inline std::unique_ptr<WaylandCompositor> compositor_;
  static inline GdkDisplay* display_ = nullptr;
  std::vector<GtkWidget*> windows_;
};

// Each window has a scale of its own, changed while it shows: another window keeps its own.
TEST_F(WaylandCompositorTest, AWindowsFramesArriveExactAtItsSizeAndScale) {
  GtkWidget* other_area = nullptr;
  GtkWidget* other = ColouredWindow(100, 60, 0x00FF00, &other_area);
  const uint32_t other_surface = SurfaceIdOf(other);
  ASSERT_TRUE(FrameWhere(other_surface, [](const SeenFrame& f) { return f.scale == 1; }));

  GtkWidget* area = nullptr;
  const uint32_t surface = SurfaceIdOf(ColouredWindow(200, 120, 0xFF8000, &area));
  ASSERT_NE(surface, 0u);
  struct Case {
    const char* what;
    int32_t asked, scale;
  };
  const Case cases[] = {{"at first", 1, 1}, {"to 2", 2, 2}, {"back to 1", 1, 1}, {"9 is 2 at most", 9, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    compositor_->SetScale(surface, c.asked);
    auto frame = FrameWhere(surface, [&](const SeenFrame& f) { return f.scale == c.scale; });
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 200u * c.scale);
    EXPECT_EQ(frame->height, 120u * c.scale);
    for (auto [x, y] : {std::pair{0u, 0u}, {frame->width - 1, frame->height - 1}, {frame->width / 2, frame->height / 2}}) {
      EXPECT_EQ(frame->At(x, y), 0xFF8000u) << x << "," << y;
    }
    ASSERT_FALSE(frame->damage.empty());
  }
  // The other window was drawn at its own scale all along.
  gtk_widget_queue_draw(other_area);
  auto other_frame = NextFrame(other_surface);
  ASSERT_TRUE(other_frame);
  EXPECT_EQ(other_frame->scale, 1);
  EXPECT_EQ(other_frame->width, 100u);
}

TEST_F(WaylandCompositorTest, AResizedWindowSendsFramesOfItsNewSize) {
  GtkWidget* area = nullptr;
  const uint32_t surface = SurfaceIdOf(ColouredWindow(160, 100, 0x00FF00, &area));
  ASSERT_TRUE(NextFrame(surface));
  compositor_->ResizeWindow(surface, 320, 240);
  auto frame = FrameWhere(surface, [](const SeenFrame& f) { return f.width == 320; });
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->height, 240u);
  EXPECT_EQ(frame->At(319, 239), 0x00FF00u);
}

// Giving a held buffer back lets the toolkit's next frame come, with the change in it and the
// change's damage.
TEST_F(WaylandCompositorTest, FramesWaitForTheReceiverAndCarryTheirDamage) {
  GtkWidget* window = NewWindow(100, 100);
  GtkWidget* area = gtk_drawing_area_new();
  static uint32_t colour = 0x0000FF;
  colour = 0x0000FF;
  g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer) {
                     return PaintColour(w, cr, GUINT_TO_POINTER(colour));
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_widget_show_all(window);
  const uint32_t surface = SurfaceIdOf(window);
  auto first = NextFrame(surface, /*keep=*/true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->At(50, 50), 0x0000FFu);

  colour = 0xFF0000;
  gtk_widget_queue_draw_area(area, 10, 20, 30, 40);
  // That nothing comes while the buffer is held is proven with a bare client (a round trip, not a
  // wait); here, the toolkit's next frame comes once it is given back.
  compositor_->ReleaseBuffer(first->buffer);
  auto next = FrameWhere(surface, [](const SeenFrame& f) { return f.At(15, 25) == 0xFF0000u; });
  ASSERT_TRUE(next);
  EXPECT_GT(next->sequence, first->sequence);
  EXPECT_EQ(next->At(5, 5), 0x0000FFu) << "only the damaged part was drawn again";
  bool covered = false;
  for (const auto& r : next->damage) covered |= r.x <= 10 && r.y <= 20 && r.x + r.width >= 40 && r.y + r.height >= 60;
  EXPECT_TRUE(covered);
}

TEST_F(WaylandCompositorTest, PointerAndKeyboardReachTheirWidgets) {
  GtkWidget* window = NewWindow(240, 120);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* button = gtk_button_new_with_label("press");
  GtkWidget* entry = gtk_entry_new();
  gtk_box_pack_start(GTK_BOX(box), button, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), entry, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  static int clicks = 0;
  clicks = 0;
  g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { ++clicks; }), nullptr);
  gtk_widget_show_all(window);
  const uint32_t surface = SurfaceIdOf(window);
  ASSERT_TRUE(NextFrame(surface));

  GtkAllocation at;
  gtk_widget_get_allocation(button, &at);
  compositor_->PointerMotion(surface, at.x + at.width / 2.0, at.y + at.height / 2.0);
  compositor_->PointerButton(surface, BTN_LEFT, true);
  compositor_->PointerButton(surface, BTN_LEFT, false);
  EXPECT_TRUE(Pump([&] {
    while (auto f = receiver_.Take()) compositor_->ReleaseBuffer(f->buffer);
    return clicks == 1;
  }));

  gtk_widget_grab_focus(entry);
  compositor_->KeyboardFocus(surface, true);
  for (auto [key, pressed] : {std::pair{KEY_LEFTSHIFT, true}, {KEY_H, true}, {KEY_H, false}, {KEY_LEFTSHIFT, false},
                              {KEY_I, true}, {KEY_I, false}}) {
    compositor_->Key(surface, key, pressed);
  }
  EXPECT_TRUE(Pump([&] {
    while (auto f = receiver_.Take()) compositor_->ReleaseBuffer(f->buffer);
    return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "Hi";
  })) << gtk_entry_get_text(GTK_ENTRY(entry));
}

TEST_F(WaylandCompositorTest, AWindowThatGoesIsReported) {
  GtkWidget* window = NewWindow(50, 50);
  gtk_widget_show_all(window);
  const uint32_t surface = SurfaceIdOf(window);
  ASSERT_TRUE(NextFrame(surface));
  gtk_widget_destroy(window);
  windows_.clear();
  EXPECT_TRUE(Pump([&] {
    auto gone = receiver_.gone();
    return std::find(gone.begin(), gone.end(), surface) != gone.end();
  }));
}

// One process, two displays: a WebKit view on the private display shows its page while the
// process's default display is an X server (and a view there shows its own).
TEST_F(WaylandCompositorTest, AWebViewOnThePrivateDisplayShowsItsPageBesideAnXView) {
  struct View {
    GdkScreen* screen;
    const char* colour;
  };
  const View views[] = {{gdk_screen_get_default(), "#00ff00"}, {gdk_display_get_default_screen(display_), "#ff0000"}};
  std::vector<WebKitWebView*> made;
  static int loaded = 0;
  loaded = 0;
  for (const View& v : views) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    windows_.push_back(window);
    gtk_window_set_screen(GTK_WINDOW(window), v.screen);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                       if (e == WEBKIT_LOAD_FINISHED) ++loaded;
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    std::string html = std::string("<body style='margin:0;background:") + v.colour + "'></body>";
    webkit_web_view_load_html(view, html.c_str(), "http://local.test/");
    gtk_widget_show_all(window);
    made.push_back(view);
  }
  const uint32_t surface = SurfaceIdOf(windows_.back());
  ASSERT_NE(surface, 0u);
  ASSERT_TRUE(Pump([] { return loaded == 2; }));
  auto red = FrameWhere(surface, [](const SeenFrame& f) { return f.At(150, 100) == 0xFF0000u; });
  ASSERT_TRUE(red) << "the page never showed on the private display";
  EXPECT_EQ(red->At(0, 0), 0xFF0000u);
  EXPECT_EQ(red->At(red->width - 1, red->height - 1), 0xFF0000u);
}

}  // namespace

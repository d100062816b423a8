// The SDK example and the toolkit hosts (GTK 3, Qt, Tk) against the real program: the page paints
// inside their window, the browser follows a resize the toolkit makes, and typed notifications
// reach them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "browser_fixture.h"
#include "json_line.h"
#include "platform/wayland_compositor.h"

namespace harness {
namespace {

struct HostCase {
  const char* name;
  std::vector<std::string> argv;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

std::vector<HostCase> Hosts() {
  const std::string bin = TRELL_EXAMPLES_BIN_DIR, source = TRELL_EXAMPLES_SOURCE_DIR;
  return {
      {"sdk", {bin + "/sdk_host"}},
      {"gtk3", {bin + "/gtk3_host"}},
      {"qt", {bin + "/qt_host"}},
      {"tk", {"/usr/bin/python3", source + "/tk_host.py"}},
  };
}

class ExampleHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(ExampleHostTest, ShowsThePageFollowsAResizeAndHearsTypedNotifications) {
  const HostCase& c = GetParam();
  if (!FileExists(c.argv.back())) GTEST_SKIP() << c.argv.back() << " was not built";
  TestDir dir;
  Program program(dir);
  ASSERT_TRUE(program.WaitListening());
  HttpServer http;
  http.Serve("/red.html", {"text/html", kRedPage});
  XClient x(SharedXServer().display());

  std::vector<std::string> argv = c.argv;
  for (const char* a : {"--url", "", "--size", "400x300", "--resize", "520x360"}) argv.push_back(a);
  argv[argv.size() - 5] = http.Url("/red.html");
  Process host(argv,
               {{"XDG_RUNTIME_DIR", dir.runtime()}, {"HOME", dir.home()}, {"DISPLAY", SharedXServer().display()},
                {"TRELL_PROGRAM", ProgramPath()}, {"QT_QPA_PLATFORM", "xcb"},
                {"PYTHONDONTWRITEBYTECODE", "1"}},
               dir.work(), dir.path() + "/host");
  auto line_value = [&](const std::string& prefix) -> std::optional<std::string> {
    for (const std::string& line : Lines(host.Stdout())) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return std::nullopt;
  };
  ASSERT_TRUE(WaitUntil([&] { return line_value("resized ").has_value() || !host.Running(); }))
      << host.Stdout() << host.Stderr();
  ASSERT_TRUE(line_value("host-window ")) << host.Stdout() << host.Stderr();
  ASSERT_TRUE(line_value("browser-created ")) << host.Stdout() << host.Stderr();
  EXPECT_EQ(line_value("load-finished "), http.Url("/red.html"));
  Window host_window = std::stoul(*line_value("host-window "), nullptr, 16);
  Window browser_window = std::stoul(*line_value("browser-created "), nullptr, 16);

  // The toolkit resized its window; the browser follows without a command.
  EXPECT_TRUE(WaitUntil([&] {
    auto g = x.GetGeometry(browser_window);
    return g.width == 520 && g.height == 360;
  })) << x.GetGeometry(browser_window).width << "x" << x.GetGeometry(browser_window).height;
  EXPECT_TRUE(WaitUntil([&] { return x.PixelAt(host_window, 500, 340) == 0xff0000; }))
      << std::hex << x.PixelAt(host_window, 500, 340);
  EXPECT_TRUE(WaitUntil([&] { return line_value("title ") == std::string("Red page"); })) << host.Stdout();
}

INSTANTIATE_TEST_SUITE_P(Hosts, ExampleHostTest, ::testing::ValuesIn(Hosts()),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether the example host has printed `line`, whole, so far.
bool PrintedLine(const Process& host, const std::string& line) {
  for (const std::string& l : Lines(host.Stdout())) {
    if (l == line) return true;
  }
  return false;
}

// The app example serves its page, stylesheet and script from memory, answers the page's request
// and posts to it.
TEST(AppHostExampleTest, ServesItsAppFromMemoryAndTalksToIt) {
  const std::string app_host = std::string(TRELL_EXAMPLES_BIN_DIR) + "/app_host";
  if (!FileExists(app_host)) GTEST_SKIP() << app_host << " was not built";
  TestDir dir;
  Program program(dir);
  ASSERT_TRUE(program.WaitListening());
  Process host({app_host, "--exit-after", "title App ready"},
               {{"XDG_RUNTIME_DIR", dir.runtime()}, {"HOME", dir.home()}, {"DISPLAY", SharedXServer().display()},
                {"TRELL_PROGRAM", ProgramPath()}},
               dir.work(), dir.path() + "/host");
  auto has = [&](const std::string& line) { return PrintedLine(host, line); };
  ASSERT_TRUE(WaitUntil([&] { return has("title App ready") || !host.Running(); })) << host.Stdout() << host.Stderr();
  EXPECT_TRUE(has("title App ready")) << host.Stdout() << host.Stderr() << program.process().Stderr();
  for (const char* path : {"index.html", "style.css", "app.js"}) {
    EXPECT_TRUE(has(std::string("served app://bundle/") + path + " 200")) << path << "\n" << host.Stdout();
  }
  EXPECT_TRUE(has("page-message {\"want\":\"time\"}")) << host.Stdout();
}

// The site example keeps its browser on its site and hands other addresses to the opener it is given.
TEST(SiteHostExampleTest, StaysOnItsSiteAndOpensTheRestOutside) {
  const std::string site_host = std::string(TRELL_EXAMPLES_BIN_DIR) + "/site_host";
  if (!FileExists(site_host)) GTEST_SKIP() << site_host << " was not built";
  HttpServer site, elsewhere("127.0.0.2");
  elsewhere.Serve("/away.html", {"text/html", "<html><head><title>Away</title></head></html>"});
  site.Serve("/home.html", {"text/html", "<html><head><title>Home</title></head></html>"});
  // A person clicks a link elsewhere; refused, the page goes to another page of its own site. What the
  // page does by itself elsewhere opens nothing.
  site.Serve("/start.html",
             {"text/html", "<html><head><title>Start</title></head><body style='margin:0'>"
                           "<a id=a href='" + elsewhere.Url("/away.html") +
                               "' style='display:block;height:100vh'>away</a><script>"
                               "a.onclick = () => setTimeout(() => location.href = '/home.html', 200);"
                               "addEventListener('load', () => location.href = '" + elsewhere.Url("/script.html") +
                               "');"
                               "</script></body></html>"});
  TestDir dir;
  Program program(dir);
  ASSERT_TRUE(program.WaitListening());
  Process host({site_host, "--url", site.Url("/start.html"), "--opener", "/bin/true"},
               {{"XDG_RUNTIME_DIR", dir.runtime()}, {"HOME", dir.home()}, {"DISPLAY", SharedXServer().display()},
                {"TRELL_PROGRAM", ProgramPath()}},
               dir.work(), dir.path() + "/host");
  auto has = [&](const std::string& line) { return PrintedLine(host, line); };
  ASSERT_TRUE(WaitUntil([&] { return has("refused " + elsewhere.Url("/script.html")) || !host.Running(); }))
      << host.Stdout() << host.Stderr();
  Window window = 0;
  for (const std::string& l : Lines(host.Stdout())) {
    if (l.rfind("host-window ", 0) == 0) window = std::stoul(l.substr(12), nullptr, 16);
  }
  ASSERT_TRUE(window);
  XClient x(SharedXServer().display());
  int root_x = 0, root_y = 0;
  x.ToRoot(window, 400, 300, &root_x, &root_y);
  x.Click(root_x, root_y);
  EXPECT_TRUE(WaitUntil([&] { return has("title Home") || !host.Running(); })) << host.Stdout() << host.Stderr();
  EXPECT_TRUE(has("title Home")) << host.Stdout() << host.Stderr() << program.process().Stderr();
  EXPECT_FALSE(has("opened " + elsewhere.Url("/script.html"))) << host.Stdout();
  EXPECT_TRUE(has("opened " + elsewhere.Url("/away.html"))) << host.Stdout();
  EXPECT_TRUE(has("stayed " + site.Url("/home.html"))) << host.Stdout();
  EXPECT_FALSE(has("title Away")) << host.Stdout();
}

}  // namespace
}  // namespace harness

namespace harness {
namespace {

// What a Wayland desktop shows of one client's window: its newest frame, copied, and the part of it
// that is the window (without the toolkit's shadow).
class Screen {
 public:
  void OnFrame(platform::WaylandFrame frame, platform::WaylandCompositor* display) {
    Shown shown;
    shown.surface = frame.surface;
    shown.geometry = frame.geometry;
    shown.scale = frame.scale;
    shown.width = frame.width;
    shown.height = frame.height;
    shown.pixels.resize(static_cast<size_t>(frame.width) * frame.height);
    for (uint32_t row = 0; row < frame.height; ++row) {
      std::memcpy(&shown.pixels[static_cast<size_t>(row) * frame.width], frame.pixels + row * frame.stride, frame.width * 4);
    }
    close(frame.pool_fd);
    display->ReleaseBuffer(frame.buffer);
    std::lock_guard<std::mutex> hold(lock_);
    if (!frame.popup) shown_ = std::move(shown);
  }
  // The colour (0xRRGGBB) at a point of the window, in its logical pixels; nothing before a frame.
  std::optional<uint32_t> At(int x, int y, uint32_t* surface = nullptr) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!shown_) return std::nullopt;
    const uint32_t bx = static_cast<uint32_t>((shown_->geometry.x + x) * shown_->scale);
    const uint32_t by = static_cast<uint32_t>((shown_->geometry.y + y) * shown_->scale);
    if (bx >= shown_->width || by >= shown_->height) return std::nullopt;
    if (surface) *surface = shown_->surface;
    return shown_->pixels[static_cast<size_t>(by) * shown_->width + bx] & 0xFFFFFF;
  }
  // Where a point of the window is on its surface (past the toolkit's shadow), logical pixels.
  std::pair<int, int> ToSurface(int x, int y) {
    std::lock_guard<std::mutex> hold(lock_);
    return shown_ ? std::make_pair(shown_->geometry.x + x, shown_->geometry.y + y) : std::make_pair(x, y);
  }
  // The window's size in logical pixels.
  std::pair<int, int> Size() {
    std::lock_guard<std::mutex> hold(lock_);
    return shown_ ? std::make_pair(shown_->geometry.width, shown_->geometry.height) : std::make_pair(0, 0);
  }

 private:
  struct Shown {
    uint32_t surface = 0;
    platform::SurfaceRect geometry;
    int32_t scale = 1;
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;
  };
  std::mutex lock_;
  std::optional<Shown> shown_;
};

// The GTK 4 example as a Wayland desktop runs it (a headless display of its own here, with no X
// server anywhere): its window shows the page the program draws off-screen, and a click into its
// window reaches the page.
TEST(Gtk4HostExampleTest, ShowsThePageInAWaylandWindowAndTakesAClick) {
  const std::string gtk4_host = std::string(TRELL_EXAMPLES_BIN_DIR) + "/gtk4_host";
  if (!FileExists(gtk4_host)) GTEST_SKIP() << gtk4_host << " was not built";
  HttpServer http;
  http.Serve("/blue.html", {"text/html",
                            "<html><head><title>Blue</title></head><body style='margin:0;height:100vh;background:#0000ff'"
                            " onclick=\"document.body.style.background='#00ff00'; document.title='Green'\"></body></html>"});
  TestDir dir;
  Screen screen;
  std::string error;
  platform::WaylandCompositor* display_ptr = nullptr;
  auto display = platform::WaylandCompositor::Start(
      dir.path() + "/desktop-0",
      {[&](platform::WaylandFrame f) { screen.OnFrame(std::move(f), display_ptr); }, [](uint32_t, uint32_t) {}}, &error,
      [](int pid) { return pid != getpid(); });
  ASSERT_TRUE(display) << error;
  display_ptr = display.get();
  Process host({gtk4_host, "--url", http.Url("/blue.html"), "--size", "320x200"},
               {{"XDG_RUNTIME_DIR", dir.runtime()}, {"HOME", dir.home()}, {"DISPLAY", "\x01unset"},
                {"WAYLAND_DISPLAY", dir.path() + "/desktop-0"}, {"GDK_BACKEND", "wayland"},
                // This display offers no GPU buffers: the toolkit draws in software, as it would fall back to.
                {"GSK_RENDERER", "cairo"}, {"TRELL_PROGRAM", ProgramPath()}},
               dir.work(), dir.path() + "/host");
  // Inside the window, below any title bar: the middle of its lower part.
  auto middle = [&] {
    auto [w, h] = screen.Size();
    return std::make_pair(w / 2, h - 50);
  };
  auto colour = [&] { return screen.At(middle().first, middle().second); };
  ASSERT_TRUE(WaitUntil([&] { return colour() == 0x0000FFu || !host.Running(); }))
      << "the window does not show the page: " << std::hex << colour().value_or(0) << "\n" << host.Stdout() << host.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return PrintedLine(host, "title Blue"); })) << host.Stdout();

  uint32_t surface = 0;
  screen.At(0, 0, &surface);
  const auto [x, y] = screen.ToSurface(middle().first, middle().second);
  display->PointerMotion(surface, x, y);
  display->PointerButton(surface, 0x110 /* BTN_LEFT */, true);
  display->PointerButton(surface, 0x110, false);
  EXPECT_TRUE(WaitUntil([&] { return colour() == 0x00FF00u; })) << "the click did not reach the page: " << std::hex
                                                                  << colour().value_or(0);
  EXPECT_TRUE(WaitUntil([&] { return PrintedLine(host, "title Green"); })) << host.Stdout();
  // Ended as a desktop ends it, it takes its program with it.
  host.Signal(SIGTERM);
  EXPECT_EQ(host.WaitExit(), 0) << host.Stderr();
  // Its program's folder (in which the program listened) is gone, which the program ends before.
  auto folders_left = [&] {
    int left = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.runtime())) {
      left += entry.path().filename().string().rfind("trell-gtk4-", 0) == 0;
    }
    return left;
  };
  EXPECT_EQ(folders_left(), 0) << "the example's program or its folder is left behind";
}

}  // namespace
}  // namespace harness

namespace harness {
namespace {

// The SDL2 example on the X server: its window shows the page it gets as pictures, a click into
// its window reaches the page, and text typed there comes into the page's field.
TEST(Sdl2HostExampleTest, ShowsThePageAsATextureAndTakesAClickAndText) {
  const std::string sdl2_host = std::string(TRELL_EXAMPLES_BIN_DIR) + "/sdl2_host";
  if (!FileExists(sdl2_host)) GTEST_SKIP() << sdl2_host << " was not built";
  HttpServer http;
  http.Serve("/blue.html",
             {"text/html",
              "<html><head><title>Blue</title></head><body style='margin:0;height:100vh;background:#0000ff'"
              " onclick=\"document.body.style.background='#00ff00'; document.getElementById('f').focus()\">"
              "<input id=f style='position:absolute;left:0;top:0;width:100px;height:20px'"
              " oninput=\"document.title='typed ' + this.value\"></body></html>"});
  TestDir dir;
  Process host({sdl2_host, "--url", http.Url("/blue.html"), "--size", "320x200"},
               {{"XDG_RUNTIME_DIR", dir.runtime()}, {"HOME", dir.home()}, {"DISPLAY", SharedXServer().display()},
                {"SDL_VIDEODRIVER", "x11"}, {"SDL_RENDER_DRIVER", "software"}, {"TRELL_PROGRAM", ProgramPath()}},
               dir.work(), dir.path() + "/host");
  Window window = 0;
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& l : Lines(host.Stdout())) {
      if (l.rfind("host-window ", 0) == 0) window = std::stoul(l.substr(12), nullptr, 16);
    }
    return window != 0 || !host.Running();
  })) << host.Stdout() << host.Stderr();
  ASSERT_NE(window, 0u) << host.Stdout() << host.Stderr();
  XClient x(SharedXServer().display());
  ASSERT_TRUE(WaitUntil([&] { return x.PixelAt(window, 160, 150) == 0x0000ff; }))
      << "the window does not show the page: " << std::hex << x.PixelAt(window, 160, 150) << "\n"
      << host.Stdout() << host.Stderr();
  int root_x = 0, root_y = 0;
  x.ToRoot(window, 160, 150, &root_x, &root_y);
  x.Click(root_x, root_y);
  EXPECT_TRUE(WaitUntil([&] { return x.PixelAt(window, 160, 150) == 0x00ff00; }))
      << "the click did not reach the page: " << std::hex << x.PixelAt(window, 160, 150);
  x.TypeText("hi");
  EXPECT_TRUE(WaitUntil([&] { return PrintedLine(host, "title typed hi"); })) << host.Stdout();
  // Ended as a desktop ends it, it takes its program with it.
  host.Signal(SIGTERM);
  EXPECT_EQ(host.WaitExit(), 0) << host.Stderr();
  for (const auto& entry : std::filesystem::directory_iterator(dir.runtime())) {
    EXPECT_NE(entry.path().filename().string().rfind("trell-sdl2-", 0), 0u) << "the example's program is left behind";
  }
}

}  // namespace
}  // namespace harness

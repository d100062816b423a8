// A small host application: opens an X window, starts or connects to TrellExternal, asks for a
// browser showing a URL, and prints every notification it receives. With --screenshot it saves a
// picture of its window once the page has loaded, and ends.
//
//   demo_host [--url URL] [--screenshot FILE.png] [--program PATH]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zkcipc/host_frame.h"
#include "zkcipc/zkcipc.h"

namespace {

using hostframe::Field;
using hostframe::FrameReader;
using hostframe::FrameWriter;

constexpr wchar_t kPipeName[] = L"NP_AFEA0CC0-56FF-4CA0-8814-579989C5AF5A";
// Both requests sent below, create and close, carry this id, so they refer to the same window.
constexpr uint32_t kWindowId = 1;
// Raised by the signal handlers, by the window's close button and after a screenshot, so all of
// these share one shutdown path. A volatile sig_atomic_t is a type that a signal handler may
// write.
volatile sig_atomic_t g_interrupted = 0;

// Collects whole frames on the client's thread and wakes the main loop through a pipe.
class Link : public NS_IPC::INamePipeClitEvent {
 public:
  // If the pipe cannot be made, both ends are -1: poll skips a negative descriptor, read and write
  // on it fail at once, and queued frames are picked up when poll times out.
  Link() {
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
  }
  int wake_fd() const { return wake_[0]; }

  // The marker goes through the same queue as the frames, so the main loop sees the connection in
  // its proper order relative to them.
  void OnConnected() override { Push({}); }
  // A flag rather than a queue entry: frames queued before the disconnect are still handed out by
  // the same Take call that reports it.
  void OnDisconnected() override {
    std::lock_guard<std::mutex> lock(lock_);
    disconnected_ = true;
    Wake();
  }
  int OnDataSent(const char*, uint32_t) override { return 1; }
  // Returns how many bytes at the end were not consumed. With 110 bytes holding frames of 40 and
  // 60 and the first 10 bytes of a third, two frames are queued, at stops at 100 and the result is
  // 10.
  uint32_t OnDataReceived(const char* data, uint32_t count) override {
    uint32_t at = 0;
    while (count - at >= 8) {
      uint32_t size = hostframe::LoadU32(reinterpret_cast<const uint8_t*>(data + at));
      // The lower bound also guarantees progress, since a size of 0 would leave at unchanged and
      // loop forever. Frames queued before a bad size stay queued.
      if (size < hostframe::kHeaderSize || size > hostframe::kMaxFrameSize) return 0;  // not our protocol
      // Comparing with the bytes left, rather than adding size to at, cannot overflow, and it
      // keeps at from passing count.
      if (count - at < size) break;
      Push(std::vector<uint8_t>(data + at, data + at + size));
      at += size;
    }
    return count - at;
  }

  // Frames received since the last call; an empty frame marks the connection.
  std::deque<std::vector<uint8_t>> Take(bool* disconnected) {
    char buffer[64];
    // Wake bytes are drained before the queue is emptied. In the opposite order, a frame pushed
    // between the two steps would lose its wake byte and sit unnoticed until something else woke
    // the loop.
    ssize_t ignored = read(wake_[0], buffer, sizeof(buffer));
    (void)ignored;
    std::lock_guard<std::mutex> lock(lock_);
    *disconnected = disconnected_;
    std::deque<std::vector<uint8_t>> out;
    // Swapping empties the queue in one short step, so the client's thread is not held up by the
    // lock while the main loop prints.
    out.swap(frames_);
    return out;
  }

 private:
  void Push(std::vector<uint8_t> frame) {
    std::lock_guard<std::mutex> lock(lock_);
    frames_.push_back(std::move(frame));
    Wake();
  }
  // Both callers hold lock_, so the frame or flag is already in place when the main loop gets the
  // lock after waking.
  void Wake() {
    ssize_t ignored = write(wake_[1], "x", 1);
    (void)ignored;
  }

  int wake_[2];
  std::mutex lock_;
  std::deque<std::vector<uint8_t>> frames_;
  bool disconnected_ = false;
};

std::string Describe(const std::vector<uint8_t>& bytes) {
  FrameReader f(bytes);
  char buffer[96];
  // Three ten-digit numbers make this 51 characters, well within the buffer.
  std::snprintf(buffer, sizeof(buffer), "[%u] window %u browser %u: ", f.type(), f.GetU32(Field::kWindowId),
                f.GetU32(Field::kBrowserId));
  const std::string head = buffer;
  switch (f.type()) {
    case hostframe::kConnected: return "[110] connected, connection id " + std::to_string(f.connection_id());
    case hostframe::kBrowserCreated:
      return head + "browser created, its window 0x" + [&] {
        char hex[16];
        std::snprintf(hex, sizeof(hex), "%x", f.GetU32(Field::kBrowserWindow));
        return std::string(hex);
      }();
    case hostframe::kLoadEvent:
      // Any nonzero phase reads as finished. The error code is signed and is mentioned only when
      // nonzero, for example "load finished with error -3" followed by the URL.
      return head + std::string(f.GetU32(Field::kLoadPhase) ? "load finished" : "load started") +
             (f.GetI32(Field::kErrorCode) ? " with error " + std::to_string(f.GetI32(Field::kErrorCode)) : "") + " " +
             f.GetText(Field::kUrl);
    case hostframe::kAddressChanged: return head + "address " + f.GetText(Field::kUrl);
    case hostframe::kTitleChanged: return head + "title \"" + f.GetText(Field::kTitle) + "\"";
    case hostframe::kLoadingState:
      return head + "loading " + std::to_string(f.GetU32(Field::kIsLoading)) + ", back " +
             std::to_string(f.GetU32(Field::kCanGoBack)) + ", forward " + std::to_string(f.GetU32(Field::kCanGoForward));
    case hostframe::kPopupRequested: return head + "popup requested for " + f.GetText(Field::kUrl);
    case hostframe::kSchemeRequest: return head + "scheme request " + f.GetText(Field::kUrl);
    case hostframe::kPageCall:
      return head + "page call (" + f.GetText(Field::kArg0) + ", " + f.GetText(Field::kArg1) + ", " +
             f.GetText(Field::kArg2) + ", " + f.GetText(Field::kArg3) + ")";
    case hostframe::kCookieQueryResult:
    case hostframe::kCookieStoreResult:
      return "[" + std::to_string(f.type()) + "] cookie result " + std::to_string(f.GetU32(Field::kResult)) + " for " +
             f.GetText(Field::kDomain);
    default: return "[" + std::to_string(f.type()) + "] (unknown)";
  }
}

bool SavePng(Display* display, Window window, const std::string& path) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return false;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, attributes.width, attributes.height);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  // Rows may be padded, so the offset uses the stride and not width * 3: at 901 pixels wide, 2703
  // bytes of colour occupy a 2704-byte row.
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < attributes.height; ++y) {
    for (int x = 0; x < attributes.width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      guchar* out = pixels + y * stride + x * 3;
      // Expects red in bits 16-23, green in 8-15 and blue in 0-7: pixel 0x336699 becomes the bytes
      // 0x33, 0x66, 0x99.
      out[0] = (p >> 16) & 0xFF;
      out[1] = (p >> 8) & 0xFF;
      out[2] = p & 0xFF;
    }
  }
  XDestroyImage(image);
  bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return ok;
}

std::string DefaultProgram() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  // readlink does not terminate the string, so its length comes from n.
  std::string self = n > 0 ? std::string(buffer, n) : "";
  // Running as /opt/demo/tools/demo_host gives /opt/demo/tools/../bin/TrellExternal, whatever the
  // current directory is.
  std::string dir = self.substr(0, self.find_last_of('/'));
  return dir + "/../bin/TrellExternal";
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, screenshot, program = DefaultProgram();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option given last, without its value, fails the i + 1 test and ends in the usage message
    // with exit code 2.
    if (arg == "--url" && i + 1 < argc) url = argv[++i];
    else if (arg == "--screenshot" && i + 1 < argc) screenshot = argv[++i];
    else if (arg == "--program" && i + 1 < argc) program = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--url URL] [--screenshot FILE.png] [--program PATH]\n", argv[0]);
      return 2;
    }
  }
  signal(SIGINT, [](int) { g_interrupted = 1; });
  signal(SIGTERM, [](int) { g_interrupted = 1; });

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "demo_host: cannot open the X display; set DISPLAY\n");
    return 1;
  }
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 900, 600, 0, 0,
                                      BlackPixel(display, DefaultScreen(display)));
  XStoreName(display, window, "TrellExternal demo host");
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  // With this protocol registered, the close button arrives as a ClientMessage, and the loop can
  // close the browser first instead of losing its X connection.
  XSetWMProtocols(display, window, &delete_window, 1);
  // The window id is later sent to another process with its own X connection, so the server must
  // have processed the creation by then.
  XSync(display, False);

  // The program is started the way hosts start it; a running instance simply keeps serving.
  pid_t child = fork();
  if (child == 0) {
    execl(program.c_str(), program.c_str(), "--start-from-trell", static_cast<char*>(nullptr));
    std::perror("demo_host: cannot start TrellExternal");
    // Reached only when execl fails. _exit leaves the child without running the exit handlers or
    // flushing the stdio buffers it copied from the parent.
    _exit(127);
  }

  Link link;
  // The client reports to link from its own thread, so link is declared first and the client is
  // released before link goes out of scope.
  INamedPipe* client = CreateNamePipeClient(&link);
  // The result is only printed; the browser request waits for the connection marker from
  // OnConnected.
  int connect_result = client->ConnectW(kPipeName, 0, 0);
  std::printf("demo_host: connecting (ConnectW %d)\n", connect_result);
  std::fflush(stdout);

  bool requested = false, done = false, closing = false;
  auto closing_since = std::chrono::steady_clock::now();
  int exit_code = 0;
  while (!done) {
    // g_interrupted stays set, so closing is what limits the close request to one and starts the
    // ten-second limit once.
    if (g_interrupted && !closing) {
      FrameWriter close(hostframe::kCloseBrowser);
      close.Set(Field::kWindowId, kWindowId);
      client->SendData(reinterpret_cast<const char*>(close.bytes().data()), close.bytes().size());
      closing = true;
      closing_since = std::chrono::steady_clock::now();
    }
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {link.wake_fd(), POLLIN, 0}};
    poll(fds, 2, 200);
    // Drain everything: events Xlib has already read into its own queue no longer make the socket
    // readable, so poll would not report them.
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == delete_window) g_interrupted = 1;
    }
    bool disconnected = false;
    for (auto& frame : link.Take(&disconnected)) {
      if (frame.empty()) {
        // A repeated connection marker must not ask for a second browser.
        if (requested) continue;
        // Connected: ask for the browser.
        FrameWriter create(hostframe::kCreateBrowser);
        create.Set(Field::kWindowId, kWindowId).Set(Field::kParentWindow, window);
        // Matches the 900 by 600 size of the window created above. Without --url the text sent is
        // empty.
        create.Set(Field::kRight, 900).Set(Field::kBottom, 600).SetText(Field::kUrl, url);
        client->SendData(reinterpret_cast<const char*>(create.bytes().data()), create.bytes().size());
        requested = true;
        continue;
      }
      std::printf("%s\n", Describe(frame).c_str());
      std::fflush(stdout);
      FrameReader f(frame);
      // Load-started events are passed over, but a load that finished with an error is still
      // captured.
      if (!screenshot.empty() && f.type() == hostframe::kLoadEvent && f.GetU32(Field::kLoadPhase) == 1) {
        // Give the page a moment to paint what it loaded.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        if (SavePng(display, window, screenshot)) {
          std::printf("demo_host: screenshot saved to %s\n", screenshot.c_str());
        } else {
          std::printf("demo_host: screenshot failed\n");
          exit_code = 1;
        }
        g_interrupted = 1;
        // Clearing the path makes the capture happen once, even if more finished loads are waiting
        // in this batch.
        screenshot.clear();
      }
    }
    // Tested after the frames, so those that arrived just before the disconnect are still printed.
    if (disconnected) done = true;
    if (closing && std::chrono::steady_clock::now() - closing_since > std::chrono::seconds(10)) done = true;
  }
  client->Release();
  int status = 0;
  // WNOHANG gives 0 only while the child is still running. The child > 0 test matters after a
  // failed fork, because waitpid(-1) would mean any child.
  if (child > 0 && waitpid(child, &status, WNOHANG) == 0) {
    // Closing our only window ends the program; wait for it briefly, then insist.
    for (int i = 0; i < 50 && waitpid(child, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(child, &status, WNOHANG) == 0) {
      kill(child, SIGTERM);
      waitpid(child, &status, 0);
    }
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  std::printf("demo_host: closed\n");
  return exit_code;
}

// A host that stops reading while its page keeps calling it: the program must cut that host off
// instead of holding everything meant for it, and go on serving every other host.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "http_server.h"
#include "x11_client.h"
#include "zkcipc/zkcipc.h"

namespace harness {
namespace {

using hostframe::Field;
using hostframe::FrameReader;
using hostframe::FrameWriter;

// The page calls its host as fast as it can, 1 KiB of argument each time, for as long as it lives.
const char kFloodPage[] =
    "<html><head><title>Flood</title></head><body><script>\n"
    "var big = new Array(1025).join('x');\n"
    "function flood() {\n"
    "  for (var i = 0; i < 500; i++) zkcweb('flood', String(i), big, 'tail');\n"
    "  setTimeout(flood, 0);\n"
    "}\n"
    "flood();\n"
    "</script></body></html>";

// The page makes kBurstCalls calls of 1 KiB each in one go, far faster than its host reads.
constexpr int kBurstCalls = 20000;
const char kBurstPage[] =
    "<html><head><title>Burst</title></head><body><script>\n"
    "var big = new Array(1025).join('x');\n"
    "for (var i = 0; i < 20000; i++) zkcweb('burst', String(i), big);\n"
    "</script></body></html>";

// Calls its host once it has loaded.
const char kHelloPage[] = "<html><body><script>zkcweb('hello', 'there');</script></body></html>";

// Resident memory of a process in KiB, or -1 when it cannot be read.
long ResidentKiB(int pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// A host on a plain socket, so that the test decides when it reads: it reads until the frame it
// waits for has come and then leaves everything else in the socket.
class StalledHost {
 public:
  explicit StalledHost(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~StalledHost() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  bool Send(const FrameWriter& frame) {
    const auto& bytes = frame.bytes();
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Reads frame by frame until one of `type` has come; nothing after it is read.
  bool ReadUntilType(uint32_t type) {
    auto end = Clock::now() + kDeadline;
    std::vector<uint8_t> frame;
    while (Clock::now() < end) {
      uint8_t size_bytes[4];
      if (!ReadExactly(size_bytes, sizeof(size_bytes), end)) return false;
      uint32_t size = hostframe::LoadU32(size_bytes);
      if (size < hostframe::kHeaderSize || size > hostframe::kMaxFrameSize) return false;
      frame.assign(size_bytes, size_bytes + 4);
      frame.resize(size);
      if (!ReadExactly(frame.data() + 4, size - 4, end)) return false;
      if (FrameReader(frame).type() == type) return true;
    }
    return false;
  }

  // Reads frames at a host's slow pace (a short rest after every few) until `count` page calls
  // named `name` have come; returns their first arguments in arrival order. Stops early when the
  // connection ends.
  std::vector<int> ReadPageCallsSlowly(const std::string& name, size_t count) {
    std::vector<int> numbers;
    std::vector<uint8_t> frame;
    auto end = Clock::now() + kDeadline;
    size_t frames = 0;
    while (numbers.size() < count && Clock::now() < end) {
      uint8_t size_bytes[4];
      if (!ReadExactly(size_bytes, sizeof(size_bytes), end)) break;
      uint32_t size = hostframe::LoadU32(size_bytes);
      if (size < hostframe::kHeaderSize || size > hostframe::kMaxFrameSize) break;
      frame.assign(size_bytes, size_bytes + 4);
      frame.resize(size);
      if (!ReadExactly(frame.data() + 4, size - 4, end)) break;
      FrameReader f(frame);
      if (f.type() == hostframe::kPageCall && f.GetText(Field::kArg0) == name) {
        numbers.push_back(std::atoi(f.GetText(Field::kArg1).c_str()));
      }
      if (++frames % 8 == 0) std::this_thread::sleep_for(1ms);  // the host's own work
    }
    return numbers;
  }

  // True once the program has closed its end; asks the socket only, reads nothing.
  bool HungUp() {
    pollfd p{fd_, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

  // Reads what the program left in the socket up to its end; the byte count, or nothing when the
  // end does not come in time.
  std::optional<size_t> DrainToEnd() {
    auto end = Clock::now() + kDeadline;
    size_t total = 0;
    std::vector<uint8_t> buffer(65536);
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        total += static_cast<size_t>(n);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        return total;
      }
    }
    return std::nullopt;
  }

 private:
  bool ReadExactly(uint8_t* data, size_t size, Clock::time_point end) {
    while (size) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      ssize_t n = recv(fd_, data, size, 0);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
};

// The program without per-frame output (a flood would fill the disk), its transport's trace in a
// file of its own.
ProgramOptions QuietWithTransportTrace(const TestDir& dir) {
  ProgramOptions options = ProgramOptions::Quiet();
  options.extra_env["ZKCIPC_TRACE"] = dir.path() + "/zkcipc.trace";
  return options;
}

class SlowReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(program_.WaitListening()) << program_.process().Stderr();
    http_.Serve("/red.html", {"text/html", "<html><body style='background:#ff0000'></body></html>"});
    http_.Serve("/flood.html", {"text/html", kFloodPage});
    http_.Serve("/burst.html", {"text/html", kBurstPage});
    http_.Serve("/hello.html", {"text/html", kHelloPage});
  }

  FrameWriter CreateFrame(uint32_t window_id, Window parent, const std::string& path) {
    FrameWriter create(hostframe::kCreateBrowser);
    create.Set(Field::kWindowId, window_id).Set(Field::kParentWindow, parent);
    create.Set(Field::kLeft, 0).Set(Field::kTop, 0).Set(Field::kRight, 300).Set(Field::kBottom, 200);
    create.SetText(Field::kUrl, http_.Url(path));
    return create;
  }

  // A browser for `host` in a new host window: 102 arrives and the page loads.
  void ExpectServed(HostConnection& host, uint32_t window_id) {
    Window window = x_.CreateWindow("served host", 20, 20, 300, 200);
    ASSERT_TRUE(host.SendBytes(CreateFrame(window_id, window, "/red.html").bytes()));
    EXPECT_TRUE(host.WaitFrame([=](const FrameReader& f) {
      return f.type() == hostframe::kBrowserCreated && f.GetU32(Field::kWindowId) == window_id;
    })) << "no 102 for window " << window_id;
    EXPECT_TRUE(host.WaitFrame([=](const FrameReader& f) {
      return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kWindowId) == window_id &&
             f.GetU32(Field::kLoadPhase) == 1;
    })) << "window " << window_id << " never finished loading";
  }

  TestDir dir_;
  Program program_{dir_, QuietWithTransportTrace(dir_)};
  XClient x_{SharedXServer().display()};
  HttpServer http_;
};

TEST_F(SlowReaderTest, HostThatStopsReadingIsCutOffAndOthersAreStillServed) {
  HostConnection served(program_.SocketPath());
  ASSERT_TRUE(served.WaitType(hostframe::kConnected));
  ExpectServed(served, 1);
  const long start_kib = ResidentKiB(program_.process().pid());
  ASSERT_GT(start_kib, 0);
  const long limit_kib = start_kib + (ZKC_SEND_QUEUE_LIMIT >> 10) + 64 * 1024;

  StalledHost stalled(program_.SocketPath());
  ASSERT_TRUE(stalled.connected());
  ASSERT_TRUE(stalled.ReadUntilType(hostframe::kConnected));
  Window window = x_.CreateWindow("stalled host", 340, 20, 300, 200);
  ASSERT_TRUE(stalled.Send(CreateFrame(2, window, "/flood.html")));
  // From here on the stalled host reads nothing; its page calls it without pause.
  ASSERT_TRUE(stalled.ReadUntilType(hostframe::kBrowserCreated));

  ExpectServed(served, 3);  // while the other page calls its host
  long peak_kib = start_kib;
  WaitUntil(
      [&] {
        peak_kib = std::max(peak_kib, ResidentKiB(program_.process().pid()));
        return stalled.HungUp() || peak_kib > limit_kib;
      },
      40s);
  ASSERT_LE(peak_kib, limit_kib) << "the program grew from " << start_kib << " KiB";
  ASSERT_TRUE(stalled.HungUp()) << "the stalled host was never disconnected";
  std::optional<size_t> left = stalled.DrainToEnd();
  ASSERT_TRUE(left) << "the stalled host's stream must end";
  EXPECT_LE(*left, size_t{ZKC_SEND_QUEUE_LIMIT}) << "what was queued for it is dropped, not delivered late";
  EXPECT_NE(ReadFile(dir_.path() + "/zkcipc.trace").find("Host Send Buffer Full"), std::string::npos);

  ExpectServed(served, 4);  // and after
  EXPECT_TRUE(program_.process().Running());
}

// A host that reads, only slowly, is held back from instead of cut off: its page is made to wait
// while the host catches up. Every call arrives, once, in order, and the other host is served
// meanwhile.
TEST_F(SlowReaderTest, HostThatReadsSlowlyGetsEveryCallAndIsNotCutOff) {
  HostConnection served(program_.SocketPath());
  ASSERT_TRUE(served.WaitType(hostframe::kConnected));

  StalledHost slow(program_.SocketPath());
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.ReadUntilType(hostframe::kConnected));
  Window window = x_.CreateWindow("slow host", 340, 20, 300, 200);
  ASSERT_TRUE(slow.Send(CreateFrame(2, window, "/burst.html")));
  std::vector<int> numbers;
  std::thread reader([&] { numbers = slow.ReadPageCallsSlowly("burst", kBurstCalls); });

  // The other host gets its browser, its page loads and its page's call reaches it.
  Window served_window = x_.CreateWindow("served host", 20, 20, 300, 200);
  EXPECT_TRUE(served.SendBytes(CreateFrame(1, served_window, "/hello.html").bytes()));
  EXPECT_TRUE(served.WaitFrame([](const FrameReader& f) {
    return f.type() == hostframe::kPageCall && f.GetText(Field::kArg0) == "hello";
  })) << "the other host's page never reached it";
  reader.join();

  ASSERT_EQ(numbers.size(), size_t{kBurstCalls}) << "calls lost; cut off: " << slow.HungUp();
  for (int i = 0; i < kBurstCalls; ++i) {
    if (numbers[i] != i) {
      ADD_FAILURE() << "call " << i << " arrived as " << numbers[i];
      break;
    }
  }
  EXPECT_FALSE(slow.HungUp());
  EXPECT_EQ(ReadFile(dir_.path() + "/zkcipc.trace").find("Host Send Buffer Full"), std::string::npos);
  EXPECT_TRUE(program_.process().Running());
}

}  // namespace
}  // namespace harness

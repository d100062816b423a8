// Frames per second from a host's socket through the transport, the scanner and the main-thread
// dispatch, beside a plain read of the same bytes from a socket, in the same run.
// Run: build/bench/host_link_bench
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "browser/ipc_srv_context.h"
#include "browser/main_context_impl.h"
#include "browser/main_message_loop_std.h"
#include "recording_root_window_manager.h"
#include "zkcipc/host_frame.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kFrames = 200000;

// Ends the loop when the last rectangle command has been dispatched.
class CountingManager : public testing_support::RecordingRootWindowManager {
 public:
  CountingManager() { count_only = true; }
  // The base class does the counting, so it must be called before the test. Equality makes the
  // loop quit once, on the frame that brings the count to the target.
  bool SetRootWindowRect(int connection_id, const int& window_id, const int rect[4]) override {
    RecordingRootWindowManager::SetRootWindowRect(connection_id, window_id, rect);
    if (rect_calls == target) client::MainMessageLoop::Get()->Quit();
    return false;
  }
  uint64_t target = kFrames;
};

// Encodes one frame and repeats it back to back, outside the timed part, so building frames costs
// neither side anything. At 48 bytes a frame the stream is 9.6 MB.
std::vector<uint8_t> Stream() {
  hostframe::FrameWriter frame(hostframe::kSetWindowRect);
  frame.Set(hostframe::Field::kWindowId, 1).Set(hostframe::Field::kRight, 800).Set(hostframe::Field::kBottom, 600);
  std::vector<uint8_t> bytes;
  bytes.reserve(kFrames * frame.bytes().size());
  for (uint64_t i = 0; i < kFrames; ++i) bytes.insert(bytes.end(), frame.bytes().begin(), frame.bytes().end());
  return bytes;
}

int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and the last byte is left alone, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
  return fd;
}

// send may take only part of the data, so it goes on from where the last call stopped.
// MSG_NOSIGNAL turns a closed peer into an error instead of a signal. A failure aborts, since a
// reader waiting for the remaining bytes would never finish.
void SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    done += n;
  }
}

double ProgramPath(const std::string& socket_path, const std::vector<uint8_t>& stream) {
  client::MainMessageLoopStd loop;
  auto manager = std::make_unique<CountingManager>();
  // Keeps a plain pointer for the count, as ownership moves to the context below.
  CountingManager* counting = manager.get();
  client::MainContextImpl context(client::CommandLine(), true, nullptr);
  context.SetRootWindowManagerForTesting(std::move(manager));
  client::IPCSrvContext* routine = client::IPCSrvContext::GetInstance();
  INamedPipeServer* server = CreateNamedPipeServer();
  routine->set_server(server);
  routine->set_delegate(&context);
  // The server has to be started before Connect, which aborts if nothing is listening.
  server->StartW(client::MainContextImpl::kPipeName, routine, 100);

  int fd = Connect(socket_path);
  auto start = Clock::now();
  // Sends from a second thread because this one must run the loop; the stream is far larger than a
  // socket buffer, so sending it all first would block.
  std::thread host([&] { SendAll(fd, stream); });
  // Returns when CountingManager has seen the last frame, so the time covers dispatch and not just
  // receipt.
  loop.Run();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  host.join();
  close(fd);
  if (counting->rect_calls != kFrames) std::abort();
  routine->Stop();
  // The routine is a shared instance that the next round uses again, so it must let go of the
  // server before that is released.
  routine->set_server(nullptr);
  server->Release();
  return seconds;
}

double PlainRead(const std::string& dir, const std::vector<uint8_t>& stream) {
  std::string path = dir + "/plain";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  listen(listener, 1);
  // Connecting before accept on one thread works because the listen backlog completes the
  // connection.
  int fd = Connect(path);
  int server = accept(listener, nullptr, nullptr);
  auto start = Clock::now();
  std::thread host([&] { SendAll(fd, stream); });
  std::vector<uint8_t> buffer(65536);
  size_t received = 0;
  while (received < stream.size()) {
    // Reads end at arbitrary points within frames; only bytes are counted, with no scanning or
    // dispatch, which is what makes this the upper reference.
    ssize_t n = recv(server, buffer.data(), buffer.size(), 0);
    if (n <= 0) std::abort();
    received += n;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  host.join();
  close(fd);
  close(server);
  close(listener);
  // Closing a Unix socket leaves its file behind, and the next round's bind would fail on it.
  unlink(path.c_str());
  return seconds;
}

}  // namespace

int main() {
  // An array and not a literal, because mkdtemp writes the chosen name into it.
  char templ[] = "/tmp/host-link-bench-XXXXXX";
  std::string dir = mkdtemp(templ);
  // Set before the first ProgramPath so that the server's socket lands in this directory, where
  // socket_path expects it.
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  std::string socket_path = dir + "/" + hostframe::kPipeName;
  std::vector<uint8_t> stream = Stream();

  std::vector<double> ours, plain;
  for (int r = 0; r < 5; ++r) {
    plain.push_back(PlainRead(dir, stream));
    ours.push_back(ProgramPath(socket_path, stream));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(plain.begin(), plain.end());
  // Index 2 of five sorted times is the median: 0.5 s for 200000 frames gives 400000 frames/s.
  double ours_fps = kFrames / ours[ours.size() / 2];
  double plain_fps = kFrames / plain[plain.size() / 2];
  // The 48 here and in the row below is plain text, so it must be changed by hand if the frame in
  // Stream changes.
  std::printf("host link: %llu command-106 frames of 48 bytes, median of 5 alternating runs\n",
              static_cast<unsigned long long>(kFrames));
  std::printf("%-40s %14s\n", "", "frames/s");
  std::printf("%-40s %14.0f\n", "socket -> scanner -> main-thread dispatch", ours_fps);
  std::printf("%-40s %14.0f\n", "plain read of the same bytes", plain_fps);
  std::printf("%-40s %14.2f\n", "ratio", ours_fps / plain_fps);
  std::printf("\n@row host link frames/s (48-byte commands)|%.0f|%.0f\n", ours_fps, plain_fps);
  std::error_code ec;
  // The error_code form does not throw, so a failed clean-up cannot spoil a finished run.
  std::filesystem::remove_all(dir, ec);
  return 0;
}

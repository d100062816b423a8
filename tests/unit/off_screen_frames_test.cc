// Off-screen frames on their way to hosts: the frame socket, its token, the pools sent once, and
// every frame given back exactly when its host is done with it (or gone).
#include "browser/off_screen_frames.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "browser/main_message_loop_std.h"
#include "zkcipc/host_frame.h"

namespace client {
namespace {

using hostframe::Field;
using hostframe::FrameReader;

class OffScreenFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/trell-frames-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    runtime_ = folder;
    saved_runtime_ = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }

  void TearDown() override {
    frames_.reset();
    for (int fd : pools_) close(fd);
    if (saved_runtime_.empty()) {
      unsetenv("XDG_RUNTIME_DIR");
    } else {
      setenv("XDG_RUNTIME_DIR", saved_runtime_.c_str(), 1);
    }
    std::filesystem::remove_all(runtime_);
  }

  // A frame in a pool of 4 KiB whose first byte is `pool`.
  std::shared_ptr<HeldFrame> Frame(uint64_t buffer, uint64_t pool) {
    int fd = memfd_create("pool", MFD_CLOEXEC);
    EXPECT_EQ(ftruncate(fd, 4096), 0);
    unsigned char mark = static_cast<unsigned char>(pool);
    EXPECT_EQ(pwrite(fd, &mark, 1, 0), 1);
    engine::OffScreenFrame frame;
    frame.buffer = buffer;
    frame.pool = pool;
    frame.pool_fd = fd;
    frame.pool_size = 4096;
    frame.width = frame.height = 8;
    frame.stride = 32;
    frame.damage = {{0, 0, 8, 8}};
    return std::make_shared<HeldFrame>(frame, [this](uint64_t b) { released_.insert(b); });
  }

  // Runs the main loop until `done` holds (or the deadline passes).
  bool RunUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::function<void()> check = [&] {
      if (done() || std::chrono::steady_clock::now() > end) return loop_.Quit();
      std::this_thread::yield();
      loop_.PostTask(check);
    };
    loop_.PostTask(check);
    loop_.Run();
    return done();
  }

  std::vector<std::vector<uint8_t>> Notices(uint32_t type) {
    std::vector<std::vector<uint8_t>> found;
    for (const auto& n : notices_) {
      if (FrameReader(n).type() == type) found.push_back(n);
    }
    return found;
  }

  // Connects to the frame socket named in the host's 154 and writes `token` (its own, if empty).
  int ConnectWith(uint32_t connection, std::string token = "") {
    for (const auto& n : Notices(hostframe::kFrameSocket)) {
      FrameReader notice(n);
      if (notice.connection_id() != connection) continue;
      if (token.empty()) token = notice.GetText(Field::kToken);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::string path = notice.GetText(Field::kPath);
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      EXPECT_EQ(send(fd, token.data(), token.size(), MSG_NOSIGNAL), static_cast<ssize_t>(token.size()));
      return fd;
    }
    ADD_FAILURE() << "no frame socket notice for host " << connection;
    return -1;
  }

  // Reads one pool record: its id, and the first byte of the pool it maps (-1 when none came).
  std::pair<uint64_t, int> ReadPool(int socket) {
    pollfd p{socket, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return {0, -1};
    unsigned char record[24];
    iovec io{record, sizeof record};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(socket, &message, MSG_WAITALL) != 24) return {0, -1};
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header) return {0, -1};
    int fd;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    pools_.push_back(fd);
    // The host reads the pixels; it can neither write them nor shrink the pool under the browser.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_NE(ftruncate(fd, 0), 0);
    uint64_t id;
    std::memcpy(&id, record + 8, 8);
    auto* data = static_cast<unsigned char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    int first = data == MAP_FAILED ? -1 : data[0];
    if (data != MAP_FAILED) munmap(data, 4096);
    return {id, first};
  }

  std::string runtime_, saved_runtime_;
  MainMessageLoopStd loop_;
  std::vector<std::vector<uint8_t>> notices_;
  std::set<uint64_t> released_;
  std::vector<int> pools_;
  std::unique_ptr<OffScreenFrames> frames_ =
      std::make_unique<OffScreenFrames>([this](const std::vector<uint8_t>& n) { notices_.push_back(n); });
};

TEST_F(OffScreenFramesTest, FramesWaitForTheSocketOnlyTheNewestGoesAndEachPoolGoesOnce) {
  ASSERT_TRUE(frames_->PrepareHost(1));
  ASSERT_EQ(Notices(hostframe::kFrameSocket).size(), 1u);
  frames_->OnFrame(1, 5, 9, Frame(10, 1));
  frames_->OnFrame(1, 5, 9, Frame(11, 1));
  EXPECT_EQ(released_, std::set<uint64_t>{10}) << "the older waiting frame goes back";
  EXPECT_TRUE(Notices(hostframe::kOffScreenFrame).empty()) << "nothing before the host's socket";

  int socket = ConnectWith(1);
  ASSERT_TRUE(RunUntil([&] { return !Notices(hostframe::kOffScreenFrame).empty(); }));
  const std::vector<uint8_t> first = Notices(hostframe::kOffScreenFrame)[0];
  FrameReader notice(first);
  EXPECT_EQ(notice.Get(Field::kBuffer), 11);
  EXPECT_EQ(notice.GetU32(Field::kWindowId), 5u);
  EXPECT_EQ(notice.GetU32(Field::kBrowserId), 9u);
  EXPECT_EQ(notice.GetText(Field::kDamage), "0 0 8 8\n");
  EXPECT_EQ(ReadPool(socket), std::make_pair(uint64_t{1}, 1)) << "the pool, mappable, before its first frame";

  // The same pool again: only the notice; a new pool: its record first.
  frames_->OnFrame(1, 5, 9, Frame(12, 1));
  EXPECT_EQ(ReadPool(socket).second, -1);
  frames_->OnFrame(1, 5, 9, Frame(13, 2));
  EXPECT_EQ(ReadPool(socket), std::make_pair(uint64_t{2}, 2));
  EXPECT_EQ(Notices(hostframe::kOffScreenFrame).size(), 3u);
  close(socket);
}

TEST_F(OffScreenFramesTest, OnlyTheHostHoldingABufferGivesItBackAndAHostThatLeavesGivesBackAll) {
  ASSERT_TRUE(frames_->PrepareHost(1));
  ASSERT_TRUE(frames_->PrepareHost(2));
  int one = ConnectWith(1), two = ConnectWith(2);
  frames_->OnFrame(1, 5, 9, Frame(20, 1));
  frames_->OnFrame(2, 5, 8, Frame(21, 2));
  ASSERT_TRUE(RunUntil([&] { return Notices(hostframe::kOffScreenFrame).size() == 2; }));
  struct Case {
    uint32_t connection;
    int window;
    uint64_t buffer;
    bool taken;
  };
  const Case cases[] = {
      {2, 5, 20, false},  // another host's buffer
      {1, 6, 20, false},  // the host's, named with another window
      {1, 5, 99, false},  // no such buffer
      {1, 5, 20, true},
      {1, 5, 20, false},  // given back already
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.connection) + "/" + std::to_string(c.window) + "/" + std::to_string(c.buffer));
    EXPECT_EQ(frames_->Release(c.connection, c.window, c.buffer), c.taken);
  }
  EXPECT_EQ(released_, std::set<uint64_t>{20});
  frames_->OnFrame(2, 6, 8, Frame(22, 2));
  frames_->ForgetHost(2);
  EXPECT_EQ(released_, (std::set<uint64_t>{20, 21, 22}));
  frames_->OnFrame(2, 5, 8, Frame(23, 2));
  EXPECT_TRUE(released_.count(23)) << "a frame for a host that left goes back at once";
  close(one);
  close(two);
}

TEST_F(OffScreenFramesTest, AConnectionWithoutTheTokenIsClosedAndGetsNothing) {
  ASSERT_TRUE(frames_->PrepareHost(1));
  int stranger = ConnectWith(1, std::string(32, 'x'));
  char byte;
  ASSERT_TRUE(RunUntil([&] { return recv(stranger, &byte, 1, MSG_DONTWAIT) == 0; })) << "the stranger stays connected";
  frames_->OnFrame(1, 5, 9, Frame(30, 1));
  EXPECT_TRUE(Notices(hostframe::kOffScreenFrame).empty());
  // The host itself still gets in after that; a second connection of its own while the first
  // lives is refused, one after the first was closed takes its place and gets the pool anew.
  int host = ConnectWith(1);
  ASSERT_TRUE(RunUntil([&] { return Notices(hostframe::kOffScreenFrame).size() == 1; }));
  EXPECT_EQ(ReadPool(host).first, 1u);
  int second = ConnectWith(1);
  ASSERT_TRUE(RunUntil([&] { return recv(second, &byte, 1, MSG_DONTWAIT) == 0; }));
  close(host);
  int again = ConnectWith(1);
  // Frames keep coming meanwhile; once the new connection has taken the old one's place, the
  // next frame brings the pool to it.
  uint64_t buffer = 100;
  std::pair<uint64_t, int> pool{0, -1};
  ASSERT_TRUE(RunUntil([&] {
    if (pool.second == -1) {
      frames_->OnFrame(1, 5, 9, Frame(++buffer, 1));
      pool = ReadPool(again);
    }
    return pool.second != -1;
  }));
  EXPECT_EQ(pool.first, 1u);
  close(stranger);
  close(second);
  close(again);
}

}  // namespace
}  // namespace client

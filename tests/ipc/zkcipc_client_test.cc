// The client side of zkcipc against a real server.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "runtime_dir_fixture.h"
#include "socket_io.h"
#include "zkcipc/zkcipc.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 30s;
constexpr wchar_t kName[] = L"zkcipc-client-test";
constexpr char kSocketName[] = "zkcipc-client-test";

// Echoes every byte back, so that clients can see their data went round.
class EchoSink : public INamedPipeEvent {
 public:
  void set_server(INamedPipeServer* server) { server_ = server; }
  void OnPipeCreated(INamedPipe*) override {}
  void OnPipeConnected(INamedPipe*) override {}
  int OnPipeDisconnected(INamedPipe* pipe) override {
    server_->RemovePipe(pipe->GetHandle());
    return 1;
  }
  int OnDataSent(INamedPipe*, const char*, uint32_t) override { return 1; }
  uint32_t OnDataReceived(INamedPipe* pipe, const char* data, uint32_t count) override {
    pipe->SendData(data, count);
    return 0;
  }
  int OnPipeRelease(INamedPipe*) override { return 1; }

 private:
  INamedPipeServer* server_ = nullptr;
};

class Server {
 public:
  Server() : server_(CreateNamedPipeServer()) { sink_.set_server(server_); }
  ~Server() { server_->Release(); }
  bool Start() { return server_->StartW(kName, &sink_, 1) != nullptr; }
  void Stop() { server_->Stop(); }

 private:
  INamedPipeServer* server_;
  EchoSink sink_;
};

class ClientEvents : public NS_IPC::INamePipeClitEvent {
 public:
  void OnConnected() override { Bump(&connected_); }
  void OnDisconnected() override { Bump(&disconnected_); }
  int OnDataSent(const char*, uint32_t) override { return 1; }
  uint32_t OnDataReceived(const char* data, uint32_t count) override {
    std::lock_guard<std::mutex> lock(lock_);
    received_.append(data, count);
    received_bytes_ += count;
    if (!keep_text_) received_.clear();
    changed_.notify_all();
    return 0;
  }

  bool WaitConnected(int n) { return Wait([&] { return connected_ >= n; }); }
  bool WaitDisconnected(int n) { return Wait([&] { return disconnected_ >= n; }); }
  bool WaitReceived(const std::string& text) { return Wait([&] { return received_ == text; }); }
  bool WaitReceivedBytes(size_t count) { return Wait([&] { return received_bytes_ >= count; }); }
  // For bulk transfers: count the bytes, keep none of them.
  void CountOnly() { keep_text_ = false; }
  int connected() {
    std::lock_guard<std::mutex> lock(lock_);
    return connected_;
  }
  int disconnected() {
    std::lock_guard<std::mutex> lock(lock_);
    return disconnected_;
  }

 private:
  void Bump(int* counter) {
    std::lock_guard<std::mutex> lock(lock_);
    ++*counter;
    changed_.notify_all();
  }
  bool Wait(const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, kDeadline, condition);
  }

  std::mutex lock_;
  std::condition_variable changed_;
  int connected_ = 0;
  int disconnected_ = 0;
  std::string received_;
  size_t received_bytes_ = 0;
  bool keep_text_ = true;
};

// A plain socket listening where the client looks for the server, for peers that behave in ways
// the library's server never does.
class RawPeer {
 public:
  explicit RawPeer(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd_, 8) == 0;
  }
  ~RawPeer() { close(fd_); }
  bool listening() const { return listening_; }
  int Accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

TEST(ZkcipcClient, WaitsForTheServerThenConnects) {
  RuntimeDir dir;
  ClientEvents events;
  INamedPipe* client = CreateNamePipeClient(&events);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->IsClientPipe());
  EXPECT_EQ(client->ConnectW(kName, 0, 0), 3);
  EXPECT_FALSE(client->IsConnect());
  EXPECT_EQ(client->ConnectW(kName, 0, 1), 4) << "a second connect while the thread runs";

  Server server;
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(events.WaitConnected(1));
  EXPECT_TRUE(client->IsConnect());
  ASSERT_TRUE(client->SendData("ping", 4));
  EXPECT_TRUE(events.WaitReceived("ping"));

  client->Release();
  EXPECT_EQ(events.disconnected(), 1);
}

TEST(ZkcipcClient, ConnectsAtOnceWhenTheServerRuns) {
  RuntimeDir dir;
  Server server;
  ASSERT_TRUE(server.Start());
  ClientEvents events;
  INamedPipe* client = CreateNamePipeClient(&events);
  EXPECT_EQ(client->ConnectW(kName, 0, 0), 1);
  EXPECT_EQ(events.connected(), 1) << "OnConnected comes before ConnectW returns";
  client->Release();
  EXPECT_EQ(events.disconnected(), 1);
  EXPECT_EQ(events.connected(), 1);
}

TEST(ZkcipcClient, WithoutKeepTheThreadEndsWhenTheServerGoes) {
  RuntimeDir dir;
  auto server = std::make_unique<Server>();
  ASSERT_TRUE(server->Start());
  ClientEvents events;
  INamedPipe* client = CreateNamePipeClient(&events);
  ASSERT_EQ(client->ConnectW(kName, 0, 0), 1);
  server.reset();
  ASSERT_TRUE(events.WaitDisconnected(1));
  // OnDisconnected runs while the connection is being closed; the state follows right after.
  for (auto end = std::chrono::steady_clock::now() + kDeadline;
       client->IsConnect() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(client->IsConnect());
  server = std::make_unique<Server>();
  ASSERT_TRUE(server->Start());
  // The thread has ended, so a new connect starts a new one rather than answering 4.
  EXPECT_TRUE([&] {
    for (auto end = std::chrono::steady_clock::now() + kDeadline; std::chrono::steady_clock::now() < end;) {
      int r = client->ConnectW(kName, 0, 0);
      if (r == 1) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());
  client->Release();
}

TEST(ZkcipcClient, WithKeepItReconnectsAfterTheServerRestarts) {
  RuntimeDir dir;
  auto server = std::make_unique<Server>();
  ASSERT_TRUE(server->Start());
  ClientEvents events;
  INamedPipe* client = CreateNamePipeClient(&events);
  ASSERT_EQ(client->ConnectW(kName, 0, 1), 1);
  server->Stop();
  ASSERT_TRUE(events.WaitDisconnected(1));
  ASSERT_TRUE(server->Start());
  ASSERT_TRUE(events.WaitConnected(2));
  ASSERT_TRUE(client->SendData("back", 4));
  EXPECT_TRUE(events.WaitReceived("back"));
  client->Release();
  EXPECT_EQ(events.disconnected(), 2);
}

TEST(ZkcipcClient, InvalidNamesFail) {
  RuntimeDir dir;
  ClientEvents events;
  INamedPipe* client = CreateNamePipeClient(&events);
  EXPECT_EQ(client->ConnectW(L"", 0, 0), 0);
  EXPECT_EQ(client->ConnectW(L"a/b", 0, 0), 0);
  EXPECT_EQ(client->Connect(std::string(200, 'n').c_str(), 0, 0), 0) << "too long for a socket path";
  client->Release();
  EXPECT_EQ(events.connected(), 0);
}

// Both ends write at once, each waiting for the other to read: the peer answers every frame with
// a write larger than the socket holds and reads on only when it is through. A client that blocks
// its reader while waiting for room to send would wait for the peer for ever.
TEST(ZkcipcClient, FloodingClientStillReadsAPeerThatAnswersEveryFrame) {
  RuntimeDir dir(kSocketName);
  RawPeer peer(dir.socket());
  ASSERT_TRUE(peer.listening());
  constexpr size_t kFrames = 1000, kFrameSize = 1024, kAnswerSize = 32 * 1024;
  std::atomic<int> peer_fd{-1};
  std::atomic<bool> peer_done{false};
  std::thread answering([&] {
    int fd = peer.Accept();
    peer_fd = fd;
    std::vector<char> frame(kFrameSize), answer(kAnswerSize, 'a');
    for (size_t i = 0; i < kFrames; ++i) {
      if (!ReadExactly(fd, frame.data(), frame.size()) || !SendAll(fd, answer.data(), answer.size())) return;
    }
    peer_done = true;
  });

  ClientEvents events;
  events.CountOnly();
  INamedPipe* client = CreateNamePipeClient(&events);
  ASSERT_EQ(client->ConnectW(kName, 0, 0), 1);
  std::atomic<size_t> sent{0};
  std::thread flooding([&] {
    std::vector<char> frame(kFrameSize, 'f');
    for (size_t i = 0; i < kFrames && client->SendData(frame.data(), static_cast<uint32_t>(frame.size())); ++i) ++sent;
  });
  bool complete = events.WaitReceivedBytes(kFrames * kAnswerSize);
  if (!complete) {
    // Stuck: ending the peer's socket frees both threads, so that the test can report it.
    while (peer_fd < 0) std::this_thread::yield();
    shutdown(peer_fd, SHUT_RDWR);
  }
  flooding.join();
  answering.join();
  EXPECT_TRUE(complete) << "sent " << sent << " of " << kFrames << " frames";
  EXPECT_EQ(sent.load(), kFrames);
  EXPECT_TRUE(peer_done);
  client->Release();
  close(peer_fd);
}

// However the connection ends, the user hears of it once: here the user releases the client
// while the peer hangs up at the same moment, so the client's thread sees the end as well.
TEST(ZkcipcClient, ReleaseRacingThePeerLeavingRaisesOnDisconnectedOnce) {
  RuntimeDir dir(kSocketName);
  RawPeer peer(dir.socket());
  ASSERT_TRUE(peer.listening());
  for (int round = 0; round < 50; ++round) {
    ClientEvents events;
    INamedPipe* client = CreateNamePipeClient(&events);
    ASSERT_EQ(client->ConnectW(kName, 0, 0), 1);
    int fd = peer.Accept();
    ASSERT_GE(fd, 0);
    std::thread hang_up([fd] { close(fd); });
    client->Release();
    hang_up.join();
    EXPECT_EQ(events.disconnected(), 1) << "round " << round;
  }
}

}  // namespace

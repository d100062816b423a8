// zkcipc against a plain Unix-socket program doing the same work, in the same run:
// throughput of client-to-server frames and ping-pong latency. Run: build/bench/zkcipc_bench
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zkcipc/zkcipc.h"

namespace {

using Clock = std::chrono::steady_clock;
// StartW and the ConnectW calls share this name, so clients reach the server only while both sides
// pass the same value.
constexpr wchar_t kName[] = L"zkcipc-bench";

// Set in main before a plain-socket function runs; those functions add "-plain" to it for their
// listener's path.
std::string g_socket_path;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Throughput {
  double frames_per_s;
  double mb_per_s;
};

struct Latency {
  double p50_us;
  double p99_us;
};

// Takes the samples by value, so sorting leaves the caller's order alone. It needs at least one
// sample. With 20000, p50 is the element at index 10000 and p99 the one at 19800.
Latency Percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// Counts bytes on the worker and answers pings.
class BenchSink : public INamedPipeEvent {
 public:
  void set_server(INamedPipeServer* server) { server_ = server; }
  // Starts a new run: call it before the run's first frame is sent, since it zeroes the count that
  // Wait compares with `expected`. In echo mode nothing is counted.
  void Reset(uint64_t expected, bool echo) {
    std::lock_guard<std::mutex> lock(lock_);
    received_ = 0;
    expected_ = expected;
    echo_ = echo;
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(lock_);
    // The condition is tested before sleeping, so bytes that all arrived before Wait was called do
    // not leave it hanging.
    done_.wait(lock, [&] { return received_ >= expected_; });
  }
  void OnPipeCreated(INamedPipe*) override {}
  void OnPipeConnected(INamedPipe*) override {}
  int OnPipeDisconnected(INamedPipe* pipe) override {
    // Uses server_, so set_server has to run before the server can report a disconnect; main calls
    // it ahead of StartW.
    server_->RemovePipe(pipe->GetHandle());
    return 1;
  }
  int OnDataSent(INamedPipe*, const char*, uint32_t) override { return 1; }
  uint32_t OnDataReceived(INamedPipe* pipe, const char* data, uint32_t count) override {
    // Sends back whatever piece arrived, whole ping or not; PingClient adds the pieces up again.
    if (echo_) {
      pipe->SendData(data, count);
      return 0;
    }
    std::lock_guard<std::mutex> lock(lock_);
    // Counts bytes rather than calls, so the total holds however the frames are split or joined on
    // the way.
    received_ += count;
    if (received_ >= expected_) done_.notify_all();
    return 0;
  }
  int OnPipeRelease(INamedPipe*) override { return 1; }

 private:
  INamedPipeServer* server_ = nullptr;
  std::mutex lock_;
  std::condition_variable done_;
  uint64_t received_ = 0;
  uint64_t expected_ = 0;
  bool echo_ = false;
};

// Stands in for a client that expects no answers: throughput runs set echo to false, so the sink
// sends nothing back.
class QuietClient : public NS_IPC::INamePipeClitEvent {
 public:
  void OnConnected() override {}
  void OnDisconnected() override {}
  int OnDataSent(const char*, uint32_t) override { return 1; }
  uint32_t OnDataReceived(const char*, uint32_t) override { return 0; }
};

Throughput ZkcipcThroughput(INamedPipeServer*, BenchSink* sink, int clients, size_t frame_size, size_t total_frames) {
  // Sized once up front, because the pipes are given pointers to the elements and a growing vector
  // would move them.
  std::vector<QuietClient> events(clients);
  std::vector<INamedPipe*> pipes;
  for (int i = 0; i < clients; ++i) {
    pipes.push_back(CreateNamePipeClient(&events[i]));
    pipes.back()->ConnectW(kName, 0, 0);
  }
  // Whole-number division drops the remainder: 12500 frames over 8 clients is 1562 each, so 12496
  // are sent. Expected bytes and reported rates use the rounded total, as PlainThroughput does.
  size_t per_client = total_frames / clients;
  sink->Reset(uint64_t{per_client} * clients * frame_size, false);
  std::vector<char> frame(frame_size, 'f');
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      for (size_t n = 0; n < per_client; ++n) pipes[i]->SendData(frame.data(), static_cast<uint32_t>(frame.size()));
    });
  }
  for (auto& t : threads) t.join();
  // The joins show only that the SendData calls have returned; the clock must run on until the
  // sink has counted the last byte.
  sink->Wait();
  double s = Seconds(Clock::now() - start);
  // Released after the time is taken, so teardown is not measured, and before `events`, which the
  // pipes point to, goes out of scope.
  for (auto* p : pipes) p->Release();
  double frames = static_cast<double>(per_client * clients);
  return {frames / s, frames * frame_size / s / 1e6};
}

int ConnectPlain(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed struct then supplies the
  // terminator. A longer path would be cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
  return fd;
}

int ListenPlain(const std::string& path) {
  // Closing a Unix socket leaves its file behind, and bind fails on an existing path. The plain
  // runs reuse one path, so the old file has to go first.
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0) std::abort();
  return fd;
}

void SendAll(int fd, const char* data, size_t size) {
  while (size) {
    // send may accept just part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return, which aborts here, instead of a SIGPIPE.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    data += n;
    size -= n;
  }
}

// The baseline: one epoll thread reading every connection into a 64 KiB buffer.
Throughput PlainThroughput(int clients, size_t frame_size, size_t total_frames) {
  std::string path = g_socket_path + "-plain";
  int listener = ListenPlain(path);
  size_t per_client = total_frames / clients;
  uint64_t expected = uint64_t{per_client} * clients * frame_size;
  std::vector<int> client_fds;
  // These connects finish before accept is called because the listener's backlog of 64 has room
  // for them; the largest configuration has 8 clients.
  for (int i = 0; i < clients; ++i) client_fds.push_back(ConnectPlain(path));
  std::vector<int> server_fds;
  for (int i = 0; i < clients; ++i) server_fds.push_back(accept(listener, nullptr, nullptr));
  std::thread reader([&] {
    int ep = epoll_create1(0);
    for (int fd : server_fds) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    std::vector<char> buffer(65536);
    uint64_t received = 0;
    epoll_event events[64];
    // The byte count is the sole way out, so `expected` must match exactly what the writers send;
    // a larger value would leave epoll_wait blocked with its endless timeout.
    while (received < expected) {
      int n = epoll_wait(ep, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        // One recv per event is enough: epoll is level-triggered here, so bytes beyond 64 KiB are
        // reported again by the next wait. A single read may also take in many 48-byte frames.
        ssize_t r = recv(events[i].data.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (r > 0) received += r;
      }
    }
    close(ep);
  });
  std::vector<char> frame(frame_size, 'f');
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      for (size_t n = 0; n < per_client; ++n) SendAll(client_fds[i], frame.data(), frame.size());
    });
  }
  for (auto& t : threads) t.join();
  // Joined before the clock is read, so the time covers receipt of the last byte, as sink->Wait()
  // does on the other side.
  reader.join();
  double s = Seconds(Clock::now() - start);
  for (int fd : client_fds) close(fd);
  for (int fd : server_fds) close(fd);
  close(listener);
  double frames = static_cast<double>(per_client * clients);
  return {frames / s, frames * frame_size / s / 1e6};
}

// Ping-pong driven from the client's own thread: each answer sends the next ping.
class PingClient : public NS_IPC::INamePipeClitEvent {
 public:
  explicit PingClient(int rounds) : rounds_(rounds) { samples_.reserve(rounds); }
  void set_pipe(INamedPipe* pipe) { pipe_ = pipe; }
  void Start() {
    // The time is stored before sending, since the answer may be handled on another thread before
    // SendData returns.
    sent_at_ = Clock::now();
    pipe_->SendData(ping_, sizeof(ping_));
  }
  void OnConnected() override {}
  void OnDisconnected() override {}
  int OnDataSent(const char*, uint32_t) override { return 1; }
  uint32_t OnDataReceived(const char*, uint32_t count) override {
    got_ += count;
    // An answer may come in pieces: after 30 bytes this returns, and 18 more complete the 48.
    // Resetting to zero is right because just one ping is in flight at a time.
    if (got_ < sizeof(ping_)) return 0;
    got_ = 0;
    samples_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent_at_).count());
    // Tested after a sample is added, so `rounds` must be at least 1; with 0 the sizes would never
    // match and Wait would not return.
    if (static_cast<int>(samples_.size()) == rounds_) {
      std::lock_guard<std::mutex> lock(lock_);
      // Set under the lock once the last sample is stored, so Wait sees the full vector when it
      // copies it.
      done_ = true;
      cv_.notify_all();
      return 0;
    }
    Start();
    return 0;
  }
  std::vector<double> Wait() {
    std::unique_lock<std::mutex> lock(lock_);
    cv_.wait(lock, [&] { return done_; });
    return samples_;
  }

 private:
  int rounds_;
  INamedPipe* pipe_ = nullptr;
  char ping_[48] = {};
  size_t got_ = 0;
  Clock::time_point sent_at_;
  std::vector<double> samples_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
};

Latency ZkcipcLatency(BenchSink* sink, int rounds) {
  // Echo must be on before the first ping, or the sink would count it and the client would wait
  // forever. It stays on until a later Reset turns it off.
  sink->Reset(0, true);
  PingClient client(rounds);
  INamedPipe* pipe = CreateNamePipeClient(&client);
  client.set_pipe(pipe);
  pipe->ConnectW(kName, 0, 0);
  client.Start();
  auto samples = client.Wait();
  // Released while `client` still exists, because the pipe holds a pointer to it for its
  // callbacks.
  pipe->Release();
  return Percentiles(samples);
}

Latency PlainLatency(int rounds) {
  std::string path = g_socket_path + "-plain";
  int listener = ListenPlain(path);
  int client = ConnectPlain(path);
  int server = accept(listener, nullptr, nullptr);
  std::thread echo([server] {
    char buffer[65536];
    for (;;) {
      ssize_t n = recv(server, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      SendAll(server, buffer, n);
    }
  });
  std::vector<double> samples;
  char ping[48] = {};
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    SendAll(client, ping, sizeof(ping));
    size_t got = 0;
    char reply[48];
    while (got < sizeof(ping)) {
      // Asks for no more than the rest of this reply. Later pieces overwrite earlier ones, which
      // is harmless as the bytes are not looked at.
      ssize_t n = recv(client, reply, sizeof(reply) - got, 0);
      if (n <= 0) std::abort();
      got += n;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // Closing the client end makes the echo thread's recv return 0 and its loop end; joining first
  // would hang. The server end stays open until that thread is done with it.
  close(client);
  echo.join();
  close(server);
  close(listener);
  return Percentiles(samples);
}

}  // namespace

int main() {
  // A writable array, because mkdtemp replaces the X's in place.
  char templ[] = "/tmp/zkcipc-bench-XXXXXX";
  std::string dir = mkdtemp(templ);
  // Done before the server and the benchmark threads start, as changing the environment is not
  // safe while another thread reads it.
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  g_socket_path = dir + "/plain";

  BenchSink sink;
  INamedPipeServer* server = CreateNamedPipeServer();
  sink.set_server(server);
  server->StartW(kName, &sink, 1);

  struct Row {
    std::string figure;
    double ours, baseline;
  };
  std::vector<Row> rows;
  std::printf("zkcipc vs plain Unix socket (same machine, same run)\n\n");
  std::printf("%-28s %14s %10s %14s %10s %7s\n", "throughput", "zkcipc fr/s", "MB/s", "plain fr/s", "MB/s", "ratio");
  struct Config {
    int clients;
    size_t frame_size;
    size_t frames;
  } configs[] = {{1, 48, 400000}, {8, 48, 400000}, {1, 4096, 50000}, {8, 4096, 50000}};
  // Two cores are noisy: runs alternate between the two sides and the median of each counts.
  constexpr int kRepeats = 7;
  // Picks a whole run by frame rate, so both figures in a row come from the same run. Of 7 sorted
  // runs it returns index 3.
  auto median = [](std::vector<Throughput> runs) {
    std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.frames_per_s < b.frames_per_s; });
    return runs[runs.size() / 2];
  };
  for (const Config& c : configs) {
    std::vector<Throughput> plain_runs, our_runs;
    for (int r = 0; r < kRepeats; ++r) {
      // Each run sends a quarter of the configured frames: 400000 becomes 100000, or 12500 for
      // each of 8 clients.
      plain_runs.push_back(PlainThroughput(c.clients, c.frame_size, c.frames / 4));
      our_runs.push_back(ZkcipcThroughput(server, &sink, c.clients, c.frame_size, c.frames / 4));
    }
    Throughput plain = median(plain_runs);
    Throughput ours = median(our_runs);
    char label[64];
    std::snprintf(label, sizeof(label), "%zu-byte frames, %d client%s", c.frame_size, c.clients, c.clients > 1 ? "s" : "");
    // The ratio is ours over plain, so above 1 means zkcipc is faster. In the latency table below,
    // above 1 means it is slower.
    std::printf("%-28s %14.0f %10.1f %14.0f %10.1f %7.2f\n", label, ours.frames_per_s, ours.mb_per_s,
                plain.frames_per_s, plain.mb_per_s, ours.frames_per_s / plain.frames_per_s);
    rows.push_back({std::string("zkcipc frames/s, ") + label, ours.frames_per_s, plain.frames_per_s});
  }

  constexpr int kRounds = 20000;
  Latency plain = PlainLatency(kRounds);
  Latency ours = ZkcipcLatency(&sink, kRounds);
  std::printf("\n%-28s %10s %10s\n", "ping-pong 48 bytes (us)", "p50", "p99");
  std::printf("%-28s %10.1f %10.1f\n", "zkcipc", ours.p50_us, ours.p99_us);
  std::printf("%-28s %10.1f %10.1f\n", "plain", plain.p50_us, plain.p99_us);
  std::printf("%-28s %10.2f %10.2f\n", "ratio", ours.p50_us / plain.p50_us, ours.p99_us / plain.p99_us);
  rows.push_back({"zkcipc ping-pong p50 (us)", ours.p50_us, plain.p50_us});
  rows.push_back({"zkcipc ping-pong p99 (us)", ours.p99_us, plain.p99_us});
  std::printf("\n");
  // Printed together at the end, one line per configuration plus two for latency, six in all.
  for (const auto& row : rows) std::printf("@row %s|%.1f|%.1f\n", row.figure.c_str(), row.ours, row.baseline);

  server->Release();
  std::error_code ec;
  // Also clears the plain socket's file left in the directory. With an error code passed in, a
  // failed removal is ignored rather than thrown.
  std::filesystem::remove_all(dir, ec);
  return 0;
}

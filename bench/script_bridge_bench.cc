// Host -> page -> host round trips (command 113 calling a page function that calls zkcweb, back
// as notification 112) beside the engine's own UI -> page -> UI message round trip and a plain
// socket round trip of the same frame sizes, in the same run; and page calls per second at the
// host from zkcweb in a tight loop beside a plain socket carrying the same 1,376-byte frames.
// Then the host API's own: a script run for its value (121 -> 122) beside the bridge round trip,
// and the page's messages (trell.postMessage -> 123) in MB/s beside a plain socket.
// Run: build/bench/script_bridge_bench
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include "harness.h"
#include "x11_client.h"

namespace {

using namespace harness;
using hostframe::Field;
using hostframe::FrameReader;
using hostframe::FrameWriter;

constexpr int kRounds = 3000;
// Both sides are measured in their steady state: round trips during the first seconds after a
// page loads measure whatever else starts then (the program replaces its warm web process).
constexpr auto kWarmUp = std::chrono::seconds(2);
constexpr int kBurst = 50000;
constexpr size_t kPageCallFrameSize = 1376;

struct Latency {
  double p50, p99;
};

Latency Percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

double Micros(Clock::time_point start) { return std::chrono::duration<double, std::micro>(Clock::now() - start).count(); }

std::string ListeningSocket(Program& program) {
  if (!program.WaitListening()) {
    std::fprintf(stderr, "the program did not start: %s\n", program.process().Stderr().c_str());
    std::abort();
  }
  return program.SocketPath();
}

// The program with one browser showing `page`, loaded.
struct BenchBrowser {
  explicit BenchBrowser(const std::string& page)
      : program(dir, ProgramOptions::Quiet()), host(ListeningSocket(program)), x(SharedXServer().display()) {
    // A host keeps no copy of every frame it was sent; the tests' history would grow all run long.
    host.set_keep_history(false);
    host.WaitType(hostframe::kConnected);
    Window window = x.CreateWindow("bench", 0, 0, 300, 200);
    FrameWriter create(hostframe::kCreateBrowser);
    create.Set(Field::kWindowId, 1).Set(Field::kParentWindow, window).Set(Field::kRight, 300).Set(Field::kBottom, 200);
    create.SetText(Field::kUrl, "file://" + page);
    host.Send(create);
    host.WaitFrame(
        [](const FrameReader& f) { return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kLoadPhase) == 1; });
  }
  TestDir dir;
  Program program;
  HostConnection host;
  XClient x;
};

// A host that reads promptly still loses the processor now and then on a busy machine; a receive
// buffer that holds a few thousand frames keeps that from counting as falling behind. The plain
// socket gets the same.
void LargeReceiveBuffer(int fd) {
  int size = 32 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
}

// Reads frames off `fd` the way a host does (large reads, frames cut out of the stream) until
// `count` frames of `type` have arrived; returns how many did (fewer when the connection ended).
// The last of them is copied to `last` when asked for.
int CountFrames(int fd, uint32_t type, int count, std::vector<uint8_t>* last = nullptr) {
  std::vector<uint8_t> buffer(1 << 20);
  size_t held = 0;
  int seen = 0;
  while (seen < count) {
    ssize_t n = recv(fd, buffer.data() + held, buffer.size() - held, 0);
    if (n <= 0) {
      // The program cuts off a host that falls 4 MiB behind (a busy machine may deschedule the
      // reader that long); that is a result too.
      std::fprintf(stderr, "the connection ended after %d of %d frames\n", seen, count);
      return seen;
    }
    held += n;
    size_t at = 0;
    while (held - at >= hostframe::kHeaderSize) {
      uint32_t size = hostframe::LoadU32(buffer.data() + at);
      if (held - at < size) break;
      if (hostframe::LoadU32(buffer.data() + at + 16) == type && ++seen == count && last) {
        last->assign(buffer.data() + at, buffer.data() + at + size);
      }
      at += size;
    }
    std::memmove(buffer.data(), buffer.data() + at, held - at);
    held -= at;
  }
  return seen;
}

Latency HostToPageToHost(const TestDir& pages) {
  BenchBrowser bench(pages.path() + "/echo.html");
  HostConnection& host = bench.host;
  std::vector<double> samples;
  auto measure_from = Clock::now() + kWarmUp;
  for (int i = 0; samples.size() < kRounds; ++i) {
    std::string token = std::to_string(i);
    FrameWriter call(hostframe::kCallPageFunction);
    call.Set(Field::kWindowId, 1).SetText(Field::kFunctionName, "echo").SetText(Field::kArgument, token).Set(Field::kMode, 1);
    // The frame is built before the clock starts: only the trip is measured.
    auto start = Clock::now();
    host.Send(call);
    host.WaitFrame([&](const FrameReader& f) { return f.type() == hostframe::kPageCall && f.GetText(Field::kArg1) == token; });
    if (start >= measure_from) samples.push_back(Micros(start));
  }
  return Percentiles(samples);
}

struct Rate {
  double per_second = 0;
  bool cut_off = false;  // the rate then counts the frames that arrived before the cut
  double page_loop_ms = 0;  // as the page itself timed its loop
  double program_cpu_ms = 0;  // the program's processor time meanwhile, user and system
};

// A process's processor time so far (user and system), from /proc/<pid>/stat.
double CpuMilliseconds(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  // After the command name: state is field 3; utime and stime are fields 14 and 15.
  std::istringstream fields(stat.substr(name_end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Page calls per second at the host: one command starts a loop of kBurst zkcweb calls in the page.
Rate PageCallThroughput(const TestDir& pages) {
  BenchBrowser bench(pages.path() + "/burst.html");
  FrameWriter call(hostframe::kCallPageFunction);
  call.Set(Field::kWindowId, 1).SetText(Field::kFunctionName, "burst").SetText(Field::kArgument, std::to_string(kBurst));
  call.Set(Field::kMode, 1);
  LargeReceiveBuffer(bench.host.fd());
  // The steady state, as for the round trips.
  std::this_thread::sleep_for(kWarmUp);
  auto start = Clock::now();
  double program_cpu = CpuMilliseconds(bench.program.process().pid());
  bench.host.Send(call);
  std::vector<uint8_t> last;
  int seen = CountFrames(bench.host.fd(), hostframe::kPageCall, kBurst, &last);
  Rate rate{seen / std::chrono::duration<double>(Clock::now() - start).count(), seen < kBurst};
  rate.program_cpu_ms = CpuMilliseconds(bench.program.process().pid()) - program_cpu;
  if (seen == kBurst) rate.page_loop_ms = std::atof(FrameReader(last).GetText(Field::kArg1).c_str());
  return rate;
}

// The same number of 1,376-byte frames through a plain socket, one send per frame.
double PlainFrameThroughput() {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  LargeReceiveBuffer(fds[0]);
  auto start = Clock::now();
  std::thread writer([fd = fds[1]] {
    std::vector<uint8_t> frame(kPageCallFrameSize, 0);
    uint32_t size = kPageCallFrameSize, type = hostframe::kPageCall;
    std::memcpy(frame.data(), &size, 4);
    std::memcpy(frame.data() + 16, &type, 4);
    for (int i = 0; i < kBurst; ++i) {
      size_t sent = 0;
      while (sent < frame.size()) sent += send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    }
  });
  CountFrames(fds[0], hostframe::kPageCall, kBurst);
  double per_second = kBurst / std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  close(fds[0]);
  close(fds[1]);
  return per_second;
}

// 121 "1" -> 122, the script's value back to the asker.
Latency ScriptResultRoundTrip(const TestDir& pages) {
  BenchBrowser bench(pages.path() + "/echo.html");
  HostConnection& host = bench.host;
  std::vector<double> samples;
  auto measure_from = Clock::now() + kWarmUp;
  for (uint32_t i = 1; samples.size() < kRounds; ++i) {
    FrameWriter ask(hostframe::kEvaluateScript);
    ask.Set(Field::kWindowId, 1).Set(Field::kRequestId, i).SetText(Field::kScript, "1");
    auto start = Clock::now();
    host.Send(ask);
    host.WaitFrame([&](const FrameReader& f) { return f.type() == hostframe::kScriptResult && f.GetU32(Field::kRequestId) == i; });
    if (start >= measure_from) samples.push_back(Micros(start));
  }
  return Percentiles(samples);
}

constexpr int kMessages = 64;
constexpr size_t kMessageBytes = 1u << 20;

// Bytes of message text per second at the host while the page posts kMessages strings of 1 MiB,
// each arriving in pieces; until the last piece of the last message.
double MessageThroughput(const TestDir& pages) {
  BenchBrowser bench(pages.path() + "/messages.html");
  LargeReceiveBuffer(bench.host.fd());
  std::this_thread::sleep_for(kWarmUp);
  FrameWriter call(hostframe::kCallPageFunction);
  call.Set(Field::kWindowId, 1).SetText(Field::kFunctionName, "pump").SetText(Field::kArgument, std::to_string(kMessages));
  auto start = Clock::now();
  bench.host.Send(call);
  std::vector<uint8_t> buffer(1 << 20);
  size_t held = 0, text = 0;
  int done = 0;
  while (done < kMessages) {
    ssize_t n = recv(bench.host.fd(), buffer.data() + held, buffer.size() - held, 0);
    if (n <= 0) {
      std::fprintf(stderr, "the connection ended after %d of %d messages\n", done, kMessages);
      break;
    }
    held += n;
    size_t keep = hostframe::ScanFrames(buffer.data(), held, [&](std::span<const uint8_t> frame) {
      FrameReader f(frame);
      if (f.type() != hostframe::kPageMessage) return;
      text += frame.size() - f.layout()->size;
      done += f.Get(Field::kMore) == 0;
    });
    std::memmove(buffer.data(), buffer.data() + held - keep, keep);
    held = keep;
  }
  return text / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
}

// The same text through a plain socket in 64 KiB writes.
double PlainMessageThroughput() {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  LargeReceiveBuffer(fds[0]);
  const size_t total = kMessages * kMessageBytes;
  auto start = Clock::now();
  std::thread writer([fd = fds[1], total] {
    std::vector<char> chunk(hostframe::kMaxFrameSize, 'm');
    for (size_t sent = 0; sent < total;) {
      ssize_t n = send(fd, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += n;
    }
  });
  std::vector<char> in(1 << 20);
  for (size_t got = 0; got < total;) {
    ssize_t n = recv(fds[0], in.data(), in.size(), 0);
    if (n <= 0) break;
    got += n;
  }
  double rate = total / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
  writer.join();
  close(fds[0]);
  close(fds[1]);
  return rate;
}

Latency EngineRoundTrip() {
  TestDir dir;
  Process ping({TRELL_BENCH_DIR "/bare_webkit_ping", TRELL_BIN_DIR_FOR_BENCH "/webext", std::to_string(kRounds)},
               {{"DISPLAY", SharedXServer().display()}, {"HOME", dir.home()}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
               dir.work(), dir.path() + "/ping");
  ping.WaitExit();
  Latency latency{};
  std::istringstream(ping.Stdout()) >> latency.p50 >> latency.p99;
  return latency;
}

// The same bytes as the host's path: a 61508-byte command out, a 1376-byte notification back.
Latency SocketRoundTrip() {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::thread echo([fd = fds[1]] {
    std::vector<char> in(61508), out(1376, 'r');
    for (;;) {
      size_t got = 0;
      while (got < in.size()) {
        ssize_t n = recv(fd, in.data() + got, in.size() - got, 0);
        if (n <= 0) return;
        got += n;
      }
      if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) <= 0) return;
    }
  });
  std::vector<char> command(61508, 'c'), reply(1376);
  std::vector<double> samples;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    size_t sent = 0;
    while (sent < command.size()) sent += send(fds[0], command.data() + sent, command.size() - sent, MSG_NOSIGNAL);
    size_t got = 0;
    while (got < reply.size()) got += recv(fds[0], reply.data() + got, reply.size() - got, 0);
    samples.push_back(Micros(start));
  }
  close(fds[0]);
  echo.join();
  close(fds[1]);
  return Percentiles(samples);
}

}  // namespace

int main(int argc, char** argv) {
  TestDir pages;
  FILE* page = std::fopen((pages.path() + "/echo.html").c_str(), "w");
  std::fputs("<html><body><script>function echo(s) { zkcweb('echo', s); }</script></body></html>", page);
  std::fclose(page);
  page = std::fopen((pages.path() + "/burst.html").c_str(), "w");
  std::fputs("<html><body><script>function burst(n) { var t = performance.now();"
             " for (var i = Number(n); i > 1; --i) zkcweb('burst', 'x'); zkcweb('burst', String(performance.now() - t)); }"
             "</script></body></html>",
             page);
  std::fclose(page);
  page = std::fopen((pages.path() + "/messages.html").c_str(), "w");
  std::fputs("<html><body><script>function pump(n) { const s = 'm'.repeat(1048574);"
             " for (let i = Number(n); i > 0; --i) trell.postMessage(s); }</script></body></html>",
             page);
  std::fclose(page);

  // `script_bridge_bench bursts N`: N bursts and nothing else, for a profiler to watch.
  if (argc == 3 && std::string(argv[1]) == "bursts") {
    for (int i = std::atoi(argv[2]); i > 0; --i) {
      Rate rate = PageCallThroughput(pages);
      std::printf("%.0f per second at the host; the page's loop took %.0f ms, the program used %.0f ms\n",
                  rate.per_second, rate.page_loop_ms, rate.program_cpu_ms);
    }
    return 0;
  }
  // `script_bridge_bench rounds N`: N runs of the bridge round trips and nothing else.
  if (argc == 3 && std::string(argv[1]) == "rounds") {
    for (int i = std::atoi(argv[2]); i > 0; --i) {
      Latency rounds = HostToPageToHost(pages);
      std::printf("p50 %.1f us, p99 %.1f us\n", rounds.p50, rounds.p99);
    }
    return 0;
  }
  Latency ours = HostToPageToHost(pages);
  Latency engine = EngineRoundTrip();
  Latency socket = SocketRoundTrip();
  std::printf("script bridge round trips, %d each, microseconds\n\n", kRounds);
  std::printf("%-44s %10s %10s\n", "", "p50", "p99");
  std::printf("%-44s %10.1f %10.1f\n", "113 -> page function -> zkcweb -> 112", ours.p50, ours.p99);
  std::printf("%-44s %10.1f %10.1f\n", "engine UI -> page -> UI user message", engine.p50, engine.p99);
  std::printf("%-44s %10.1f %10.1f\n", "socket round trip (61508 out, 1376 back)", socket.p50, socket.p99);
  std::printf("%-44s %10.2f %10.2f\n", "ratio to engine + socket", ours.p50 / (engine.p50 + socket.p50),
              ours.p99 / (engine.p99 + socket.p99));
  std::printf("%-44s %10.2f %10.2f\n", "ratio to engine", ours.p50 / engine.p50, ours.p99 / engine.p99);

  // Alternating sides, median of three.
  std::vector<double> ours_rates, plain_rates;
  int cut_off = 0;
  for (int r = 0; r < 3; ++r) {
    plain_rates.push_back(PlainFrameThroughput());
    Rate rate = PageCallThroughput(pages);
    cut_off += rate.cut_off;
    ours_rates.push_back(rate.per_second);
  }
  std::sort(ours_rates.begin(), ours_rates.end());
  std::sort(plain_rates.begin(), plain_rates.end());
  double rate = ours_rates[1], plain_rate = plain_rates[1];
  std::printf("\npage calls, %d zkcweb calls in a tight loop, median of 3, per second at the host\n\n", kBurst);
  std::printf("%-44s %10.0f\n", "zkcweb -> 112", rate);
  std::printf("%-44s %10.0f\n", "plain socket, 1376-byte frames", plain_rate);
  std::printf("%-44s %10.2f\n", "ratio", rate / plain_rate);
  std::printf("%-44s %10d\n", "runs whose host was cut off (4 MiB behind)", cut_off);

  Latency script = ScriptResultRoundTrip(pages);
  std::printf("\nscript with a result, %d round trips, microseconds\n\n", kRounds);
  std::printf("%-44s %10.1f %10.1f\n", "121 -> script -> 122", script.p50, script.p99);
  std::printf("%-44s %10.1f %10.1f\n", "113 -> page function -> zkcweb -> 112", ours.p50, ours.p99);

  std::vector<double> message_rates, plain_message_rates;
  for (int r = 0; r < 3; ++r) {
    plain_message_rates.push_back(PlainMessageThroughput());
    message_rates.push_back(MessageThroughput(pages));
  }
  std::sort(message_rates.begin(), message_rates.end());
  std::sort(plain_message_rates.begin(), plain_message_rates.end());
  std::printf("\npage messages, %d of 1 MiB, median of 3, MB/s of text at the host\n\n", kMessages);
  std::printf("%-44s %10.1f\n", "trell.postMessage -> 123 pieces", message_rates[1]);
  std::printf("%-44s %10.1f\n", "plain socket, 64 KiB writes", plain_message_rates[1]);

  std::printf("\n@row bridge round trip p50 vs engine (us)|%.1f|%.1f\n", ours.p50, engine.p50);
  std::printf("@row script result p50 vs bridge round trip (us)|%.1f|%.1f\n", script.p50, ours.p50);
  std::printf("@row script result p99 vs bridge round trip (us)|%.1f|%.1f\n", script.p99, ours.p99);
  std::printf("@row page messages MB/s vs plain socket|%.1f|%.1f\n", message_rates[1], plain_message_rates[1]);
  std::printf("@row bridge round trip p99 vs engine (us)|%.1f|%.1f\n", ours.p99, engine.p99);
  std::printf("@row page calls/s vs plain socket|%.0f|%.0f\n", rate, plain_rate);
  return 0;
}

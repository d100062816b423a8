// Host -> page -> host round trips (command 113 calling a page function that calls zkcweb, back
// as notification 112) beside the engine's own UI -> page -> UI message round trip and a plain
// socket round trip of the same frame sizes, in the same run. Run: build/bench/script_bridge_bench
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

constexpr int kRounds = 1000;

struct Latency {
  double p50, p99;
};

Latency Percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

double Micros(Clock::time_point start) { return std::chrono::duration<double, std::micro>(Clock::now() - start).count(); }

Latency HostToPageToHost(const TestDir& pages) {
  TestDir dir;
  Program program(dir, ProgramOptions::Quiet());
  if (!program.WaitListening()) std::abort();
  HostConnection host(program.SocketPath());
  host.WaitType(hostframe::kConnected);
  XClient x(SharedXServer().display());
  Window window = x.CreateWindow("bench", 0, 0, 300, 200);
  FrameWriter create(hostframe::kCreateBrowser);
  create.Set(Field::kWindowId, 1).Set(Field::kParentWindow, window).Set(Field::kRight, 300).Set(Field::kBottom, 200);
  create.SetText(Field::kUrl, "file://" + pages.path() + "/echo.html");
  host.Send(create);
  host.WaitFrame([](const FrameReader& f) { return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kLoadPhase) == 1; });
  std::vector<double> samples;
  for (int i = 0; i < kRounds + 20; ++i) {
    std::string token = std::to_string(i);
    FrameWriter call(hostframe::kCallPageFunction);
    call.Set(Field::kWindowId, 1).SetText(Field::kFunctionName, "echo").SetText(Field::kArgument, token).Set(Field::kMode, 1);
    // The frame is built before the clock starts: only the trip is measured.
    auto start = Clock::now();
    host.Send(call);
    host.WaitFrame([&](const FrameReader& f) { return f.type() == hostframe::kPageCall && f.GetText(Field::kArg1) == token; });
    if (i >= 20) samples.push_back(Micros(start));  // the first calls warm the page up
  }
  return Percentiles(samples);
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

int main() {
  TestDir pages;
  FILE* page = std::fopen((pages.path() + "/echo.html").c_str(), "w");
  std::fputs("<html><body><script>function echo(s) { zkcweb('echo', s); }</script></body></html>", page);
  std::fclose(page);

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
  return 0;
}

// TrellExternal beside a bare WebKitGTK program, in the same run: time from command 101 to
// notification 102 and to the first finished load (the program started well before, as hosts do,
// so its warm web process is up), and memory (PSS of the program and all its child processes) with
// 1 window, 10 windows of one site and 10 windows of 10 sites. Run: build/bench/browser_bench
#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "process_tree.h"
#include "http_server.h"
#include "x11_client.h"

namespace {

using namespace harness;
using bench::ProcessTree;
using bench::TreeTicks;
using hostframe::Field;
using hostframe::FrameReader;
using hostframe::FrameWriter;

const char kPage[] =
    "<html><head><title>Bench</title></head><body style='background:#2a9d8f'><h1>Benchmark page</h1>"
    "<p>A small local page.</p></body></html>";

// Sums over the whole process tree. PSS divides a shared page among the processes that map it, so
// adding the processes up does not count shared library pages several times. A process that has
// gone, or whose file cannot be read, adds nothing.
double PssMiB(int root) {
  double kib = 0;
  for (int pid : ProcessTree(root)) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    double value;
    std::string unit;
    while (rollup >> key) {
      // The key is matched whole, colon included, so longer names that begin with Pss are not
      // taken for it. The kernel gives the value in kB.
      if (key == "Pss:") {
        rollup >> value >> unit;
        kib += value;
        break;
      }
      // Drops the rest of a line that is not wanted, including the address range that heads the
      // file, so the next read starts at a key.
      std::getline(rollup, unit);
    }
  }
  return kib / 1024.0;
}

// Waits until the program and its children have gone quiet (processes started, pages settled),
// so that memory is read at rest and a start-up does not overlap the timed part.
void WaitQuiet(int root) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  // Compares the tree's tick total across 200 ms steps. It gives up silently after ten seconds, so
  // a page that never rests delays the run but does not hang it.
  long long before = TreeTicks(root);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long long now = TreeTicks(root);
    if (now - before <= 2) return;
    before = now;
  }
}

int WebProcessCount(int root) {
  int count = 0;
  for (int pid : ProcessTree(root)) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    // The kernel cuts comm to 15 characters, so the last letter of WebKitWebProcess is missing
    // here on purpose; the full name would never match.
    if (name.rfind("WebKitWebProces", 0) == 0) ++count;
  }
  return count;
}

struct Result {
  double created_ms = 0;
  double loaded_ms = 0;
  double pss_mib = 0;
};

double Since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Window i (from 0) loads urls[i % urls.size()].
Result Ours(const std::vector<std::string>& urls, int windows) {
  TestDir dir;
  Program program(dir, ProgramOptions::Quiet());
  if (!program.WaitListening()) std::abort();
  HostConnection host(program.SocketPath());
  host.WaitType(hostframe::kConnected);
  // Hosts start the program long before they ask for a window.
  WaitUntil([&] { return WebProcessCount(program.process().pid()) >= 1; });
  WaitQuiet(program.process().pid());
  // Plays the host's side of the screen: it makes the parent windows whose ids go out in the
  // create frames.
  XClient x(SharedXServer().display());
  Result result;
  // Window ids start at 1 but urls at 0, hence i - 1: with ten urls window 1 loads urls[0] and
  // window 10 urls[9]; with one url every window loads it. Windows are opened one after another,
  // each waiting for its load before the next is asked for.
  for (int i = 1; i <= windows; ++i) {
    Window window = x.CreateWindow("bench", 0, 0, 400, 300);
    FrameWriter create(hostframe::kCreateBrowser);
    create.Set(Field::kWindowId, i).Set(Field::kParentWindow, window).Set(Field::kRight, 400).Set(Field::kBottom, 300);
    create.SetText(Field::kUrl, urls[(i - 1) % urls.size()]);
    // Taken after the X window and the frame are ready, so that only the program's work from the
    // send onwards is timed.
    auto start = Clock::now();
    host.Send(create);
    // Matches the window id as well as the type, so a frame about an earlier window does not end
    // the wait.
    host.WaitFrame([i](const FrameReader& f) {
      return f.type() == hostframe::kBrowserCreated && f.GetU32(Field::kWindowId) == static_cast<uint32_t>(i);
    });
    if (i == 1) result.created_ms = Since(start);
    host.WaitFrame([i](const FrameReader& f) {
      return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kWindowId) == static_cast<uint32_t>(i) &&
             f.GetU32(Field::kLoadPhase) == 1;
    });
    // Measured from the same start as created_ms, so the load time includes the creation.
    if (i == 1) result.loaded_ms = Since(start);
  }
  // The connection and the X windows are still open here, so the memory read is that of a program
  // with all its browsers in use.
  WaitQuiet(program.process().pid());
  result.pss_mib = PssMiB(program.process().pid());
  return result;
}

Result Bare(const std::vector<std::string>& urls, int windows) {
  TestDir dir;
  std::map<std::string, std::string> env = {{"DISPLAY", SharedXServer().display()},
                                             {"HOME", dir.home()},
                                             {"XDG_RUNTIME_DIR", dir.runtime()},
                                             {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
  // The bare program takes the window count first, then the addresses, and shares them out by the
  // same modulo as Ours, so both sides show the same pages.
  std::vector<std::string> argv = {TRELL_BENCH_DIR "/bare_webkit", std::to_string(windows)};
  argv.insert(argv.end(), urls.begin(), urls.end());
  Process bare(argv, env, dir.work(), dir.path() + "/bare");
  Result result;
  // The word comes only after every view has finished loading, which makes it the point from which
  // settling and memory can be measured.
  WaitUntil([&] { return bare.Stdout().find("ready") != std::string::npos; });
  std::istringstream(bare.Stdout()) >> result.created_ms >> result.loaded_ms;
  WaitQuiet(bare.pid());
  result.pss_mib = PssMiB(bare.pid());
  return result;
}

}  // namespace

int main() {
  TestDir pages;
  std::string page = pages.path() + "/bench.html";
  // The temporary stream closes at the end of this statement, so the page is complete on disk
  // before a browser opens it.
  std::ofstream(page) << kPage;
  const std::vector<std::string> one_site = {"file://" + page};
  // Ten loopback addresses: ten sites.
  std::vector<std::unique_ptr<HttpServer>> servers;
  std::vector<std::string> ten_sites;
  for (int i = 1; i <= 10; ++i) {
    servers.push_back(std::make_unique<HttpServer>("127.0.0." + std::to_string(i)));
    servers.back()->Serve("/bench.html", {"text/html", kPage});
    ten_sites.push_back(servers.back()->Url("/bench.html"));
  }

  std::string rows;  // for bench/run's table
  std::printf("TrellExternal vs a bare WebKitGTK program, same pages, same Xvfb, same run\n\n");
  std::printf("%-40s %12s %12s %8s\n", "", "TrellExternal", "bare WebKit", "ratio");
  struct Case {
    const char* label;
    const std::vector<std::string>* urls;
    int windows;
  };
  const Case cases[] = {
      {"PSS with 1 window (MiB)", &one_site, 1},
      {"PSS with 10 windows (MiB)", &one_site, 10},
      {"PSS with 10 windows of 10 sites (MiB)", &ten_sites, 10},
  };
  for (const Case& c : cases) {
    // Median of three, alternating sides.
    std::vector<Result> ours, bare;
    // Alternating the sides spreads a slow drift of the machine over both instead of charging it
    // to one.
    for (int r = 0; r < 3; ++r) {
      bare.push_back(Bare(*c.urls, c.windows));
      ours.push_back(Ours(*c.urls, c.windows));
    }
    // Sorts a copy of one field, so each figure has its own median and they may come from
    // different runs: 30, 50 and 40 sort to 30, 40, 50 and index 1 gives 40.
    auto median = [](std::vector<Result> runs, double Result::*field) {
      std::vector<double> v;
      for (auto& r : runs) v.push_back(r.*field);
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    // Times are kept for the first window alone, so they are reported once, from the one-window
    // case; memory is reported for each case.
    if (c.windows == 1) {
      double oc = median(ours, &Result::created_ms), bc = median(bare, &Result::created_ms);
      double ol = median(ours, &Result::loaded_ms), bl = median(bare, &Result::loaded_ms);
      // The ratio is ours over bare: below 1 means that TrellExternal took less.
      std::printf("%-40s %12.1f %12.1f %8.2f\n", "101 -> 102 / view mapped (ms)", oc, bc, oc / bc);
      std::printf("%-40s %12.1f %12.1f %8.2f\n", "101 -> first 105 phase 1 (ms)", ol, bl, ol / bl);
      rows += "@row creation, 101 -> 102 (ms)|" + std::to_string(oc) + "|" + std::to_string(bc) + "\n";
      rows += "@row first load, 101 -> 105 finished (ms)|" + std::to_string(ol) + "|" + std::to_string(bl) + "\n";
    }
    double op = median(ours, &Result::pss_mib), bp = median(bare, &Result::pss_mib);
    std::printf("%-40s %12.1f %12.1f %8.2f\n", c.label, op, bp, op / bp);
    rows += "@row memory, " + std::string(c.label) + "|" + std::to_string(op) + "|" + std::to_string(bp) + "\n";
  }
  // The rows were held back until now so that they do not break up the readable table.
  std::printf("\n%s", rows.c_str());
  return 0;
}

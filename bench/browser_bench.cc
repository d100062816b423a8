// TrellExternal beside a bare WebKitGTK program, in the same run: time from command 101 to
// notification 102 and to the first finished load, and memory (PSS of the program and all its
// child processes) with 1 and 10 windows. Run: build/bench/browser_bench
#include <dirent.h>
#include <unistd.h>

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
#include "x11_client.h"

namespace {

using namespace harness;
using hostframe::Field;
using hostframe::FrameReader;
using hostframe::FrameWriter;

const char kPage[] =
    "<html><head><title>Bench</title></head><body style='background:#2a9d8f'><h1>Benchmark page</h1>"
    "<p>A small local page.</p></body></html>";

// Every process below `root`, the root included.
std::vector<int> ProcessTree(int root) {
  std::map<int, std::vector<int>> children;
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int parent;
    rest >> state >> parent;
    children[parent].push_back(pid);
  }
  closedir(proc);
  std::vector<int> tree = {root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (int child : children[tree[i]]) tree.push_back(child);
  }
  return tree;
}

double PssMiB(int root) {
  double kib = 0;
  for (int pid : ProcessTree(root)) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    double value;
    std::string unit;
    while (rollup >> key) {
      if (key == "Pss:") {
        rollup >> value >> unit;
        kib += value;
        break;
      }
      std::getline(rollup, unit);
    }
  }
  return kib / 1024.0;
}

struct Result {
  double created_ms = 0;
  double loaded_ms = 0;
  double pss_mib = 0;
};

double Since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

Result Ours(const std::string& url, int windows) {
  TestDir dir;
  Program program(dir, ProgramOptions::Quiet());
  if (!program.WaitListening()) std::abort();
  HostConnection host(program.SocketPath());
  host.WaitType(hostframe::kConnected);
  XClient x(SharedXServer().display());
  Result result;
  for (int i = 1; i <= windows; ++i) {
    Window window = x.CreateWindow("bench", 0, 0, 400, 300);
    FrameWriter create(hostframe::kCreateBrowser);
    create.Set(Field::kWindowId, i).Set(Field::kParentWindow, window).Set(Field::kRight, 400).Set(Field::kBottom, 300);
    create.SetText(Field::kUrl, url);
    auto start = Clock::now();
    host.Send(create);
    host.WaitFrame([i](const FrameReader& f) {
      return f.type() == hostframe::kBrowserCreated && f.GetU32(Field::kWindowId) == static_cast<uint32_t>(i);
    });
    if (i == 1) result.created_ms = Since(start);
    host.WaitFrame([i](const FrameReader& f) {
      return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kWindowId) == static_cast<uint32_t>(i) &&
             f.GetU32(Field::kLoadPhase) == 1;
    });
    if (i == 1) result.loaded_ms = Since(start);
  }
  result.pss_mib = PssMiB(program.process().pid());
  return result;
}

Result Bare(const std::string& url, int windows) {
  TestDir dir;
  std::map<std::string, std::string> env = {{"DISPLAY", SharedXServer().display()},
                                             {"HOME", dir.home()},
                                             {"XDG_RUNTIME_DIR", dir.runtime()},
                                             {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
  Process bare({TRELL_BENCH_DIR "/bare_webkit", std::to_string(windows), url}, env, dir.work(), dir.path() + "/bare");
  Result result;
  WaitUntil([&] { return bare.Stdout().find("ready") != std::string::npos; });
  std::istringstream(bare.Stdout()) >> result.created_ms >> result.loaded_ms;
  result.pss_mib = PssMiB(bare.pid());
  return result;
}

}  // namespace

int main() {
  TestDir pages;
  std::string page = pages.path() + "/bench.html";
  std::ofstream(page) << kPage;
  std::string url = "file://" + page;

  std::string rows;  // for bench/run's table
  std::printf("TrellExternal vs a bare WebKitGTK program, same page, same Xvfb, same run\n\n");
  std::printf("%-34s %12s %12s %8s\n", "", "TrellExternal", "bare WebKit", "ratio");
  for (int windows : {1, 10}) {
    // Median of three, alternating sides, for the times; memory from the last run.
    std::vector<Result> ours, bare;
    for (int r = 0; r < 3; ++r) {
      bare.push_back(Bare(url, windows));
      ours.push_back(Ours(url, windows));
    }
    auto median = [](std::vector<Result> runs, double Result::*field) {
      std::vector<double> v;
      for (auto& r : runs) v.push_back(r.*field);
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    if (windows == 1) {
      double oc = median(ours, &Result::created_ms), bc = median(bare, &Result::created_ms);
      double ol = median(ours, &Result::loaded_ms), bl = median(bare, &Result::loaded_ms);
      std::printf("%-34s %12.1f %12.1f %8.2f\n", "101 -> 102 / view mapped (ms)", oc, bc, oc / bc);
      std::printf("%-34s %12.1f %12.1f %8.2f\n", "101 -> first 105 phase 1 (ms)", ol, bl, ol / bl);
      rows += "@row creation, 101 -> 102 (ms)|" + std::to_string(oc) + "|" + std::to_string(bc) + "\n";
      rows += "@row first load, 101 -> 105 finished (ms)|" + std::to_string(ol) + "|" + std::to_string(bl) + "\n";
    }
    double op = median(ours, &Result::pss_mib), bp = median(bare, &Result::pss_mib);
    char label[64];
    std::snprintf(label, sizeof(label), "PSS with %d window%s (MiB)", windows, windows > 1 ? "s" : "");
    std::printf("%-34s %12.1f %12.1f %8.2f\n", label, op, bp, op / bp);
    rows += "@row memory, " + std::string(label) + "|" + std::to_string(op) + "|" + std::to_string(bp) + "\n";
  }
  std::printf("\n%s", rows.c_str());
  return 0;
}

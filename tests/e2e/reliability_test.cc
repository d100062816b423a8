// What no host can take down: hosts destroying their windows under live browsers, churning
// connections, reusing window ids, sending hostile frames, and streams of page calls. CI runs short
// versions; TRELL_SOAK=1 runs the long ones (see the README).
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "browser_fixture.h"

namespace harness {
namespace {

bool LongRun() {
  const char* soak = std::getenv("TRELL_SOAK");
  return soak && std::string(soak) == "1";
}

// TRELL_CYCLES overrides both counts (per host where a suite runs several hosts).
int Cycles(int ci, int soak) {
  if (const char* cycles = std::getenv("TRELL_CYCLES")) return std::max(1, std::atoi(cycles));
  return LongRun() ? soak : ci;
}

// What a process holds, read from /proc.
struct Usage {
  int descriptors = 0;
  int threads = 0;
  long rss_kib = 0;
};

int CountEntries(const std::string& dir) {
  int count = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(d);
  }
  return count;
}

Usage UsageOf(int pid) {
  Usage usage;
  std::string proc = "/proc/" + std::to_string(pid);
  usage.descriptors = CountEntries(proc + "/fd");
  usage.threads = CountEntries(proc + "/task");
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) usage.rss_kib = std::atol(line.c_str() + 6);
  }
  return usage;
}

// Whose threads and descriptors they are: thread names and descriptor kinds with their counts,
// and the web processes still running.
std::string Inventory(int pid) {
  std::map<std::string, int> counts;
  std::string proc = "/proc/" + std::to_string(pid);
  if (DIR* d = opendir((proc + "/task").c_str())) {
    while (dirent* entry = readdir(d)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(proc + "/task/" + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      ++counts["thread " + name];
    }
    closedir(d);
  }
  if (DIR* d = opendir((proc + "/fd").c_str())) {
    while (dirent* entry = readdir(d)) {
      if (entry->d_name[0] == '.') continue;
      char target[256] = {};
      ssize_t n = readlink((proc + "/fd/" + entry->d_name).c_str(), target, sizeof(target) - 1);
      std::string kind = n > 0 ? std::string(target, n) : "?";
      if (kind.rfind("socket:", 0) == 0) kind = "socket";
      if (kind.rfind("pipe:", 0) == 0) kind = "pipe";
      ++counts["fd " + kind];
    }
    closedir(d);
  }
  if (DIR* d = opendir("/proc")) {
    while (dirent* entry = readdir(d)) {
      std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = std::atoi(line.c_str() + close + 4);
      if (ppid == pid) ++counts["child " + line.substr(line.find('(') + 1, close - line.find('(') - 1)];
    }
    closedir(d);
  }
  std::string out;
  for (const auto& [what, count] : counts) out += "  " + what + ": " + std::to_string(count) + "\n";
  return out;
}

// What a program may still open for good after its first cycles (WebKit's memory monitor reads a
// handful of /proc and cgroup files once it starts), and what a leak of one per cycle outgrows.
constexpr int kDescriptorSlack = 8;
constexpr int kThreadSlack = 3;

bool WithinBand(const Usage& start, const Usage& end) {
  return end.descriptors <= start.descriptors + kDescriptorSlack && end.threads <= start.threads + kThreadSlack;
}

std::string Describe(const Usage& u) {
  return std::to_string(u.descriptors) + " descriptors, " + std::to_string(u.threads) + " threads, " +
         std::to_string(u.rss_kib / 1024) + " MiB RSS";
}

// Anything GTK, GLib or GDK would say about a fault on our side (the program's own warnings about
// what a host sent are not). A sandboxed web process says, on a machine with no accessibility bus
// (as here, with no desktop session), that it cannot reach one: nothing of ours.
void ExpectQuietStderr(Program& program) {
  std::string err;
  std::istringstream lines(program.process().Stderr());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Can't connect to a11y bus") == std::string::npos) err += line + "\n";
  }
  for (const char* word : {"CRITICAL **", "WARNING **", "X Window System error", "AddressSanitizer"}) {
    size_t at = err.find(word);
    EXPECT_EQ(at, std::string::npos) << word << " in:\n" << err.substr(at == std::string::npos ? 0 : (at > 2000 ? at - 2000 : 0), 3000);
  }
}

FrameWriter CreateFrame(uint32_t window_id, uint32_t parent, const std::string& url) {
  FrameWriter create(hostframe::kCreateBrowser);
  create.Set(Field::kWindowId, window_id).Set(Field::kParentWindow, parent).SetText(Field::kUrl, url);
  create.Set(Field::kRight, 300).Set(Field::kBottom, 200);
  return create;
}

FrameWriter CallFrame(uint32_t window_id, const std::string& name, const std::string& argument, uint32_t mode = 1) {
  FrameWriter call(hostframe::kCallPageFunction);
  call.Set(Field::kWindowId, window_id).SetText(Field::kFunctionName, name).SetText(Field::kArgument, argument);
  call.Set(Field::kMode, mode);
  return call;
}

bool IsCreated(const FrameReader& f, uint32_t window_id) {
  return f.type() == hostframe::kBrowserCreated && f.GetU32(Field::kWindowId) == window_id;
}

bool IsLoaded(const FrameReader& f, uint32_t window_id) {
  return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kWindowId) == window_id &&
         f.GetU32(Field::kLoadPhase) == 1;
}

bool IsPageCall(const FrameReader& f, const std::string& a0, const std::string& a1) {
  return f.type() == hostframe::kPageCall && f.GetText(Field::kArg0) == a0 && f.GetText(Field::kArg1) == a1;
}

// A page that answers `ping(x)` with a page call ("pong", x).
const char kPingPage[] =
    "<html><head><title>Ping</title></head><body><script>"
    "function ping(x) { zkcweb('pong', x); }</script></body></html>";

bool Send(HostConnection& host, FrameWriter frame) { return host.SendBytes(frame.bytes()); }

class ReliabilityTest : public BrowserFixture {
 protected:
  // A fresh host connects, creates a browser and sees it load: the program still serves hosts.
  void ExpectServesANewHost(const std::string& label) {
    ASSERT_TRUE(program_.process().Running()) << label << "\n" << program_.process().Stderr();
    HostConnection next(program_.SocketPath());
    ASSERT_TRUE(next.WaitType(hostframe::kConnected)) << label;
    Window window = x_.CreateWindow("next host", 0, 0, 200, 150);
    ASSERT_TRUE(harness::Send(next, CreateFrame(7, window, http_.Url("/red.html")))) << label;
    EXPECT_TRUE(next.WaitFrame([](const FrameReader& f) { return IsCreated(f, 7); })) << label;
    EXPECT_TRUE(next.WaitFrame([](const FrameReader& f) { return IsLoaded(f, 7); })) << label;
    next.Close();
    x_.DestroyWindow(window);
  }

  // Page call round trip on the fixture's host: ping(tag) -> ("pong", tag).
  bool PingPong(uint32_t window_id, const std::string& tag) {
    if (!harness::Send(*host_, CallFrame(window_id, "ping", tag))) return false;
    return host_->WaitFrame([&](const FrameReader& f) { return IsPageCall(f, "pong", tag); }).has_value();
  }
};

// A host destroys its window under a live, loading browser while another host's browser keeps
// loading pages and answering page calls. X destroys our window with the host's; whatever GDK,
// WebKit or we do on it afterwards must not end the program.
TEST_F(ReliabilityTest, HostWindowsDestroyedUnderLiveBrowsersCostOtherHostsNothing) {
  http_.Serve("/ping.html", {"text/html", kPingPage});
  // Keeps loading: an image that is never answered in time.
  http_.Serve("/busy.html", {"text/html",
                             "<html><body style='background:#00f'><script>"
                             "setInterval(function(){ document.title = Date.now(); }, 5);"
                             "</script><iframe src='/ping.html'></iframe></body></html>"});
  OpenPage(1, "/b.html", kPingPage);
  HostConnection other(program_.SocketPath());
  ASSERT_TRUE(other.WaitType(hostframe::kConnected));
  other.set_keep_history(false);

  const int cycles = Cycles(10, 100);
  const int pid = program_.process().pid();
  Usage start;
  for (int i = 0; i < cycles; ++i) {
    // The first cycle starts what stays for the program's life.
    if (i == 1) start = UsageOf(pid);
    SCOPED_TRACE("cycle " + std::to_string(i));
    Window doomed = x_.CreateWindow("doomed", 0, 0, 320, 240);
    uint32_t id = 100 + i;
    ASSERT_TRUE(harness::Send(other, CreateFrame(id, doomed, http_.Url("/busy.html"))));
    ASSERT_TRUE(other.WaitFrame([id](const FrameReader& f) { return IsCreated(f, id); }));
    // Half the cycles destroy the window while the page is still loading, half a moment later.
    if (i % 2) {
      ASSERT_TRUE(other.WaitFrame([id](const FrameReader& f) {
        return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kWindowId) == id;
      }));
    }
    x_.DestroyWindow(doomed);

    ASSERT_TRUE(harness::Send(*host_, [&] {
      FrameWriter load(hostframe::kLoadUrl);
      load.Set(Field::kWindowId, 1).SetText(Field::kUrl, http_.Url("/ping.html?" + std::to_string(i)));
      return load;
    }()));
    ASSERT_TRUE(WaitLoad(*host_, 1, 1)) << program_.process().Stderr();
    ASSERT_TRUE(PingPong(1, "after " + std::to_string(i))) << program_.process().Stderr();
    ASSERT_TRUE(program_.process().Running()) << program_.process().Stderr();
  }
  // Every browser whose window went has closed and taken its web process with it.
  Usage end;
  bool settled = WaitUntil([&] {
    end = UsageOf(pid);
    return WithinBand(start, end);
  });
  std::printf("destroyed host windows: %d cycles; start %s; end %s\n", cycles, Describe(start).c_str(),
              Describe(end).c_str());
  EXPECT_TRUE(settled) << "start: " << Describe(start) << "; end: " << Describe(end) << "\n" << Inventory(pid);
  ExpectServesANewHost("after the destroyed windows");
  ExpectQuietStderr(program_);
}

// Connect, create, load, disconnect, over and over from four hosts at once. Nothing may crash, and
// what each cycle takes (descriptors, threads, memory) must come back.
TEST_F(ReliabilityTest, ChurningHostsLeaveNothingBehind) {
  // The fixture's host keeps a window open throughout: without one the program would end (as it
  // must) whenever all four churning hosts happen to be gone at once.
  OpenPage(1, "/keeper.html", kPingPage);
  const int per_host = Cycles(10, 250);
  // Two hosts load pages of the keeper's site, whose web process their browsers share; the other
  // two pages of sites of their own, whose processes come and go with their browsers.
  HttpServer other_site("127.0.0.2");
  other_site.Serve("/red.html", {"text/html", kRedPage});
  auto page = [&](int host_index) {
    std::string path = "/red.html?" + std::to_string(host_index);
    if (host_index == 1) return http_.UrlOn("localhost", path);
    return host_index == 3 ? other_site.Url(path) : http_.Url(path);
  };
  auto churn = [&](int host_index, int cycles, std::string* failure) {
    XClient x(SharedXServer().display());
    for (int i = 0; i < cycles && failure->empty(); ++i) {
      std::string where = "host " + std::to_string(host_index) + " cycle " + std::to_string(i);
      HostConnection host(program_.SocketPath());
      if (!host.WaitType(hostframe::kConnected)) {
        *failure = where + ": no greeting";
        break;
      }
      Window window = x.CreateWindow("churn", 0, 0, 240, 180);
      uint32_t id = static_cast<uint32_t>(i + 1);
      harness::Send(host, CreateFrame(id, window, page(host_index)));
      if (!host.WaitFrame([id](const FrameReader& f) { return IsCreated(f, id); })) *failure = where + ": no 102";
      if (failure->empty() && !host.WaitFrame([id](const FrameReader& f) { return IsLoaded(f, id); })) {
        *failure = where + ": no load";
      }
      host.Close();
      x.DestroyWindow(window);
    }
  };
  auto run = [&](int cycles) {
    std::vector<std::string> failures(4);
    std::vector<std::thread> hosts;
    for (int h = 0; h < 4; ++h) hosts.emplace_back(churn, h, cycles, &failures[h]);
    for (auto& t : hosts) t.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "") << program_.process().Stderr();
  };

  const int pid = program_.process().pid();
  // The first cycles start what stays for the program's life (web process, caches, threads).
  run(2);
  Usage start = UsageOf(pid);
  std::string start_inventory = Inventory(pid);
  run(per_host);
  ASSERT_TRUE(program_.process().Running()) << program_.process().Stderr();
  Usage end;
  bool settled = WaitUntil([&] {
    end = UsageOf(pid);
    return WithinBand(start, end) && end.rss_kib <= start.rss_kib + 64 * 1024;
  });
  std::printf("churn: %d cycles; start %s; end %s\n", 4 * per_host, Describe(start).c_str(), Describe(end).c_str());
  EXPECT_TRUE(settled) << "start: " << Describe(start) << "\n" << start_inventory << "end: " << Describe(end) << "\n"
                       << Inventory(pid);
  ExpectQuietStderr(program_);

  // Only the keeper's window is left: closing it empties the registry and ends the program.
  ASSERT_TRUE(harness::Send(*host_, [] {
    FrameWriter close(hostframe::kCloseBrowser);
    close.Set(Field::kWindowId, 1);
    return close;
  }()));
  EXPECT_EQ(program_.process().WaitExit(), 0) << program_.process().Stderr();
}

// A host destroys its window and its next window gets the same id, at once: the browser asked for
// in the new window must arrive, and stay.
TEST_F(ReliabilityTest, AWindowIdReusedAtOnceGetsItsBrowser) {
  OpenPage(1000, "/keeper.html", kPingPage);  // the program ends when its last window closes
  Window window = x_.CreateWindow("reused", 0, 0, 320, 240);
  const int cycles = Cycles(20, 100);
  int served = 0;
  for (int i = 0; i < cycles; ++i) {
    uint32_t id = static_cast<uint32_t>(i + 1);
    ASSERT_TRUE(harness::Send(*host_, CreateFrame(id, window, http_.Url("/red.html"))));
    if (!host_->WaitFrame([id](const FrameReader& f) { return IsCreated(f, id); }, 20s)) continue;
    if (!host_->WaitFrame([id](const FrameReader& f) { return IsLoaded(f, id); }, 20s)) continue;
    if (x_.Children(window).empty()) continue;
    ++served;
    x_.DestroyWindow(window);
    Window reused = x_.CreateWindowWithId(window, "reused", 0, 0, 320, 240);
    ASSERT_EQ(reused, window);
  }
  std::printf("reused window ids: %d/%d served\n", served, cycles);
  EXPECT_EQ(served, cycles) << program_.process().Stderr();
  ExpectQuietStderr(program_);
}

std::vector<uint8_t> Bytes(FrameWriter frame) { return frame.bytes(); }

// A frame of `type` whose size field says `size`; it holds min(size, 20) bytes when `whole` is
// false, all of them when it is true.
std::vector<uint8_t> Header(uint32_t size, uint32_t type, bool whole = false) {
  std::vector<uint8_t> bytes(whole ? size : 20, 0);
  hostframe::StoreU32(bytes.data(), size);
  hostframe::StoreU32(bytes.data() + 4, hostframe::kMagic);
  hostframe::StoreU32(bytes.data() + 16, type);
  return bytes;
}

// Every kind of bad input a host can send, each with its defined outcome; after each, the same
// connection still works (where it stays open) and a new host is served.
TEST_F(ReliabilityTest, HostileInputHasItsDefinedOutcome) {
  OpenPage(1000, "/keeper.html", kPingPage);  // the program ends when its last window closes
  std::mt19937 random(20261216);
  std::vector<uint8_t> garbage(65536);
  for (auto& b : garbage) b = static_cast<uint8_t>(random());
  const std::string invalid = "\xff\xfe\xc3(\xa0\xa1\xe2\x28\xa1\xf0\x90\x28\xbc";

  XClient stranger(SharedXServer().display());  // another X client, owning a window of its own
  Window strangers_window = stranger.CreateWindow("stranger", 0, 0, 200, 150);
  Window root = DefaultRootWindow(x_.display());

  enum class Outcome {
    kIgnored,       // skipped or dropped: nothing comes back, the frame behind it is still found
    kNoBrowser,     // a 101 that creates nothing
    kBrowser,       // a 101 that creates a browser
    kTwoBrowsers,   // two 101s with one window id: two browsers
  };
  struct Case {
    const char* name;
    std::function<std::vector<std::vector<uint8_t>>(Window)> frames;  // given a fresh host window
    Outcome outcome;
  };
  auto one = [](std::vector<uint8_t> bytes) { return std::vector<std::vector<uint8_t>>{std::move(bytes)}; };
  const std::string url = http_.Url("/red.html");
  std::vector<Case> cases = {
      {"101 shorter than its layout (parent missing)", [&](Window) { auto b = Bytes(CreateFrame(1, 0, url)); b.resize(32); hostframe::StoreU32(b.data(), 32); return one(b); }, Outcome::kNoBrowser},
      {"101 cut before its address", [&](Window w) { auto b = Bytes(CreateFrame(1, w, url)); b.resize(60); hostframe::StoreU32(b.data(), 60); return one(b); }, Outcome::kBrowser},
      {"size 0", [&](Window) { return one(Header(0, hostframe::kCreateBrowser)); }, Outcome::kIgnored},
      {"size 19", [&](Window) { return one(Header(19, hostframe::kCreateBrowser)); }, Outcome::kIgnored},
      {"size 65537", [&](Window) { return one(Header(65537, hostframe::kCreateBrowser)); }, Outcome::kIgnored},
      {"size 0xFFFFFFFF", [&](Window) { return one(Header(0xFFFFFFFF, hostframe::kCreateBrowser)); }, Outcome::kIgnored},
      {"unknown types", [&](Window) { return std::vector<std::vector<uint8_t>>{Header(20, 0, true), Header(36, 102, true), Header(64, 999, true), Header(924, 117, true)}; }, Outcome::kIgnored},
      {"random garbage", [&](Window) { return one(garbage); }, Outcome::kIgnored},
      {"101 split at every byte", [&](Window w) {
         std::vector<std::vector<uint8_t>> parts;
         for (uint8_t b : Bytes(CreateFrame(1, w, url))) parts.push_back({b});
         return parts; }, Outcome::kBrowser},
      {"101 whose parent is not a window", [&](Window) { return one(Bytes(CreateFrame(1, 0x7ffffff0, url))); }, Outcome::kNoBrowser},
      {"101 whose parent is the root window", [&](Window) { return one(Bytes(CreateFrame(1, root, url))); }, Outcome::kNoBrowser},
      {"101 whose parent is another client's window", [&](Window) { return one(Bytes(CreateFrame(1, strangers_window, url))); }, Outcome::kBrowser},
      {"one window id used twice", [&](Window w) { return std::vector<std::vector<uint8_t>>{Bytes(CreateFrame(1, w, url)), Bytes(CreateFrame(1, w, url))}; }, Outcome::kTwoBrowsers},
      {"invalid UTF-8 in 101's address and function names", [&](Window w) {
         FrameWriter f = CreateFrame(1, w, url + invalid);
         f.SetText(Field::kQueryFunction, invalid).SetText(Field::kCancelFunction, invalid);
         return one(Bytes(f)); }, Outcome::kBrowser},
      {"invalid UTF-8 in 111, 118 and 119", [&](Window) {
         FrameWriter scheme(hostframe::kRegisterScheme);
         scheme.SetText(Field::kSchemeName, invalid).SetText(Field::kDomain, invalid);
         FrameWriter query(hostframe::kQueryCookie);
         query.SetText(Field::kDomain, invalid).SetText(Field::kName, invalid);
         FrameWriter store(hostframe::kStoreCookie);
         store.SetText(Field::kDomain, invalid).SetText(Field::kName, invalid).SetText(Field::kValue, invalid).SetText(Field::kPath, invalid);
         return std::vector<std::vector<uint8_t>>{Bytes(scheme), Bytes(query), Bytes(store)}; }, Outcome::kIgnored},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostConnection host(program_.SocketPath());
    ASSERT_TRUE(host.WaitType(hostframe::kConnected));
    Window window = x_.CreateWindow("hostile", 0, 0, 200, 150);
    for (const auto& bytes : c.frames(window)) ASSERT_TRUE(host.SendBytes(bytes));
    // A complete frame after the hostile bytes: the scanner must find it, wherever it resynced.
    Window probe_window = x_.CreateWindow("probe", 0, 0, 200, 150);
    std::vector<uint8_t> probe = Bytes(CreateFrame(99, probe_window, url));
    ASSERT_TRUE(host.SendBytes(probe));
    // The probe's browser comes after whatever the case created: count the case's once it is there.
    EXPECT_TRUE(host.WaitFrame([](const FrameReader& f) { return IsCreated(f, 99); }));
    const int expected = c.outcome == Outcome::kBrowser ? 1 : c.outcome == Outcome::kTwoBrowsers ? 2 : 0;
    int created = 0;
    WaitUntil([&] {
      host.Pump(50ms);
      created = 0;
      for (const auto& frame : host.history()) created += IsCreated(FrameReader(frame), 1);
      return created >= expected;
    });
    EXPECT_EQ(created, expected);
    host.Close();
    x_.DestroyWindow(window);
    x_.DestroyWindow(probe_window);
    ExpectServesANewHost(c.name);
  }
  stranger.DestroyWindow(strangers_window);

  // The largest argument the layout holds reaches the page function whole.
  std::string big(61440, 'x');
  OpenPage(5, "/len.html",
           "<html><body><script>function len(s) { zkcweb('len', String(s.length)); }</script></body></html>");
  CallPageFunction(5, "len", big, 1);
  EXPECT_TRUE(host_->WaitFrame([](const FrameReader& f) { return IsPageCall(f, "len", "61440"); }));
  ExpectQuietStderr(program_);
}

// Streams of page calls from four hosts at once: every call comes back, in order, to its own host.
TEST_F(ReliabilityTest, SequencedPageCallsArriveAllInOrderAtTheirOwnHost) {
  const int per_host = Cycles(2500, 250000);
  struct Result {
    int received = 0, lost = 0, reordered = 0, foreign = 0;
    std::string failure;
  };
  std::vector<Result> results(4);
  for (int h = 0; h < 4; ++h) {
    http_.Serve("/seq" + std::to_string(h) + ".html",
                {"text/html", "<html><body><script>function seq(n) { zkcweb('seq', n, 'host" + std::to_string(h) +
                                  "'); }</script></body></html>"});
  }
  auto stream = [&](int h) {
    Result& r = results[h];
    XClient x(SharedXServer().display());
    HostConnection host(program_.SocketPath());
    host.set_keep_history(false);
    if (!host.WaitType(hostframe::kConnected)) {
      r.failure = "no greeting";
      return;
    }
    Window window = x.CreateWindow("seq", 0, 0, 200, 150);
    harness::Send(host, CreateFrame(1, window, http_.Url("/seq" + std::to_string(h) + ".html")));
    if (!host.WaitFrame([](const FrameReader& f) { return IsLoaded(f, 1); })) {
      r.failure = "no load";
      return;
    }
    const std::string tag = "host" + std::to_string(h);
    int sent = 0, expected = 0;
    auto last_progress = Clock::now();
    while (expected < per_host) {
      // Up to 64 calls in flight: the host reads while it writes, as a real host does.
      while (sent < per_host && sent - expected < 64) {
        if (!harness::Send(host, CallFrame(1, "seq", std::to_string(sent)))) {
          r.failure = "send failed";
          return;
        }
        ++sent;
      }
      for (const auto& frame : host.TakeFrames(10ms)) {
        FrameReader f(frame);
        if (f.type() != hostframe::kPageCall) continue;
        ++r.received;
        if (f.GetText(Field::kArg2) != tag) ++r.foreign;
        int n = std::atoi(f.GetText(Field::kArg1).c_str());
        if (n != expected) ++r.reordered;
        if (n > expected) r.lost += n - expected;
        expected = std::max(expected, n + 1);
        last_progress = Clock::now();
      }
      if (Clock::now() - last_progress > kDeadline || host.closed()) {
        r.lost += per_host - expected;
        r.failure = "stalled at " + std::to_string(expected);
        break;
      }
    }
    x.DestroyWindow(window);
  };
  std::vector<std::thread> hosts;
  for (int h = 0; h < 4; ++h) hosts.emplace_back(stream, h);
  for (auto& t : hosts) t.join();
  int lost = 0, reordered = 0, foreign = 0, received = 0;
  for (const Result& r : results) {
    EXPECT_EQ(r.failure, "");
    lost += r.lost;
    reordered += r.reordered;
    foreign += r.foreign;
    received += r.received;
  }
  std::printf("sequenced page calls: %d sent, %d received, %d lost, %d reordered, %d at another host\n",
              4 * per_host, received, lost, reordered, foreign);
  EXPECT_EQ(received, 4 * per_host);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(reordered, 0);
  EXPECT_EQ(foreign, 0);
}

}  // namespace
}  // namespace harness

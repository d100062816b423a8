// Browsers of one site share a web process, browsers of other sites do not, and a process is
// waiting before the first browser asks for one.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <set>

#include "browser_fixture.h"
#include "web_processes.h"

namespace harness {
namespace {

std::string Page(const std::string& title) {
  return "<html><head><title>" + title + "</title><script>function go(path) { location.href = path; }</script>"
         "</head><body>" + title + "</body></html>";
}

class ProcessPerSiteTest : public BrowserFixture {
 protected:
  // A browser showing `url` in a new host window, its first page loaded; returns its id.
  uint32_t Open(uint32_t window_id, const std::string& url) {
    Window window = x_.CreateWindow("host", 40, 40, 300, 200);
    Frame created = CreateBrowser(*host_, window_id, window, url);
    if (created.empty()) return 0;
    EXPECT_TRUE(WaitLoadOf(window_id, 1, url)) << url;
    return FrameReader(created).GetU32(Field::kBrowserId);
  }

  std::optional<Frame> WaitLoadOf(uint32_t window_id, uint32_t phase, const std::string& url) {
    return host_->WaitFrame([=](const FrameReader& f) {
      return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kWindowId) == window_id &&
             f.GetU32(Field::kLoadPhase) == phase && f.GetText(Field::kUrl) == url;
    });
  }

  void LoadUrl(uint32_t window_id, const std::string& url) {
    FrameWriter load(hostframe::kLoadUrl);
    load.Set(Field::kWindowId, window_id).SetText(Field::kUrl, url);
    EXPECT_TRUE(host_->Send(load));
  }

  std::string CrashLine(uint32_t browser_id) {
    const std::string err = program_.process().Stderr();
    size_t at = err.rfind("the web process of browser " + std::to_string(browser_id) + " ended");
    return at == std::string::npos ? "" : err.substr(at, err.find('\n', at) - at);
  }

  // Web processes of the program that no browser's page is in.
  std::vector<int> IdleWebProcesses(const std::set<int>& in_use) {
    std::vector<int> idle;
    for (int pid : WebProcessesOf(program_.process().pid())) {
      if (!in_use.count(pid)) idle.push_back(pid);
    }
    return idle;
  }

  // Stops (SIGSTOP) the warm web process the moment it appears; its pid, or 0.
  int HoldWarmProcess() {
    int warm = 0;
    WaitUntil([&] {
      std::vector<int> running = WebProcessesOf(program_.process().pid());
      if (running.size() == 1 && kill(running[0], SIGSTOP) == 0) warm = running[0];
      return warm != 0;
    });
    return warm;
  }
  // Whether it had reported in before it was held.
  bool WarmProcessWasUp() {
    return program_.process().Stderr().find("the warm web process is up") != std::string::npos;
  }

  HttpServer other_ip_{"127.0.0.2"};
};

TEST_F(ProcessPerSiteTest, PagesOfOneSiteShareAProcessAndOtherSitesDoNot) {
  for (const char* path : {"/a.html", "/b.html", "/c.html"}) {
    http_.Serve(path, {"text/html", Page(path)});
    other_ip_.Serve(path, {"text/html", Page(path)});
  }
  struct Case {
    const char* name;
    std::string url;
    int shares_with;  // the case whose process it joins; -1: a process of its own
  };
  const Case cases[] = {
      {"first of 127.0.0.1", http_.Url("/a.html"), -1},
      {"same host, other page", http_.Url("/b.html"), 0},
      {"localhost is another site", http_.UrlOn("localhost", "/a.html"), -1},
      {"second of localhost", http_.UrlOn("localhost", "/c.html"), 2},
      {"another IP address is another site", other_ip_.Url("/a.html"), -1},
      {"third of 127.0.0.1", http_.Url("/c.html") + "?third", 0},
  };
  std::vector<int> pids;
  std::set<int> in_use;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    uint32_t browser_id = Open(static_cast<uint32_t>(i + 1), c.url);
    ASSERT_NE(browser_id, 0u);
    int pid = WaitWebProcessOf(program_, browser_id);
    ASSERT_NE(pid, 0) << program_.process().Stderr();
    if (c.shares_with >= 0) {
      EXPECT_EQ(pid, pids[c.shares_with]);
    } else {
      EXPECT_FALSE(in_use.count(pid)) << "process " << pid << " is another site's";
    }
    pids.push_back(pid);
    in_use.insert(pid);
  }
  EXPECT_EQ(in_use.size(), 3u);
  // Beside the three sites' processes, one waits for the next site: never more.
  EXPECT_TRUE(WaitUntil([&] { return IdleWebProcesses(in_use).size() == 1; }))
      << WebProcessesOf(program_.process().pid()).size() << " web processes";
}

// Killing a process that two browsers share: both follow the crash rule (each reloads its
// address), and the browser of the other site neither hears of it nor loses its page.
TEST_F(ProcessPerSiteTest, KillingASharedProcessReloadsEveryBrowserInIt) {
  for (const char* path : {"/one.html", "/two.html", "/three.html", "/away.html"}) {
    http_.Serve(path, {"text/html", Page(path)});
  }
  const std::string one = http_.Url("/one.html"), two = http_.Url("/two.html");
  uint32_t b1 = Open(1, one);
  uint32_t b2 = Open(2, two);
  uint32_t b3 = Open(3, http_.UrlOn("localhost", "/three.html"));
  ASSERT_TRUE(b1 && b2 && b3);
  // Away from their own addresses, so that the crash rule reloads them.
  CallPageFunction(1, "go", "/away.html", 0);
  ASSERT_TRUE(WaitLoadOf(1, 1, http_.Url("/away.html")));
  CallPageFunction(2, "go", "/away.html", 0);
  ASSERT_TRUE(WaitLoadOf(2, 1, http_.Url("/away.html")));
  int shared = WaitWebProcessOf(program_, b1);
  int other = WaitWebProcessOf(program_, b3);
  ASSERT_NE(shared, 0);
  ASSERT_EQ(WaitWebProcessOf(program_, b2), shared);
  ASSERT_NE(other, shared);

  size_t from = host_->history().size();
  ASSERT_EQ(kill(shared, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return !CrashLine(b1).empty() && !CrashLine(b2).empty(); }))
      << program_.process().Stderr();
  EXPECT_NE(CrashLine(b1).find("reloading " + one), std::string::npos) << CrashLine(b1);
  EXPECT_NE(CrashLine(b2).find("reloading " + two), std::string::npos) << CrashLine(b2);
  EXPECT_TRUE(WaitLoadOf(1, 1, one));
  EXPECT_TRUE(WaitLoadOf(2, 1, two));
  int new1 = WaitWebProcessOf(program_, b1, {shared});
  int new2 = WaitWebProcessOf(program_, b2, {shared});
  EXPECT_NE(new1, 0);
  EXPECT_NE(new2, 0);
  std::printf("after the crash: browser %u in %d, browser %u in %d\n", b1, new1, b2, new2);

  EXPECT_EQ(CrashLine(b3), "");
  EXPECT_EQ(LastWebProcessOf(program_, b3), other);
  std::vector<int> running = WebProcessesOf(program_.process().pid());
  EXPECT_NE(std::find(running.begin(), running.end(), other), running.end());
  for (size_t i = from; i < host_->history().size(); ++i) {
    FrameReader f(host_->history()[i]);
    EXPECT_FALSE(f.type() == hostframe::kLoadEvent && f.GetU32(Field::kWindowId) == 3) << f.GetText(Field::kUrl);
  }
  EXPECT_TRUE(program_.process().Running());
}

// Closing a browser leaves the process its page shared with another browser running, and that
// browser's page in it; the process ends with the last browser in it.
TEST_F(ProcessPerSiteTest, AProcessEndsWithTheLastBrowserInIt) {
  http_.Serve("/one.html", {"text/html", Page("one")});
  http_.Serve("/two.html", {"text/html", Page("two")});
  Window w1 = x_.CreateWindow("host", 40, 40, 300, 200);
  Window w2 = x_.CreateWindow("host", 40, 40, 300, 200);
  Frame c1 = CreateBrowser(*host_, 1, w1, http_.Url("/one.html"));
  Frame c2 = CreateBrowser(*host_, 2, w2, http_.Url("/two.html"));
  ASSERT_FALSE(c1.empty() || c2.empty());
  uint32_t b1 = FrameReader(c1).GetU32(Field::kBrowserId), b2 = FrameReader(c2).GetU32(Field::kBrowserId);
  ASSERT_TRUE(WaitLoadOf(2, 1, http_.Url("/two.html")));
  int shared = WaitWebProcessOf(program_, b1);
  ASSERT_NE(shared, 0);
  ASSERT_EQ(WaitWebProcessOf(program_, b2), shared);

  auto close = [&](uint32_t window_id, Window window) {
    FrameWriter frame(hostframe::kCloseBrowser);
    frame.Set(Field::kWindowId, window_id);
    ASSERT_TRUE(host_->Send(frame));
    ASSERT_TRUE(WaitUntil([&] { return x_.Children(window).empty(); }));
  };
  close(1, w1);
  // A page loaded after the close lands in the same process, unless the close ended it.
  LoadUrl(2, http_.Url("/red.html"));
  ASSERT_TRUE(WaitTitle(*host_, 2, "Red page"));
  EXPECT_EQ(CrashLine(b2), "");
  EXPECT_EQ(LastWebProcessOf(program_, b2), shared);

  // A browser of another site keeps the program running meanwhile.
  ASSERT_NE(Open(3, http_.UrlOn("localhost", "/one.html")), 0u);
  close(2, w2);
  EXPECT_TRUE(WaitUntil([&] {
    std::vector<int> running = WebProcessesOf(program_.process().pid());
    return std::find(running.begin(), running.end(), shared) == running.end();
  })) << "process " << shared << " outlived its last browser";
}

// A browser that takes the warm process while that process is still starting gets its page: the
// process is held (stopped) from the moment it appears until the browser has been made in it.
// On a busy machine the start takes long enough for this to happen by itself.
TEST_F(ProcessPerSiteTest, ABrowserTakingTheWarmProcessBeforeItIsUpGetsItsPage) {
  const int warm = HoldWarmProcess();
  ASSERT_NE(warm, 0);
  const bool was_up = WarmProcessWasUp();
  Window window = x_.CreateWindow("host", 40, 40, 300, 200);
  Frame created = CreateBrowser(*host_, 1, window, http_.Url("/red.html"));
  ASSERT_EQ(kill(warm, SIGCONT), 0);
  ASSERT_FALSE(created.empty());
  if (was_up) GTEST_SKIP() << "the warm process was up before it could be held";
  EXPECT_TRUE(WaitLoadOf(1, 1, http_.Url("/red.html")));
  EXPECT_TRUE(WaitTitle(*host_, 1, "Red page")) << program_.process().Stderr();
  const uint32_t browser_id = FrameReader(created).GetU32(Field::kBrowserId);
  EXPECT_EQ(WaitWebProcessOf(program_, browser_id), warm);
}

// Several browsers of one site made while the warm process is held: the first takes it, the
// others join the first, and every page loads, all in the one process.
TEST_F(ProcessPerSiteTest, BrowsersOfOneSiteMadeWhileTheWarmProcessStartsAllGetTheirPages) {
  const int warm = HoldWarmProcess();
  ASSERT_NE(warm, 0);
  const bool was_up = WarmProcessWasUp();
  constexpr uint32_t kBrowsers = 5;
  std::vector<uint32_t> ids;
  for (uint32_t window_id = 1; window_id <= kBrowsers; ++window_id) {
    Window window = x_.CreateWindow("host", 40, 40, 300, 200);
    Frame created = CreateBrowser(*host_, window_id, window, http_.Url("/red.html?" + std::to_string(window_id)));
    if (created.empty()) break;
    ids.push_back(FrameReader(created).GetU32(Field::kBrowserId));
  }
  ASSERT_EQ(kill(warm, SIGCONT), 0);
  ASSERT_EQ(ids.size(), kBrowsers);
  // Holds all the same, only with less to show.
  if (was_up) std::printf("the warm process was up before it could be held\n");
  for (uint32_t window_id = 1; window_id <= kBrowsers; ++window_id) {
    EXPECT_TRUE(WaitTitle(*host_, window_id, "Red page")) << "browser in window " << window_id << "\n"
                                                          << program_.process().Stderr();
  }
  for (uint32_t id : ids) EXPECT_EQ(WaitWebProcessOf(program_, id), warm) << "browser " << id;
}

// Two browsers of one site, the second made beside the first, begin their pages together while
// the network process is held (stopped). WebKit lets a page go to a site only once the network
// process has heard that the page's web process may act for that site, but a second page of the
// process asking for the same site meanwhile went at once: the network process, taking its request
// before that word, ended the web process, and the second page was left blank for good. The
// second now waits for the first to begin, whatever the host does meanwhile, and never until the
// program's own time limit. A case per site, each pair in a warm process that is up.
TEST_F(ProcessPerSiteTest, PagesOfOneProcessBeginningTogetherAllLoad) {
  enum class While { kNothing, kHostGivesSecondAnotherAddress, kFirstGetsItsAddressLater };
  struct Case {
    const char* name;
    While action;
    HttpServer* server;
    const char* host;  // or the server's own address
  };
  const Case cases[] = {
      {"both begin", While::kNothing, &http_, nullptr},
      {"the host gives the waiting one another address", While::kHostGivesSecondAnotherAddress, &http_, "localhost"},
      {"the first is given its address once made", While::kFirstGetsItsAddressLater, &other_ip_, nullptr},
  };
  for (const char* path : {"/first.html", "/second.html", "/third.html"}) {
    http_.Serve(path, {"text/html", Page(path)});
    other_ip_.Serve(path, {"text/html", Page(path)});
  }
  const int program = program_.process().pid();
  // Stopped network processes go on whatever ends the test.
  std::vector<int> stopped;
  struct Resume {
    std::vector<int>& pids;
    ~Resume() {
      for (int pid : pids) kill(pid, SIGCONT);
    }
  } resume{stopped};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto url = [&](const char* path) { return c.host ? c.server->UrlOn(c.host, path) : c.server->Url(path); };
    const uint32_t first = static_cast<uint32_t>(2 * i + 1), second = first + 1;
    ASSERT_TRUE(WaitUntil([&] { return CountStderr("the warm web process is up") > i; }));
    std::vector<int> network;
    ASSERT_TRUE(WaitUntil([&] { return (network = ProcessesNamed(program, "WebKitNetworkProcess")).size() == 1; }));
    const size_t err_from = program_.process().Stderr().size();
    const size_t history_from = host_->history().size();
    ASSERT_EQ(kill(network[0], SIGSTOP), 0);
    stopped.push_back(network[0]);

    std::vector<uint32_t> ids;
    for (uint32_t window_id : {first, second}) {
      Window window = x_.CreateWindow("host", 40, 40, 300, 200);
      const bool later = window_id == first && c.action == While::kFirstGetsItsAddressLater;
      Frame created = CreateBrowser(*host_, window_id, window,
                                    later ? "" : url(window_id == first ? "/first.html" : "/second.html"));
      ASSERT_FALSE(created.empty());
      ids.push_back(FrameReader(created).GetU32(Field::kBrowserId));
      if (later) LoadUrl(first, url("/first.html"));
    }
    // Until one page has begun or waits for the other: the order the network process then hears
    // things in is what is tried.
    ASSERT_TRUE(WaitUntil([&] {
      host_->Pump(std::chrono::milliseconds(0));
      for (size_t at = history_from; at < host_->history().size(); ++at) {
        FrameReader f(host_->history()[at]);
        if (f.type() == hostframe::kLoadEvent && f.GetU32(Field::kLoadPhase) == 0) return true;
      }
      return program_.process().Stderr().find("load waits for another", err_from) != std::string::npos;
    }));
    std::string second_title = "/second.html";
    if (c.action == While::kHostGivesSecondAnotherAddress) {
      LoadUrl(second, url("/third.html"));
      second_title = "/third.html";
    }
    ASSERT_EQ(kill(network[0], SIGCONT), 0);
    stopped.clear();

    EXPECT_TRUE(WaitTitle(*host_, first, "/first.html"));
    EXPECT_TRUE(WaitTitle(*host_, second, second_title));
    const int shared = WaitWebProcessOf(program_, ids[0]);
    EXPECT_NE(shared, 0);
    EXPECT_EQ(WaitWebProcessOf(program_, ids[1]), shared);
    EXPECT_EQ(CountStderr("did not begin in"), 0u);
    if (HasFailure()) return;
  }
}

// A web process is up before any host asks for a browser; the first browser's page goes into it,
// another takes its place, and none outlives the program.
TEST_F(ProcessPerSiteTest, TheFirstBrowserFindsAProcessWaiting) {
  ASSERT_TRUE(WaitUntil([&] { return WebProcessesOf(program_.process().pid()).size() == 1; }));
  const int warm = WebProcessesOf(program_.process().pid())[0];
  uint32_t b1 = Open(1, http_.Url("/red.html"));
  ASSERT_NE(b1, 0u);
  EXPECT_EQ(WaitWebProcessOf(program_, b1), warm);
  ASSERT_TRUE(WaitUntil([&] { return IdleWebProcesses({warm}).size() == 1; }));
  const int next = IdleWebProcesses({warm})[0];
  auto shown_top_levels = [&] {
    size_t shown = 0;
    for (Window w : x_.Children(DefaultRootWindow(x_.display()))) shown += x_.IsShown(w);
    return shown;
  };
  const size_t shown_before = shown_top_levels();
  // A page of another site takes the next one.
  uint32_t b2 = Open(2, http_.UrlOn("localhost", "/red.html"));
  EXPECT_EQ(WaitWebProcessOf(program_, b2), next);
  // And another starts, showing nothing: the only new top-level window is the host's.
  ASSERT_TRUE(WaitUntil([&] { return IdleWebProcesses({warm, next}).size() == 1; }));
  EXPECT_EQ(shown_top_levels(), shown_before + 1);

  std::vector<int> all = WebProcessesOf(program_.process().pid());
  for (uint32_t window_id : {1u, 2u}) {
    FrameWriter close(hostframe::kCloseBrowser);
    close.Set(Field::kWindowId, window_id);
    ASSERT_TRUE(host_->Send(close));
  }
  EXPECT_EQ(program_.process().WaitExit(), 0) << program_.process().Stderr();
  EXPECT_TRUE(WaitUntil([&] {
    for (const ProcessEntry& p : AllProcesses()) {
      if (std::find(all.begin(), all.end(), p.pid) != all.end() && p.state != 'Z') return false;
    }
    return true;
  })) << "a web process outlived the program";
}

}  // namespace
}  // namespace harness

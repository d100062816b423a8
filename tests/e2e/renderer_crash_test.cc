// A page's web process dying under it (SIGKILL, SIGABRT): what is reloaded, what is dropped, and
// that nothing else goes down with it.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "browser_fixture.h"
#include "web_processes.h"

namespace harness {
namespace {

class RendererCrashTest : public BrowserFixture {
 protected:
  // The running web process the browser's page is in, once it is none of those already killed;
  // 0 when none comes.
  int WaitWebProcess(uint32_t browser_id, const std::set<int>& killed = {}) {
    return WaitWebProcessOf(program_, browser_id, killed);
  }

  size_t CountStderr(const std::string& text) {
    std::string err = program_.process().Stderr();
    size_t count = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++count;
    return count;
  }

  // Kills the page's web process and waits until the program has dealt with the crash; returns
  // the program's account of it.
  std::string Crash(int web_process, int signal_number, uint32_t browser_id) {
    std::string said = "the web process of browser " + std::to_string(browser_id) + " ended";
    size_t before = CountStderr(said);
    EXPECT_EQ(kill(web_process, signal_number), 0);
    EXPECT_TRUE(WaitUntil([&] { return CountStderr(said) > before; })) << program_.process().Stderr();
    std::string err = program_.process().Stderr();
    size_t at = err.rfind(said);
    if (at == std::string::npos) return "";
    return err.substr(at, err.find('\n', at) - at);
  }

  // True when the host heard a load start of `url` for the window among frames from `from` on.
  bool HeardLoadStart(size_t from, uint32_t window_id, const std::string& url) {
    for (size_t i = from; i < host_->history().size(); ++i) {
      FrameReader f(host_->history()[i]);
      if (f.type() == hostframe::kLoadEvent && f.GetU32(Field::kWindowId) == window_id &&
          f.GetU32(Field::kLoadPhase) == 0 && f.GetText(Field::kUrl) == url) {
        return true;
      }
    }
    return false;
  }

  std::optional<Frame> WaitLoadOf(HostConnection& host, uint32_t window_id, uint32_t phase, const std::string& url) {
    return host.WaitFrame([=](const FrameReader& f) {
      return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kWindowId) == window_id &&
             f.GetU32(Field::kLoadPhase) == phase && f.GetText(Field::kUrl) == url;
    });
  }

  void LoadUrl(HostConnection& host, uint32_t window_id, const std::string& url) {
    FrameWriter load(hostframe::kLoadUrl);
    load.Set(Field::kWindowId, window_id).SetText(Field::kUrl, url);
    ASSERT_TRUE(host.Send(load));
  }
};

// A page with a title and go(path), which takes it elsewhere.
std::string Titled(const std::string& title, const std::string& script = "") {
  return "<html><head><title>" + title + "</title><script>function go(path) { location.href = path; }\n" + script +
         "</script></head><body>" + title + "</body></html>";
}

std::string ToLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Which address, if any, comes back after a crash: the host's last address (its startup address
// until it loads another), lower-cased, and none while that address is what crashed.
TEST_F(RendererCrashTest, ReloadRule) {
  struct Case {
    const char* name;
    std::string start;      // the browser's startup address (path)
    std::string host_load;  // an address the host loads afterwards, if any
    std::string wander;     // where the page then takes itself, if anywhere
    std::string reloaded;   // the path loaded after the crash; empty: none
    bool host_load_held = false;  // the crash comes while the host's address is still loading
  };
  const Case cases[] = {
      {"startup address shown", "/Home.html", "", "", ""},
      {"page moved on from the startup address", "/Home.html", "", "/elsewhere.html", "/home.html"},
      {"host address shown", "/Home.html", "/Host.html", "", ""},
      {"page moved on from the host's address", "/Home.html", "/Host.html", "/elsewhere.html", "/host.html"},
      // The page shown crashed, not the host's address, which never arrived: it is asked for again.
      {"host address still loading", "/Home.html", "/Held.html", "", "/held.html", true},
  };
  // Upper- and lower-case twins tell which one came back.
  http_.Serve("/Home.html", {"text/html", Titled("Home upper")});
  http_.Serve("/home.html", {"text/html", Titled("home lower")});
  http_.Serve("/Host.html", {"text/html", Titled("Host upper")});
  http_.Serve("/host.html", {"text/html", Titled("host lower")});
  http_.Serve("/elsewhere.html", {"text/html", Titled("Elsewhere")});
  http_.Serve("/marker.html", {"text/html", Titled("Marker")});
  http_.Serve("/Held.html", {"text/html", Titled("Held upper")});
  http_.Serve("/held.html", {"text/html", Titled("held lower")});
  http_.Hold("/Held.html");

  // Browsers of one site share a process: killing one browser's kills the earlier ones' pages too,
  // which the crash rule deals with as it does with any other; each case checks its own window.
  std::set<int> killed;
  uint32_t window_id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++window_id;
    Window window = x_.CreateWindow("host", 40, 40, 300, 200);
    Frame created = CreateBrowser(*host_, window_id, window, http_.Url(c.start));
    ASSERT_FALSE(created.empty());
    uint32_t browser_id = FrameReader(created).GetU32(Field::kBrowserId);
    ASSERT_TRUE(WaitLoadOf(*host_, window_id, 1, http_.Url(c.start)));
    if (c.host_load_held) {
      LoadUrl(*host_, window_id, http_.Url(c.host_load));
      ASSERT_TRUE(WaitUntil([&] { return http_.hits(c.host_load) > 0; }));
    } else if (!c.host_load.empty()) {
      LoadUrl(*host_, window_id, http_.Url(c.host_load));
      ASSERT_TRUE(WaitLoadOf(*host_, window_id, 1, http_.Url(c.host_load)));
    }
    if (!c.wander.empty()) {
      CallPageFunction(window_id, "go", c.wander, 0);
      ASSERT_TRUE(WaitLoadOf(*host_, window_id, 1, http_.Url(c.wander)));
    }
    int web = WaitWebProcess(browser_id, killed);
    ASSERT_NE(web, 0) << "no web process to kill";
    killed.insert(web);
    size_t from = host_->history().size();
    std::string said = Crash(web, SIGKILL, browser_id);
    if (c.reloaded.empty()) {
      EXPECT_NE(said.find("not reloaded"), std::string::npos) << said;
      LoadUrl(*host_, window_id, http_.Url("/marker.html"));
      ASSERT_TRUE(WaitLoadOf(*host_, window_id, 1, http_.Url("/marker.html")));
      for (const std::string& path : {c.start, c.host_load, ToLower(c.start), ToLower(c.host_load)}) {
        if (!path.empty()) {
          EXPECT_FALSE(HeardLoadStart(from, window_id, http_.Url(path))) << path;
        }
      }
    } else {
      EXPECT_NE(said.find("reloading " + http_.Url(c.reloaded)), std::string::npos) << said;
      ASSERT_TRUE(WaitLoadOf(*host_, window_id, 0, http_.Url(c.reloaded)));
      ASSERT_TRUE(WaitLoadOf(*host_, window_id, 1, http_.Url(c.reloaded)));
    }
    // Whatever came after lives in a new web process.
    EXPECT_NE(WaitWebProcess(browser_id, killed), 0);
  }
  EXPECT_TRUE(program_.process().Running());
}

// The queries a page had pending die with its process; the page that comes next asks afresh.
// A web process lost before a browser's first page ever arrived: the page is asked for again, not
// left out (the host would wait for it for good).
TEST_F(RendererCrashTest, ACrashBeforeTheFirstPageArrivedLoadsItAgain) {
  http_.Serve("/First.html", {"text/html", Titled("First upper")});
  http_.Serve("/first.html", {"text/html", Titled("first lower")});
  http_.Hold("/First.html");
  Window window = x_.CreateWindow("host", 40, 40, 300, 200);
  Frame created = CreateBrowser(*host_, 1, window, http_.Url("/First.html"));
  ASSERT_FALSE(created.empty());
  uint32_t browser_id = FrameReader(created).GetU32(Field::kBrowserId);
  ASSERT_TRUE(WaitUntil([&] { return http_.hits("/First.html") > 0; }));
  // No page has reported its process yet: every web process of the program goes.
  std::vector<int> processes = WebProcessesOf(program_.process().pid());
  ASSERT_FALSE(processes.empty());
  std::string said = "the web process of browser " + std::to_string(browser_id) + " ended";
  for (int process : processes) EXPECT_EQ(kill(process, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return CountStderr(said) > 0; })) << program_.process().Stderr();
  EXPECT_EQ(CountStderr("reloading " + http_.Url("/first.html")), 1u) << program_.process().Stderr();
  EXPECT_TRUE(WaitLoadOf(*host_, 1, 1, http_.Url("/first.html")));
  EXPECT_TRUE(program_.process().Running());
}

TEST_F(RendererCrashTest, PendingQueriesAreDroppedAndTheReloadedPageQueriesAgain) {
  http_.Serve("/asker.html", {"text/html", Titled("Asker", "cefQuery({request: 'Prompt.FPS:30',"
                                                          " onSuccess: function() { document.title = 'asked'; }});")});
  http_.Serve("/holder.html", {"text/html", Titled("Holder", "cefQuery({request: 'Prompt.FPS:30', persistent: true,"
                                                           " onSuccess: function() { document.title = 'held'; }});")});
  Window window = x_.CreateWindow("host", 40, 40, 300, 200);
  Frame created = CreateBrowser(*host_, 1, window, http_.Url("/asker.html"));
  ASSERT_FALSE(created.empty());
  uint32_t browser_id = FrameReader(created).GetU32(Field::kBrowserId);
  ASSERT_TRUE(WaitTitle(*host_, 1, "asked"));
  CallPageFunction(1, "go", "/holder.html", 0);
  ASSERT_TRUE(WaitTitle(*host_, 1, "held"));  // answered, and held open for more answers

  int web = WaitWebProcess(browser_id);
  ASSERT_NE(web, 0);
  std::string said = Crash(web, SIGABRT, browser_id);
  EXPECT_NE(said.find("1 pending queries dropped"), std::string::npos) << said;
  EXPECT_NE(said.find("reloading " + http_.Url("/asker.html")), std::string::npos) << said;
  EXPECT_TRUE(WaitTitle(*host_, 1, "asked")) << "the new web process's queries are answered";
}

// A page that takes its web process down each time it loads is reloaded three times a minute at
// most; the host hears every load there is.
TEST_F(RendererCrashTest, ReloadsAfterCrashesAreCapped) {
  // The reload address moves on by itself, so every crash happens away from it.
  http_.Serve("/start.html", {"text/html", Titled("Start", "location.replace('/doomed.html');")});
  http_.Serve("/doomed.html", {"text/html", Titled("Doomed")});
  Window window = x_.CreateWindow("host", 40, 40, 300, 200);
  Frame created = CreateBrowser(*host_, 1, window, http_.Url("/start.html"));
  ASSERT_FALSE(created.empty());
  uint32_t browser_id = FrameReader(created).GetU32(Field::kBrowserId);

  std::set<int> killed;
  for (int crash = 1; crash <= 4; ++crash) {
    SCOPED_TRACE("crash " + std::to_string(crash));
    ASSERT_TRUE(WaitLoadOf(*host_, 1, 1, http_.Url("/doomed.html")));
    int web = WaitWebProcess(browser_id, killed);
    ASSERT_NE(web, 0);
    killed.insert(web);
    std::string said = Crash(web, crash % 2 ? SIGKILL : SIGABRT, browser_id);
    if (crash <= 3) {
      EXPECT_NE(said.find("reloading " + http_.Url("/start.html")), std::string::npos) << said;
    } else {
      EXPECT_NE(said.find("not reloaded: 3 reloads within a minute"), std::string::npos) << said;
    }
  }
  // The host's own load still goes through, and nothing was kept from it on the way.
  LoadUrl(*host_, 1, http_.Url("/red.html"));
  ASSERT_TRUE(WaitTitle(*host_, 1, "Red page"));
  int starts = 0, ends = 0;  // of the reload address and of the page it moves on to
  std::string heard;
  for (const Frame& frame : host_->history()) {
    FrameReader f(frame);
    if (f.type() != hostframe::kLoadEvent) continue;
    heard += f.GetText(Field::kUrl) + " " + std::to_string(f.GetU32(Field::kLoadPhase)) + " " +
             std::to_string(f.GetI32(Field::kErrorCode)) + "\n";
    if (f.GetText(Field::kUrl) == http_.Url("/start.html") && f.GetU32(Field::kLoadPhase) == 1) ++starts;
    if (f.GetText(Field::kUrl) == http_.Url("/doomed.html") && f.GetU32(Field::kLoadPhase) == 1) ++ends;
  }
  EXPECT_EQ(starts, 4) << "the first load and three reloads\n" << heard;
  EXPECT_EQ(ends, 4) << heard;
}

// Twenty crashes in a row, mid-load and after it, by both signals: the program and another host's
// browser carry on, and the crashed browser loads again when asked.
TEST_F(RendererCrashTest, CrashStormLeavesEverythingElseRunning) {
  http_.Serve("/storm.html", {"text/html", Titled("Storm")});
  http_.Serve("/calm.html", {"text/html", Titled("Calm")});
  auto other = std::make_unique<HostConnection>(program_.SocketPath());
  ASSERT_TRUE(other->WaitType(hostframe::kConnected));
  Window calm_window = x_.CreateWindow("calm", 360, 40, 300, 200);
  // Another site, so that it has a web process of its own to keep.
  Frame calm = CreateBrowser(*other, 1, calm_window, http_.UrlOn("localhost", "/calm.html"));
  ASSERT_FALSE(calm.empty());
  ASSERT_TRUE(WaitTitle(*other, 1, "Calm"));
  uint32_t calm_id = FrameReader(calm).GetU32(Field::kBrowserId);
  const int calm_process = WaitWebProcess(calm_id);
  ASSERT_NE(calm_process, 0);
  std::set<int> killed;

  Window storm_window = x_.CreateWindow("storm", 40, 40, 300, 200);
  // The storm page is its own reload address: nothing reloads by itself, the host asks each time.
  Frame created = CreateBrowser(*host_, 1, storm_window, http_.Url("/storm.html"));
  ASSERT_FALSE(created.empty());
  uint32_t browser_id = FrameReader(created).GetU32(Field::kBrowserId);
  for (int crash = 0; crash < 20; ++crash) {
    SCOPED_TRACE("crash " + std::to_string(crash));
    // Killed only once the new process runs the page: WebKit ends the whole program when a web
    // process dies before it has reported itself (see the note in the issue).
    if (crash > 0) {
      host_->TakeFrames(0s);
      LoadUrl(*host_, 1, http_.Url("/storm.html"));
    }
    ASSERT_TRUE(WaitLoadOf(*host_, 1, crash % 2 ? 0 : 1, http_.Url("/storm.html")));
    int web = WaitWebProcess(browser_id, killed);
    ASSERT_NE(web, 0);
    ASSERT_NE(web, calm_process);
    killed.insert(web);
    Crash(web, crash % 3 ? SIGKILL : SIGABRT, browser_id);
    ASSERT_TRUE(program_.process().Running());
  }
  EXPECT_EQ(CountStderr("the web process of browser " + std::to_string(calm_id) + " ended"), 0u);
  EXPECT_EQ(LastWebProcessOf(program_, calm_id), calm_process);
  LoadUrl(*host_, 1, http_.Url("/red.html"));
  EXPECT_TRUE(WaitTitle(*host_, 1, "Red page"));
  LoadUrl(*other, 1, http_.Url("/red.html"));
  EXPECT_TRUE(WaitTitle(*other, 1, "Red page"));
  EXPECT_TRUE(program_.process().Running());
}

}  // namespace
}  // namespace harness

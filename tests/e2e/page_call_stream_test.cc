// Streams of page calls while the page's web process changes under them: a cross-site navigation
// in the middle of a stream, and a web process killed in the middle of one. Every call a page made
// reaches the host once, in order; the page's messages take the direct channel of whichever web
// process it is in.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "browser_fixture.h"
#include "web_processes.h"

namespace harness {
namespace {

class PageCallStreamTest : public BrowserFixture {
 protected:
  // The calls `seq` (generation, number) received so far, per generation in arrival order.
  void Collect(std::map<std::string, std::vector<int>>* calls, std::vector<std::string>* generations) {
    for (const auto& frame : host_->TakeFrames(20ms)) {
      FrameReader f(frame);
      if (f.type() != hostframe::kPageCall || f.GetText(Field::kArg0) != "seq") continue;
      std::string generation = f.GetText(Field::kArg1);
      if (!calls->count(generation)) generations->push_back(generation);
      (*calls)[generation].push_back(std::atoi(f.GetText(Field::kArg2).c_str()));
    }
  }
};

// Each generation's calls arrived as 0, 1, 2, ... with nothing missing, doubled or out of order.
void ExpectWhole(const std::string& generation, const std::vector<int>& numbers) {
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (numbers[i] != static_cast<int>(i)) {
      ADD_FAILURE() << "generation " << generation << ": call " << i << " arrived as " << numbers[i];
      return;
    }
  }
}

// The page makes 3,000 calls, takes itself to another site after the first 1,500 (the next page
// goes on from there) and then answers a call from the host.
TEST_F(PageCallStreamTest, CrossSiteNavigationInTheMiddleOfAStreamLosesAndDoublesNothing) {
  auto page = [](const std::string& next) {
    return "<html><body><script>\n"
           "var from = Number(location.search.slice(6)) || 0;\n"
           "for (var i = from; i < from + 1500; ++i) zkcweb('seq', 'one', String(i));\n"
           "function echo(s) { zkcweb('echo', s); }\n"
           "if (from === 0) location.href = '" + next + "';\n"
           "</script></body></html>";
  };
  std::string next = http_.Url("/second.html?from=1500");
  next.replace(next.find("127.0.0.1"), 9, "localhost");  // another site, the same server
  http_.Serve("/first.html", {"text/html", page(next)});
  http_.Serve("/second.html", {"text/html", page("")});
  Window window = x_.CreateWindow("host", 40, 40, 400, 300);
  ASSERT_FALSE(CreateBrowser(*host_, 1, window, http_.Url("/first.html")).empty());

  std::map<std::string, std::vector<int>> calls;
  std::vector<std::string> generations;
  ASSERT_TRUE(WaitUntil([&] {
    Collect(&calls, &generations);
    return calls["one"].size() >= 3000;
  })) << calls["one"].size() << " calls\n" << program_.process().Stderr();
  Collect(&calls, &generations);
  EXPECT_EQ(calls["one"].size(), 3000u);
  ExpectWhole("one", calls["one"]);

  // The host's call reaches the new page, wherever the engine put it, and its answer comes back.
  CallPageFunction(1, "echo", "after the move", 1);
  EXPECT_TRUE(host_->WaitFrame([](const FrameReader& f) {
    return f.type() == hostframe::kPageCall && f.GetText(Field::kArg0) == "echo" &&
           f.GetText(Field::kArg1) == "after the move";
  })) << program_.process().Stderr();
  EXPECT_GE(CountStderr("the page of browser "), 1u) << "the page never took the direct channel";
}

// The page calls without end; its web process is killed in the middle. The page's calls up to the
// kill arrive once and in order, and so do the calls of the page reloaded after it.
TEST_F(PageCallStreamTest, WebProcessKilledInTheMiddleOfAStreamLosesNothingAfterTheReload) {
  // Reloads after a crash bring back the host's address, which must not be what crashed: the
  // start page moves on to the stream at once.
  http_.Serve("/start.html", {"text/html", "<html><body><script>location.href = '/stream.html';</script></body></html>"});
  http_.Serve("/stream.html",
              {"text/html",
               "<html><body><script>\n"
               "var generation = String(Math.random()).slice(2), n = 0;\n"
               "function tick() { for (var k = 0; k < 20; ++k) zkcweb('seq', generation, String(n++));"
               " setTimeout(tick, 1); }\n"
               "tick();\n"
               "</script></body></html>"});
  Window window = x_.CreateWindow("host", 40, 40, 400, 300);
  Frame created = CreateBrowser(*host_, 1, window, http_.Url("/start.html"));
  ASSERT_FALSE(created.empty());

  std::map<std::string, std::vector<int>> calls;
  std::vector<std::string> generations;
  ASSERT_TRUE(WaitUntil([&] {
    Collect(&calls, &generations);
    return !generations.empty() && calls[generations[0]].size() >= 500;
  })) << program_.process().Stderr();
  int web_process = WaitWebProcessOf(program_, FrameReader(created).GetU32(Field::kBrowserId));
  ASSERT_NE(web_process, 0) << "the page's web process";
  ASSERT_EQ(kill(web_process, SIGKILL), 0);

  ASSERT_TRUE(WaitUntil([&] {
    Collect(&calls, &generations);
    return generations.size() >= 2 && calls[generations[1]].size() >= 2000;
  })) << generations.size() << " generations\n" << program_.process().Stderr();
  for (const std::string& generation : generations) ExpectWhole(generation, calls[generation]);
  EXPECT_EQ(generations.size(), 2u);
  EXPECT_TRUE(WaitStderr("the web process of browser 1 ended (crashed)"));
  EXPECT_GE(CountStderr("the page of browser 1 speaks over channel"), 2u)
      << "both processes' pages took their direct channel";
}

}  // namespace
}  // namespace harness

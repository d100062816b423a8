// Browsers in host windows, end to end: the real program, WebKit, Xvfb and a host that speaks
// the wire format.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>

#include "browser_fixture.h"

namespace harness {
namespace {

using BrowserHostingTest = BrowserFixture;

TEST_F(BrowserHostingTest, BrowserBecomesAChildFillingTheHostWindow) {
  // The host window starts unmapped, so that the last check can tell that the program showed it.
  Window host_window = x_.CreateWindow("host", 0, 0, 400, 300, /*map=*/false);
  Frame created = CreateBrowser(*host_, 7, host_window, http_.Url("/red.html"));
  ASSERT_FALSE(created.empty());
  FrameReader f(created);
  // The answer has a fixed size that hosts read by offset, so a change here changes the wire
  // format.
  EXPECT_EQ(created.size(), 36u);
  EXPECT_EQ(f.connection_id(), connection_id_);
  EXPECT_EQ(f.GetU32(Field::kWindowId), 7u);
  EXPECT_GE(f.GetU32(Field::kBrowserId), 1u);
  Window browser_window = f.GetU32(Field::kBrowserWindow);
  // Exactly one child may be in the host window, and it must be the window the answer named: hosts
  // rely on that id to find the browser.
  auto children = x_.Children(host_window);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0], browser_window);
  // The child covers its parent from 0,0. The 10,20 of the create command is a position for the
  // host window and has no part in the child's. The size settles some time after the answer, hence
  // the wait.
  EXPECT_TRUE(WaitUntil([&] { return x_.GetGeometry(browser_window) == XClient::Geometry{0, 0, 400, 300}; }))
      << x_.GetGeometry(browser_window).width << "x" << x_.GetGeometry(browser_window).height;
  EXPECT_TRUE(WaitUntil([&] { return x_.IsShown(host_window); })) << "the host window is shown";
}

TEST_F(BrowserHostingTest, LocalPageLoadsWithItsNotificationsAndPaints) {
  Window host_window = x_.CreateWindow("host", 0, 0, 400, 300);
  Frame created = CreateBrowser(*host_, 1, host_window, http_.Url("/red.html"));
  ASSERT_FALSE(created.empty());
  uint32_t browser_id = FrameReader(created).GetU32(Field::kBrowserId);

  // Phase 0 is the start of a load and phase 1 its end. The start already names the address and
  // has no error.
  auto started = WaitLoad(*host_, 1, 0);
  ASSERT_TRUE(started);
  EXPECT_EQ(FrameReader(*started).GetText(Field::kUrl), http_.Url("/red.html"));
  EXPECT_EQ(FrameReader(*started).GetI32(Field::kErrorCode), 0);
  auto address = host_->WaitFrame([&](const FrameReader& r) {
    return r.type() == hostframe::kAddressChanged && r.GetText(Field::kUrl) == http_.Url("/red.html");
  });
  ASSERT_TRUE(address);
  EXPECT_EQ(FrameReader(*address).GetU32(Field::kBrowserId), browser_id);
  ASSERT_TRUE(WaitTitle(*host_, 1, "Red page"));
  auto loading = host_->WaitFrame([](const FrameReader& r) {
    return r.type() == hostframe::kLoadingState && r.GetU32(Field::kIsLoading) == 1;
  });
  ASSERT_TRUE(loading);
  // The first page has nothing before it, so there is no way back.
  EXPECT_EQ(FrameReader(*loading).GetU32(Field::kCanGoBack), 0u);
  auto finished = WaitLoad(*host_, 1, 1);
  ASSERT_TRUE(finished);
  EXPECT_EQ(FrameReader(*finished).GetI32(Field::kErrorCode), 0);
  // The page's end and the loading state are separate notices, and a host that shows a busy sign
  // needs the second one to take it away.
  EXPECT_TRUE(host_->WaitFrame([](const FrameReader& r) {
    return r.type() == hostframe::kLoadingState && r.GetU32(Field::kIsLoading) == 0;
  }));
  // Painting may come after the load has ended, so the pixel is polled. It is read from the host
  // window, which shows what its child has drawn.
  EXPECT_TRUE(WaitUntil([&] { return x_.PixelAt(host_window, 200, 150) == 0xFF0000; }))
      << std::hex << x_.PixelAt(host_window, 200, 150);
  // WebKit keeps its data beside the program, never in the user's folders.
  EXPECT_TRUE(ListFiles(dir_.home() + "/.cache").empty());
  EXPECT_TRUE(ListFiles(dir_.home() + "/.local/share").empty());
}

TEST_F(BrowserHostingTest, SetRectMovesTheHostWindowAndTheBrowserFollows) {
  Window host_window = x_.CreateWindow("host", 0, 0, 400, 300);
  Frame created = CreateBrowser(*host_, 1, host_window, http_.Url("/red.html"));
  ASSERT_FALSE(created.empty());
  Window browser_window = FrameReader(created).GetU32(Field::kBrowserWindow);
  ASSERT_TRUE(WaitUntil([&] { return x_.GetGeometry(browser_window) == XClient::Geometry{0, 0, 400, 300}; }));
  // Clears the events of the creation, so that those read below come from the commands alone.
  x_.TakeConfigureEvents(host_window);

  auto set_rect = [&](int left, int top, int right, int bottom) {
    FrameWriter frame(hostframe::kSetWindowRect);
    frame.Set(Field::kWindowId, 1).Set(Field::kLeft, left).Set(Field::kTop, top);
    frame.Set(Field::kRight, right).Set(Field::kBottom, bottom);
    ASSERT_TRUE(host_->Send(frame));
  };
  set_rect(10, 20, 410, 320);  // the rectangle of the create command: no X call at all
  set_rect(50, 60, 350, 260);
  // 50,60 to 350,260 is a position and a size of 300 by 200. The command moves the host window,
  // and the browser inside it keeps its place at 0,0 and takes the new size.
  ASSERT_TRUE(WaitUntil([&] { return x_.GetGeometry(host_window) == XClient::Geometry{50, 60, 300, 200}; }));
  EXPECT_TRUE(WaitUntil([&] { return x_.GetGeometry(browser_window) == XClient::Geometry{0, 0, 300, 200}; }));
  // Had the first rectangle been applied, an event with the width 400 would be among these.
  for (const XConfigureEvent& e : x_.TakeConfigureEvents(host_window)) {
    EXPECT_EQ(e.width, 300) << "only the new rectangle may reach the host window";
  }

  // The host resizing its own window is followed as well.
  x_.Resize(host_window, 500, 350);
  EXPECT_TRUE(WaitUntil([&] { return x_.GetGeometry(browser_window) == XClient::Geometry{0, 0, 500, 350}; }));
}

TEST_F(BrowserHostingTest, NavigateCommandsMoveThroughHistory) {
  http_.Serve("/a.html", {"text/html", "<html><head><title>A</title></head><body>a</body></html>"});
  http_.Serve("/b.html", {"text/html", "<html><head><title>B</title></head><body>b</body></html>"});
  http_.Serve("/c.html", {"text/html", "<html><head><title>C</title></head><body>c</body></html>"});
  Window host_window = x_.CreateWindow("host", 0, 0, 300, 200);
  ASSERT_FALSE(CreateBrowser(*host_, 3, host_window, http_.Url("/a.html")).empty());
  ASSERT_TRUE(WaitLoad(*host_, 3, 1));
  FrameWriter load(hostframe::kLoadUrl);
  load.Set(Field::kWindowId, 3).SetText(Field::kUrl, http_.Url("/b.html"));
  ASSERT_TRUE(host_->Send(load));
  ASSERT_TRUE(WaitTitle(*host_, 3, "B"));
  // The way back must be open and the load over before the test navigates; a command sent earlier
  // could meet a history of one page or break off the load.
  ASSERT_TRUE(host_->WaitFrame([](const FrameReader& f) {
    return f.type() == hostframe::kLoadingState && f.GetU32(Field::kCanGoBack) == 1 && f.GetU32(Field::kIsLoading) == 0;
  }));

  // The codes used here: 1 goes back, 2 goes forward, 4 and 5 load the page again.
  auto navigate = [&](uint16_t code) {
    FrameWriter frame(hostframe::kNavigate);
    frame.Set(Field::kWindowId, 3).Set(Field::kNavigationCode, code);
    ASSERT_TRUE(host_->Send(frame));
  };
  auto address = [&](const std::string& url) {
    return host_->WaitFrame([&](const FrameReader& f) {
      return f.type() == hostframe::kAddressChanged && f.GetText(Field::kUrl) == url;
    });
  };
  navigate(1);
  // Both the address and the title are awaited, so the page is really there and not only announced
  // before the next command goes out.
  EXPECT_TRUE(address(http_.Url("/a.html")));
  ASSERT_TRUE(WaitTitle(*host_, 3, "A"));
  navigate(2);
  EXPECT_TRUE(address(http_.Url("/b.html")));
  ASSERT_TRUE(WaitLoad(*host_, 3, 1));
  // Counted after the way forward has loaded, so that only requests made by the two reloads can
  // raise it.
  int hits = http_.hits("/b.html");
  navigate(4);
  // Waiting for the start as well as the end keeps the end of an earlier load from passing for
  // that of the reload.
  ASSERT_TRUE(WaitLoad(*host_, 3, 0));
  ASSERT_TRUE(WaitLoad(*host_, 3, 1));
  navigate(5);
  ASSERT_TRUE(WaitLoad(*host_, 3, 0));
  ASSERT_TRUE(WaitLoad(*host_, 3, 1));
  // Two reloads are sent but one further request is enough, which leaves room for one of them to
  // be answered from a cache.
  EXPECT_GE(http_.hits("/b.html"), hits + 1) << "reloads reach the server";
  navigate(6);

  // Codes that do nothing: nothing arrives before the load that follows them.
  size_t before = host_->history().size();
  navigate(0);
  navigate(3);
  navigate(7);
  FrameWriter marker(hostframe::kLoadUrl);
  marker.Set(Field::kWindowId, 3).SetText(Field::kUrl, http_.Url("/c.html"));
  // The program has no answer for a code that does nothing. This load marks the end instead:
  // whatever the codes had caused would be in the history before its title.
  ASSERT_TRUE(host_->Send(marker));
  ASSERT_TRUE(WaitTitle(*host_, 3, "C"));
  // Only loads and addresses are looked at, and all of them must belong to c.html. A code that had
  // moved to a.html or reloaded b.html would show up with that address.
  for (size_t i = before; i < host_->history().size(); ++i) {
    FrameReader f(host_->history()[i]);
    if (f.type() == hostframe::kLoadEvent || f.type() == hostframe::kAddressChanged) {
      EXPECT_EQ(f.GetText(Field::kUrl), http_.Url("/c.html"));
    }
  }
}

TEST_F(BrowserHostingTest, ClosingTheLastWindowEndsTheProgram) {
  Window host_window = x_.CreateWindow("host", 0, 0, 300, 200);
  Frame created = CreateBrowser(*host_, 4, host_window, http_.Url("/red.html"));
  ASSERT_FALSE(created.empty());
  Window browser_window = FrameReader(created).GetU32(Field::kBrowserWindow);
  // Closing is asked for by window id; the browser's own X window must go, and with no browser
  // left the program ends by itself with exit code 0.
  FrameWriter close(hostframe::kCloseBrowser);
  close.Set(Field::kWindowId, 4);
  ASSERT_TRUE(host_->Send(close));
  EXPECT_TRUE(WaitUntil([&] { return !x_.Exists(browser_window); }));
  EXPECT_EQ(program_.process().WaitExit(), 0) << program_.process().Stderr();
  EXPECT_TRUE(x_.Exists(host_window)) << "the host's window is never ours to destroy";
}

// A creation for something that is not a window (never was, or the host destroyed it first) leaves
// nothing behind that could keep the program running or take the window id's commands.
TEST_F(BrowserHostingTest, ACreationWithoutAWindowLeavesNothingBehind) {
  Window destroyed = x_.CreateWindow("gone", 0, 0, 100, 100);
  x_.DestroyWindow(destroyed);
  // Three parents that are no windows: none at all, a number no window was given, and one
  // destroyed just before. All use window id 4, the id of the real browser below, so a leftover
  // from any of them would get in its way.
  for (uint32_t parent : {0u, 0x7ffffff0u, static_cast<uint32_t>(destroyed)}) {
    // The frame is built by hand because CreateBrowser waits for an answer and fails the test when
    // none comes.
    FrameWriter create(hostframe::kCreateBrowser);
    create.Set(Field::kWindowId, 4).Set(Field::kParentWindow, parent).Set(Field::kRight, 100).Set(Field::kBottom, 100);
    create.SetText(Field::kUrl, http_.Url("/red.html"));
    ASSERT_TRUE(host_->Send(create));
  }
  Window host_window = x_.CreateWindow("host", 0, 0, 300, 200);
  ASSERT_FALSE(CreateBrowser(*host_, 4, host_window, http_.Url("/red.html")).empty());
  // The title comes to id 4, so the commands and notices of that id belong to the browser that
  // really exists.
  ASSERT_TRUE(WaitTitle(*host_, 4, "Red page"));
  FrameWriter close(hostframe::kCloseBrowser);
  close.Set(Field::kWindowId, 4);
  ASSERT_TRUE(host_->Send(close));
  // An exit shows that none of the three earlier creations is still counted as an open browser.
  EXPECT_EQ(program_.process().WaitExit(), 0) << "the last window closed: " << program_.process().Stderr();
}

TEST_F(BrowserHostingTest, ANewBrowserInTheSameHostWindowFollowsIt) {
  Window keeper = x_.CreateWindow("keeper", 0, 0, 200, 150);  // keeps the program running
  Window reused = x_.CreateWindow("reused", 210, 0, 300, 200);
  ASSERT_FALSE(CreateBrowser(*host_, 1, keeper, http_.Url("/red.html")).empty());
  // The browser's window is taken from the creation's answer, to tell the first browser in this
  // host window from the second.
  Window first = FrameReader(CreateBrowser(*host_, 2, reused, http_.Url("/red.html"))).GetU32(Field::kBrowserWindow);
  FrameWriter close(hostframe::kCloseBrowser);
  close.Set(Field::kWindowId, 2);
  ASSERT_TRUE(host_->Send(close));
  // The first one must be gone before the second is made, so that the host window is used again
  // and not shared.
  ASSERT_TRUE(WaitUntil([&] { return !x_.Exists(first); }));
  Window second = FrameReader(CreateBrowser(*host_, 3, reused, http_.Url("/red.html"))).GetU32(Field::kBrowserWindow);
  ASSERT_TRUE(second);
  // The program has to watch the host window again for its new browser. If closing the first had
  // ended that for good, the second would keep its old size.
  x_.Resize(reused, 320, 240);
  EXPECT_TRUE(WaitUntil([&] { return x_.GetGeometry(second) == XClient::Geometry{0, 0, 320, 240}; }));
  // The browser in the other window is still open, so closing one of them must not have ended the
  // program.
  EXPECT_TRUE(program_.process().Running());
}

TEST_F(BrowserHostingTest, DepartingHostTakesItsWindowsAndLeavesOthersAlone) {
  Window a1 = x_.CreateWindow("a1", 0, 0, 200, 150);
  Window a2 = x_.CreateWindow("a2", 210, 0, 200, 150);
  Window b1 = x_.CreateWindow("b1", 420, 0, 200, 150);
  auto other = std::make_unique<HostConnection>(program_.SocketPath());
  // The second host is connected before the first leaves, so its browser is there to keep the
  // program running.
  ASSERT_TRUE(other->WaitType(hostframe::kConnected));
  Window a1_browser = FrameReader(CreateBrowser(*host_, 1, a1, http_.Url("/red.html"))).GetU32(Field::kBrowserWindow);
  Window a2_browser = FrameReader(CreateBrowser(*host_, 2, a2, http_.Url("/red.html"))).GetU32(Field::kBrowserWindow);
  // Both hosts use window id 1. Ids belong to a connection, and the departure of one host must not
  // touch the other's browser of the same number.
  Window b1_browser = FrameReader(CreateBrowser(*other, 1, b1, http_.Url("/red.html"))).GetU32(Field::kBrowserWindow);
  // An X window id of 0 means that a creation failed, and the checks below would then prove
  // nothing.
  ASSERT_TRUE(a1_browser && a2_browser && b1_browser);

  // The first host sends no close commands; the end of its connection alone must take both of its
  // browsers away.
  host_->Close();
  EXPECT_TRUE(WaitUntil([&] { return !x_.Exists(a1_browser) && !x_.Exists(a2_browser); }));
  EXPECT_TRUE(program_.process().Running());
  EXPECT_TRUE(x_.Exists(b1_browser));
  // The other host's window with the same window id still answers.
  http_.Serve("/other.html", {"text/html", "<html><head><title>Other</title></head></html>"});
  FrameWriter load(hostframe::kLoadUrl);
  load.Set(Field::kWindowId, 1).SetText(Field::kUrl, http_.Url("/other.html"));
  ASSERT_TRUE(other->Send(load));
  // The text after this check is built only when it fails: it lists each frame the host received,
  // then the program's error output.
  EXPECT_TRUE(WaitTitle(*other, 1, "Other")) << [&] {
    std::string heard;
    for (const auto& frame : other->history()) {
      FrameReader f(frame);
      heard += std::to_string(f.type()) + " " + f.GetText(Field::kUrl) + f.GetText(Field::kTitle) + " phase " +
               std::to_string(f.GetU32(Field::kLoadPhase)) + " error " + std::to_string(f.GetI32(Field::kErrorCode)) +
               "\n";
    }
    return heard + program_.process().Stderr();
  }();

  FrameWriter close(hostframe::kCloseBrowser);
  close.Set(Field::kWindowId, 1);
  ASSERT_TRUE(other->Send(close));
  // The last browser of the last host is closed, so the program ends.
  EXPECT_EQ(program_.process().WaitExit(), 0) << program_.process().Stderr();
}

TEST_F(BrowserHostingTest, HostDestroyingItsWindowClosesThatBrowserOnly) {
  Window doomed = x_.CreateWindow("doomed", 0, 0, 200, 150);
  Window stays = x_.CreateWindow("stays", 210, 0, 200, 150);
  ASSERT_FALSE(CreateBrowser(*host_, 1, doomed, http_.Url("/red.html")).empty());
  ASSERT_FALSE(CreateBrowser(*host_, 2, stays, http_.Url("/red.html")).empty());
  // The page has loaded before its window is destroyed, so the test is about a browser at work and
  // not one still being made.
  ASSERT_TRUE(WaitLoad(*host_, 1, 1));
  x_.DestroyWindow(doomed);

  // The gone window no longer answers; the other one does, and the program lives on.
  http_.Serve("/after.html", {"text/html", "<html><head><title>After</title></head></html>"});
  // The load is sent to both ids, the destroyed window's first. The title that comes back for
  // window 2 shows that the program got past the command for window 1 without harm.
  for (uint32_t id : {1u, 2u}) {
    FrameWriter load(hostframe::kLoadUrl);
    load.Set(Field::kWindowId, id).SetText(Field::kUrl, http_.Url("/after.html"));
    ASSERT_TRUE(host_->Send(load));
  }
  auto title = WaitTitle(*host_, 2, "After");
  ASSERT_TRUE(title) << program_.process().Stderr();
  // The wait is short because the command for this window was sent before the one already
  // answered.
  EXPECT_FALSE(WaitTitle(*host_, 1, "After", 200ms));
  EXPECT_TRUE(program_.process().Running());
}

TEST_F(BrowserHostingTest, PopupsAreReportedAndNeverOpened) {
  // The page asks for a new window in two ways: window.open as it loads, and a click on a link
  // with target _blank 50 milliseconds later.
  http_.Serve("/opener.html",
              {"text/html",
               "<html><body><a id='blank' target='_blank' href='/blank-target.html'>x</a>"
               "<script>window.open('http://popup.test/opened');"
               "setTimeout(function(){document.getElementById('blank').click();}, 50);</script></body></html>"});
  Window host_window = x_.CreateWindow("host", 0, 0, 300, 200);
  // Counts the windows on the screen itself that are shown. A window of the toolkit that exists
  // but is not mapped does not count.
  auto shown_top_levels = [&] {
    size_t shown = 0;
    for (Window w : x_.Children(DefaultRootWindow(x_.display()))) shown += x_.IsShown(w);
    return shown;
  };
  // Taken after the host window has been made, so that window is part of both counts.
  size_t before = shown_top_levels();
  ASSERT_FALSE(CreateBrowser(*host_, 5, host_window, http_.Url("/opener.html")).empty());
  auto popup = [&](const std::string& url) {
    return host_->WaitFrame([&](const FrameReader& f) {
      return f.type() == hostframe::kPopupRequested && f.GetText(Field::kUrl) == url;
    });
  };
  auto opened = popup("http://popup.test/opened");
  ASSERT_TRUE(opened);
  EXPECT_EQ(FrameReader(*opened).GetU32(Field::kWindowId), 5u);
  // The notice has a fixed size however short the address is.
  EXPECT_EQ(opened->size(), 544u);
  ASSERT_TRUE(popup(http_.Url("/blank-target.html")));
  // The second request has been reported by now, so a popup opened inside the host window would be
  // a second child.
  EXPECT_EQ(x_.Children(host_window).size(), 1u);
  EXPECT_EQ(shown_top_levels(), before) << "no new window anywhere";
  size_t popups = 0;
  for (const auto& frame : host_->history()) popups += FrameReader(frame).type() == hostframe::kPopupRequested;
  EXPECT_EQ(popups, 2u) << "each request is reported once";
  // A request at the server would mean that the link's page was loaded somewhere, though no window
  // was seen.
  EXPECT_EQ(http_.hits("/blank-target.html"), 0);
}

// Undoes two layers: first the percent escapes, then the base64. Everything up to the first comma
// is the kind of data and is cut off.
std::string DecodeDataUri(const std::string& uri) {
  std::string payload = uri.substr(uri.find(',') + 1);
  std::string unescaped;
  for (size_t i = 0; i < payload.size(); ++i) {
    // Base64 has '+', '/' and '=', which may be escaped in an address: "%2B" becomes '+'. The two
    // hex digits are skipped here and the loop steps over the rest.
    if (payload[i] == '%' && i + 2 < payload.size()) {
      unescaped += static_cast<char>(std::stoi(payload.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      unescaped += payload[i];
    }
  }
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // bits is the number of bits at hand less eight, so a byte is complete when it reaches 0. For
  // "YQ==" it goes to -2 after 24 and to 4 after 16; the value 1552 shifted right by 4 is 97, "a".
  int value = 0, bits = -8;
  for (char c : unescaped) {
    size_t index = kAlphabet.find(c);
    // Unlike a skipped line break, the first '=' ends the data.
    if (index == std::string::npos) break;
    value = (value << 6) + static_cast<int>(index);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((value >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

TEST_F(BrowserHostingTest, UnresolvableHostGivesTheErrorEventAndPage) {
  Window host_window = x_.CreateWindow("host", 0, 0, 300, 200);
  ASSERT_FALSE(CreateBrowser(*host_, 6, host_window, "http://nonexistent.invalid/").empty());
  // The event carries the failed address and the code -105, which the error page below spells out
  // as ERR_NAME_NOT_RESOLVED.
  auto failed = WaitLoad(*host_, 6, 1, -105);
  ASSERT_TRUE(failed) << program_.process().Stderr();
  EXPECT_EQ(FrameReader(*failed).GetText(Field::kUrl), "http://nonexistent.invalid/");
  ASSERT_TRUE(WaitTitle(*host_, 6, "Page failed to load"));
  // The error page is a page of its own with its text in the address, so it can be read from the
  // notice without asking the browser.
  auto page = host_->WaitFrame([](const FrameReader& f) {
    return f.type() == hostframe::kAddressChanged && f.GetText(Field::kUrl).rfind("data:text/html;base64,", 0) == 0;
  });
  ASSERT_TRUE(page);
  std::string html = DecodeDataUri(FrameReader(*page).GetText(Field::kUrl));
  EXPECT_NE(html.find("Page failed to load"), std::string::npos) << html;
  EXPECT_NE(html.find("ERR_NAME_NOT_RESOLVED (-105)"), std::string::npos) << html;
  EXPECT_NE(html.find("http://nonexistent.invalid/"), std::string::npos) << html;
  size_t errors = 0;
  // The error page loads too, and that second load must not report the failure again.
  for (const auto& frame : host_->history()) {
    errors += FrameReader(frame).type() == hostframe::kLoadEvent && FrameReader(frame).GetI32(Field::kErrorCode) != 0;
  }
  EXPECT_EQ(errors, 1u) << "the main frame's failure is reported once";
}

TEST_F(BrowserHostingTest, DownloadsAndExternalSchemesShowNoErrorPage) {
  // The attachment header makes the answer a download, so the browser has no page to show for it.
  http_.Serve("/file.bin", {"application/octet-stream", std::string(1000, 'z'),
                            "Content-Disposition: attachment; filename=\"file.bin\"\r\n"});
  http_.Serve("/after.html", {"text/html", "<html><head><title>After</title></head></html>"});
  Window host_window = x_.CreateWindow("host", 0, 0, 300, 200);
  ASSERT_FALSE(CreateBrowser(*host_, 8, host_window, http_.Url("/file.bin")).empty());
  // The next load waits until the server has been asked for the file; sent earlier, it could
  // replace the download before it began.
  ASSERT_TRUE(WaitUntil([&] { return http_.hits("/file.bin") > 0; }));
  FrameWriter spotify(hostframe::kLoadUrl);
  spotify.Set(Field::kWindowId, 8).SetText(Field::kUrl, "spotify:track:42");
  ASSERT_TRUE(host_->Send(spotify));
  // The engine cannot load this scheme itself. The host gets -302 with the whole address and can
  // hand it to another application.
  auto external = WaitLoad(*host_, 8, 1, -302);
  ASSERT_TRUE(external);
  EXPECT_EQ(FrameReader(*external).GetText(Field::kUrl), "spotify:track:42");
  FrameWriter after(hostframe::kLoadUrl);
  after.Set(Field::kWindowId, 8).SetText(Field::kUrl, http_.Url("/after.html"));
  ASSERT_TRUE(host_->Send(after));
  // An ordinary load comes last: its title shows that the browser still works, and by then the
  // history holds whatever the two before it caused.
  ASSERT_TRUE(WaitTitle(*host_, 8, "After"));
  for (const auto& frame : host_->history()) {
    FrameReader f(frame);
    if (f.type() == hostframe::kLoadEvent && f.GetI32(Field::kErrorCode) != 0) {
      EXPECT_EQ(f.GetI32(Field::kErrorCode), -302) << "the download must not report an error";
    }
    // The error page is known by its title, so no frame may have carried it.
    EXPECT_FALSE(f.type() == hostframe::kTitleChanged && f.GetText(Field::kTitle) == "Page failed to load");
  }
}

TEST_F(BrowserHostingTest, ConsoleMessagesAreAppendedToTheLogWithTheirPlace) {
  // Calls at the top level of a script and inside functions, inline and in files of their own.
  // Scripts of nothing but calls with one literal and variables (data.js, the last inline one)
  // are the shape the script engine runs as data unless told to keep their source information.
  http_.Serve("/console.html", {"text/html",
                                "<html><head><title>Logged</title><script src='/log.js'></script>"
                                "<script src='/data.js'></script></head>\n"
                                "<body><script>console.log('top', 1);\nfunction hello() {\n"
                                "  console.log('hello', 42);\n}\nhello();\n  console.error('indented top');\n"
                                "console.log('lone \\ud800 half');\n"
                                "</script><script>\nconsole.log('data shaped');\nvar a = 1;</script></body></html>"});
  http_.Serve("/log.js", {"text/javascript",
                          "console.info('file top');\n\nfunction fromFile() { console.warn('from a file'); }\n"
                          "fromFile();\n"});
  http_.Serve("/data.js", {"text/javascript", "\nconsole.warn('file data shaped');\n"});
  Window host_window = x_.CreateWindow("host", 0, 0, 300, 200);
  ASSERT_FALSE(CreateBrowser(*host_, 9, host_window, http_.Url("/console.html")).empty());
  std::string path = dir_.work() + "/console.log";
  struct Entry {
    const char* message;
    const char* path;
    int line;
  } entries[] = {{"file top", "/log.js", 1},
                 {"from a file", "/log.js", 3},
                 {"file data shaped", "/data.js", 2},
                 {"top 1", "/console.html", 2},
                 {"hello 42", "/console.html", 4},
                 {"indented top", "/console.html", 7},
                 // A lone UTF-16 half cannot be UTF-8; it is written as U+FFFD.
                 {"lone \xef\xbf\xbd half", "/console.html", 8},
                 {"data shaped", "/console.html", 10}};
  std::string expected;
  // Several arguments of one call are joined by a space, as in "hello 42". Each entry ends with a
  // line of dashes, and the lines end with CRLF.
  for (const Entry& e : entries) {
    expected += std::string("Message: ") + e.message + "\r\nSource: " + http_.Url(e.path) +
                "\r\nLine: " + std::to_string(e.line) + "\r\n-----------------------\r\n";
  }
  // The whole file is compared, so an entry too many, one missing or two in the wrong order all
  // fail.
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(path) == expected; })) << ReadFile(path);
}

TEST_F(BrowserHostingTest, TheConsoleLogIsPrivateFollowsNoLinkAndIsBounded) {
  http_.Serve("/say.html", {"text/html", "<html><body><script>console.log('said');</script></body></html>"});
  const std::string said = "Message: said\r\nSource: " + http_.Url("/say.html") +
                           "\r\nLine: 1\r\n-----------------------\r\n";
  const std::string path = dir_.work() + "/console.log", victim = dir_.work() + "/victim";
  // 16 << 20 is 16,777,216 bytes. A log of that size is moved to console.log.1 whole, and the new
  // message starts a fresh one.
  const std::string full(16 << 20, 'x');
  // Each case prepares the folder with plant before its page speaks, then says how the log must
  // begin and what the older log must hold.
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string log_starts, earlier;  // what console.log begins with, and console.log.1 ("-": none)
  };
  const std::vector<Case> cases = {
      {"no log yet", [] {}, said, "-"},
      // The page's message meets the link and is dropped; the link is then taken away by the user.
      {"a link to another file",
       [&] {
         // The file behind the link has known content, so a message written through the link would
         // show.
         std::ofstream(victim) << "kept";
         ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
       },
       "", "-"},
      {"a full log", [&] { std::ofstream(path) << full; }, said, full},
  };
  // "-" stands for a file that does not exist, which keeps it apart from an empty one.
  auto content = [](const std::string& file) { return FileExists(file) ? ReadFile(file) : std::string("-"); };
  uint32_t id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one folder and one program, so what the last one left is removed first.
    // unlink takes away a link itself and not the file behind it.
    for (const std::string& file : {path, path + ".1", victim}) unlink(file.c_str());
    c.plant();
    ++id;
    // Every case gets a browser with an id of its own, from 21 on. The earlier ones stay open,
    // which also keeps the program running.
    ASSERT_FALSE(CreateBrowser(*host_, id, x_.CreateWindow("say", 0, 0, 100, 100), http_.Url("/say.html")).empty());
    ASSERT_TRUE(WaitLoad(*host_, id, 1));
    // Only the link case makes this file. With the link gone the next message can create a real
    // log.
    if (FileExists(victim)) unlink(path.c_str());
    // A later message of the same page: once it is in the log, the earlier one has been handled.
    CallPageFunction(id, "eval", "console.log('after')", 1);
    ASSERT_TRUE(WaitUntil([&] { return content(path).find("Message: after\r\n") != std::string::npos; }))
        << content(path).substr(0, 200);
    // Compares only the beginning, because the later message follows it. An empty expectation asks
    // nothing here; that case rests on the check of the linked file.
    EXPECT_EQ(content(path).substr(0, c.log_starts.size()), c.log_starts);
    EXPECT_EQ(content(path + ".1"), c.earlier);
    if (FileExists(victim)) {
      EXPECT_EQ(ReadFile(victim), "kept");
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Each case ends with a log the program made itself, so its permissions are the program's
    // choice: the owner alone may read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(BrowserHostingTest, FailingFrameReportsItsOwnAddress) {
  // Only the inner frame's host cannot be resolved; the page around it comes from the local server
  // and loads, which is what OpenPage waits for.
  OpenPage(11, "/outer.html",
           "<html><head><title>Outer</title></head><body>"
           "<iframe id='f' src='http://nonexistent.invalid/inner'></iframe></body></html>");
  auto failed = WaitLoad(*host_, 11, 1, -105);
  ASSERT_TRUE(failed) << program_.process().Stderr();
  // The host hears the frame's address, not that of the page in its window.
  EXPECT_EQ(FrameReader(*failed).GetText(Field::kUrl), "http://nonexistent.invalid/inner");
  // The frame shows the error page; the page around it stays.
  CallPageFunction(11, "eval", "document.title = document.getElementById('f').src.slice(0, 22)", 1);
  // 22 characters are just the length of this beginning. It can only be the title if the outer
  // page still runs scripts and its frame's address has become the error page's.
  EXPECT_TRUE(WaitTitle(*host_, 11, "data:text/html;base64,"));
}

TEST_F(BrowserHostingTest, TypingAfterAClickReachesThePage) {
  http_.Serve("/form.html",
              {"text/html",
               "<html><head><title>Form</title></head><body style='margin:0'>"
               "<input id='f' style='width:280px;height:100px' oninput='document.title=this.value'"
               " onfocus='document.title=\"focus\"'></body></html>"});
  Window host_window = x_.CreateWindow("host", 100, 100, 300, 200);
  ASSERT_FALSE(CreateBrowser(*host_, 10, host_window, http_.Url("/form.html")).empty());
  ASSERT_TRUE(WaitTitle(*host_, 10, "Form"));
  ASSERT_TRUE(WaitLoad(*host_, 10, 1));
  int x = 0, y = 0;
  // The click is made at a place on the screen, so the point is converted from the host window's
  // coordinates. 50,50 lies inside the field, which is 280 by 100 and starts at the corner.
  x_.ToRoot(host_window, 50, 50, &x, &y);
  x_.Click(x, y);
  // Typing starts only when the field has the focus; earlier keys would go elsewhere.
  ASSERT_TRUE(WaitTitle(*host_, 10, "focus"));
  x_.TypeText("abc");
  EXPECT_TRUE(WaitTitle(*host_, 10, "abc"));
}

// With the multi-threaded loop GTK and WebKit run on a thread of their own: the same host
// conversation must work end to end.
TEST(MultiThreadedHosting, BrowserLoadsAndClosesWithTheEngineOnItsOwnThread) {
  TestDir dir;
  ProgramOptions options;
  // The fixture starts the program with its default options, so this test builds the program,
  // host, server and X client itself to pass the second switch.
  options.args = {"--start-from-trell", "--multi-threaded-message-loop"};
  Program program(dir, options);
  ASSERT_TRUE(program.WaitListening()) << program.process().Stderr();
  HostConnection host(program.SocketPath());
  ASSERT_TRUE(host.WaitType(hostframe::kConnected));
  HttpServer http;
  http.Serve("/red.html", {"text/html", kRedPage});
  XClient x(SharedXServer().display());
  Window window = x.CreateWindow("host", 0, 0, 300, 200);
  FrameWriter create(hostframe::kCreateBrowser);
  create.Set(Field::kWindowId, 1).Set(Field::kParentWindow, window).SetText(Field::kUrl, http.Url("/red.html"));
  ASSERT_TRUE(host.Send(create));
  auto created = host.WaitType(hostframe::kBrowserCreated);
  ASSERT_TRUE(created) << program.process().Stderr();
  // The title passes from the engine's thread to the host's connection, so its arrival shows that
  // notices cross between the threads.
  EXPECT_TRUE(host.WaitFrame([](const FrameReader& f) {
    return f.type() == hostframe::kTitleChanged && f.GetText(Field::kTitle) == "Red page";
  }));
  FrameWriter set_rect(hostframe::kSetWindowRect);
  // Left and top are not set; only the size is checked, through the browser that follows its host
  // window.
  set_rect.Set(Field::kWindowId, 1).Set(Field::kRight, 250).Set(Field::kBottom, 150);
  ASSERT_TRUE(host.Send(set_rect));
  Window browser_window = FrameReader(*created).GetU32(Field::kBrowserWindow);
  EXPECT_TRUE(WaitUntil([&] { return x.GetGeometry(browser_window) == XClient::Geometry{0, 0, 250, 150}; }));
  FrameWriter close(hostframe::kCloseBrowser);
  close.Set(Field::kWindowId, 1);
  ASSERT_TRUE(host.Send(close));
  // The close has to end both the engine's thread and the program around it, and the exit code is
  // still 0.
  EXPECT_EQ(program.process().WaitExit(), 0) << program.process().Stderr();
}

}  // namespace
}  // namespace harness

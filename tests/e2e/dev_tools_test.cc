// Developer tools from the context menu, with real input through XTEST: the window they get, what
// closing does, and that they belong to no host and keep nothing alive.
#include <gtest/gtest.h>

#include "browser_fixture.h"

namespace harness {
namespace {

// The developer-tools window's background, so that an empty window is told from one with the
// inspector in it.
constexpr uint32_t kBackground = 0x00FF00;

const char kPage[] =
    "<html><head><title>Inspected</title></head><body style='margin:0;height:100%'>"
    "<p id=target>inspect me</p></body></html>";

ProgramOptions WithBackground() {
  ProgramOptions options;
  options.args.push_back("--background-color=#00ff00");
  return options;
}

class DevToolsTest : public BrowserFixture {
 protected:
  DevToolsTest() : BrowserFixture([](const TestDir&) { return WithBackground(); }) {}

  void SetUp() override {
    BrowserFixture::SetUp();
    http_.Serve("/page.html", {"text/html", kPage});
    window_ = x_.CreateWindow("host", 100, 100, 400, 300);
    ASSERT_FALSE(CreateBrowser(*host_, 1, window_, http_.Url("/page.html")).empty());
    ASSERT_TRUE(WaitLoad(*host_, 1, 1)) << program_.process().Stderr();
  }

  int ShownTopLevels() {
    int shown = 0;
    for (Window w : x_.Children(DefaultRootWindow(x_.display()))) shown += x_.IsShown(w) ? 1 : 0;
    return shown;
  }

  // Right-clicks the page and works the menu with `keys` once it is on the screen.
  void FromMenu(const std::vector<std::string>& keys) {
    int shown = ShownTopLevels();
    int x = 0, y = 0;
    x_.ToRoot(window_, 60, 20, &x, &y);
    x_.Click(x, y, 3);
    ASSERT_TRUE(WaitUntil([&] { return ShownTopLevels() > shown; })) << "a menu on the screen";
    for (const std::string& key : keys) x_.PressKey(key);
  }

  std::optional<Window> WaitDevToolsWindow() {
    std::optional<Window> found;
    WaitUntil([&] {
      for (Window w : x_.TopLevelsOfClass("QUILOX")) {
        if (x_.IsShown(w)) found = w;
      }
      return found.has_value();
    });
    // Out of the way of the host's window, as a user would put it, so that clicks reach the page.
    if (found) x_.MoveResize(*found, 560, 100, 500, 400);
    return found;
  }

  // Whether any of a grid of points in the window shows something other than its background.
  bool ShowsContent(Window window) {
    Geometry g = x_.GetGeometry(window);
    for (int i = 1; i < 8; ++i) {
      for (int j = 1; j < 8; ++j) {
        if (x_.PixelAt(window, g.width * i / 8, g.height * j / 8) != kBackground) return true;
      }
    }
    return false;
  }
  using Geometry = XClient::Geometry;

  Window window_ = 0;
};

TEST_F(DevToolsTest, TheHiddenWindowExistsAndIsNeverMapped) {
  std::vector<Window> temp = x_.TopLevelsOfClass("Client_TempWindow");
  ASSERT_EQ(temp.size(), 1u);
  EXPECT_FALSE(x_.IsMapped(temp[0]));
  ASSERT_NO_FATAL_FAILURE(FromMenu({"s"}));
  ASSERT_TRUE(WaitDevToolsWindow());
  EXPECT_TRUE(x_.Exists(temp[0]));
  EXPECT_FALSE(x_.IsMapped(temp[0])) << "the inspector passes through it unseen";
}

TEST_F(DevToolsTest, ShowThenCloseLeavesTheEmptyWindowUntilTheUserClosesIt) {
  ASSERT_NO_FATAL_FAILURE(FromMenu({"s"}));  // "_Show DevTools" by its mnemonic
  std::optional<Window> devtools = WaitDevToolsWindow();
  ASSERT_TRUE(devtools) << program_.process().Stderr();
  EXPECT_EQ(x_.TitleOf(*devtools), "Quilox");
  EXPECT_TRUE(WaitUntil([&] { return ShowsContent(*devtools); })) << "the inspector is drawn in it";

  // From the bottom: "Inspect Element", then "Close DevTools".
  ASSERT_NO_FATAL_FAILURE(FromMenu({"Up", "Up", "Return"}));
  EXPECT_TRUE(WaitUntil([&] { return !ShowsContent(*devtools); })) << "the inspector left its window";
  EXPECT_TRUE(x_.IsShown(*devtools)) << "the window stays";

  x_.RequestClose(*devtools);
  EXPECT_TRUE(WaitUntil([&] { return !x_.Exists(*devtools); }));
  // The host's browser is untouched and still served.
  FrameWriter load(hostframe::kLoadUrl);
  load.Set(Field::kWindowId, 1).SetText(Field::kUrl, http_.Url("/page.html?again"));
  ASSERT_TRUE(host_->Send(load));
  EXPECT_TRUE(host_->WaitFrame([](const FrameReader& f) {
    return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kLoadPhase) == 1 &&
           f.GetText(Field::kUrl).find("again") != std::string::npos;
  }));
}

TEST_F(DevToolsTest, InspectElementOpensTheWindowAndItsReportsReachNoHost) {
  ASSERT_NO_FATAL_FAILURE(FromMenu({"Up", "Return"}));  // the last entry
  std::optional<Window> devtools = WaitDevToolsWindow();
  ASSERT_TRUE(devtools) << program_.process().Stderr();
  EXPECT_TRUE(WaitUntil([&] { return ShowsContent(*devtools); }));
  // Showing it again brings the same window forward rather than making another.
  ASSERT_NO_FATAL_FAILURE(FromMenu({"s"}));
  x_.RequestClose(*devtools);
  EXPECT_TRUE(WaitUntil([&] { return !x_.Exists(*devtools); }));
  EXPECT_TRUE(x_.TopLevelsOfClass("QUILOX").empty());
  for (const auto& frame : host_->history()) {
    FrameReader f(frame);
    if (f.type() == hostframe::kConnected || f.type() == hostframe::kCookieQueryResult ||
        f.type() == hostframe::kCookieStoreResult || f.type() == hostframe::kSchemeRequest) {
      continue;
    }
    EXPECT_EQ(f.GetU32(Field::kWindowId), 1u) << "frame " << f.type() << " is about the host's window only";
  }
}

TEST_F(DevToolsTest, AnOpenWindowDoesNotKeepTheProgramAliveAfterTheLastHostWindow) {
  ASSERT_NO_FATAL_FAILURE(FromMenu({"s"}));
  std::optional<Window> devtools = WaitDevToolsWindow();
  ASSERT_TRUE(devtools);
  x_.DestroyWindow(window_);
  EXPECT_EQ(program_.process().WaitExit(), 0) << program_.process().Stderr();
  EXPECT_FALSE(x_.Exists(*devtools));
}

}  // namespace
}  // namespace harness

// The window's developer mode (command 101's developer lock, inverted) with real input through XTEST: the
// context menu the user gets and the shortcut keys that reach the page.
#include <gtest/gtest.h>

#include "browser_fixture.h"

namespace harness {
namespace {

// Notes every key but Control as "d:<key>" or "u:<key>" in the title; a mouse press says so too.
const char kKeyPage[] =
    "<html><head><title>Keys</title><script>\n"
    "var seen = [];\n"
    "function note(e) { if (e.key == 'Control') return; seen.push(e.type[3] + ':' + e.key);"
    " document.title = seen.join(' '); }\n"
    "addEventListener('keydown', note); addEventListener('keyup', note);\n"
    "addEventListener('mousedown', function(e) { document.title = 'pressed ' + e.button; });\n"
    "</script></head><body style='margin:0;height:100%'>keys</body></html>";

class DevModeTest : public BrowserFixture {
 protected:
  // A browser showing the key page with the given developer lock; returns its browser id.
  uint32_t OpenKeyPage(uint32_t developer_lock) {
    http_.Serve("/keys.html", {"text/html", kKeyPage});
    window_ = x_.CreateWindow("host", 100, 100, 300, 200);
    Frame created = CreateBrowser(*host_, 1, window_, http_.Url("/keys.html"), developer_lock);
    EXPECT_FALSE(created.empty());
    EXPECT_TRUE(WaitTitle(*host_, 1, "Keys"));
    EXPECT_TRUE(WaitLoad(*host_, 1, 1));
    return created.empty() ? 0 : FrameReader(created).GetU32(Field::kBrowserId);
  }

  void ClickPage(int button) {
    int x = 0, y = 0;
    x_.ToRoot(window_, 150, 100, &x, &y);
    x_.Click(x, y, button);
  }

  int ShownTopLevels() {
    int shown = 0;
    for (Window w : x_.Children(DefaultRootWindow(x_.display()))) shown += x_.IsShown(w) ? 1 : 0;
    return shown;
  }

  Window window_ = 0;
};

TEST_F(DevModeTest, ShortcutKeysReachThePageOnlyWhenTheFlagIsOn) {
  struct Case {
    uint32_t developer_lock;
    const char* seen;
  };
  const Case cases[] = {
      {1, "d:z u:z"},  // flag 0: F5, F11, F12 and Ctrl+N are kept from the page, down and up
      {0, "d:F5 u:F5 d:F11 u:F11 d:F12 u:F12 d:n u:n d:z u:z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("developer lock " + std::to_string(c.developer_lock));
    // A program of its own per case: the key page and its window id are the same.
    TestDir dir;
    Program program(dir);
    ASSERT_TRUE(program.WaitListening());
    HostConnection host(program.SocketPath());
    ASSERT_TRUE(host.WaitType(hostframe::kConnected));
    http_.Serve("/keys.html", {"text/html", kKeyPage});
    Window window = x_.CreateWindow("host", 100, 100, 300, 200);
    ASSERT_FALSE(CreateBrowser(host, 1, window, http_.Url("/keys.html"), c.developer_lock).empty());
    ASSERT_TRUE(WaitTitle(host, 1, "Keys"));
    ASSERT_TRUE(WaitLoad(host, 1, 1));
    int hits = http_.hits("/keys.html");
    int x = 0, y = 0;
    x_.ToRoot(window, 150, 100, &x, &y);
    x_.Click(x, y);
    ASSERT_TRUE(WaitTitle(host, 1, "pressed 0"));
    for (const char* key : {"F5", "F11", "F12"}) x_.PressKey(key);
    x_.PressKey("n", /*control=*/true);
    x_.PressKey("z");
    EXPECT_TRUE(WaitTitle(host, 1, c.seen)) << "last title: " << [&] {
      std::string last;
      for (const Frame& f : host.history()) {
        if (FrameReader(f).type() == hostframe::kTitleChanged) last = FrameReader(f).GetText(Field::kTitle);
      }
      return last;
    }();
    EXPECT_EQ(http_.hits("/keys.html"), hits) << "nothing reloaded the page";
    x_.DestroyWindow(window);
  }
}

TEST_F(DevModeTest, FlagOffRightClickShowsNoMenu) {
  uint32_t browser_id = OpenKeyPage(/*developer_lock=*/1);
  ClickPage(1);
  ASSERT_TRUE(WaitTitle(*host_, 1, "pressed 0"));
  ClickPage(3);
  ASSERT_TRUE(WaitTitle(*host_, 1, "pressed 2"));
  EXPECT_TRUE(WaitStderr("context menu of browser " + std::to_string(browser_id) + ": none"));
  // A menu would hold the keyboard: the next key reaching the page shows there is none.
  x_.PressKey("z");
  EXPECT_TRUE(WaitTitle(*host_, 1, "d:z u:z"));
}

TEST_F(DevModeTest, FlagOnMenuHoldsTheEngineItemsThenTheDeveloperItems) {
  uint32_t browser_id = OpenKeyPage(/*developer_lock=*/0);
  int shown_before = ShownTopLevels();
  ClickPage(3);
  std::string said = "context menu of browser " + std::to_string(browser_id) + ": ";
  ASSERT_TRUE(WaitStderr(said)) << program_.process().Stderr();
  std::string err = program_.process().Stderr();
  size_t at = err.find(said) + said.size();
  std::string menu = err.substr(at, err.find('\n', at) - at);
  const std::string ours = " | - | _Show DevTools | Close DevTools | - | Inspect Element";
  ASSERT_GT(menu.size(), ours.size()) << menu;
  EXPECT_EQ(menu.substr(menu.size() - ours.size()), ours) << menu;
  std::string engine_items = menu.substr(0, menu.size() - ours.size());
  EXPECT_EQ(engine_items.find("Inspect"), std::string::npos) << "WebKit's own inspector entry is not offered twice";
  EXPECT_EQ(engine_items.find("inspect-element"), std::string::npos) << menu;
  EXPECT_NE(engine_items.find("reload"), std::string::npos) << "the engine's page items come first: " << menu;
  EXPECT_EQ(menu.find("- | -"), std::string::npos) << "one separator between the groups: " << menu;
  EXPECT_TRUE(WaitUntil([&] { return ShownTopLevels() > shown_before; })) << "the menu is on screen";
  x_.PressKey("Escape");
  EXPECT_TRUE(WaitUntil([&] { return ShownTopLevels() == shown_before; })) << "Escape closes it";
}

}  // namespace
}  // namespace harness

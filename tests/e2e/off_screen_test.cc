// Off-screen browsers end to end: the real program with no X server at all, a host that maps the
// frames' pools from the frame socket, reads the pixels and sends input.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <functional>
#include <string>

#include "browser_fixture.h"
#include "off_screen_host.h"
#include "platform/wayland_compositor.h"

namespace harness {
namespace {

// A page of four known colours, one a quadrant, at 320 × 200.
const char kQuadrants[] =
    "<html><head><title>Quadrants</title><style>body{margin:0;overflow:hidden}"
    "div{position:absolute;width:160px;height:100px}</style></head><body>"
    "<div style='left:0;top:0;background:#ff0000'></div><div style='left:160px;top:0;background:#00ff00'></div>"
    "<div style='left:0;top:100px;background:#0000ff'></div>"
    "<div style='left:160px;top:100px;background:#ffff00'></div></body></html>";

// A button over the page's top half and a text field below it.
const char kInputPage[] =
    "<html><head><title>Loading</title><style>body{margin:0}button{position:absolute;left:0;top:0;width:320px;"
    "height:100px}input{position:absolute;left:0;top:120px;width:320px;height:40px}</style></head><body>"
    "<button onclick=\"document.title='clicked'\">Press</button><input id='field' "
    "oninput=\"document.title='typed ' + this.value\"><script>document.title='Ready'</script></body></html>";

constexpr uint32_t kPress = 1, kRelease = 2;

ProgramOptions OffScreenOnly(const TestDir&) {
  ProgramOptions options;
  options.args.push_back("--off-screen-rendering-enabled");
  // No X server at all, and no desktop's Wayland display either.
  options.display = "\x01unset";
  options.extra_env["WAYLAND_DISPLAY"] = "\x01unset";
  return options;
}

class OffScreenTest : public BrowserFixture {
 protected:
  explicit OffScreenTest(const std::function<ProgramOptions(const TestDir&)>& options = OffScreenOnly)
      : BrowserFixture(options) {}

  void SetUp() override {
    BrowserFixture::SetUp();
    if (host_) frames_ = std::make_unique<OffScreenHost>(*host_);
  }

  // Creates an off-screen browser and waits for 102; the frame socket is connected on the first.
  void CreateOffScreen(uint32_t window, uint32_t width, uint32_t height, const std::string& path,
                       const std::string& html, uint32_t scale = 0) {
    http_.Serve(path, {"text/html", html});
    ASSERT_TRUE(Send(*host_, CreateOffScreenFrame(window, width, height, http_.Url(path), 0, scale)));
    auto created = host_->WaitFrame([window](const FrameReader& f) {
      return f.type() == hostframe::kBrowserCreated && f.GetU32(Field::kWindowId) == window;
    });
    ASSERT_TRUE(created);
    EXPECT_EQ(FrameReader(*created).GetU32(Field::kBrowserWindow), 0u) << "an off-screen browser has no X window";
    if (frames_->frame_socket() < 0) {
      ASSERT_TRUE(frames_->ConnectFrameSocket());
    }
  }

  // Clicks at (x, y) in the window's page.
  void Click(uint32_t window, int x, int y) {
    EXPECT_TRUE(Send(*host_, PointerFrame(window, 0, x, y)));
    EXPECT_TRUE(Send(*host_, PointerFrame(window, kPress, x, y, 1)));
    EXPECT_TRUE(Send(*host_, PointerFrame(window, kRelease, x, y, 1)));
  }

  void Type(uint32_t window, std::initializer_list<uint32_t> evdev_keys) {
    for (uint32_t key : evdev_keys) {
      EXPECT_TRUE(Send(*host_, KeyFrame(window, key, true)));
      EXPECT_TRUE(Send(*host_, KeyFrame(window, key, false)));
    }
  }

  // Frames of the window until one shows the quadrants of kQuadrants at `scale`.
  std::optional<SeenFrame> QuadrantsFrame(uint32_t window, uint32_t scale = 1) {
    return frames_->FrameWhere(window, [scale](const SeenFrame& f) {
      const uint32_t w = 160 * scale, h = 100 * scale;
      return f.width >= 2 * w && f.height >= 2 * h && f.AllOf(0xFF0000, 0, 0, w, h) && f.AllOf(0x00FF00, w, 0, w, h) &&
             f.AllOf(0x0000FF, 0, h, w, h) && f.AllOf(0xFFFF00, w, h, w, h);
    });
  }

  std::unique_ptr<OffScreenHost> frames_;
};

TEST_F(OffScreenTest, APageOfKnownColoursArrivesPixelExactWithNoXServer) {
  CreateOffScreen(1, 320, 200, "/quadrants.html", kQuadrants);
  auto frame = QuadrantsFrame(1);
  ASSERT_TRUE(frame) << "no frame showed the page's four colours";
  EXPECT_EQ(frame->width, 320u);
  EXPECT_EQ(frame->height, 200u);
  EXPECT_EQ(frame->scale, 1u);
  EXPECT_GE(frame->stride, 320u * 4);
  EXPECT_GE(frame->sequence, 1u);
  EXPECT_FALSE(frame->damage.empty());
  // The page's other notifications are a windowed browser's.
  EXPECT_TRUE(WaitTitle(*host_, 1, "Quadrants"));
  EXPECT_EQ(EvaluateJson(1, "innerWidth + 'x' + innerHeight"), "\"320x200\"");
}

TEST_F(OffScreenTest, ResizeGivesFramesOfTheNewSize) {
  CreateOffScreen(1, 320, 200, "/quadrants.html", kQuadrants);
  ASSERT_TRUE(QuadrantsFrame(1));
  FrameWriter resize(hostframe::kResizeOffScreen);
  resize.Set(Field::kWindowId, 1).Set(Field::kWidth, 400).Set(Field::kHeight, 260);
  ASSERT_TRUE(Send(*host_, resize));
  auto frame = frames_->FrameWhere(1, [](const SeenFrame& f) { return f.width == 400 && f.height == 260; });
  ASSERT_TRUE(frame) << "no frame of the new size";
  EXPECT_TRUE(frame->AllOf(0xFF0000, 0, 0, 160, 100));
  EXPECT_EQ(EvaluateJson(1, "innerWidth + 'x' + innerHeight"), "\"400x260\"");
}

// A window that is resized again and again draws into new pools: the host hears of each old one
// that went, and keeps only a few mapped (before, every pool ever sent stayed mapped).
TEST_F(OffScreenTest, PoolsThatGoAreLetGoOfByTheHost) {
  CreateOffScreen(1, 320, 200, "/quadrants.html", kQuadrants);
  ASSERT_TRUE(QuadrantsFrame(1));
  constexpr int kResizes = 12;
  for (int i = 1; i <= kResizes; ++i) {
    const uint32_t width = 320 + 16 * i, height = 200 + 8 * i;
    FrameWriter resize(hostframe::kResizeOffScreen);
    resize.Set(Field::kWindowId, 1).Set(Field::kWidth, width).Set(Field::kHeight, height);
    ASSERT_TRUE(Send(*host_, resize));
    ASSERT_TRUE(frames_->FrameWhere(1, [&](const SeenFrame& f) { return f.width == width && f.height == height; }))
        << "no frame at " << width << "x" << height;
  }
  // The pools of the sizes before go once their frames are given back; the host reads of it with
  // its next frames.
  EXPECT_TRUE(WaitUntil([&] {
    frames_->NextFrame(1, std::chrono::milliseconds(100));
    return frames_->mapped_pools() <= 6;
  })) << frames_->mapped_pools() << " pools mapped after " << kResizes << " sizes, " << frames_->pools_gone()
      << " heard gone";
  EXPECT_GE(frames_->pools_gone(), kResizes / 2);
}

// The scale a browser is made with, the host's later one and the page's own ("Prompt.DSF") each
// give frames of that many buffer pixels a logical one, and the page its devicePixelRatio.
TEST_F(OffScreenTest, EachScaleGivesFramesOfItsSize) {
  CreateOffScreen(1, 320, 200, "/quadrants.html", kQuadrants, 2);
  ASSERT_TRUE(WaitTitle(*host_, 1, "Quadrants"));
  struct Case {
    const char* how;
    std::function<void()> set;
    uint32_t scale;
  };
  auto host_sets = [&](uint32_t scale) {
    FrameWriter frame(hostframe::kSetOffScreenScale);
    frame.Set(Field::kWindowId, 1).Set(Field::kScale, scale);
    EXPECT_TRUE(Send(*host_, frame));
  };
  auto page_asks = [&](const std::string& value) {
    EXPECT_EQ(EvaluateJson(1, "cefQuery({request: 'Prompt.DSF:" + value + "'}) > 0"), "true");
  };
  const Case cases[] = {
      {"made at 2", [] {}, 2},
      {"the host's 1", [&] { host_sets(1); }, 1},
      {"the page's 2", [&] { page_asks("2"); }, 2},
      {"the page's 0, at least 1", [&] { page_asks("0"); }, 1},
      {"the page's 1.5, a whole 2", [&] { page_asks("1.5"); }, 2},
      {"the host's 1 again", [&] { host_sets(1); }, 1},
      {"the host's 9, at most 2", [&] { host_sets(9); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    c.set();
    auto frame = QuadrantsFrame(1, c.scale);
    ASSERT_TRUE(frame) << "no frame at scale " << c.scale;
    EXPECT_EQ(frame->scale, c.scale);
    EXPECT_EQ(frame->width, 320u * c.scale);
    EXPECT_EQ(frame->height, 200u * c.scale);
    EXPECT_TRUE(WaitUntil([&] { return EvaluateJson(1, "devicePixelRatio") == std::to_string(c.scale); }))
        << EvaluateJson(1, "devicePixelRatio");
    EXPECT_EQ(EvaluateJson(1, "innerWidth + 'x' + innerHeight"), "\"320x200\"") << "the page is laid out as before";
  }
}

// A page is begun at the scale its browser is made with: the window takes its display's scale only
// once it has shown something, and a page begun before that would be laid out and drawn at 1 first.
// The host's address given before then waits the same way; the host's own scale ends the wait.
TEST_F(OffScreenTest, APageBeginsAtTheScaleItsBrowserIsMadeWith) {
  const std::string page =
      "<html><head><script>var first = devicePixelRatio;</script></head><body style='margin:0;background:#0000ff'>"
      "<script>addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() => {"
      "document.title = 'drawn at ' + first + ' and ' + devicePixelRatio; })));</script></body></html>";
  http_.Serve("/scale.html", {"text/html", page});
  struct Case {
    const char* how;
    uint32_t made_at;
    bool address_when_made;
    uint32_t host_scale;  // set at once after the browser is made; 0: none
    const char* drawn;    // what the page's title ends with
  };
  const Case cases[] = {
      {"made at 1", 1, true, 0, "drawn at 1 and 1"},
      {"made at 2", 2, true, 0, "drawn at 2 and 2"},
      {"made at 2, its address from the host once made", 2, false, 0, "drawn at 2 and 2"},
      {"made at 2, the host's 1 once made", 2, true, 1, " and 1"},
  };
  uint32_t window = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ++window;
    const std::string url = http_.Url("/scale.html");
    ASSERT_TRUE(Send(*host_, CreateOffScreenFrame(window, 200, 100, c.address_when_made ? url : "", 0, c.made_at)));
    ASSERT_TRUE(host_->WaitFrame([window](const FrameReader& f) {
      return f.type() == hostframe::kBrowserCreated && f.GetU32(Field::kWindowId) == window;
    }));
    if (frames_->frame_socket() < 0) {
      ASSERT_TRUE(frames_->ConnectFrameSocket());
    }
    if (!c.address_when_made) {
      FrameWriter load(hostframe::kLoadUrl);
      load.Set(Field::kWindowId, window).SetText(Field::kUrl, url);
      ASSERT_TRUE(Send(*host_, load));
    }
    if (c.host_scale) {
      FrameWriter scale(hostframe::kSetOffScreenScale);
      scale.Set(Field::kWindowId, window).Set(Field::kScale, c.host_scale);
      ASSERT_TRUE(Send(*host_, scale));
    }
    const std::string drawn = c.drawn;
    EXPECT_TRUE(host_->WaitFrame([&](const FrameReader& f) {
      const std::string title = f.type() == hostframe::kTitleChanged && f.GetU32(Field::kWindowId) == window
                                    ? f.GetText(Field::kTitle) : "";
      return title.rfind("drawn at ", 0) == 0 && title.size() >= drawn.size() &&
             title.compare(title.size() - drawn.size(), drawn.size(), drawn) == 0;
    }));
    const uint32_t scale = c.host_scale ? c.host_scale : c.made_at;
    EXPECT_TRUE(frames_->FrameWhere(window, [scale](const SeenFrame& f) {
      return f.scale == scale && f.width == 200 * scale && f.height == 100 * scale && f.AllOf(0x0000FF, 0, 0, f.width, f.height);
    }));
  }
}

// A host's smooth scroll and its wheel clicks each move a page down (a browser each, so that one's
// scrolling cannot pass for the other's).
TEST_F(OffScreenTest, ScrollAndWheelMoveThePage) {
  struct Case {
    const char* how;
    uint32_t action;
    int dy;
  };
  const Case cases[] = {{"scroll by 150 pixels", 3, 150}, {"two wheel clicks", 4, 2}};
  const std::string tall =
      "<html><head><title>Tall</title></head><body style='margin:0'>"
      "<div style='height:5000px;background:linear-gradient(#f00,#00f)'></div></body></html>";
  for (uint32_t window = 1; window <= std::size(cases); ++window) {
    CreateOffScreen(window, 320, 200, "/tall.html", tall);
    ASSERT_TRUE(WaitTitle(*host_, window, "Tall"));
    ASSERT_TRUE(frames_->NextFrame(window));
  }
  for (uint32_t window = 1; window <= std::size(cases); ++window) {
    const Case& c = cases[window - 1];
    SCOPED_TRACE(c.how);
    ASSERT_EQ(EvaluateJson(window, "scrollY"), "0");
    ASSERT_TRUE(Send(*host_, PointerFrame(window, 0, 160, 100)));
    ASSERT_TRUE(Send(*host_, PointerFrame(window, c.action, 160, 100, 0, 0, c.dy)));
    EXPECT_TRUE(WaitUntil([&] { return std::atoi(EvaluateJson(window, "scrollY").c_str()) > 0; }))
        << "scrollY stayed " << EvaluateJson(window, "scrollY");
  }
}

TEST_F(OffScreenTest, AClickAndTypedKeysReachThePage) {
  CreateOffScreen(1, 320, 200, "/input.html", kInputPage);
  // Ready once the button and the field exist; drawn once a frame shows the button.
  ASSERT_TRUE(WaitTitle(*host_, 1, "Ready"));
  ASSERT_TRUE(frames_->FrameWhere(1, [](const SeenFrame& f) { return f.At(5, 5) != f.At(5, 110); }));
  Click(1, 160, 50);
  ASSERT_TRUE(WaitTitle(*host_, 1, "clicked")) << "the click did not reach the button";
  Click(1, 160, 140);
  ASSERT_TRUE(WaitUntil([&] { return EvaluateJson(1, "document.activeElement.id") == "\"field\""; }))
      << "the click did not give the field the focus";
  // h, i, then Shift+1: "hi!"
  Type(1, {35, 23});
  ASSERT_TRUE(Send(*host_, KeyFrame(1, 42, true)));
  Type(1, {2});
  ASSERT_TRUE(Send(*host_, KeyFrame(1, 42, false)));
  EXPECT_TRUE(WaitTitle(*host_, 1, "typed hi!")) << "the keys did not reach the field";
}

// The host's input method: a composition shows in the field as it goes, finished text (not ASCII)
// takes its place, and the host hears where the caret is while a field has the keyboard.
TEST_F(OffScreenTest, TheHostsInputMethodComposesAndCommitsTextAndHearsWhereTheCaretIs) {
  CreateOffScreen(1, 320, 200, "/input.html", kInputPage);
  ASSERT_TRUE(WaitTitle(*host_, 1, "Ready"));
  ASSERT_TRUE(frames_->FrameWhere(1, [](const SeenFrame& f) { return f.At(5, 5) != f.At(5, 110); }));
  auto caret = [&](bool editing) {
    return host_->WaitFrame([editing](const FrameReader& f) {
      return f.type() == hostframe::kOffScreenCaret && f.GetU32(Field::kWindowId) == 1 &&
             (f.GetU32(Field::kEditing) != 0) == editing && (!editing || f.GetU32(Field::kHeight) > 0);
    });
  };
  Click(1, 160, 140);
  auto editing = caret(true);
  ASSERT_TRUE(editing) << "the host did not hear that the field has the keyboard";
  const FrameReader at(*editing);
  EXPECT_GE(at.GetI32(Field::kY), 120) << "the caret is not in the field";
  EXPECT_LE(at.GetI32(Field::kY) + static_cast<int>(at.GetU32(Field::kHeight)), 160 + 1);
  EXPECT_LT(at.GetI32(Field::kX), 320);

  auto text = [&](uint32_t kind, const std::string& value, uint32_t cursor = 0) {
    FrameWriter frame(hostframe::kOffScreenText);
    frame.Set(Field::kWindowId, 1).Set(Field::kTextKind, kind).Set(Field::kCursor, cursor).SetText(Field::kText, value);
    EXPECT_TRUE(Send(*host_, frame));
  };
  auto value = [&] { return EvaluateJson(1, "document.getElementById('field').value"); };
  text(1, "n\u0303", 2);  // n and a combining tilde, as a composition
  EXPECT_TRUE(WaitUntil([&] { return value() == "\"n\u0303\""; })) << value();
  text(0, "\u00f1a\u2713");  // ñ, a, ✓: in place of the composition
  EXPECT_TRUE(WaitTitle(*host_, 1, "typed \u00f1a\u2713")) << value();
  text(1, "x", 1);
  text(1, "", 0);  // the composition given up: the field is as before it
  EXPECT_TRUE(WaitUntil([&] { return value() == "\"\u00f1a\u2713\""; })) << value();

  Click(1, 160, 50);
  EXPECT_TRUE(caret(false)) << "the host did not hear that no field has the keyboard any more";
  // With no field to take it, text goes nowhere.
  text(0, "lost");
  EXPECT_TRUE(WaitTitle(*host_, 1, "clicked"));
  EXPECT_EQ(value(), "\"\u00f1a\u2713\"");
}

// The cursor a page wants where the pointer is comes to the host as a picture with its hot spot,
// and a part of the page that wants none hides it.
TEST_F(OffScreenTest, TheCursorThePageWantsComesToTheHost) {
  const char page[] =
      "<html><head><title>Cursors</title><style>body{margin:0}div{position:absolute;top:0;width:100px;height:200px}"
      "</style></head><body><div style='left:0;cursor:default'></div><div style='left:100px;cursor:pointer'></div>"
      "<div style='left:200px;cursor:none'></div></body></html>";
  CreateOffScreen(1, 300, 200, "/cursors.html", page);
  ASSERT_TRUE(WaitTitle(*host_, 1, "Cursors"));
  ASSERT_TRUE(frames_->NextFrame(1));
  struct Case {
    const char* cursor;
    int x;
    bool shown;
    const char* unlike;  // a cursor seen before that this one is not (the last one may still come first)
  };
  const Case cases[] = {{"default", 50, true, nullptr},
                        {"pointer", 150, true, "default"},
                        {"none", 250, false, nullptr},
                        {"default again", 50, true, nullptr}};
  std::map<std::string, SeenFrame> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor);
    // The pointer comes in from elsewhere each time: the page sets its cursor anew.
    ASSERT_TRUE(Send(*host_, PointerFrame(1, 5, 0, 0)));
    ASSERT_TRUE(Send(*host_, PointerFrame(1, 0, c.x, 100)));
    std::optional<SeenFrame> cursor;
    // The cursor for the place it was moved to is the last one asked for: wait until one of the
    // wanted kind comes.
    ASSERT_TRUE(WaitUntil([&] {
      while (auto next = frames_->NextCursor(1, std::chrono::milliseconds(200))) cursor = next;
      return cursor && (cursor->width > 0) == c.shown && (!c.unlike || cursor->pixels != seen[c.unlike].pixels);
    })) << "no cursor of the wanted kind came";
    if (!c.shown) continue;
    EXPECT_GT(cursor->height, 0u);
    EXPECT_GE(cursor->x, 0);
    EXPECT_LT(cursor->x, static_cast<int>(cursor->width));
    EXPECT_GE(cursor->y, 0);
    EXPECT_LT(cursor->y, static_cast<int>(cursor->height));
    seen[c.cursor] = *cursor;
  }
  EXPECT_EQ(seen["default"].pixels, seen["default again"].pixels);
}

// A select's list opens as a popup of the browser's, placed under the select; a click on it or the
// keys choose, a click elsewhere closes it without a choice, and each time the host hears it close.
TEST_F(OffScreenTest, ASelectsListOpensAsAPopupAndTakesAChoice) {
  const char page[] =
      "<html><head><title>Loading</title><style>body{margin:0}select{position:absolute;left:20px;top:10px;"
      "width:200px;height:30px;font-size:16px}</style></head><body><select id='s' "
      "onchange=\"document.title='chose ' + this.value\"><option value='a'>Alpha</option><option value='b'>Beta"
      "</option><option value='c'>Gamma</option></select><script>document.title='Ready'</script></body></html>";
  CreateOffScreen(1, 320, 240, "/select.html", page);
  ASSERT_TRUE(WaitTitle(*host_, 1, "Ready"));
  ASSERT_TRUE(frames_->FrameWhere(1, [](const SeenFrame& f) { return f.At(100, 25) != f.At(100, 200); }));
  struct Case {
    const char* how;
    std::function<void(const SeenFrame& list)> choose;
    const char* value;  // the select's value after it
  };
  const Case cases[] = {
      // Three rows: the middle of the list is the second.
      {"a click on the middle row", [&](const SeenFrame& list) {
         Click(1, list.x + static_cast<int>(list.width / list.scale / 2), list.y + static_cast<int>(list.height / list.scale / 2));
       }, "b"},
      // The list opens on the chosen row: one down is the third.
      {"Down and Enter", [&](const SeenFrame&) { Type(1, {108, 28}); }, "c"},
      {"a click outside the list", [&](const SeenFrame&) { Click(1, 300, 230); }, "c"},
      {"Escape", [&](const SeenFrame&) { Type(1, {1}); }, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Click(1, 120, 25);
    auto list = frames_->NextPopupFrame(1);
    ASSERT_TRUE(list) << "the select's list did not open";
    EXPECT_GE(list->y, 10) << "the list is not under the select's top";
    EXPECT_NEAR(list->x, 20, 40) << "the list is not at the select";
    EXPECT_GE(list->height / list->scale, 40u) << "a list of three rows is taller";
    c.choose(*list);
    EXPECT_TRUE(frames_->WaitPopupGone(1, list->popup)) << "the host did not hear the list close";
    EXPECT_TRUE(WaitUntil([&] { return EvaluateJson(1, "document.getElementById('s').value") == std::string("\"") + c.value + "\""; }))
        << EvaluateJson(1, "document.getElementById('s').value");
  }
  EXPECT_EQ(EvaluateJson(1, "document.title"), "\"chose c\"") << "a closing without a choice changed the page";
}

TEST_F(OffScreenTest, ABrowserThatDrawsNothingNewHoldsNoFrameAndTheHostsBuffersAreItsOwn) {
  CreateOffScreen(1, 320, 200, "/quadrants.html", kQuadrants);
  auto kept = frames_->NextFrame(1, kDeadline, /*keep=*/true);
  ASSERT_TRUE(kept);
  // A buffer that is not the host's, or not of that window, is refused and changes nothing.
  for (uint32_t window : {1u, 2u}) {
    FrameWriter release(hostframe::kReleaseFrame);
    release.Set(Field::kWindowId, window).Set(Field::kBuffer, static_cast<int64_t>(kept->buffer + 1000));
    ASSERT_TRUE(Send(*host_, release));
  }
  // Held, the browser sends nothing new however its page changes; given back, the change comes.
  ASSERT_TRUE(WaitTitle(*host_, 1, "Quadrants"));
  ASSERT_EQ(EvaluateJson(1, "document.querySelector('div').style.background = '#123456'; 1"), "1");
  EXPECT_FALSE(frames_->NextFrame(1, std::chrono::seconds(2))) << "a frame came while the host held the last";
  frames_->Release(1, kept->buffer);
  EXPECT_TRUE(frames_->FrameWhere(1, [](const SeenFrame& f) { return f.AllOf(0x123456, 0, 0, 160, 100); }))
      << "the page's change did not come after the buffer was given back";
}

// The same program serves windowed browsers on the X server and off-screen ones, for two hosts.
ProgramOptions OffScreenBesideX(const TestDir&) {
  ProgramOptions options;
  options.args.push_back("--off-screen-rendering-enabled");
  options.extra_env["WAYLAND_DISPLAY"] = "\x01unset";
  return options;
}

class OffScreenBesideWindowedTest : public OffScreenTest {
 protected:
  OffScreenBesideWindowedTest() : OffScreenTest(OffScreenBesideX) {}
};

TEST_F(OffScreenBesideWindowedTest, TwoHostsOneWindowedOneOffScreenEachGetTheirPage) {
  HostConnection other(program_.SocketPath());
  ASSERT_TRUE(other.WaitType(hostframe::kConnected));
  http_.Serve("/other.html", {"text/html", "<html><head><title>Other</title></head><body></body></html>"});
  Window window = x_.CreateWindow("host", 40, 40, 400, 300);
  ASSERT_FALSE(CreateBrowser(other, 7, window, http_.Url("/other.html")).empty());
  CreateOffScreen(1, 320, 200, "/quadrants.html", kQuadrants);
  EXPECT_TRUE(QuadrantsFrame(1)) << "the off-screen page did not arrive";
  EXPECT_TRUE(WaitTitle(other, 7, "Other")) << "the windowed page did not load";
  // Each host hears only of its own browsers.
  for (const auto& f : other.history()) EXPECT_NE(FrameReader(f).type(), hostframe::kFrameSocket);
}

// Without the switch there is no private display: the command makes nothing, and says why.
class NoOffScreenTest : public BrowserFixture {};

TEST_F(NoOffScreenTest, ACreateWithoutTheSwitchMakesNoBrowserAndTheLogSaysWhy) {
  ASSERT_TRUE(Send(*host_, CreateOffScreenFrame(1, 320, 200, http_.Url("/red.html"))));
  EXPECT_TRUE(WaitStderr("no off-screen browser without the switch off-screen-rendering-enabled"));
  EXPECT_FALSE(host_->WaitType(hostframe::kBrowserCreated, std::chrono::seconds(1)));
}

// On a Wayland desktop the host's windows are X windows (of the desktop's X server): the program
// must take the X server as its display even when a Wayland display is there.
struct DesktopDisplay {
  DesktopDisplay() {
    char folder[] = "/tmp/trell-desktop-XXXXXX";
    if (!mkdtemp(folder)) return;
    this->folder = folder;
    std::string error;
    display = platform::WaylandCompositor::Start(this->folder + "/wayland-0", {[](platform::WaylandFrame) {}, [](uint32_t, uint32_t) {}},
                                                 &error);
    EXPECT_TRUE(display) << error;
  }
  ~DesktopDisplay() {
    display.reset();
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }
  std::string folder;
  std::unique_ptr<platform::WaylandCompositor> display;
};

class WaylandDesktopTest : public DesktopDisplay, public BrowserFixture {
 protected:
  WaylandDesktopTest()
      : BrowserFixture([this](const TestDir&) {
          ProgramOptions options;
          options.extra_env["WAYLAND_DISPLAY"] = folder + "/wayland-0";
          return options;
        }) {}
};

TEST_F(WaylandDesktopTest, BrowsersStillGoIntoTheHostsXWindows) {
  Window window = x_.CreateWindow("host", 40, 40, 400, 300);
  Frame created = CreateBrowser(*host_, 1, window, http_.Url("/red.html"));
  ASSERT_FALSE(created.empty());
  EXPECT_NE(FrameReader(created).GetU32(Field::kBrowserWindow), 0u);
  EXPECT_TRUE(WaitTitle(*host_, 1, "Red page"));
}

}  // namespace
}  // namespace harness

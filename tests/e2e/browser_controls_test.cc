// A host's controls of one browser, each seen where it shows: zoom and visibility and focus from the
// page, the user agent from the page and the server, the same-origin policy from a page's fetch of
// another origin, a picture of the view as a PNG back in frames or in a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "browser_fixture.h"

namespace harness {
namespace {

// With no margin the red covers the whole view, so one pixel tells whether the view is drawn.
constexpr char kPage[] =
    "<html><head><title>Controls</title></head><body style='margin:0;background:#ff0000'></body></html>";

class BrowserControlsTest : public BrowserFixture {
 protected:
  // The base class goes first, since OpenPage needs the host connection it makes.
  void SetUp() override {
    BrowserFixture::SetUp();
    host_window_ = OpenPage(1, "/controls.html", kPage);
  }

  // Sends a command that consists of the window id and one number. The window is 1, the one SetUp
  // opened.
  void Control(hostframe::FrameType type, Field field, uint32_t value) {
    FrameWriter f(type);
    f.Set(Field::kWindowId, 1).Set(field, value);
    ASSERT_TRUE(host_->Send(f));
  }

  // Asks again until the page gives the value, because commands take effect some time after they
  // are sent. The expected value is JSON, so a string needs its quotes: "\"hidden\"", not
  // "hidden".
  bool WaitEvaluate(const std::string& script, const std::string& json) {
    return WaitUntil([&] { return EvaluateJson(1, script) == json; });
  }

  // Returns once the load has ended, so that a script evaluated next runs in the new page.
  void Reload() {
    FrameWriter nav(hostframe::kNavigate);
    nav.Set(Field::kWindowId, 1).Set(Field::kNavigationCode, 4);
    ASSERT_TRUE(host_->Send(nav));
    ASSERT_TRUE(WaitLoad(*host_, 1, 1));
  }

  // The capture's answer, its pieces joined: status and text.
  std::pair<uint32_t, std::string> Capture(uint32_t window, const std::string& path) {
    FrameWriter ask(hostframe::kCapture);
    ask.Set(Field::kWindowId, window).Set(Field::kRequestId, ++request_id_).SetText(Field::kPath, path);
    EXPECT_TRUE(host_->Send(ask));
    std::pair<uint32_t, std::string> answer;
    for (;;) {
      auto piece = host_->WaitFrame([&](const FrameReader& f) {
        // Matching the id keeps an answer to an earlier request from being taken for this one.
        return f.type() == hostframe::kCaptureResult && f.GetU32(Field::kRequestId) == request_id_;
      });
      // 99 is a status no test expects, so a missing answer fails the comparison and shows its
      // text there.
      if (!piece) return {99, "(no answer)"};
      FrameReader f(*piece);
      answer.first = f.GetU32(Field::kStatus);
      answer.second += f.GetText(Field::kText);
      if (f.Get(Field::kMore) == 0) return answer;
    }
  }

  Window host_window_ = 0;
  // Raised before each use, so the first id is 1. Captures, finds and prints share it, and no two
  // requests of a test have the same id.
  uint32_t request_id_ = 0;
};

// Gathers six bits per character and gives out a byte as soon as eight are there. For "YQ==" the
// digits 24 and 16 make 1552 in twelve bits; shifted right by four that is 97, "a".
std::string Base64Decode(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    size_t at = kAlphabet.find(c);
    // Padding and line breaks are not in the alphabet and are skipped.
    if (at == std::string::npos) continue;
    // Old bits are never cleared: they have been written out already, the mask below hides them,
    // and they fall off the top of the unsigned value.
    bits = (bits << 6) | static_cast<uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// The size a PNG says it has (its header chunk comes first).
std::pair<uint32_t, uint32_t> PngSize(const std::string& png) {
  // 24 bytes reach to the end of the height: 8 of signature, 4 of chunk length, 4 of chunk type,
  // then 4 each for width and height. Anything shorter or with another signature gives 0 by 0.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto u32 = [&](size_t at) {
    // PNG numbers have their highest byte first: 00 00 01 90 is 256 + 144 = 400.
    return (uint32_t{static_cast<uint8_t>(png[at])} << 24) | (uint32_t{static_cast<uint8_t>(png[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(png[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(png[at + 3])};
  };
  return {u32(16), u32(20)};
}

TEST_F(BrowserControlsTest, ZoomChangesTheCssViewport) {
  ASSERT_EQ(EvaluateJson(1, "innerWidth"), "400");
  // At 200 percent a CSS pixel covers two pixels of the view, so the 400 wide view is 200 CSS
  // pixels wide.
  Control(hostframe::kSetZoom, Field::kZoomPercent, 200);
  EXPECT_TRUE(WaitEvaluate("innerWidth", "200"));
  Control(hostframe::kSetZoom, Field::kZoomPercent, 0);  // as made
  EXPECT_TRUE(WaitEvaluate("innerWidth", "400"));
}

TEST_F(BrowserControlsTest, TheUserAgentIsTheHostsFromTheNextRequestOn) {
  FrameWriter set(hostframe::kSetUserAgent);
  set.Set(Field::kWindowId, 1).SetText(Field::kUserAgent, "TrellHost/1.0 (test)");
  ASSERT_TRUE(host_->Send(set));
  // The reload makes the request that carries the new name; the test then checks it both in the
  // page and in what the server received.
  Reload();
  EXPECT_EQ(EvaluateJson(1, "navigator.userAgent"), "\"TrellHost/1.0 (test)\"");
  EXPECT_NE(http_.last_request("/controls.html").find("User-Agent: TrellHost/1.0 (test)"), std::string::npos)
      << http_.last_request("/controls.html");
  // The same frame is sent again with an empty name, which brings back the engine's own.
  set.SetText(Field::kUserAgent, "");
  ASSERT_TRUE(host_->Send(set));
  Reload();
  EXPECT_NE(EvaluateJson(1, "navigator.userAgent").find("AppleWebKit"), std::string::npos);
}

TEST_F(BrowserControlsTest, HiddenTheViewIsUnmappedAndThePageKnowsIt) {
  Control(hostframe::kSetVisible, Field::kVisible, 0);
  EXPECT_TRUE(WaitEvaluate("document.visibilityState", "\"hidden\""));
  // The page's state and the screen are checked apart, since the page could report itself hidden
  // while its pixels stay.
  EXPECT_TRUE(WaitUntil([&] { return x_.PixelAt(host_window_, 200, 150) != 0xff0000; }));
  Control(hostframe::kSetVisible, Field::kVisible, 1);
  EXPECT_TRUE(WaitEvaluate("document.visibilityState", "\"visible\""));
  EXPECT_TRUE(WaitUntil([&] { return x_.PixelAt(host_window_, 200, 150) == 0xff0000; }));
}

TEST_F(BrowserControlsTest, FocusIsGivenAndTakenAndTheHostHearsOfIt) {
  // Waits for the notice with the given state. It must name the window and carry a browser id
  // other than 0.
  auto focus = [&](uint32_t focused) {
    return host_->WaitFrame([=](const FrameReader& f) {
      return f.type() == hostframe::kFocusChanged && f.GetU32(Field::kWindowId) == 1 &&
             f.GetU32(Field::kFocused) == focused && f.GetU32(Field::kBrowserId) != 0;
    });
  };
  Control(hostframe::kSetFocus, Field::kFocused, 1);
  EXPECT_TRUE(focus(1));
  EXPECT_TRUE(WaitEvaluate("document.hasFocus()", "true"));
  Control(hostframe::kSetFocus, Field::kFocused, 0);
  EXPECT_TRUE(focus(0));
  EXPECT_TRUE(WaitEvaluate("document.hasFocus()", "false"));
}

TEST_F(BrowserControlsTest, TheSameOriginPolicyKeepsAnotherOriginsDataFromThePage) {
  http_.Serve("/data.txt", {"text/plain", "secret"});
  // The same server under another host name is another origin. The trailing 1 gives the evaluation
  // a plain value at once; the fetch ends later and leaves its outcome in window.got, which is
  // polled.
  const std::string fetch = "fetch('" + http_.UrlOn("localhost", "/data.txt") +
                            "').then((r) => r.text(), (e) => 'refused: ' + e.name).then((t) => { window.got = t; }); 1";
  // As the program always was: no policy, the other origin's answer is read.
  EvaluateJson(1, fetch);
  EXPECT_TRUE(WaitEvaluate("window.got || ''", "\"secret\""));
  Control(hostframe::kSetSameOrigin, Field::kSameOrigin, 1);
  // The new page also has no window.got, so the answer read under the old setting cannot be taken
  // for the new one.
  Reload();
  EvaluateJson(1, fetch);
  EXPECT_TRUE(WaitEvaluate("window.got || ''", "\"refused: TypeError\""));
}

TEST_F(BrowserControlsTest, FindCountsTheMatchesStepsThroughThemAndSelectsEach) {
  // A single paragraph holds one text node, so the selection's anchorOffset counts from the start
  // of the sentence.
  EvaluateJson(1, "document.body.innerHTML = '<p>apple banana apple cherry Apple</p>'; 1");
  auto find = [&](const std::string& text, uint32_t options) {
    FrameWriter ask(hostframe::kFindInPage);
    ask.Set(Field::kWindowId, 1).Set(Field::kRequestId, ++request_id_).Set(Field::kFindOptions, options);
    ask.SetText(Field::kText, text);
    EXPECT_TRUE(host_->Send(ask));
    auto result = host_->WaitFrame([&](const FrameReader& f) {
      return f.type() == hostframe::kFindResult && f.GetU32(Field::kRequestId) == request_id_;
    });
    return result ? std::make_pair(FrameReader(*result).GetU32(Field::kMatches), FrameReader(*result).GetU32(Field::kCurrent))
                  : std::make_pair(99u, 99u);
  };
  // Bits that can be combined: kWrap | kBackwards is 6.
  const uint32_t kCase = 1, kBackwards = 2, kWrap = 4;
  // "apple banana apple cherry Apple": the matches start at 0, 13 and 26.
  const struct {
    const char* what;
    const char* text;
    uint32_t options;
    uint32_t matches, current;
    // The steps depend on their order: each one goes on from the match the step before it left
    // current. Repeating the text moves on; a different text starts afresh.
    int selected_at;  // where the page's selection starts; -1: not looked at
  } steps[] = {
      {"a new text selects the first", "apple", kWrap, 3, 1, 0},
      {"again: the next", "apple", kWrap, 3, 2, 13},
      {"again", "apple", kWrap, 3, 3, 26},
      {"past the last, wrapping", "apple", kWrap, 3, 1, 0},
      {"backwards, wrapping", "apple", kWrap | kBackwards, 3, 3, 26},
      {"backwards", "apple", kWrap | kBackwards, 3, 2, 13},
      {"backwards", "apple", kBackwards, 3, 1, 0},
      {"past the first, not wrapping: it stays", "apple", kBackwards, 3, 1, 0},
      {"case counts", "apple", kCase, 2, 1, 0},
      {"nothing", "zzz", 0, 0, 0, -1},
      {"an empty text ends the find", "", 0, 0, 0, -1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(find(step.text, step.options), std::make_pair(step.matches, step.current));
    if (step.selected_at >= 0) {
      // The counts come from the host's answer and the selection from the page, so both sides of a
      // find are checked.
      EXPECT_TRUE(WaitEvaluate("getSelection().anchorOffset", std::to_string(step.selected_at)))
          << EvaluateJson(1, "getSelection().anchorOffset");
    }
  }
  // The page sees the match selected.
  find("banana", 0);
  EXPECT_TRUE(WaitEvaluate("getSelection().toString()", "\"banana\""));
}

TEST_F(BrowserControlsTest, ThePagePrintsToAPdfFile) {
  EvaluateJson(1, "document.body.innerHTML = '<h1>Printed</h1>'; 1");
  // Gives back the status and the text: 0 with the path written, 1 when the file cannot be
  // written, 2 when there is no such browser.
  auto print = [&](uint32_t window, const std::string& path) {
    FrameWriter ask(hostframe::kPrintToPdf);
    ask.Set(Field::kWindowId, window).Set(Field::kRequestId, ++request_id_).SetText(Field::kPath, path);
    EXPECT_TRUE(host_->Send(ask));
    auto result = host_->WaitFrame([&](const FrameReader& f) {
      return f.type() == hostframe::kPrintResult && f.GetU32(Field::kRequestId) == request_id_;
    });
    return result ? std::make_pair(FrameReader(*result).GetU32(Field::kStatus), FrameReader(*result).GetText(Field::kText))
                  : std::make_pair(99u, std::string("(no answer)"));
  };
  const std::string path = dir_.work() + "/page.pdf";
  auto [status, text] = print(1, path);
  ASSERT_EQ(status, 0u) << text << program_.process().Stderr();
  EXPECT_EQ(text, path);
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // Every PDF begins with these five characters.
  EXPECT_EQ(bytes.str().substr(0, 5), "%PDF-");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, as it holds what the page showed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(print(1, dir_.work() + "/no/such/folder/page.pdf").first, 1u);
  EXPECT_EQ(print(9, path), std::make_pair(2u, std::string("no such browser")));
}

TEST_F(BrowserControlsTest, AcceleratorsReachTheHostAndNotThePage) {
  EvaluateJson(1, "window.seen = []; addEventListener('keydown', (e) => seen.push(e.key)); 1");
  FrameWriter keys(hostframe::kSetAccelerators);
  // One accelerator per line. The last line names no key and must not keep the two before it from
  // working.
  keys.Set(Field::kWindowId, 1).SetText(Field::kAccelerators, "<Control>s\nF7\nnot a key\n");
  ASSERT_TRUE(host_->Send(keys));
  Control(hostframe::kSetFocus, Field::kFocused, 1);
  // X sends keys to whatever has the focus, so no key is pressed before the page has it.
  ASSERT_TRUE(WaitEvaluate("document.hasFocus()", "true"));
  auto pressed = [&](const std::string& accelerator) {
    return host_->WaitFrame([&](const FrameReader& f) {
      return f.type() == hostframe::kAcceleratorPressed && f.GetU32(Field::kWindowId) == 1 &&
             f.GetText(Field::kAccelerator) == accelerator && f.GetU32(Field::kBrowserId) != 0;
    });
  };
  x_.PressKey("s", /*control=*/true);
  EXPECT_TRUE(pressed("<Control>s"));
  x_.PressKey("F7");
  EXPECT_TRUE(pressed("F7"));
  // Other keys, and the same key without its modifier, are the page's.
  x_.PressKey("s");
  // The Control key itself reaches the page and is filtered out. What remains is exactly one "s",
  // so neither Control+s nor F7 got through.
  EXPECT_TRUE(WaitEvaluate("seen.filter((k) => k !== 'Control').join(' ')", "\"s\""));
  // An empty list gives the keys back to the page.
  keys.SetText(Field::kAccelerators, "");
  ASSERT_TRUE(host_->Send(keys));
  // Commands travel over the socket but keys through the X server, so their order is not fixed.
  // The answer to this script shows that the program has got past the list sent before it.
  EvaluateJson(1, "1");
  x_.PressKey("F7");
  EXPECT_TRUE(WaitEvaluate("seen.filter((k) => k !== 'Control').join(' ')", "\"s F7\""));
}

TEST_F(BrowserControlsTest, ACaptureIsAPngOfTheViewInFramesOrInAFile) {
  auto [status, text] = Capture(1, "");
  ASSERT_EQ(status, 0u) << text;
  std::string png = Base64Decode(text);
  // The create command's rectangle runs from 10,20 to 410,320, which is 400 by 300.
  EXPECT_EQ(PngSize(png), std::make_pair(400u, 300u));
  EXPECT_GT(text.size(), 0u);

  const std::string path = dir_.work() + "/shot.png";
  auto [file_status, written] = Capture(1, path);
  ASSERT_EQ(file_status, 0u) << written;
  EXPECT_EQ(written, path);
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(PngSize(bytes.str()), std::make_pair(400u, 300u));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // As with a printed page, the picture is for its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder that does not exist gives status 1; a window id without a browser gives 2.
  EXPECT_EQ(Capture(1, dir_.work() + "/no/such/folder/shot.png").first, 1u);
  EXPECT_EQ(Capture(9, ""), std::make_pair(2u, std::string("no such browser")));
}

}  // namespace
}  // namespace harness

// Decisions a host makes for its browsers: navigations, new windows, permissions and downloads, each
// answered, refused, left to the timeout and left by a host that goes; and the keyboard focus passed
// between the page and its host.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "browser_fixture.h"
#include "slow_x_display.h"

namespace harness {
namespace {

constexpr uint32_t kNavigationBit = 1, kNewWindowBit = 2, kPermissionBit = 4, kDownloadBit = 8, kTabOutBit = 16;
// Long enough that an answer the program ignored shows as a failure, not as the timeout's default.
constexpr uint32_t kNeverMs = 600000;
enum Answer : uint32_t { kDefault = 0, kAllow = 1, kRefuse = 2, kOpenHere = 3, kHostWindow = 4, kSaveTo = 5 };

ProgramOptions WithFakeCamera(const TestDir&) {
  ProgramOptions options;
  options.args.push_back("--use-fake-device-for-media-stream");
  return options;
}

class HostDecisionsTest : public BrowserFixture {
 protected:
  HostDecisionsTest() : BrowserFixture(WithFakeCamera) {}

  void SetUp() override {
    BrowserFixture::SetUp();
    http_.Serve("/other.html", {"text/html", "<html><head><title>Other</title></head></html>"});
    http_.Serve("/allowed.html", {"text/html", "<html><head><title>Allowed</title></head></html>"});
  }

  void Decide(HostConnection& host, uint32_t window, uint32_t kinds, uint32_t timeout_ms = 0) {
    FrameWriter set(hostframe::kSetDecisions);
    set.Set(Field::kWindowId, window).Set(Field::kDecisions, kinds).Set(Field::kTimeoutMs, timeout_ms);
    ASSERT_TRUE(host.Send(set));
    // Commands of one host are taken in order: once this is answered, the setting holds.
    EvaluateJson(window, "1");
  }

  // The next request of `kind` for the window.
  std::optional<FrameReader> Asked(HostConnection& host, uint32_t window, uint32_t kind) {
    auto frame = host.WaitFrame([&](const FrameReader& f) {
      return f.type() == hostframe::kDecisionRequest && f.GetU32(Field::kWindowId) == window &&
             f.GetU32(Field::kDecisionKind) == kind && !answered_.count(f.GetU32(Field::kRequestId));
    });
    if (!frame) return std::nullopt;
    FrameReader request(*frame);
    answered_.insert(request.GetU32(Field::kRequestId));
    return request;
  }

  void Answer(HostConnection& host, uint32_t request_id, uint32_t answer, const std::string& path = "",
              uint32_t window = 0, uint32_t parent = 0) {
    FrameWriter frame(hostframe::kAnswerDecision);
    frame.Set(Field::kRequestId, request_id).Set(Field::kAnswer, answer).Set(Field::kWindowId, window);
    frame.Set(Field::kParentWindow, parent).SetText(Field::kPath, path);
    ASSERT_TRUE(host.Send(frame));
  }

  std::optional<Frame> WaitLoaded(HostConnection& host, uint32_t window, const std::string& url) {
    return host.WaitFrame([&](const FrameReader& f) {
      return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kWindowId) == window &&
             f.GetU32(Field::kLoadPhase) == 1 && f.GetText(Field::kUrl) == url;
    });
  }

  bool LoadedUrl(HostConnection& host, uint32_t window, const std::string& path) {
    for (const auto& frame : host.history()) {
      FrameReader f(frame);
      if (f.type() == hostframe::kLoadEvent && f.GetU32(Field::kWindowId) == window &&
          f.GetText(Field::kUrl) == http_.Url(path)) {
        return true;
      }
    }
    return false;
  }

  std::set<uint32_t> answered_;
};

// A navigation refused never happens: the page's next one, allowed, is the first load heard after it.
TEST_F(HostDecisionsTest, NavigationsGoWhereTheHostAllows) {
  OpenPage(1, "/start.html", "<html><head><title>Start</title></head><body><a id=a href='/other.html'>o</a></body></html>");
  Decide(*host_, 1, kNavigationBit, kNeverMs);
  struct Case {
    const char* name;
    uint32_t answer;
    bool goes;
  };
  for (const Case& c : {Case{"refused", kRefuse, false}, Case{"allowed", kAllow, true}}) {
    SCOPED_TRACE(c.name);
    EvaluateJson(1, "document.getElementById('a').click(); 1");
    auto asked = Asked(*host_, 1, 1);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->GetText(Field::kUrl), http_.Url("/other.html"));
    EXPECT_EQ(asked->GetU32(Field::kCause), 1u) << "a link";
    EXPECT_EQ(asked->GetText(Field::kOrigin), http_.Url(""));
    Answer(*host_, asked->GetU32(Field::kRequestId), c.answer);
    if (c.goes) {
      EXPECT_TRUE(WaitTitle(*host_, 1, "Other"));
      continue;
    }
    // The page's next navigation, by script, allowed.
    EvaluateJson(1, "location.href = '/allowed.html'; 1");
    auto next = Asked(*host_, 1, 1);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->GetU32(Field::kCause), 5u) << "a script";
    Answer(*host_, next->GetU32(Field::kRequestId), kAllow);
    ASSERT_TRUE(WaitTitle(*host_, 1, "Allowed"));
    EXPECT_FALSE(LoadedUrl(*host_, 1, "/other.html"));
    // Back to a page with the link, by the host's own load: never asked about.
    FrameWriter load(hostframe::kLoadUrl);
    load.Set(Field::kWindowId, 1).SetText(Field::kUrl, http_.Url("/start.html"));
    ASSERT_TRUE(host_->Send(load));
    ASSERT_TRUE(WaitLoaded(*host_, 1, http_.Url("/start.html")));
  }
}

// Unanswered, the navigation goes as it would unasked once the host's time is up; a host that goes
// leaves nothing waiting, and another host's answers are not its.
TEST_F(HostDecisionsTest, UnansweredDecisionsFallBackAndOtherHostsPayNothing) {
  OpenPage(1, "/start.html", "<html><head><title>Start</title></head></html>");
  Decide(*host_, 1, kNavigationBit, 200);
  EvaluateJson(1, "location.href = '/other.html'; 1");
  ASSERT_TRUE(Asked(*host_, 1, 1));
  EXPECT_TRUE(WaitTitle(*host_, 1, "Other")) << "the timeout's default: allowed";

  // Decisions that wait long: another host's browser works meanwhile, and its answers change nothing.
  Decide(*host_, 1, kNavigationBit, kNeverMs);
  EvaluateJson(1, "location.href = '/allowed.html'; 1");
  auto pending = Asked(*host_, 1, 1);
  ASSERT_TRUE(pending);
  auto other = std::make_unique<HostConnection>(program_.SocketPath());
  ASSERT_TRUE(other->WaitType(hostframe::kConnected));
  Window other_window = x_.CreateWindow("other", 450, 0, 200, 150);
  ASSERT_FALSE(CreateBrowser(*other, 1, other_window, http_.Url("/red.html")).empty());
  EXPECT_TRUE(WaitTitle(*other, 1, "Red page"));
  Answer(*other, pending->GetU32(Field::kRequestId), kRefuse);
  FrameWriter load(hostframe::kLoadUrl);
  load.Set(Field::kWindowId, 1).SetText(Field::kUrl, http_.Url("/other.html"));
  ASSERT_TRUE(other->Send(load));
  EXPECT_TRUE(WaitTitle(*other, 1, "Other"));
  // Had the other host's refusal counted, this allowing would find nothing to allow.
  Answer(*host_, pending->GetU32(Field::kRequestId), kAllow);
  EXPECT_TRUE(WaitTitle(*host_, 1, "Allowed"));

  // The other host asks for decisions and goes while one is open: its browser goes with it, and the
  // program serves on.
  FrameWriter decide(hostframe::kSetDecisions);
  decide.Set(Field::kWindowId, 1).Set(Field::kDecisions, kNavigationBit).Set(Field::kTimeoutMs, kNeverMs);
  ASSERT_TRUE(other->Send(decide));
  FrameWriter go(hostframe::kLoadUrl);
  go.Set(Field::kWindowId, 1).SetText(Field::kUrl, http_.Url("/red.html"));
  ASSERT_TRUE(other->Send(go));
  ASSERT_TRUE(WaitTitle(*other, 1, "Red page"));
  FrameWriter script(hostframe::kEvaluateScript);
  script.Set(Field::kWindowId, 1).Set(Field::kRequestId, 1).SetText(Field::kScript, "location.href = '/allowed.html'; 1");
  ASSERT_TRUE(other->Send(script));
  ASSERT_TRUE(other->WaitFrame([](const FrameReader& f) { return f.type() == hostframe::kDecisionRequest; }));
  other->Close();
  EXPECT_TRUE(WaitUntil([&] { return !x_.Exists(other_window) || x_.Children(other_window).empty(); }));
  EXPECT_EQ(EvaluateJson(1, "document.title"), "\"Allowed\"");
  EXPECT_TRUE(program_.process().Running());
}

// A host that goes while its browser waits for it leaves nothing waiting and nothing behind, whatever
// was asked: its browser closes with it and the program serves on.
TEST_F(HostDecisionsTest, AHostGoneWithADecisionOpenCostsNothing) {
  http_.Serve("/data.bin", {"application/octet-stream", std::string(1 << 20, 'x')});
  OpenPage(1, "/start.html", "<html><head><title>Start</title></head></html>");
  struct Case {
    const char* name;
    uint32_t bit, kind;
    const char* script;
  } cases[] = {
      {"navigation", kNavigationBit, 1, "location.href = '/other.html'"},
      {"new window", kNewWindowBit, 2, "window.open('/other.html')"},
      {"permission", kPermissionBit, 3, "Notification.requestPermission()"},
      {"download", kDownloadBit, 4, "location.href = '/data.bin'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = std::make_unique<HostConnection>(program_.SocketPath());
    ASSERT_TRUE(other->WaitType(hostframe::kConnected));
    Window window = x_.CreateWindow("other", 450, 0, 200, 150);
    ASSERT_FALSE(CreateBrowser(*other, 1, window, http_.Url("/red.html")).empty());
    ASSERT_TRUE(WaitTitle(*other, 1, "Red page"));
    FrameWriter decide(hostframe::kSetDecisions);
    decide.Set(Field::kWindowId, 1).Set(Field::kDecisions, c.bit).Set(Field::kTimeoutMs, kNeverMs);
    ASSERT_TRUE(other->Send(decide));
    FrameWriter script(hostframe::kEvaluateScript);
    script.Set(Field::kWindowId, 1).Set(Field::kRequestId, 1).SetText(Field::kScript, std::string(c.script) + "; 1");
    ASSERT_TRUE(other->Send(script));
    ASSERT_TRUE(other->WaitFrame([&](const FrameReader& f) {
      return f.type() == hostframe::kDecisionRequest && f.GetU32(Field::kDecisionKind) == c.kind;
    }));
    other->Close();
    EXPECT_TRUE(WaitUntil([&] { return x_.Children(window).empty(); }));
    x_.DestroyWindow(window);
    ASSERT_TRUE(program_.process().Running()) << program_.process().Stderr();
    EXPECT_EQ(EvaluateJson(1, "document.title"), "\"Start\"");
  }
}

TEST_F(HostDecisionsTest, NewWindowsAreRefusedOpenedHereOrMadeInTheHostsWindow) {
  http_.Serve("/popup.html", {"text/html",
                              "<html><head><title>Popup</title></head><body><script>"
                              "if (window.opener) window.opener.document.title = 'Opened by ' + document.title;"
                              "</script></body></html>"});
  OpenPage(1, "/opener.html",
           "<html><head><title>Opener</title></head><body><a id=a target=_blank href='/other.html'>o</a></body></html>");
  Decide(*host_, 1, kNewWindowBit, kNeverMs);

  // A link to a new window asks as window.open does.
  EvaluateJson(1, "document.getElementById('a').click(); 1");
  auto link = Asked(*host_, 1, 2);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->GetText(Field::kUrl), http_.Url("/other.html"));
  EXPECT_EQ(link->GetU32(Field::kCause), 1u) << "a link";
  Answer(*host_, link->GetU32(Field::kRequestId), kRefuse);
  EXPECT_TRUE(host_->WaitFrame([&](const FrameReader& f) {
    return f.type() == hostframe::kPopupRequested && f.GetText(Field::kUrl) == http_.Url("/other.html");
  }));

  // Refused: the host hears of it as before (108), and nothing opens.
  EvaluateJson(1, "window.open('/popup.html'); 1");
  auto refused = Asked(*host_, 1, 2);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->GetText(Field::kUrl), http_.Url("/popup.html"));
  Answer(*host_, refused->GetU32(Field::kRequestId), kRefuse);
  EXPECT_TRUE(host_->WaitFrame([&](const FrameReader& f) {
    return f.type() == hostframe::kPopupRequested && f.GetText(Field::kUrl) == http_.Url("/popup.html");
  }));

  // In a window of the host's: a browser of its own, whose page has its opener.
  Window popup_parent = x_.CreateWindow("popup", 450, 0, 300, 200);
  EvaluateJson(1, "window.open('/popup.html'); 1");
  auto made = Asked(*host_, 1, 2);
  ASSERT_TRUE(made);
  Answer(*host_, made->GetU32(Field::kRequestId), kHostWindow, "", 7, static_cast<uint32_t>(popup_parent));
  auto created = host_->WaitFrame([](const FrameReader& f) {
    return f.type() == hostframe::kBrowserCreated && f.GetU32(Field::kWindowId) == 7;
  });
  ASSERT_TRUE(created);
  EXPECT_TRUE(WaitTitle(*host_, 7, "Popup"));
  EXPECT_TRUE(WaitTitle(*host_, 1, "Opened by Popup")) << "window.opener reaches the page that opened it";
  Window browser_window = FrameReader(*created).GetU32(Field::kBrowserWindow);
  EXPECT_TRUE(WaitUntil([&] {
    auto children = x_.Children(popup_parent);
    return std::find(children.begin(), children.end(), browser_window) != children.end();
  }));

  // Here: the asking browser goes there itself.
  EvaluateJson(1, "window.open('/other.html'); 1");
  auto here = Asked(*host_, 1, 2);
  ASSERT_TRUE(here);
  Answer(*host_, here->GetU32(Field::kRequestId), kOpenHere);
  EXPECT_TRUE(WaitTitle(*host_, 1, "Other"));

  // Unanswered in time: refused as unasked, and the page's window closes again.
  Decide(*host_, 1, kNewWindowBit, 200);
  EvaluateJson(1, "window.late = window.open('/popup.html?late'); 1");
  ASSERT_TRUE(Asked(*host_, 1, 2));
  EXPECT_TRUE(host_->WaitFrame([&](const FrameReader& f) {
    return f.type() == hostframe::kPopupRequested && f.GetText(Field::kUrl) == http_.Url("/popup.html?late");
  }));
  EXPECT_TRUE(WaitUntil([&] { return EvaluateJson(1, "window.late.closed") == "true"; }));
}

TEST_F(HostDecisionsTest, PermissionsAreTheHostsToGive) {
  constexpr char kAskPage[] = "<html><head><title>Ask</title></head></html>";
  OpenPage(1, "/ask.html", kAskPage);
  // Each case on an origin of its own: the engine keeps what an origin was told.
  HttpServer third_site("127.0.0.2");
  third_site.Serve("/ask.html", {"text/html", kAskPage});
  const std::string first = http_.Url("/ask.html"), second = http_.UrlOn("localhost", "/ask.html"),
                    third = third_site.Url("/ask.html");
  constexpr char kNotifications[] = "Notification.requestPermission().then((p) => document.title = 'notifications ' + p)";
  // Where the user is: unasked allowed, so only a refusal that counted makes the page hear one (1);
  // allowed, this machine has no position to give (2).
  constexpr char kPosition[] =
      "navigator.geolocation.getCurrentPosition(() => document.title = 'position found', "
      "(e) => document.title = 'position error ' + e.code)";
  constexpr char kCamera[] =
      "navigator.mediaDevices.getUserMedia({video: true}).then(() => document.title = 'camera on', "
      "(e) => document.title = 'camera ' + e.name)";
  struct Case {
    const char* name;
    const std::string* url;
    const char* script;
    uint32_t permission;
    std::optional<uint32_t> answer;  // none: left to the timeout
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {"notifications allowed", &first, kNotifications, 2, kAllow, {"notifications granted"}},
      {"notifications refused", &second, kNotifications, 2, kRefuse, {"notifications denied"}},
      {"notifications late", &third, kNotifications, 2, std::nullopt, {"notifications denied"}},
      {"position refused", &first, kPosition, 1, kRefuse, {"position error 1"}},
      {"camera refused", &second, kCamera, 3, kRefuse, {"camera NotAllowedError"}},
      {"camera allowed", &third, kCamera, 3, kAllow, {"camera on"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decide(*host_, 1, kPermissionBit, c.answer ? kNeverMs : 300);
    FrameWriter load(hostframe::kLoadUrl);
    load.Set(Field::kWindowId, 1).SetText(Field::kUrl, *c.url);
    ASSERT_TRUE(host_->Send(load));
    ASSERT_TRUE(WaitLoaded(*host_, 1, *c.url));
    EvaluateJson(1, std::string(c.script) + "; 1");
    auto asked = Asked(*host_, 1, 3);
    ASSERT_TRUE(asked) << EvaluateJson(1, "document.title");
    EXPECT_EQ(asked->GetU32(Field::kPermissionKind), c.permission);
    EXPECT_EQ(asked->GetText(Field::kOrigin) + "/ask.html", *c.url);
    if (c.answer) Answer(*host_, asked->GetU32(Field::kRequestId), *c.answer);
    // The page's answer, whatever it is: the title its script sets.
    const std::string said = c.titles.front().substr(0, c.titles.front().find(' ') + 1);
    auto title = host_->WaitFrame([&](const FrameReader& f) {
      return f.type() == hostframe::kTitleChanged && f.GetU32(Field::kWindowId) == 1 &&
             f.GetText(Field::kTitle).rfind(said, 0) == 0;
    });
    ASSERT_TRUE(title);
    EXPECT_EQ(FrameReader(*title).GetText(Field::kTitle), c.titles.front());
  }
}

TEST_F(HostDecisionsTest, DownloadsGoWhereTheHostSaysWithTheirProgressHeard) {
  std::string body(3 << 20, 'x');
  for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + i / 4096 % 26);
  http_.Serve("/data.bin", {"application/octet-stream", body});
  OpenPage(1, "/start.html", "<html><head><title>Start</title></head></html>");
  Decide(*host_, 1, kDownloadBit, kNeverMs);
  const std::string path = dir_.work() + "/saved.bin";

  struct Case {
    const char* name;
    uint32_t answer;
    std::string path;
    uint32_t end;  // 1 finished, 2 failed
  };
  for (const Case& c : {Case{"refused", kRefuse, "", 2}, Case{"relative path", kSaveTo, "saved.bin", 2},
                        Case{"saved", kSaveTo, path, 1}}) {
    SCOPED_TRACE(c.name);
    EvaluateJson(1, "location.href = '/data.bin'; 1");
    auto asked = Asked(*host_, 1, 4);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->GetText(Field::kFileName), "data.bin");
    EXPECT_EQ(asked->GetText(Field::kMimeType), "application/octet-stream");
    EXPECT_EQ(asked->Get(Field::kTotalBytes), static_cast<int64_t>(body.size()));
    uint32_t id = asked->GetU32(Field::kRequestId);
    Answer(*host_, id, c.answer, c.path);
    auto end = host_->WaitFrame([&](const FrameReader& f) {
      return f.type() == hostframe::kDownloadProgress && f.GetU32(Field::kRequestId) == id &&
             f.GetU32(Field::kDownloadStatus) != 0;
    });
    ASSERT_TRUE(end);
    FrameReader ended(*end);
    EXPECT_EQ(ended.GetU32(Field::kDownloadStatus), c.end) << ended.GetText(Field::kText);
    if (c.end != 1) continue;
    EXPECT_EQ(ended.GetText(Field::kText), path);
    EXPECT_EQ(ended.Get(Field::kReceived), static_cast<int64_t>(body.size()));
    bool progress_heard = false;
    for (const auto& frame : host_->history()) {
      FrameReader f(frame);
      progress_heard |= f.type() == hostframe::kDownloadProgress && f.GetU32(Field::kRequestId) == id &&
                        f.GetU32(Field::kDownloadStatus) == 0 && f.Get(Field::kReceived) > 0;
    }
    EXPECT_TRUE(progress_heard);
    std::ifstream in(path, std::ios::binary);
    std::stringstream saved;
    saved << in.rdbuf();
    EXPECT_TRUE(saved.str() == body) << "saved " << saved.str().size() << " bytes";
  }

  // Unanswered in time: the program's own dialog, as unasked; the user's cancel ends it for the host.
  Decide(*host_, 1, kDownloadBit, 300);
  EvaluateJson(1, "location.href = '/data.bin?late'; 1");
  auto late = Asked(*host_, 1, 4);
  ASSERT_TRUE(late) << "a download saved where the host said leaves the page free (no alert)";
  std::optional<Window> dialog;
  ASSERT_TRUE(WaitUntil([&] {
    for (Window w : x_.Children(DefaultRootWindow(x_.display()))) {
      if (x_.IsShown(w) && x_.TitleOf(w) == "Save File") dialog = w;
    }
    return dialog.has_value();
  }));
  // Shown is not yet taking keys (a loaded machine showed it before it had the focus): the user
  // presses Escape again while the dialog is still there.
  auto cancelled = [&](const FrameReader& f) {
    return f.type() == hostframe::kDownloadProgress && f.GetU32(Field::kRequestId) == late->GetU32(Field::kRequestId) &&
           f.GetU32(Field::kDownloadStatus) == 2;
  };
  std::optional<Frame> ended;
  ASSERT_TRUE(WaitUntil([&] {
    if (x_.IsShown(*dialog)) x_.PressKey("Escape");
    ended = host_->WaitFrame(cancelled, std::chrono::seconds(1));
    return ended.has_value();
  }));
}

// Tab past the page's last element hands the focus to the host, which gives it back at either end.
TEST_F(HostDecisionsTest, TabLeavesThePageToTheHostAndComesBack) {
  OpenPage(1, "/form.html",
           "<html><head><title>Form</title></head><body><input id=first><input id=last></body></html>");
  auto focus = [&] { return EvaluateJson(1, "document.activeElement ? document.activeElement.id || '' : ''"); };
  auto left = [&](uint32_t direction) {
    return host_->WaitFrame([&](const FrameReader& f) {
      return f.type() == hostframe::kFocusLeaving && f.GetU32(Field::kWindowId) == 1 &&
             f.GetU32(Field::kDirection) == direction;
    });
  };
  FrameWriter place(hostframe::kPlaceFocus);
  place.Set(Field::kWindowId, 1).Set(Field::kDirection, 2);
  ASSERT_TRUE(host_->Send(place));
  EXPECT_TRUE(WaitUntil([&] { return focus() == "\"last\""; }));
  // Unasked, the focus stays with the page as the engine has it: a page's own Tab events least of all
  // move it.
  x_.PressKey("Tab");
  EXPECT_TRUE(WaitUntil([&] { return focus() == "\"\"" || focus() == "\"first\""; }));
  // What the page said of that Tab has been heard before the host asks: a message the page sends
  // after it goes the same way and comes later.
  EvaluateJson(1, "setTimeout(() => trell.postMessage('flushed'), 0); 1");
  ASSERT_TRUE(host_->WaitFrame([](const FrameReader& f) {
    return f.type() == hostframe::kPageMessage && f.GetText(Field::kText) == "\"flushed\"";
  }));
  Decide(*host_, 1, kTabOutBit);
  EvaluateJson(1, "document.activeElement.blur(); "
                  "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Tab', bubbles: true})); 1");

  place.Set(Field::kDirection, 1);
  ASSERT_TRUE(host_->Send(place));
  EXPECT_TRUE(WaitUntil([&] { return focus() == "\"first\""; }));
  x_.PressKey("Tab");
  EXPECT_TRUE(WaitUntil([&] { return focus() == "\"last\""; }));
  x_.PressKey("Tab");
  EXPECT_TRUE(left(1)) << "forward, past the last";
  EXPECT_TRUE(WaitUntil([&] { return EvaluateJson(1, "document.hasFocus()") == "false"; }));

  place.Set(Field::kDirection, 2);
  ASSERT_TRUE(host_->Send(place));
  EXPECT_TRUE(WaitUntil([&] { return focus() == "\"last\""; }));
  x_.PressKey("Tab", false, /*shift=*/true);
  EXPECT_TRUE(WaitUntil([&] { return focus() == "\"first\""; }));
  x_.PressKey("Tab", false, /*shift=*/true);
  EXPECT_TRUE(left(2)) << "backward, before the first";
  size_t heard = 0;
  for (const auto& frame : host_->history()) heard += FrameReader(frame).type() == hostframe::kFocusLeaving;
  EXPECT_EQ(heard, 2u) << "only a person's Tab, and only once asked";
}

// The program on a display whose server takes its focus change after another client's key, as a
// busy server may.
class SlowDisplayHolder {
 protected:
  SlowXDisplay slow_x_{SharedXServer().display()};
};

class FocusOnABusyXServerTest : public SlowDisplayHolder, public BrowserFixture {
 protected:
  FocusOnABusyXServerTest()
      : BrowserFixture([this](const TestDir&) {
          ProgramOptions options;
          options.display = slow_x_.display();
          return options;
        }) {}
};

// Once the page says that the host's placing of the focus has moved it, a key a person types goes
// there: the server has moved the X input focus by then. (It took the focus change after such a
// key, which went to the host's window, and the page never heard it; buttons that show no focus
// give the program nothing to draw, and so no other reason to wait for the server, meanwhile.)
TEST_F(FocusOnABusyXServerTest, AKeyAfterTheHostPlacedTheFocusReachesThePage) {
  const Window host_window =
      OpenPage(1, "/buttons.html",
               "<html><head><title>Buttons</title><style>button{outline:none}</style></head>"
               "<body><button id=first>First</button><button id=last>Last</button></body></html>");
  auto focus = [&] { return EvaluateJson(1, "document.activeElement ? document.activeElement.id || '' : ''"); };
  // The host's window has the keyboard, and the pointer is elsewhere (keys would follow it into a
  // window under it).
  x_.MovePointer(1270, 790);
  x_.Focus(host_window);
  // A program that waits for the server's word holds itself up until the hold runs out; one that
  // does not shows the page's focus at once, and the Tab comes while the hold is on.
  slow_x_.HoldNextFocusChange(std::chrono::seconds(10));
  FrameWriter place(hostframe::kPlaceFocus);
  place.Set(Field::kWindowId, 1).Set(Field::kDirection, 1);
  ASSERT_TRUE(host_->Send(place));
  EXPECT_TRUE(WaitUntil([&] { return focus() == "\"first\""; }));
  x_.PressKey("Tab");
  slow_x_.Release();
  EXPECT_TRUE(WaitUntil([&] { return focus() == "\"last\""; })) << "the Tab went elsewhere";
}

}  // namespace
}  // namespace harness

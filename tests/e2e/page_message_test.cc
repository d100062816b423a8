// Messages between a page's `trell` and its host (123 ← page, 124 → page, 125 answers): every size
// from nothing to 16 MiB both ways, whole and in order; requests answered and refused; which frames
// may talk to the host, by the host's rule; and a page that floods its host costs others nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser_fixture.h"

namespace harness {
namespace {

constexpr char kPage[] = R"(<html><head><title>Messages</title></head><body><script>
  var received = [];
  trell.onmessage = (e) => {
    const d = e.data;
    // What came, checked here: a 16 MiB string is not sent back to be looked at.
    received.push(typeof d === 'string' ? [d.length, d === 'y'.repeat(d.length)] : d);
  };
  function sendAll(sizes) { for (const n of sizes) trell.postMessage('x'.repeat(n)); }
  function ask(value) {
    trell.request(value).then((v) => { document.title = 'answered ' + JSON.stringify(v); },
                              (e) => { document.title = 'refused ' + e.message; });
  }
  addEventListener('message', (e) => { document.title = String(e.data); });
  function flood(count) {
    const t = 'f'.repeat(1000);
    for (let i = 0; i < count; ++i) trell.postMessage(i + t);
  }
  function reloadFrame(src) { document.getElementById('f').src = src + '?' + Date.now(); }
</script><iframe id='f'></iframe></body></html>)";

// A sub-frame that asks its host and tells the main frame (another origin) what came of it.
constexpr char kFrame[] = R"(<html><body><script>
  trell.postMessage({from: 'frame'});
  trell.request('frame asks').then((v) => top.postMessage('frame answered ' + JSON.stringify(v), '*'),
                                   (e) => top.postMessage('frame refused ' + e.message, '*'));
</script></body></html>)";

// "http://host:port" of "http://host:port/path".
std::string OriginOfUrl(const std::string& url) { return url.substr(0, url.find('/', url.find("//") + 2)); }

struct Message {
  uint32_t browser = 0, request_id = 0, main_frame = 0;
  std::string origin, text;
  int pieces = 0;
};

class PageMessageTest : public BrowserFixture {
 protected:
  enum class MessageRule : uint32_t { kMainFrameOrigin = 0, kListed = 1, kAnyFrame = 2 };

  void SetUp() override {
    BrowserFixture::SetUp();
    http_.Serve("/frame.html", {"text/html", kFrame});
  }

  // The next message of the window, its pieces joined; every piece before the last says more follow.
  std::optional<Message> WaitMessage(HostConnection& host, uint32_t window) {
    Message m;
    for (;;) {
      auto piece = host.WaitFrame([&](const FrameReader& f) {
        return f.type() == hostframe::kPageMessage && f.GetU32(Field::kWindowId) == window;
      });
      if (!piece) return std::nullopt;
      FrameReader f(*piece);
      m.browser = f.GetU32(Field::kBrowserId);
      m.request_id = f.GetU32(Field::kRequestId);
      m.main_frame = f.GetU32(Field::kMainFrame);
      m.origin = f.GetText(Field::kOrigin);
      m.text += f.GetText(Field::kText);
      ++m.pieces;
      if (f.Get(Field::kMore) == 0) return m;
    }
  }

  // Sends `text` in pieces of a frame's room each, as a host must.
  void SendPieces(hostframe::FrameWriter head, const std::string& text) {
    const hostframe::FrameLayout& layout = *FrameReader(head.bytes()).layout();
    size_t sent = 0;
    do {
      size_t end = hostframe::PieceEnd(layout, text, sent);
      FrameWriter piece = head;
      piece.Set(layout.piece_more, end < text.size() ? 1 : 0).SetText(layout.piece_text, text.substr(sent, end - sent));
      ASSERT_TRUE(host_->Send(piece));
      sent = end;
    } while (sent < text.size());
  }

  void Post(uint32_t window, const std::string& json) {
    FrameWriter head(hostframe::kPostMessage);
    head.Set(Field::kWindowId, window);
    SendPieces(head, json);
  }

  void Answer(uint32_t window, uint32_t request_id, uint32_t status, const std::string& text) {
    FrameWriter head(hostframe::kAnswerPageRequest);
    head.Set(Field::kWindowId, window).Set(Field::kRequestId, request_id).Set(Field::kStatus, status);
    SendPieces(head, text);
  }

  void SetRule(uint32_t window, MessageRule rule, const std::string& origins) {
    FrameWriter set(hostframe::kSetMessageOrigins);
    set.Set(Field::kWindowId, window).Set(Field::kOriginRule, static_cast<uint32_t>(rule)).SetText(Field::kOrigins, origins);
    ASSERT_TRUE(host_->Send(set));
  }


  // A title frame is cut to its field: the title is known by its start.
  bool WaitTitleStart(uint32_t window, const std::string& start) {
    return host_
        ->WaitFrame([&](const FrameReader& f) {
          return f.type() == hostframe::kTitleChanged && f.GetU32(Field::kWindowId) == window &&
                 f.GetText(Field::kTitle).rfind(start, 0) == 0;
        })
        .has_value();
  }

};

const std::vector<size_t> kSizes = {0, 1, 1000, 65536, 1u << 20, 16u << 20};

TEST_F(PageMessageTest, EverySizeGoesWholeAndInOrderBothWays) {
  host_->set_keep_history(false);
  OpenPage(1, "/messages.html", kPage);
  // Page to host.
  EvaluateJson(1, "sendAll([0, 1, 1000, 65536, 1048576, 16777216]); 1");
  for (size_t n : kSizes) {
    SCOPED_TRACE(n);
    auto m = WaitMessage(*host_, 1);
    ASSERT_TRUE(m) << program_.process().Stderr();
    ASSERT_EQ(m->text.size(), n + 2);
    EXPECT_EQ(m->text, "\"" + std::string(n, 'x') + "\"");
    EXPECT_EQ(m->request_id, 0u);
    EXPECT_EQ(m->main_frame, 1u);
    EXPECT_EQ(m->origin, OriginOfUrl(http_.Url("/")));
    EXPECT_NE(m->browser, 0u);
  }
  // Host to page, then a value that is not a string, behind them.
  for (size_t n : kSizes) Post(1, "\"" + std::string(n, 'y') + "\"");
  Post(1, "{\"last\":[1,2]}");
  ASSERT_TRUE(WaitUntil([&] { return EvaluateJson(1, "received.length") == "7"; }));
  EXPECT_EQ(EvaluateJson(1, "received"),
            "[[0,true],[1,true],[1000,true],[65536,true],[1048576,true],[16777216,true],{\"last\":[1,2]}]");
}

TEST_F(PageMessageTest, ARequestIsAnsweredOrRefusedByItsHost) {
  OpenPage(1, "/messages.html", kPage);
  struct Case {
    const char* what;
    uint32_t status;
    std::string text;
    const char* title;
  };
  const Case cases[] = {
      {"answered with a value", 0, "{\"a\":[2,\"\\u20ac\"]}", "answered {\"a\":[2,\"\xE2\x82\xAC\"]}"},
      {"answered with more than a frame", 0, "\"" + std::string(100000, 'z') + "\"", nullptr},
      {"refused", 1, "not for you", "refused not for you"},
      {"answered with no JSON", 0, "{oops", "refused trell: the host answered with no JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EvaluateJson(1, "ask({q: 1}); 1");
    auto m = WaitMessage(*host_, 1);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "{\"q\":1}");
    ASSERT_NE(m->request_id, 0u);
    Answer(1, m->request_id, c.status, c.text);
    std::string title = c.title ? c.title : "answered " + c.text;
    EXPECT_TRUE(WaitTitleStart(1, title.substr(0, 40))) << title.substr(0, 80);
  }
}

// Pages of one site share a web process, and their requests one count of ids: an answer sent to
// another page (here by another host, to its own browser) leaves the asking page's request awaited.
TEST_F(PageMessageTest, AnAnswerReachesOnlyThePageThatAsked) {
  OpenPage(1, "/messages.html", kPage);
  HostConnection other(program_.SocketPath());
  ASSERT_TRUE(other.WaitType(hostframe::kConnected));
  Window window = x_.CreateWindow("other", 60, 60, 300, 200);
  ASSERT_FALSE(CreateBrowser(other, 2, window, http_.Url("/messages.html")).empty());
  ASSERT_TRUE(WaitLoad(other, 2, 1));
  EvaluateJson(1, "ask('mine'); 1");
  auto asked = WaitMessage(*host_, 1);
  ASSERT_TRUE(asked);
  ASSERT_NE(asked->request_id, 0u);
  FrameWriter stray(hostframe::kAnswerPageRequest);
  stray.Set(Field::kWindowId, 2).Set(Field::kRequestId, asked->request_id).Set(Field::kStatus, 1).SetText(Field::kText, "stolen");
  ASSERT_TRUE(other.Send(stray));
  // Once the other host's next command has been answered, the program has passed the stray answer on
  // to the web process, ahead of the first host's answer on the same channel.
  FrameWriter probe(hostframe::kEvaluateScript);
  probe.Set(Field::kWindowId, 2).Set(Field::kRequestId, 1).SetText(Field::kScript, "1");
  ASSERT_TRUE(other.Send(probe));
  ASSERT_TRUE(other.WaitType(hostframe::kScriptResult));
  Answer(1, asked->request_id, 0, "\"kept\"");
  EXPECT_TRUE(WaitTitle(*host_, 1, "answered \"kept\""));
}

TEST_F(PageMessageTest, TheHostDecidesWhichFramesMayTalkToIt) {
  OpenPage(1, "/messages.html", kPage);
  const std::string other_url = http_.UrlOn("localhost", "/frame.html");
  const std::string same_url = http_.Url("/frame.html");
  struct Case {
    const char* what;
    MessageRule rule;
    std::string origins;
    std::string frame_url;
    bool allowed;
  };
  const Case cases[] = {
      {"by default a frame of the main frame's origin", MessageRule::kMainFrameOrigin, "", same_url, true},
      {"by default not a frame of another origin", MessageRule::kMainFrameOrigin, "", other_url, false},
      {"listed", MessageRule::kListed, "http://example.test\n" + other_url + "\n", other_url, true},
      {"listed, but not it", MessageRule::kListed, "http://example.test\nhttp://127.0.0.1:1\n", other_url, false},
      {"every frame", MessageRule::kAnyFrame, "", other_url, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetRule(1, c.rule, c.origins);
    // The rule has arrived once a later command has been answered.
    EvaluateJson(1, "reloadFrame('" + c.frame_url + "'); 1");
    ++round;
    if (!c.allowed) {
      EXPECT_TRUE(WaitTitle(*host_, 1, "frame refused trell: this frame may not message its host"));
      EvaluateJson(1, "document.title = 'reset " + std::to_string(round) + "'");
      EXPECT_TRUE(WaitTitle(*host_, 1, "reset " + std::to_string(round)));
      continue;
    }
    auto message = WaitMessage(*host_, 1);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text, "{\"from\":\"frame\"}");
    EXPECT_EQ(message->main_frame, 0u);
    EXPECT_EQ(message->origin, OriginOfUrl(c.frame_url));
    auto request = WaitMessage(*host_, 1);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->text, "\"frame asks\"");
    Answer(1, request->request_id, 0, std::to_string(round));
    EXPECT_TRUE(WaitTitle(*host_, 1, "frame answered " + std::to_string(round)));
  }
  // Whatever the rule, a refused frame's messages never reached the host.
  EXPECT_FALSE(host_->WaitFrame([](const FrameReader& f) { return f.type() == hostframe::kPageMessage; },
                                std::chrono::milliseconds(0)));
}

// A document gone back to is the document anew: its bridge function and its `trell` reach the host,
// as they did before it was left (a kept document came back with its functions dead).
TEST_F(PageMessageTest, APageGoneBackToStillTalksToItsHost) {
  OpenPage(1, "/messages.html", kPage);
  FrameWriter load(hostframe::kLoadUrl);
  load.Set(Field::kWindowId, 1).SetText(Field::kUrl, http_.Url("/red.html"));
  ASSERT_TRUE(host_->Send(load));
  ASSERT_TRUE(WaitTitle(*host_, 1, "Red page"));
  FrameWriter back(hostframe::kNavigate);
  back.Set(Field::kWindowId, 1).Set(Field::kNavigationCode, 1);
  ASSERT_TRUE(host_->Send(back));
  ASSERT_TRUE(host_->WaitFrame([&](const FrameReader& f) {
    return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kLoadPhase) == 1 &&
           f.GetText(Field::kUrl) == http_.Url("/messages.html");
  }));
  EvaluateJson(1, "zkcweb('back', 'again'); trell.postMessage('back again'); 1");
  auto message = WaitMessage(*host_, 1);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->text, "\"back again\"");
  EXPECT_TRUE(host_->WaitFrame([](const FrameReader& f) {
    return f.type() == hostframe::kPageCall && f.GetText(Field::kArg0) == "back";
  }));
  Post(1, "\"to the page\"");
  EXPECT_TRUE(WaitUntil([&] { return EvaluateJson(1, "JSON.stringify(received)") == "\"[[11,false]]\""; }));
}

TEST_F(PageMessageTest, AFloodingPageCostsOtherHostsNothing) {
  // Host A does not read while its page sends 40 MB; host B's browser meanwhile loads and answers.
  host_->set_keep_history(false);
  OpenPage(1, "/messages.html", kPage);
  constexpr int kCount = 40000;
  // Fire and forget (113): waiting for an answer would read host A.
  CallPageFunction(1, "flood", std::to_string(kCount), 0);
  HostConnection other(program_.SocketPath());
  ASSERT_TRUE(other.WaitType(hostframe::kConnected));
  Window window = x_.CreateWindow("other", 60, 60, 300, 200);
  http_.Serve("/other.html", {"text/html", "<title>Other</title>"});
  // Another site: a page of the flooding page's site shares its web process, whose main thread
  // runs the flood's loop to its end before it loads anything (seen under TSan on a busy machine,
  // where that took longer than the deadline). Other hosts' other sites must not wait at all.
  ASSERT_FALSE(CreateBrowser(other, 2, window, http_.UrlOn("localhost", "/other.html")).empty());
  EXPECT_TRUE(WaitTitle(other, 2, "Other")) << program_.process().Stderr();
  // Host A reads at last: every message, in order.
  for (int i = 0; i < kCount; ++i) {
    auto m = WaitMessage(*host_, 1);
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(m->text, "\"" + std::to_string(i) + std::string(1000, 'f') + "\"") << i;
  }
}

}  // namespace
}  // namespace harness

// Schemes a host answers (136 → 137 → 138/139/140): a whole app served from the host's memory (its
// page, a script, an image, a fetch, a POST body, a failure the page sees); a body that comes in
// pieces as the host has them; only the registering host's browsers reach it; and what it leaves
// unanswered when it goes fails.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "browser_fixture.h"

namespace harness {
namespace {

// A 1×1 PNG.
constexpr char kLogoBase64[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

constexpr char kIndex[] = R"(<html><head><title>App</title><script src="app.js"></script></head>
<body><img id="logo" src="logo.png"></body></html>)";

constexpr char kScript[] = R"(window.addEventListener('load', async () => {
  const img = document.getElementById('logo');
  const data = await (await fetch('data.json')).json();
  const echo = await (await fetch('/echo', {method: 'POST', body: 'posted \u20ac'})).text();
  let failed = 'not failed';
  try { await fetch('/missing'); } catch (e) { failed = e.name; }
  document.title = ['app', img.naturalWidth + 'x' + img.naturalHeight, data.n, echo, failed].join(' ');
});)";

struct Request {
  uint32_t window = 0, browser = 0, id = 0;
  std::string method, url, headers, body_base64;
};

class AnsweringSchemeTest : public BrowserFixture {
 protected:
  // Waits for no answer. The tests call it before they create a browser on the same connection, so
  // that the scheme is registered when the first address loads. With an empty domain the tests
  // load from domains of differing names.
  void Register(HostConnection& host, const std::string& scheme, const std::string& domain) {
    FrameWriter reg(hostframe::kRegisterAnsweringScheme);
    reg.SetText(Field::kSchemeName, scheme).SetText(Field::kDomain, domain);
    ASSERT_TRUE(host.Send(reg));
  }

  // The next request, its pieces joined and its text cut into its parts.
  std::optional<Request> WaitRequest(HostConnection& host, Clock::duration timeout = kDeadline) {
    std::string text;
    Request r;
    // Each piece gets the full timeout anew. The ids are read from every piece, while the text
    // grows until a piece says that no more follow.
    for (;;) {
      auto piece = host.WaitFrame([](const FrameReader& f) { return f.type() == hostframe::kResourceRequest; },
                                  timeout);
      if (!piece) return std::nullopt;
      FrameReader f(*piece);
      r.window = f.GetU32(Field::kWindowId);
      r.browser = f.GetU32(Field::kBrowserId);
      r.id = f.GetU32(Field::kRequestId);
      text += f.GetText(Field::kText);
      if (f.Get(Field::kMore) == 0) break;
    }
    size_t line = text.find("\r\n"), blank = text.find("\r\n\r\n");
    if (line == std::string::npos || blank == std::string::npos) return std::nullopt;
    std::string first = text.substr(0, line);
    r.method = first.substr(0, first.find(' '));
    r.url = first.substr(first.find(' ') + 1);
    // The length keeps the CRLF that ends the last header. With no headers, line and blank are the
    // same position and the result is empty.
    r.headers = text.substr(line + 2, blank - line);
    r.body_base64 = text.substr(blank + 4);
    return r;
  }

  // The first half of an answer. The tests send it before any Data for the same request id, and
  // the id is what ties the two together.
  void Head(HostConnection& host, uint32_t id, uint32_t status, const std::string& headers) {
    FrameWriter head(hostframe::kResourceResponseHead);
    head.Set(Field::kRequestId, id).Set(Field::kHttpStatus, status).SetText(Field::kHeaders, headers);
    ASSERT_TRUE(host.Send(head));
  }

  // Each call carries a base64 text that is complete in itself, padding included; kMore is 0 only
  // on the last one, which ends the body.
  void Data(HostConnection& host, uint32_t id, const std::string& base64, bool last) {
    FrameWriter data(hostframe::kResourceResponseData);
    data.Set(Field::kRequestId, id).Set(Field::kMore, last ? 0 : 1).SetText(Field::kText, base64);
    ASSERT_TRUE(host.Send(data));
  }

  // Takes the place of Head and Data: the request ends with an error and no status.
  void Fail(HostConnection& host, uint32_t id, int error, const std::string& why) {
    FrameWriter fail(hostframe::kResourceFail);
    fail.Set(Field::kRequestId, id).Set(Field::kErrorCode, error).SetText(Field::kText, why);
    ASSERT_TRUE(host.Send(fail));
  }

  // Checks with EXPECT because a gtest ASSERT returns without a value and so cannot stand in a
  // function that returns a window.
  Window CreateAt(uint32_t window_id, const std::string& url) {
    Window window = x_.CreateWindow("app", 40, 40, 400, 300);
    EXPECT_FALSE(CreateBrowser(*host_, window_id, window, url).empty());
    return window;
  }
};

// Base64 of plain text, for the tests' own small bodies.
std::string Base64(const std::string& text) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    // The cast to uint8_t matters for bytes above 0x7F, such as those of the euro sign: where char
    // is signed they would widen to negative numbers and spoil the neighbouring bits.
    uint32_t v = uint32_t{static_cast<uint8_t>(text[i])} << 16;
    if (i + 1 < text.size()) v |= uint32_t{static_cast<uint8_t>(text[i + 1])} << 8;
    if (i + 2 < text.size()) v |= static_cast<uint8_t>(text[i + 2]);
    // Three bytes give four digits of six bits; missing bytes become '='. For "a", v is 0x610000,
    // the first two digits are 24 and 16, and the result is "YQ==".
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < text.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < text.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

TEST_F(AnsweringSchemeTest, AWholeAppComesFromTheHostsMemory) {
  Register(*host_, "trell-app", "bundle");
  CreateAt(1, "trell-app://bundle/index.html");
  const std::map<std::string, std::pair<std::string, std::string>> files = {
      {"trell-app://bundle/index.html", {"text/html", Base64(kIndex)}},
      {"trell-app://bundle/app.js", {"text/javascript", Base64(kScript)}},
      {"trell-app://bundle/logo.png", {"image/png", kLogoBase64}},
      {"trell-app://bundle/data.json", {"application/json", Base64("{\"n\": 42}")}},
  };
  std::string posted;
  // Six requests are expected: the page, the script, the image, the JSON, the echo and the missing
  // address. They are told apart by address, so the order in which the engine asks does not
  // matter.
  for (int served = 0; served < 6; ++served) {
    auto r = WaitRequest(*host_);
    ASSERT_TRUE(r) << program_.process().Stderr();
    EXPECT_EQ(r->window, 1u);
    EXPECT_NE(r->browser, 0u);
    if (r->url == "trell-app://bundle/echo") {
      EXPECT_EQ(r->method, "POST");
      posted = r->body_base64;
      Head(*host_, r->id, 200, "Content-Type: text/plain; charset=utf-8\r\nX-Echo: yes\r\n");
      // The body goes back as it came, still in base64, so the page reads its own text only if the
      // bytes survive both directions.
      Data(*host_, r->id, r->body_base64, true);
    } else if (r->url == "trell-app://bundle/missing") {
      // The page's fetch rejects with a TypeError, whose name becomes the last word of the title.
      Fail(*host_, r->id, -6, "not in the bundle");
    } else {
      auto file = files.find(r->url);
      // An address outside the list ends the test here, before the iterator is used.
      ASSERT_NE(file, files.end()) << r->url;
      EXPECT_EQ(r->method, "GET");
      Head(*host_, r->id, 200, "Content-Type: " + file->second.first + "\r\n");
      Data(*host_, r->id, file->second.second, true);
    }
  }
  EXPECT_EQ(posted, Base64("posted \xE2\x82\xAC"));
  EXPECT_TRUE(WaitTitle(*host_, 1, "app 1x1 42 posted \xE2\x82\xAC TypeError")) << program_.process().Stderr();
}

TEST_F(AnsweringSchemeTest, ABodyComesInPiecesAsTheHostHasThem) {
  Register(*host_, "trell-app", "");
  CreateAt(1, "trell-app://any/slow.html");
  auto r = WaitRequest(*host_);
  ASSERT_TRUE(r);
  Head(*host_, r->id, 200, "Content-Type: text/html\r\n");
  // The page shows what came so far while the rest is still to come.
  // (Past what the engine gathers before it starts to parse.)
  Data(*host_, r->id, Base64("<html><head><title>first half</title></head><!--" + std::string(4096, '.') + "-->"),
       false);
  // The second piece is sent only after this title has arrived, which proves that the page is
  // parsed while its body is still open.
  ASSERT_TRUE(WaitTitle(*host_, 1, "first half"));
  Data(*host_, r->id, Base64("<body><script>document.title = 'whole'</script></body></html>"), true);
  EXPECT_TRUE(WaitTitle(*host_, 1, "whole"));
  ASSERT_TRUE(WaitLoad(*host_, 1, 1, 0));
}

TEST_F(AnsweringSchemeTest, OnlyTheRegisteringHostsBrowsersReachIt) {
  Register(*host_, "trell-app", "bundle");
  // Another host's browser asks for the same address: it fails, and the first host hears nothing.
  HostConnection other(program_.SocketPath());
  ASSERT_TRUE(other.WaitType(hostframe::kConnected));
  Window window = x_.CreateWindow("other", 40, 40, 300, 200);
  ASSERT_FALSE(CreateBrowser(other, 7, window, "trell-app://bundle/index.html").empty());
  // Phase 1 ends a load, and any error code other than 0 will do.
  auto failed = other.WaitFrame([](const FrameReader& f) {
    return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kLoadPhase) == 1 && f.GetI32(Field::kErrorCode) != 0;
  });
  EXPECT_TRUE(failed) << program_.process().Stderr();
  // The failed load is already over, so a zero timeout is enough: a request for it would have come
  // before.
  EXPECT_FALSE(WaitRequest(*host_, std::chrono::milliseconds(0)));
  // A scheme the engine loads itself cannot be taken over.
  FrameWriter reg(hostframe::kRegisterAnsweringScheme);
  reg.SetText(Field::kSchemeName, "https").SetText(Field::kDomain, "");
  ASSERT_TRUE(host_->Send(reg));
  // The refusal is looked for in the program's error output.
  EXPECT_TRUE(WaitStderr("cannot answer the scheme 'https'"));
}

TEST_F(AnsweringSchemeTest, WhatTheHostLeavesUnansweredFailsWhenItGoes) {
  // A browser of another host first: the program ends with its last browser.
  OpenPage(1, "/before.html", "<title>Before</title>");
  HostConnection leaving(program_.SocketPath());
  ASSERT_TRUE(leaving.WaitType(hostframe::kConnected));
  Register(leaving, "trell-app", "");
  Window window = x_.CreateWindow("leaving", 40, 40, 300, 200);
  ASSERT_FALSE(CreateBrowser(leaving, 3, window, "trell-app://x/never.html").empty());
  // The request must have reached the host before it closes; otherwise there would be nothing left
  // unanswered.
  ASSERT_TRUE(WaitRequest(leaving));
  leaving.Close();
  // The program goes on serving the other host.
  FrameWriter load(hostframe::kLoadUrl);
  load.Set(Field::kWindowId, 1).SetText(Field::kUrl, http_.Url("/before.html?after"));
  ASSERT_TRUE(host_->Send(load));
  // The other host's page loading without an error shows that the program outlived the departure.
  EXPECT_TRUE(WaitLoad(*host_, 1, 1, 0)) << program_.process().Stderr();
}

}  // namespace
}  // namespace harness

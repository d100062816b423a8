// Cookies, host-registered schemes and the test origin's pages, end to end: a real program with a
// private cache folder, real pages, and hosts speaking the wire format.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <memory>
#include <optional>

#include "harness.h"
#include "http_server.h"
#include "x11_client.h"

namespace harness {
namespace {

using hostframe::Field;
using hostframe::FrameReader;
using hostframe::FrameWriter;
using Frame = std::vector<uint8_t>;

struct StoreArgs {
  std::string domain, name, value, path = "/";
  uint32_t secure = 0, httponly = 0, has_expires = 0;
  int64_t expires = 0;
};

// Sends 119 and waits for its 120.
std::optional<Frame> Store(HostConnection& host, const StoreArgs& a, uint32_t request_id) {
  FrameWriter store(hostframe::kStoreCookie);
  store.SetText(Field::kDomain, a.domain).SetText(Field::kName, a.name).SetText(Field::kValue, a.value);
  store.SetText(Field::kPath, a.path).Set(Field::kSecure, a.secure).Set(Field::kHttpOnly, a.httponly);
  store.Set(Field::kHasExpires, a.has_expires).Set(Field::kExpires, a.expires).Set(Field::kRequestId, request_id);
  if (!host.Send(store)) return std::nullopt;
  return host.WaitFrame([request_id](const FrameReader& f) {
    return f.type() == hostframe::kCookieStoreResult && f.GetU32(Field::kRequestId) == request_id;
  });
}

bool StoreOk(HostConnection& host, const StoreArgs& a, uint32_t request_id) {
  auto result = Store(host, a, request_id);
  return result && FrameReader(*result).GetU32(Field::kResult) == 1;
}

// Sends 118 and waits for the first 117 carrying its request id.
std::optional<Frame> Query(HostConnection& host, const std::string& domain, const std::string& name,
                           uint32_t request_id, uint32_t secure = 0) {
  FrameWriter query(hostframe::kQueryCookie);
  query.SetText(Field::kDomain, domain).SetText(Field::kName, name).Set(Field::kSecure, secure);
  query.Set(Field::kRequestId, request_id);
  if (!host.Send(query)) return std::nullopt;
  return host.WaitFrame([request_id](const FrameReader& f) {
    return f.type() == hostframe::kCookieQueryResult && f.GetU32(Field::kRequestId) == request_id;
  });
}

size_t CountWithRequestId(const HostConnection& host, uint32_t type, uint32_t request_id) {
  size_t n = 0;
  for (const Frame& frame : host.history()) {
    FrameReader f(frame);
    if (f.type() == type && f.GetU32(Field::kRequestId) == request_id) ++n;
  }
  return n;
}

size_t CountSchemeRequests(const HostConnection& host, const std::string& url) {
  size_t n = 0;
  for (const Frame& frame : host.history()) {
    FrameReader f(frame);
    if (f.type() == hostframe::kSchemeRequest && f.GetText(Field::kUrl) == url) ++n;
  }
  return n;
}

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

ProgramOptions PrivateCache() {
  ProgramOptions options;
  options.private_copy = true;  // the cookie store lives in the cache beside the program
  return options;
}

// A program with a cache folder of its own, one connected host, an X client and an HTTP server.
class CookieSchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(program_.WaitListening()) << program_.process().Stderr();
    host_ = Connect();
    ASSERT_TRUE(host_);
  }

  std::unique_ptr<HostConnection> Connect() {
    auto host = std::make_unique<HostConnection>(program_.SocketPath());
    if (!host->WaitType(hostframe::kConnected)) return nullptr;
    return host;
  }

  // A browser showing `url` in a new host window; waits for the given load phase when asked.
  void OpenBrowser(uint32_t window_id, const std::string& url, std::optional<uint32_t> wait_phase = 1) {
    Window window = x_.CreateWindow("host", 40, 40, 400, 300);
    FrameWriter create(hostframe::kCreateBrowser);
    create.Set(Field::kWindowId, window_id).Set(Field::kParentWindow, window);
    create.Set(Field::kRight, 400).Set(Field::kBottom, 300).SetText(Field::kUrl, url);
    ASSERT_TRUE(host_->Send(create));
    ASSERT_TRUE(host_->WaitFrame([=](const FrameReader& f) {
      return f.type() == hostframe::kBrowserCreated && f.GetU32(Field::kWindowId) == window_id;
    })) << program_.process().Stderr();
    if (wait_phase) {
      ASSERT_TRUE(WaitLoad(window_id, *wait_phase, url)) << program_.process().Stderr();
    }
  }

  std::optional<Frame> WaitLoad(uint32_t window_id, uint32_t phase, const std::string& url) {
    return host_->WaitFrame([=](const FrameReader& f) {
      return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kWindowId) == window_id &&
             f.GetU32(Field::kLoadPhase) == phase && f.GetText(Field::kUrl) == url;
    });
  }

  void LoadUrl(uint32_t window_id, const std::string& url) {
    FrameWriter load(hostframe::kLoadUrl);
    load.Set(Field::kWindowId, window_id).SetText(Field::kUrl, url);
    ASSERT_TRUE(host_->Send(load));
  }

  // Runs `script` (no single quotes or backslashes) in the window's main frame: command 113 in
  // mode 0 runs eval('<script>').
  void RunScript(uint32_t window_id, const std::string& script) {
    FrameWriter call(hostframe::kCallPageFunction);
    call.Set(Field::kWindowId, window_id).SetText(Field::kFunctionName, "eval").SetText(Field::kArgument, script);
    call.Set(Field::kMode, 0);
    ASSERT_TRUE(host_->Send(call));
  }

  std::optional<Frame> WaitPageCall(const std::string& a0) {
    return host_->WaitFrame(
        [&](const FrameReader& f) { return f.type() == hostframe::kPageCall && f.GetText(Field::kArg0) == a0; });
  }

  void RegisterScheme(HostConnection& host, const std::string& scheme, const std::string& domain) {
    FrameWriter reg(hostframe::kRegisterScheme);
    reg.SetText(Field::kSchemeName, scheme).SetText(Field::kDomain, domain);
    ASSERT_TRUE(host.Send(reg));
    // A cookie query is answered after the registration was carried out.
    ASSERT_TRUE(Query(host, "sync.example", "", ++sync_id_));
  }

  TestDir dir_;
  Program program_{dir_, PrivateCache()};
  XClient x_{SharedXServer().display()};
  HttpServer http_;
  std::unique_ptr<HostConnection> host_;
  uint32_t sync_id_ = 90000;
};

TEST_F(CookieSchemeTest, StoreWithAllAttributesEchoesTheRecordWithoutAWindow) {
  StoreArgs a{"store.example", "n", "v", "/docs", 1, 1, 1, Now() + 86400};
  auto result = Store(*host_, a, 77);
  ASSERT_TRUE(result) << program_.process().Stderr();
  FrameReader f(*result);
  EXPECT_EQ(result->size(), 924u);
  EXPECT_EQ(f.connection_id(), FrameReader(host_->history().front()).connection_id());
  EXPECT_EQ(f.GetText(Field::kDomain), "store.example");
  EXPECT_EQ(f.GetText(Field::kName), "n");
  EXPECT_EQ(f.GetText(Field::kValue), "v");
  EXPECT_EQ(f.GetU32(Field::kResult), 1u);
  EXPECT_EQ(f.GetText(Field::kPath), "");
  for (Field zero : {Field::kHttpOnly, Field::kSecure, Field::kHasExpires, Field::kExpires}) EXPECT_EQ(f.Get(zero), 0);
}

TEST_F(CookieSchemeTest, QueriesAnswerOnceWithTheListTheNamedValueOrFoundZero) {
  const std::string d = "list.example";
  ASSERT_TRUE(StoreOk(*host_, {d, "a", "1"}, 1));
  ASSERT_TRUE(StoreOk(*host_, {d, "b", "2"}, 2));
  ASSERT_TRUE(StoreOk(*host_, {d, "h", "secret", "/", 0, 1}, 3));  // HttpOnly: never in a reply
  ASSERT_TRUE(StoreOk(*host_, {d, "s", "1", "/", 1}, 4));          // secure: only for secure 1

  struct Case {
    std::string domain, name;
    uint32_t secure;
    std::string value;
    uint32_t found;
  } cases[] = {
      {d, "", 0, "a=1;b=2", 1},
      {d, "a", 0, "1", 1},
      {d, "b", 0, "2", 1},
      {d, "unknown", 0, "", 0},
      {d, "h", 0, "", 0},
      {d, "s", 0, "", 0},
      {d, "s", 1, "1", 1},
      {d, "", 1, "a=1;b=2;s=1", 1},
      {"nothing.example", "", 0, "", 0},   // no cookies at all: still one answer
      {"nothing.example", "a", 0, "", 0},
      {"bad host/", "", 0, "", 0},         // no usable address: still one answer
      {"", "", 0, "", 0},
  };
  uint32_t id = 100;
  for (const Case& c : cases) {
    auto reply = Query(*host_, c.domain, c.name, ++id, c.secure);
    ASSERT_TRUE(reply) << c.domain << " " << c.name;
    FrameReader f(*reply);
    EXPECT_EQ(f.GetText(Field::kValue), c.value) << c.domain << " " << c.name << " secure " << c.secure;
    EXPECT_EQ(f.GetU32(Field::kResult), c.found) << c.domain << " " << c.name;
    EXPECT_EQ(f.GetText(Field::kDomain), c.domain);
    EXPECT_EQ(f.GetText(Field::kName), c.name);
  }
  // Answers come in order: once the last one is in, any second answer would be too.
  for (uint32_t r = 101; r <= id; ++r) EXPECT_EQ(CountWithRequestId(*host_, hostframe::kCookieQueryResult, r), 1u) << r;
}

TEST_F(CookieSchemeTest, HostileStoresAreAnsweredAndLeaveTheStoreAsItShouldBe) {
  const std::string d = "hostile.example";
  ASSERT_TRUE(StoreOk(*host_, {d, "keep", "1"}, 1));
  ASSERT_TRUE(StoreOk(*host_, {d, "gone", "1"}, 2));
  const std::string long_value(4096, 'x');
  struct Case {
    const char* what;
    StoreArgs args;
    uint32_t success;
  } cases[] = {
      {"empty domain", {"", "e", "1"}, 0},
      {"name with ;", {d, "a;b", "1"}, 0},
      {"name with =", {d, "a=b", "1"}, 0},
      {"value with ;", {d, "v", "1;x=2"}, 0},
      {"path without /", {d, "p", "1", "docs"}, 0},
      {"domain that is no host", {"bad host/", "k", "1"}, 0},
      // The frame's value field holds 256 bytes: the rest never arrives.
      {"4096-byte value", {d, "long", long_value}, 1},
      // An expiry in the past removes the cookie: the usual way to delete one.
      {"expiry in the past", {d, "gone", "1", "/", 0, 0, 1, Now() - 86400}, 1},
      {"expiry beyond year 9999", {d, "far", "1", "/", 0, 0, 1, INT64_MAX}, 1},
  };
  uint32_t id = 10;
  for (const Case& c : cases) {
    auto result = Store(*host_, c.args, ++id);
    ASSERT_TRUE(result) << c.what;
    FrameReader f(*result);
    EXPECT_EQ(f.GetU32(Field::kResult), c.success) << c.what;
    EXPECT_EQ(f.GetText(Field::kName), c.args.name.substr(0, 64)) << c.what;
    EXPECT_EQ(f.GetText(Field::kValue), c.args.value.substr(0, 256)) << c.what;
  }
  auto all = Query(*host_, d, "", 50);
  ASSERT_TRUE(all);
  EXPECT_EQ(FrameReader(*all).GetText(Field::kValue), ("keep=1;long=" + long_value + ";far=1").substr(0, 256));
  auto long_one = Query(*host_, d, "long", 51);
  ASSERT_TRUE(long_one);
  EXPECT_EQ(FrameReader(*long_one).GetText(Field::kValue), long_value.substr(0, 256));
  auto gone = Query(*host_, d, "gone", 52);
  ASSERT_TRUE(gone);
  EXPECT_EQ(FrameReader(*gone).GetU32(Field::kResult), 0u);
}

TEST_F(CookieSchemeTest, HostsAndPagesShareOneCookieStore) {
  ASSERT_TRUE(StoreOk(*host_, {"127.0.0.1", "fromhost", "h1"}, 1));
  http_.Serve("/cookies.html",
              {"text/html",
               "<html><body><script>document.cookie = 'fromscript=s1; path=/';"
               "document.title = 'set';</script></body></html>",
               "Set-Cookie: fromheader=r1; Path=/\r\n"});
  OpenBrowser(1, http_.Url("/cookies.html"));
  EXPECT_NE(http_.last_request("/cookies.html").find("fromhost=h1"), std::string::npos)
      << http_.last_request("/cookies.html");

  auto reply = Query(*host_, "127.0.0.1", "", 2);
  ASSERT_TRUE(reply);
  std::string list = FrameReader(*reply).GetText(Field::kValue);
  for (const char* piece : {"fromhost=h1", "fromheader=r1", "fromscript=s1"}) {
    EXPECT_NE(list.find(piece), std::string::npos) << list;
  }
  auto by_name = Query(*host_, "127.0.0.1", "fromscript", 3);
  ASSERT_TRUE(by_name);
  EXPECT_EQ(FrameReader(*by_name).GetText(Field::kValue), "s1");
}

TEST(CookiePersistenceTest, APersistentCookieSurvivesARestartAndASessionCookieDoesNot) {
  TestDir dir;
  {
    Program first(dir, PrivateCache());
    ASSERT_TRUE(first.WaitListening()) << first.process().Stderr();
    HostConnection host(first.SocketPath());
    ASSERT_TRUE(host.WaitType(hostframe::kConnected));
    ASSERT_TRUE(StoreOk(host, {"keep.example", "kept", "yes", "/", 0, 0, 1, Now() + 86400}, 1));
    ASSERT_TRUE(StoreOk(host, {"keep.example", "session", "yes"}, 2));
    // Read back before ending, so the store has written it.
    ASSERT_TRUE(Query(host, "keep.example", "kept", 3));
    first.process().Signal(SIGTERM);
    ASSERT_TRUE(first.process().WaitExit()) << first.process().Stderr();
  }
  Program second(dir, PrivateCache());
  ASSERT_TRUE(second.WaitListening()) << second.process().Stderr();
  HostConnection host(second.SocketPath());
  ASSERT_TRUE(host.WaitType(hostframe::kConnected));
  auto reply = Query(host, "keep.example", "", 4);
  ASSERT_TRUE(reply);
  EXPECT_EQ(FrameReader(*reply).GetText(Field::kValue), "kept=yes");
  EXPECT_EQ(FrameReader(*reply).GetU32(Field::kResult), 1u);
}

TEST_F(CookieSchemeTest, RequestsOfARegisteredPairReachOnlyTheRegisteringHostAndKeepThePageWaiting) {
  auto other = Connect();
  ASSERT_TRUE(other);
  RegisterScheme(*host_, "http", "somehost");

  // As a sub-resource: reported, and the page's load never completes.
  http_.Serve("/image.html",
              {"text/html",
               "<html><body><img src='http://somehost/path?q=1' onload=\"document.title='loaded'\""
               " onerror=\"document.title='failed'\"></body></html>"});
  OpenBrowser(1, http_.Url("/image.html"), std::nullopt);
  auto image = host_->WaitFrame([](const FrameReader& f) { return f.type() == hostframe::kSchemeRequest; });
  ASSERT_TRUE(image) << program_.process().Stderr();
  FrameReader f(*image);
  EXPECT_EQ(f.GetText(Field::kUrl), "http://somehost/path?q=1");
  EXPECT_EQ(image->size(), 544u);
  EXPECT_EQ(f.GetU32(Field::kWindowId), 0u);
  EXPECT_EQ(f.GetU32(Field::kBrowserId), 0u);
  RunScript(1, "zkcweb(\"state\", document.readyState, document.title, \"\")");
  auto state = WaitPageCall("state");
  ASSERT_TRUE(state);
  EXPECT_EQ(FrameReader(*state).GetText(Field::kArg1), "interactive");
  EXPECT_EQ(FrameReader(*state).GetText(Field::kArg2), "");

  // As the main frame: reported with its query string, and no load ever finishes.
  LoadUrl(1, "http://somehost/main?x=2&y=3");
  ASSERT_TRUE(host_->WaitFrame([](const FrameReader& f) {
    return f.type() == hostframe::kSchemeRequest && f.GetText(Field::kUrl) == "http://somehost/main?x=2&y=3";
  }));

  // The same pair registered by another host applies to that host's browsers only: the first
  // host's page still reports to the first host.
  RegisterScheme(*other, "HTTP", "SomeHost");
  http_.Serve("/second.html", {"text/html", "<html><body><img src='http://somehost/second?q=2'></body></html>"});
  LoadUrl(1, http_.Url("/second.html"));
  ASSERT_TRUE(host_->WaitFrame([](const FrameReader& f) {
    return f.type() == hostframe::kSchemeRequest && f.GetText(Field::kUrl) == "http://somehost/second?q=2";
  })) << program_.process().Stderr();
  // Sync with the other host: its round trip ends after a report would have been sent.
  ASSERT_TRUE(Query(*other, "sync.example", "", 999));
  EXPECT_EQ(CountSchemeRequests(*other, "http://somehost/second?q=2"), 0u);
  EXPECT_EQ(CountSchemeRequests(*other, "http://somehost/path?q=1"), 0u);
  EXPECT_EQ(CountSchemeRequests(*host_, "http://somehost/path?q=1"), 1u);
  for (const Frame& frame : host_->history()) {
    FrameReader load(frame);
    EXPECT_FALSE(load.type() == hostframe::kLoadEvent && load.GetU32(Field::kLoadPhase) == 1 &&
                 load.GetText(Field::kUrl).find("somehost/main") != std::string::npos)
        << "a held main-frame load finished";
  }
}

// What a page left waiting ends when another page takes its place, not only with the browser.
TEST_F(CookieSchemeTest, HeldRequestsEndWithTheirPage) {
  RegisterScheme(*host_, "http", "somehost");
  http_.Serve("/three.html", {"text/html",
                              "<html><body><img src='http://somehost/1'><img src='http://somehost/2'>"
                              "<img src='http://somehost/3'></body></html>"});
  http_.Serve("/next.html", {"text/html", "<html><head><title>Next</title></head></html>"});
  OpenBrowser(1, http_.Url("/three.html"), std::nullopt);
  for (const char* url : {"http://somehost/1", "http://somehost/2", "http://somehost/3"}) {
    ASSERT_TRUE(host_->WaitFrame([url](const FrameReader& f) {
      return f.type() == hostframe::kSchemeRequest && f.GetText(Field::kUrl) == url;
    })) << url;
  }
  // Same site: the new page commits in the same web process, after everything the old one asked.
  LoadUrl(1, http_.Url("/next.html"));
  ASSERT_TRUE(WaitLoad(1, 1, http_.Url("/next.html")));
  EXPECT_TRUE(WaitUntil([&] {
    const std::string err = program_.process().Stderr(), said = " held requests ended with their page";
    int ended = 0;
    for (size_t at = err.find(said); at != std::string::npos; at = err.find(said, at + 1)) {
      size_t start = err.rfind(' ', at - 1);
      ended += std::atoi(err.c_str() + start + 1);
    }
    return ended == 3;
  })) << program_.process().Stderr();
}

// A host that claims every address of a scheme holds its own browsers' loads, never another
// host's, and hears nothing of theirs.
TEST_F(CookieSchemeTest, APairHoldsTheRegisteringHostsBrowsersOnlyAndEndsWithItsConnection) {
  auto greedy = Connect();
  ASSERT_TRUE(greedy);
  RegisterScheme(*greedy, "http", "");
  http_.Serve("/mine.html", {"text/html", "<html><head><title>Mine</title></head></html>"});
  OpenBrowser(1, http_.Url("/mine.html"));  // the first host's load finishes

  // The greedy host's own browser is held, and the greedy host hears of it.
  Window window = x_.CreateWindow("greedy", 40, 40, 200, 100);
  FrameWriter create(hostframe::kCreateBrowser);
  create.Set(Field::kWindowId, 7).Set(Field::kParentWindow, window).SetText(Field::kUrl, http_.Url("/held.html"));
  ASSERT_TRUE(greedy->Send(create));
  ASSERT_TRUE(greedy->WaitFrame([&](const FrameReader& f) {
    return f.type() == hostframe::kSchemeRequest && f.GetText(Field::kUrl) == http_.Url("/held.html");
  })) << program_.process().Stderr();
  EXPECT_EQ(http_.hits("/held.html"), 0);
  EXPECT_EQ(CountSchemeRequests(*greedy, http_.Url("/mine.html")), 0u) << "it heard another host's address";

  // Nor, once it is gone, are the browsers of those that come after it.
  greedy.reset();
  http_.Serve("/after.html", {"text/html", "<html><head><title>After</title></head></html>"});
  auto later = Connect();
  ASSERT_TRUE(later);
  Window later_window = x_.CreateWindow("later", 40, 40, 200, 100);
  FrameWriter again(hostframe::kCreateBrowser);
  again.Set(Field::kWindowId, 7).Set(Field::kParentWindow, later_window).SetText(Field::kUrl, http_.Url("/after.html"));
  ASSERT_TRUE(later->Send(again));
  EXPECT_TRUE(later->WaitFrame([&](const FrameReader& f) {
    return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kLoadPhase) == 1 && f.GetText(Field::kUrl) == http_.Url("/after.html");
  })) << program_.process().Stderr();
  LoadUrl(1, http_.Url("/after.html"));
  EXPECT_TRUE(WaitLoad(1, 1, http_.Url("/after.html")));
}

TEST_F(CookieSchemeTest, RequestDumpPageShowsMethodHeadersAndAPostedForm) {
  http_.Serve("/form.html",
              {"text/html",
               "<html><body><form id=f method=post action='http://tests/request'>"
               "<input name=a value=1><input name=b value='two words'></form>"
               "<script>document.getElementById('f').submit();</script></body></html>"});
  OpenBrowser(1, http_.Url("/form.html"));
  ASSERT_TRUE(WaitLoad(1, 1, "trell-tests://tests/request")) << program_.process().Stderr();
  RunScript(1,
            "var t = document.body.innerText; var p = t.indexOf(\"Post Data:\");"
            "zkcweb(\"dump\", t.substr(0, t.indexOf(String.fromCharCode(10))), t.substr(0, 1000),"
            " p < 0 ? \"\" : t.substr(p))");
  auto dump = WaitPageCall("dump");
  ASSERT_TRUE(dump);
  FrameReader f(*dump);
  EXPECT_EQ(f.GetText(Field::kArg1), "URL: http://tests/request");
  std::string head = f.GetText(Field::kArg2);
  EXPECT_NE(head.find("\nMethod: POST\nHeaders:\n\t"), std::string::npos) << head;
  EXPECT_NE(head.find("\n\tContent-Type: application/x-www-form-urlencoded"), std::string::npos) << head;
  EXPECT_EQ(f.GetText(Field::kArg3), "Post Data:\n\tBytes: a=1&b=two+words");
}

TEST_F(CookieSchemeTest, TestOriginServesTheDumpPageAndLetsEverythingElseFallThrough) {
  http_.Serve("/start.html", {"text/html", "<html><body>start</body></html>"});
  OpenBrowser(1, http_.Url("/start.html"));
  struct Case {
    std::string url;
    bool served;  // answered by the program; otherwise it went on to the network, which has no "tests"
  } cases[] = {
      {"http://tests/request", true},
      {"http://tests/request.html", true},
      {"http://tests/request#top", false},  // the filter gives request.html#top: not exactly the dump page
      {"http://tests/request?x=1", false},  // the filter gives request.html?x=1: not the dump page
      {"http://tests/request.txt", false},  // the last component has a dot: left as it is
      {"http://tests/logo.png", false},     // a named page the program does not carry
      {"http://tests/", false},
  };
  for (const Case& c : cases) {
    LoadUrl(1, c.url);
    // The previous case's error page may finish after this load was asked for: its end is not this
    // load's.
    auto finished = host_->WaitFrame([](const FrameReader& f) {
      return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kLoadPhase) == 1 &&
             f.GetText(Field::kUrl).rfind("data:", 0) != 0;
    });
    ASSERT_TRUE(finished) << c.url;
    FrameReader f(*finished);
    if (c.served) {
      EXPECT_EQ(f.GetI32(Field::kErrorCode), 0) << c.url;
      RunScript(1,
                "zkcweb(\"page\", \"\", document.body.innerText.split(String.fromCharCode(10)).slice(0, 2).join(\"|\"))");
      auto page = WaitPageCall("page");
      ASSERT_TRUE(page);
      EXPECT_EQ(FrameReader(*page).GetText(Field::kArg2), "URL: " + c.url + "|Method: GET") << c.url;
    } else {
      EXPECT_NE(f.GetI32(Field::kErrorCode), 0) << c.url << " was answered";
      EXPECT_EQ(f.GetText(Field::kUrl), c.url);
    }
  }
}

}  // namespace
}  // namespace harness

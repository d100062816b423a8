// The logic under cookies and the test origin, without an engine: the URL filter and the request
// routing rules, the cookie checks, the query reply, and the carried-pages provider.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "browser/binary_resource_provider.h"
#include "browser/cookie_helper.h"
#include "browser/request_dump_resource_provider.h"
#include "common/request_rewrite.h"
#include "engine/cookie_rules.h"

// The engine's cookie store is not part of these tests; queries and stores are driven by hand.
namespace engine {
// Drops the visitor without calling Visit or OnVisitComplete, so a query started through here
// would get no reply; RunQuery below plays those calls itself.
void VisitUrlCookies(const std::string&, bool, std::shared_ptr<CookieVisitor>) {}
// The callback is released without being run, so no store result comes out of this path.
void SetCookie(const std::string&, const Cookie&, std::shared_ptr<SetCookieCallback>) {}
}  // namespace engine

namespace {

// Only a dot in the last path component counts. In "dir.d/page" the dot belongs to a folder, and
// in "page?file=a.b" it belongs to the query, so both still gain ".html", placed before any "?" or
// "#". A bare "/" has an empty last component and becomes "/.html". The https and "testsx" rows
// show that scheme and whole host must both match before anything is changed.
TEST(TestOriginFilter, AppendsHtmlOnlyWhereTheLastComponentHasNoDot) {
  struct Case {
    const char* url;
    const char* filtered;
  } cases[] = {
      {"http://tests/request", "http://tests/request.html"},
      {"http://tests/request?x=1", "http://tests/request.html?x=1"},
      {"http://tests/request#top", "http://tests/request.html#top"},
      {"http://tests/a/b?x=1#y", "http://tests/a/b.html?x=1#y"},
      {"http://tests/request.html", "http://tests/request.html"},
      {"http://tests/logo.png", "http://tests/logo.png"},
      {"http://tests/dir.d/page", "http://tests/dir.d/page.html"},
      {"http://tests/page?file=a.b", "http://tests/page.html?file=a.b"},
      {"http://tests/", "http://tests/.html"},
      {"http://other/request", "http://other/request"},
      {"https://tests/request", "https://tests/request"},
      {"http://testsx/request", "http://testsx/request"},
  };
  for (const Case& c : cases) EXPECT_EQ(client::FilterTestOriginUrl(c.url), c.filtered) << c.url;
}

// Serving is decided on the filtered address, query included: "request" becomes "request.html" and
// is served, while "request?x=1" becomes "request.html?x=1" and is not.
TEST(TestOriginRouting, OnlyTheDumpPageIsAnsweredAndTheInternalFormRoundTrips) {
  EXPECT_TRUE(client::TestOriginServes(client::FilterTestOriginUrl("http://tests/request")));
  EXPECT_FALSE(client::TestOriginServes(client::FilterTestOriginUrl("http://tests/request?x=1")));
  EXPECT_FALSE(client::TestOriginServes(client::FilterTestOriginUrl("http://tests/logo.png")));
  EXPECT_EQ(client::TestOriginToInternal("http://tests/request?x=1"), "trell-tests://tests/request?x=1");
  EXPECT_EQ(client::InternalToTestOrigin("trell-tests://tests/request?x=1"), "http://tests/request?x=1");
  // An address outside the test origin gives an empty string in both directions instead of coming
  // back unchanged.
  EXPECT_EQ(client::TestOriginToInternal("http://other/"), "");
  EXPECT_EQ(client::InternalToTestOrigin("trell-tests://other/x"), "");
}

TEST(HostSchemeMatch, MatchesSchemeAndHostWithoutCaseAndPrefersTheExactDomain) {
  // An empty domain matches whatever host comes with that scheme, as the https entry does. A named
  // domain must equal the whole host, so "somehost.example" does not match "somehost"; port and
  // user info are left out of the comparison.
  std::vector<client::HostSchemePair> pairs = {{"http", "somehost"}, {"https", ""}, {"ftp", "files.example"}};
  struct Case {
    const char* url;
    const char* domain;  // null: no match
  } cases[] = {
      {"http://somehost/path?q=1", "somehost"},
      {"HTTP://SomeHost:8080/x", "somehost"},
      {"http://user:pw@somehost/", "somehost"},
      {"http://somehost.example/", nullptr},
      {"http://other/", nullptr},
      {"https://anything.example/", ""},
      {"ftp://files.example/a", "files.example"},
      {"mailto:someone@somehost", nullptr},
      {"http:///path", nullptr},
  };
  for (const Case& c : cases) {
    const client::HostSchemePair* pair = client::MatchHostScheme(pairs, c.url);
    // Null and "" mean different things in this table: null expects no match at all, "" expects a
    // match on an entry without a domain.
    if (!c.domain) {
      EXPECT_EQ(pair, nullptr) << c.url;
    } else {
      // Has to be an ASSERT, since the next line dereferences the pointer.
      ASSERT_NE(pair, nullptr) << c.url;
      EXPECT_EQ(pair->second, c.domain) << c.url;
    }
  }
  pairs.push_back({"http", ""});
  EXPECT_EQ(client::MatchHostScheme(pairs, "http://somehost/")->second, "somehost");
  EXPECT_EQ(client::MatchHostScheme(pairs, "http://else/")->second, "");
}

// Nearly every refused row differs from the plain one in a single respect, so a failure points at
// one rule. "xa.example" ends in the text "a.example" but is not below it, so the parent check has
// to respect the dot between labels. In the last row the value alone is 4096 bytes and the name
// adds one more.
TEST(CookieRules, RejectWhatAResponseCouldNotSet) {
  struct Case {
    const char* what;
    const char* url;
    // Initialised in the order name, value, domain, path, secure. Rows that leave out the fifth
    // value rely on a cookie being non-secure by default; otherwise the plain http rows would be
    // refused.
    engine::Cookie cookie;
    bool allowed;
  } cases[] = {
      {"plain", "http://a.example", {"n", "v", "a.example", "/"}, true},
      {"no domain: host only", "http://a.example", {"n", "v", "", ""}, true},
      {"parent domain", "http://www.a.example", {"n", "v", ".a.example", "/"}, true},
      {"empty name, value", "http://a.example", {"", "v", "a.example", "/"}, true},
      {"empty host", "http://", {"n", "v", "", "/"}, false},
      {"host with space", "http://a b", {"n", "v", "a b", "/"}, false},
      {"not http", "ftp://a.example", {"n", "v", "a.example", "/"}, false},
      {"name with ;", "http://a.example", {"a;b", "v", "a.example", "/"}, false},
      {"name with =", "http://a.example", {"a=b", "v", "a.example", "/"}, false},
      {"value with ;", "http://a.example", {"n", "v;w", "a.example", "/"}, false},
      {"value with a line break", "http://a.example", {"n", "v\nw", "a.example", "/"}, false},
      {"empty name and value", "http://a.example", {"", "", "a.example", "/"}, false},
      {"path without /", "http://a.example", {"n", "v", "a.example", "docs"}, false},
      {"other domain", "http://a.example", {"n", "v", "b.example", "/"}, false},
      {"suffix that is no parent", "http://xa.example", {"n", "v", "a.example", "/"}, false},
      {"secure over http", "http://a.example", {"n", "v", "a.example", "/", true}, false},
      {"secure over https", "https://a.example", {"n", "v", "a.example", "/", true}, true},
      {"too long", "http://a.example", {"n", std::string(4096, 'x'), "a.example", "/"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(engine::CanSetCookie(c.url, c.cookie), c.allowed) << c.what;
}

// One answer as the delegate received it; found is 1 with a cookie's text and 0 with an empty
// value when nothing matched.
struct Reply {
  std::string value;
  int found;
};

// Keeps the value and the found flag of each query answer in the order of the calls, so a test can
// check both how many answers came and what they said. The other arguments are ignored.
class RecordingDelegate : public cur_cookie::Delegate {
 public:
  void OnCookieQueryResult(int, const std::string&, const std::string&, const std::string& value, int,
                           const int& found) override {
    // found arrives by reference; the Reply holds its own copy of the number, so it stays valid
    // after the call returns.
    replies.push_back({value, found});
  }
  void OnCookieStoreResult(int, const std::string&, const std::string&, const std::string&, int, const int&) override {}
  std::vector<Reply> replies;
};

// Runs a visit as the engine would: each cookie, then the end.
std::vector<Reply> RunQuery(const std::string& name, const std::vector<engine::Cookie>& cookies) {
  // Declared before the visitor, which is given its address, so that it is destroyed after it.
  RecordingDelegate delegate;
  cur_cookie::webVisitor visitor(7, "d.example", name, 1, &delegate);
  int total = static_cast<int>(cookies.size());
  for (int i = 0; i < total; ++i) {
    // Starts as true so that the check below proves Visit itself cleared it. Left true, it would
    // ask for the cookie to be deleted by a mere query.
    bool remove = true;
    // Visit has to return true even after a match by name, or a later cookie of the same name
    // would not be reached.
    EXPECT_TRUE(visitor.Visit(cookies[i], i, total, remove));
    EXPECT_FALSE(remove);
  }
  // With an empty cookie list this is the only call the visitor gets, so the "not found" answer
  // has to come from here.
  visitor.OnVisitComplete(total);
  return delegate.replies;
}

// An empty name asks for the whole list, joined with ";" into one answer. A given name yields the
// bare value, with one answer per matching cookie: "a" over a, b, a2 gives "1" and then "3".
// Without a match there is still exactly one answer, empty and with found 0.
TEST(CookieQueryReply, OneAnswerPerQueryInTheListOrByName) {
  engine::Cookie a{"a", "1"}, b{"b", "2"}, a2{"a", "3"};
  struct Case {
    const char* what;
    std::string name;
    std::vector<engine::Cookie> cookies;
    std::vector<std::pair<std::string, int>> replies;
  } cases[] = {
      {"list", "", {a, b}, {{"a=1;b=2", 1}}},
      {"one cookie", "", {a}, {{"a=1", 1}}},
      {"by name, first", "a", {a, b}, {{"1", 1}}},
      {"by name, last", "b", {a, b}, {{"2", 1}}},
      {"each match reported", "a", {a, b, a2}, {{"1", 1}, {"3", 1}}},
      {"no match", "c", {a, b}, {{"", 0}}},
      {"no cookies", "", {}, {{"", 0}}},
      {"no cookies, by name", "a", {}, {{"", 0}}},
  };
  for (const Case& c : cases) {
    std::vector<Reply> replies = RunQuery(c.name, c.cookies);
    // Stops this test on a differing count, because the loop below indexes both lists with the
    // same i.
    ASSERT_EQ(replies.size(), c.replies.size()) << c.what;
    for (size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].value, c.replies[i].first) << c.what;
      EXPECT_EQ(replies[i].found, c.replies[i].second) << c.what;
    }
  }
}

// The limit applies to each cookie's piece, not to the joined list. "a=" plus 5000 x is 5002 bytes
// and is cut to 4095, that is "a=" and 4093 x; "b=2" then follows directly, with no ";" between
// them. Asked for by name, the value alone is cut, so all 4095 bytes are x.
TEST(CookieQueryReply, EachPieceIsCutAt4095Bytes) {
  engine::Cookie big{"a", std::string(5000, 'x')}, small{"b", "2"};
  std::vector<Reply> list = RunQuery("", {big, small});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].value, ("a=" + std::string(5000, 'x')).substr(0, 4095) + "b=2");
  std::vector<Reply> named = RunQuery("a", {big});
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].value.size(), 4095u);
}

// Each input byte is taken as the code point of the same number and written as UTF-8. The two
// bytes C3 A9 therefore become four: U+00C3 gives C3 83 and U+00A9 gives C2 A9.
TEST(CookieStoreText, HostBytesAreWidenedOneByOne) {
  EXPECT_EQ(cur_cookie::WidenBytes("abc"), "abc");
  EXPECT_EQ(cur_cookie::WidenBytes("\xe9"), "\xc3\xa9");            // byte 0xE9 is U+00E9
  EXPECT_EQ(cur_cookie::WidenBytes("\xc3\xa9"), "\xc3\x83\xc2\xa9");  // UTF-8 input is not decoded
  // The second argument selects the scheme, 0 for http and 1 for https; a leading dot in the
  // domain is kept in the address.
  EXPECT_EQ(cur_cookie::CookieUrl("a.example", 0), "http://a.example");
  EXPECT_EQ(cur_cookie::CookieUrl(".a.example", 1), "https://.a.example");
}

// Sends one request through a freshly set up manager, so no call depends on an earlier one. The
// second header carries the characters <, & and > to show how the dump page escapes them. An empty
// result means that no provider answered.
std::optional<engine::ResourceResponse> Serve(const std::string& url, const std::string& method = "GET",
                                              std::optional<std::string> body = std::nullopt) {
  auto manager = std::make_shared<client::ResourceManager>();
  cus_runner::SetupResources(manager);
  return manager->Handle({url, method, {{"Accept", "*/*"}, {"X-Two", "a<b&c>"}}, body});
}

TEST(TestOriginResources, DumpPageAndTheCarriedPagesTable) {
  auto get = Serve("http://tests/request");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->mime_type, "text/html");
  // The page shows the address as it was requested, without the ".html" that routing adds, and has
  // no post section when the request has no body.
  EXPECT_EQ(get->data,
            "<html><body bgcolor=\"white\"><pre>URL: http://tests/request\nMethod: GET\nHeaders:\n\tAccept: */*"
            "\n\tX-Two: a&lt;b&amp;c&gt;</pre></body></html>");
  auto post = Serve("http://tests/request.html", "POST", std::string("a=1&b=two"));
  ASSERT_TRUE(post);
  EXPECT_NE(post->data.find("\nPost Data:\n\tBytes: a=1&amp;b=two</pre>"), std::string::npos) << post->data;
  EXPECT_FALSE(Serve("http://tests/request?x=1"));

  // logo.png is in the table, but the program carries no bytes for it: the request falls through.
  EXPECT_EQ(client::FindBinaryResourceId("logo.png"), 1003);
  EXPECT_EQ(client::FindBinaryResourceId("binding.html"), 1000);
  EXPECT_EQ(client::FindBinaryResourceId("xmlhttprequest.html"), 1015);
  // Names are compared with case, and 0 is the id for a name that is not in the table.
  EXPECT_EQ(client::FindBinaryResourceId("Logo.png"), 0);
  EXPECT_EQ(client::FindBinaryResourceId(""), 0);
  client::BinaryResource bytes;
  EXPECT_FALSE(client::LoadBinaryResourceBytes(1003, &bytes));
  EXPECT_FALSE(Serve("http://tests/logo.png"));
  engine::ResourceRequest request{"http://tests/logo.png", "GET", {}, std::nullopt};
  client::ResourceManager::Request wrapped{request.url, request, std::nullopt};
  client::BinaryResourceProvider provider(client::kTestOrigin);
  EXPECT_TRUE(provider.OnRequest(wrapped));  // handled, with no answer: the next provider's turn
  EXPECT_FALSE(wrapped.response);
  client::ResourceManager::Request outside{"http://other/logo.png", request, std::nullopt};
  EXPECT_FALSE(provider.OnRequest(outside));
}

// The type comes from the extension of the last path component. Without an extension it is
// text/html, and the ".png" inside a query does not count.
TEST(TestOriginResources, MimeTypeFollowsTheLastPathComponent) {
  EXPECT_EQ(client::MimeTypeForUrl("http://tests/logo.png"), "image/png");
  EXPECT_EQ(client::MimeTypeForUrl("http://tests/page"), "text/html");
  EXPECT_EQ(client::MimeTypeForUrl("http://tests/a.html?x=y.png"), "text/html");
}

}  // namespace

namespace {

// Requests for other schemes pass, "filesystem:" included. A file: request is refused after a
// redirect; otherwise it needs a file: page already shown, or must be the very address being
// navigated to. With a.html as the allowed navigation from an http page, a.html passes and
// /etc/passwd does not. Upper case or a leading space in the address does not change the outcome.
TEST(LocalFiles, OnlyFilePagesReachThemAndNoRedirectLeadsThere) {
  struct Case {
    const char* url;
    const char* committed;
    // The address of the navigation under way, empty when there is none.
    const char* navigating;
    // True when the request reached this address by a redirect; for a file: address that overrides
    // both the page shown and the navigation.
    bool redirected;
    bool refused;
  } cases[] = {
      {"file:///etc/passwd", "http://127.0.0.1/a.html", "", false, true},
      {"FILE:///etc/passwd", "https://example.org/", "https://example.org/", false, true},
      {" file:///etc/passwd", "http://example.org/", "", false, true},
      {"file:///etc/passwd", "", "", false, true},  // a page with no address yet is no file: page
      {"file:///etc/passwd", "about:blank", "", false, true},
      {"file:///tmp/b.html", "file:///tmp/a.html", "", false, false},
      {"file:///tmp/b.html", "File:///tmp/a.html", "", false, false},
      {"file:///etc/passwd", "file:///tmp/a.html", "", true, true},
      // The navigation allowed (the host's own load) gets its file; the page still shown gets
      // no other, nor that one by a redirect.
      {"file:///tmp/a.html", "http://example.org/", "file:///tmp/a.html", false, false},
      {"file:///etc/passwd", "http://example.org/", "file:///tmp/a.html", false, true},
      {"file:///tmp/a.html", "http://example.org/", "file:///tmp/a.html", true, true},
      {"http://127.0.0.1/x", "http://example.org/", "", false, false},
      {"http://127.0.0.1/x", "file:///tmp/a.html", "", true, false},
      {"filesystem:http://a/x", "http://a/", "", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client::RefusesFileRequest(c.url, c.committed, c.navigating, c.redirected), c.refused)
        << c.url << " shown " << c.committed << " going to " << c.navigating << (c.redirected ? " (redirected)" : "");
  }
}

}  // namespace

// Text and values that no well-behaved host or page would send: broken UTF-8 from a host, script
// text with characters a string literal cannot hold, and pages that hand the bridge arrays built
// to exhaust it. Each has a defined outcome, and the same browser keeps answering afterwards.
#include <gtest/gtest.h>

#include "browser_fixture.h"

namespace harness {
namespace {

using HostileTextTest = BrowserFixture;

// Every page here has `echo`, which hands its argument back to the host in the 1024-byte field.
constexpr char kEchoScript[] =
    "function echo(s) { zkcweb('echo', '', s); }\n"
    "window.alert = function(text) { zkcweb('alert', '', text); };\n";

std::string EchoPage(const std::string& title, const std::string& more_script = "") {
  return "<html><head><title>" + title + "</title></head><body><script>\n" + kEchoScript + more_script +
         "</script></body></html>";
}

// Waits for the page call `kind` (a0) with `text` in a2.
std::optional<Frame> WaitPageCall(HostConnection& host, const std::string& kind, const std::string& text) {
  return host.WaitFrame([&](const FrameReader& f) {
    return f.type() == hostframe::kPageCall && f.GetText(Field::kArg0) == kind && f.GetText(Field::kArg2) == text;
  });
}

// The text of every page call `kind` seen so far, for messages.
std::string SeenPageCalls(HostConnection& host, const std::string& kind) {
  host.Pump(0ms);
  std::string seen;
  for (const auto& frame : host.history()) {
    FrameReader f(frame);
    if (f.type() == hostframe::kPageCall && f.GetText(Field::kArg0) == kind) {
      seen += "[" + f.GetText(Field::kArg2) + "]";
    }
  }
  return seen;
}

TEST_F(HostileTextTest, AlertTextReachesThePageIntact) {
  OpenPage(1, "/alert.html", EchoPage("Alert"));
  // Each text is the argument of the host's script call of the page's alert, which the program
  // writes as a string literal.
  const char* texts[] = {
      "line one\nline two",
      "It's C:\\temp\\",
      "cr\rlf\ncrlf\r\n",
      "\"double\" and 'single'",
      "</script><script>zkcweb('injected')</script>",
      "<!-- comment -->",
      "tab\tbell\x07" "esc\x1b" "del\x7f",
      "\xe2\x80\xa8separators\xe2\x80\xa9",
      "\\u0041 stays \\n as typed",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
  };
  for (const char* text : texts) {
    CallPageFunction(1, "alert", text, 0);
    EXPECT_TRUE(WaitPageCall(*host_, "alert", text)) << text << "\nseen: " << SeenPageCalls(*host_, "alert");
  }
  for (const auto& frame : host_->history()) {
    EXPECT_NE(FrameReader(frame).GetText(Field::kArg0), "injected");
  }
}

TEST_F(HostileTextTest, BrokenTextFromHostsAndPagesHasADefinedOutcome) {
  const std::string broken_page = "/broken%FF%FE.html";
  http_.Serve(broken_page, {"text/html", EchoPage("Broken address")});
  // U+FFFD is no identifier character: only a property lookup can reach this function (two
  // ill-formed bytes, two replacement characters).
  OpenPage(2, "/utf8.html",
           EchoPage("Utf8", "window['\\ufffd\\ufffd'] = function(s) { zkcweb('replacement', '', s); };\n"
                            "function halves() { zkcweb('halves', '', 'a\\ud800b\\udc00c', ['\\udbff']); }\n"));

  struct Case {
    const char* what;
    std::function<void()> send;
    // The outcome the host can see; empty: nothing visible, the page just goes on.
    std::function<bool()> outcome;
  } cases[] = {
      {"mode 1, broken function name",
       [&] { CallPageFunction(2, "\xff\xfe", "x", 1); },
       [&] { return WaitPageCall(*host_, "replacement", "x").has_value(); }},
      {"mode 1, broken argument",
       [&] { CallPageFunction(2, "echo", "a\xff" "b\xc3", 1); },
       [&] { return WaitPageCall(*host_, "echo", "a\xef\xbf\xbd" "b\xef\xbf\xbd").has_value(); }},
      {"mode 1, truncated sequence, overlong form, lone surrogate",
       [&] { CallPageFunction(2, "echo", "\xe2\x82 \xc0\xaf \xed\xa0\x80", 1); },
       [&] {
         return WaitPageCall(*host_, "echo",
                             "\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd")
             .has_value();
       }},
      {"mode 0, broken argument",
       [&] { CallPageFunction(2, "echo", "c\xff" "d", 0); },
       [&] { return WaitPageCall(*host_, "echo", "c\xef\xbf\xbd" "d").has_value(); }},
      // The script text reads U+FFFD where the byte was: a syntax error in the page, nothing more.
      {"mode 0, broken function name", [&] { CallPageFunction(2, "\xff", "y", 0); }, [] { return true; }},
      // Script strings are UTF-16 and may hold halves of a pair on their own, which UTF-8 cannot.
      {"page text with lone UTF-16 halves", [&] { CallPageFunction(2, "halves", "", 1); },
       [&] {
         return WaitPageCall(*host_, "halves", "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c") &&
                WaitStderr("[s:\"halves\", s:\"\", s:\"a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\", l:[s:\"\xef\xbf\xbd\"]]");
       }},
      {"104, broken address",
       [&] {
         FrameWriter load(hostframe::kLoadUrl);
         load.Set(Field::kWindowId, 2).SetText(Field::kUrl, http_.Url("/broken\xff\xfe.html"));
         ASSERT_TRUE(host_->Send(load));
       },
       // The bytes that are not UTF-8 are percent-encoded: the load happens, and is reported.
       [&] {
         auto load = [&](uint32_t phase) {
           return host_->WaitFrame([&](const FrameReader& f) {
             return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kWindowId) == 2 &&
                    f.GetU32(Field::kLoadPhase) == phase && f.GetText(Field::kUrl) == http_.Url(broken_page);
           });
         };
         return load(0) && WaitTitle(*host_, 2, "Broken address") && load(1);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.send();
    EXPECT_TRUE(c.outcome()) << program_.process().Stderr();
    // The same browser still answers an ordinary call through its page.
    std::string ok = "ok" + std::to_string(++n);
    CallPageFunction(2, "echo", ok, 1);
    ASSERT_TRUE(WaitPageCall(*host_, "echo", ok)) << program_.process().Stderr();
  }
}

TEST_F(HostileTextTest, SelfContainingAndHugeArraysAreConvertedWithinABudget) {
  OpenPage(3, "/arrays.html",
           EchoPage("Arrays",
                    "function selfref() { var a = []; a.push(a, a); zkcweb('selfref', '', 'done', a); }\n"
                    "function wide() { var w = []; for (var i = 0; i < 300000; ++i) w.push([i]);\n"
                    "  zkcweb('wide', '', 'done', w); }\n"
                    "function deep() { var d = []; for (var i = 0; i < 100000; ++i) d = [d, d];\n"
                    "  zkcweb('deep', '', 'done', d); }\n"
                    "function sparse() { var s = []; s.length = 2000000000; zkcweb('sparse', '', 'done', s); }\n"
                    // Every read of this array's elements throws.
                    "function throwing() { var t = []; t.length = 4294967295;\n"
                    "  Object.setPrototypeOf(t, new Proxy([], {get: function() { throw new Error('no'); }}));\n"
                    "  try { zkcweb('throwing', '', 'done', t); } catch (e) {} }\n"
                    "function query() { var a = []; a.push(a, a);\n"
                    "  cefQuery({request: 'Prompt.FPS:30',\n"
                    "            onSuccess: function() { zkcweb('answered', '', 'yes'); }});\n"
                    "  zkccfg('query', '', 'sent', a); }\n"));
  for (const char* kind : {"selfref", "wide", "deep", "sparse", "throwing", "query"}) {
    CallPageFunction(3, kind, "", 1);
    EXPECT_TRUE(WaitPageCall(*host_, kind, kind == std::string("query") ? "sent" : "done")) << kind;
  }
  EXPECT_TRUE(WaitPageCall(*host_, "answered", "yes"));
  CallPageFunction(3, "echo", "still here", 1);
  EXPECT_TRUE(WaitPageCall(*host_, "echo", "still here")) << program_.process().Stderr();
}

TEST_F(HostileTextTest, AFrameRemovedWhileItsCallIsConvertedLeavesTheProcessRunning) {
  http_.Serve("/inner.html",
              {"text/html",
               "<html><body><script>\n"
               "function gone() { parent.document.getElementById('f').remove(); return 'x'; }\n"
               "function viaBridge() {\n"
               "  var a = [0]; Object.defineProperty(a, 0, {get: gone}); zkcweb('inner', '', '', a); }\n"
               "function viaQuery() { cefQuery({get request() { return gone(); }}); }\n"
               "</script></body></html>"});
  OpenPage(4, "/outer.html",
           EchoPage("Outer",
                    "function frame() { var f = document.createElement('iframe'); f.id = 'f';\n"
                    "  f.onload = function() { echo('loaded'); }; f.src = '/inner.html';\n"
                    "  document.body.appendChild(f); }\n"
                    "function call(name) { document.getElementById('f').contentWindow[name](); }\n"));
  for (const char* name : {"viaBridge", "viaQuery"}) {
    SCOPED_TRACE(name);
    CallPageFunction(4, "frame", "", 1);
    ASSERT_TRUE(WaitPageCall(*host_, "echo", "loaded"));
    CallPageFunction(4, "call", name, 1);
    std::string ok = std::string("after ") + name;
    CallPageFunction(4, "echo", ok, 1);
    EXPECT_TRUE(WaitPageCall(*host_, "echo", ok)) << program_.process().Stderr();
  }
}

}  // namespace
}  // namespace harness

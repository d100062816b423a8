// The script bridge end to end: pages calling the host, the host calling pages, queries, and the
// messages a page's web process sends.
#include <gtest/gtest.h>

#include "browser_fixture.h"

namespace harness {
namespace {

using ScriptBridgeTest = BrowserFixture;


// Each of the four bridge functions sends the same kind of page-call frame, which has text fields
// for the first four arguments only. A missing argument, or one that is not a string, reads as
// empty text, and anything past the fourth is left out of the frame.
TEST_F(ScriptBridgeTest, HostBridgeFunctionsSendPageCalls) {
  OpenPage(1, "/bridge.html",
           "<html><head><title>Bridge</title></head><body><script>\n"
           "var r = zkcweb('a', 'b', 'c', 'd');\n"
           "zkcwin('w0', 'w1');\n"
           "zkccfg(1, 'x', true, 'y', 'e4', 'e5');\n"
           "qzvxcweb('q0', 'q1', 'q2', 'q3', 'q4', 'q5');\n"
           "window.zkcweb = 1; delete window.zkcweb;\n"
           "var listed = Object.keys(window).indexOf('zkcweb') >= 0;\n"
           "for (var k in window) { if (k === 'zkcweb') listed = true; }\n"
           "document.title = (r === undefined ? 'undefined' : 'defined') + ':' + typeof zkcweb + ':' + listed;\n"
           "</script></body></html>");
  // The rows follow the page's calls in order. zkccfg(1, 'x', true, 'y', 'e4', 'e5') becomes {"",
  // "x", "", "y"}: the number and the boolean leave their fields empty, and 'e4' and 'e5' have no
  // field to go to.
  struct Case {
    const char* a0;
    const char* a1;
    const char* a2;
    const char* a3;
  } cases[] = {{"a", "b", "c", "d"}, {"w0", "w1", "", ""}, {"", "x", "", "y"}, {"q0", "q1", "q2", "q3"}};
  std::vector<uint32_t> order;
  for (const Case& c : cases) {
    // The second argument picks the frame because it differs in each call (b, w1, x, q1), while
    // the first is empty for zkccfg.
    auto call = host_->WaitFrame([&](const FrameReader& f) {
      return f.type() == hostframe::kPageCall && f.GetText(Field::kArg1) == c.a1;
    });
    ASSERT_TRUE(call) << c.a1;
    FrameReader f(*call);
    EXPECT_EQ(f.GetText(Field::kArg0), c.a0);
    EXPECT_EQ(f.GetText(Field::kArg2), c.a2);
    EXPECT_EQ(f.GetText(Field::kArg3), c.a3);
    EXPECT_EQ(f.GetU32(Field::kWindowId), 1u);
    // The size does not depend on how much text was passed. The four argument fields take 32 + 32
    // + 1024 + 256 = 1344 bytes, the widths the huge call below fills, and 32 bytes remain for the
    // rest of the frame.
    EXPECT_EQ(call->size(), 1376u);
  }
  // The title joins three findings: the call returned undefined, zkcweb is still a function after
  // the page tried to overwrite and delete it, and neither Object.keys nor for-in lists it.
  EXPECT_TRUE(WaitTitle(*host_, 1, "undefined:function:false"));
}

// The host's frame carries text only, so types are checked in the program's stderr trace, where
// each value has a prefix: s for string, i for integer, b for boolean, d for double, l for list. 5
// shows as i:5 but 2.5 as d:2.5.
TEST_F(ScriptBridgeTest, ArgumentsReachTheBrowserTyped) {
  OpenPage(2, "/typed.html",
           "<html><body><script>var self = [1]; self.push(self);\n"
           "zkcweb('a', 5, true, [1, 'x', []], null, 2.5);\n"
           "zkcwin('self', self);</script></body></html>");
  EXPECT_TRUE(WaitStderr(
      "page message ResponseFunc.Message [s:\"a\", i:5, b:true, l:[i:1, s:\"x\", l:[]], null, d:2.5]"));
  // A self-containing array is cut where nesting passes 64 levels, with null standing in.
  std::string nested = "null";
  // Builds the expected text from the inside out. One pass gives l:[i:1, null], two give l:[i:1,
  // l:[i:1, null]], and so on to 64 lists, each holding the 1 and then the array itself again.
  for (int depth = 0; depth < 64; ++depth) nested = "l:[i:1, " + nested + "]";
  EXPECT_TRUE(WaitStderr("[s:\"self\", " + nested + "]"));
}

// A page may pass strings of any size; no more of them leaves its web process than the host's
// frame carries (the first four arguments) or the trace shows (the rest, cut to the widest field).
TEST_F(ScriptBridgeTest, AHugeCallLeavesTheWebProcessCutToWhatTheHostHears) {
  // big is 64 << 20, or 67108864, characters. Each argument begins with its own letter except the
  // second, so a field that received the wrong argument would show.
  OpenPage(3, "/huge.html",
           "<html><body><script>var big = 'x'.repeat(64 << 20);\n"
           "zkcweb('a'.repeat(31) + '\\u00fc' + big, big, 'c' + big, 'd' + big, 'e' + big, ['f' + big]);\n"
           "</script></body></html>");
  auto call = host_->WaitFrame([](const FrameReader& f) { return f.type() == hostframe::kPageCall; });
  ASSERT_TRUE(call) << program_.process().Stderr();
  FrameReader f(*call);
  // The frame field is cut by bytes. The 31 letters leave room for one more byte, and ü takes two
  // in UTF-8 (C3 BC), so only C3 fits. A reader of this field must expect a split character at its
  // end.
  EXPECT_EQ(f.GetText(Field::kArg0), std::string(31, 'a') + "\xc3");
  // Text that fills a field uses its whole width: 32 characters arrive, with no byte kept back for
  // a terminator.
  EXPECT_EQ(f.GetText(Field::kArg1), std::string(32, 'x'));
  EXPECT_EQ(f.GetText(Field::kArg2), "c" + std::string(1023, 'x'));
  EXPECT_EQ(f.GetText(Field::kArg3), "d" + std::string(255, 'x'));
  const std::string x1023(1023, 'x');
  // The trace shows what left the web process, where the cut goes by characters: the first
  // argument keeps 31 letters and the whole ü, 32 characters in 33 bytes. The fifth argument and
  // the string inside the list have no frame field and are cut to 1024 characters, the width of
  // the widest one.
  EXPECT_TRUE(WaitStderr("page message ResponseFunc.Message [s:\"" + std::string(31, 'a') + "\xc3\xbc\", s:\"" +
                         std::string(32, 'x') + "\", s:\"c" + x1023 + "\", s:\"d" + std::string(255, 'x') + "\", s:\"e" + x1023 +
                         "\", l:[s:\"f" + x1023 + "\"]]"));
}

// Pages reach the bridge functions the ways script reaches any function, and a getter that throws
// while its value is read leaves null in its place and the exception to the page.
TEST_F(ScriptBridgeTest, BridgeFunctionsAreCalledLikeScriptFunctions) {
  OpenPage(7, "/ways.html",
           "<html><head><title>Ways</title></head><body><script>\n"
           "zkcweb.call(null, 'call', 'c');\n"
           "zkcweb.apply(null, ['apply', 'a']);\n"
           "zkcweb.bind(null, 'bind')('b');\n"
           "var caught = 'none', a = [1];\n"
           "Object.defineProperty(a, 0, {get: function() { throw new Error('boom'); }});\n"
           "try { zkcweb('thrown', a, 'after'); } catch (e) { caught = e.message; }\n"
           "document.title = caught + ':' + (zkcweb instanceof Function) + ':' + zkcweb.name;\n"
           "</script></body></html>");
  // Had call, apply or bind passed the null receiver on as an argument, the list would start with
  // null and these texts would not match.
  for (const char* way : {"[s:\"call\", s:\"c\"]", "[s:\"apply\", s:\"a\"]", "[s:\"bind\", s:\"b\"]"}) {
    EXPECT_TRUE(WaitStderr(way)) << way;
  }
  // The exception does not stop the call: the message still goes out, with the arguments after the
  // failed one intact, and the page's catch sees the error as well.
  EXPECT_TRUE(WaitStderr("[s:\"thrown\", l:[null], s:\"after\"]"));
  EXPECT_TRUE(WaitTitle(*host_, 7, "boom:true:zkcweb"));
}

// The last argument of CallPageFunction is the mode: 0 runs the call as script, 1 sends it as a
// process message. The page counts its calls of f in the title, so a call that ran twice or not at
// all shifts the later numbers.
TEST_F(ScriptBridgeTest, HostCallsPageFunctionsInBothModes) {
  OpenPage(3, "/callee.html",
           "<html><head><title>Callee</title></head><body><script>\n"
           "var count = 0; var notAFunction = 5;\n"
           "function f(s) { count++; document.title = 'f' + count + ':' + s + ':' + arguments.length; }\n"
           "function g() { document.title = 'g:' + arguments.length; }\n"
           "function boom() { throw new Error('boom'); }\n"
           "</script></body></html>");
  // The quotes of both kinds would break the call if the argument were pasted unescaped into
  // script text.
  CallPageFunction(3, "f", "it's \"quoted\"", 1);
  EXPECT_TRUE(WaitTitle(*host_, 3, "f1:it's \"quoted\":1"));
  // None of the next three calls may have a visible effect: one name does not exist, one is a
  // number, and one throws. The call of f after them must therefore count to 2, not more, and must
  // still be carried out.
  CallPageFunction(3, "missing", "x", 1);
  CallPageFunction(3, "notAFunction", "x", 1);
  CallPageFunction(3, "boom", "x", 1);
  CallPageFunction(3, "f", "after", 1);
  EXPECT_TRUE(WaitTitle(*host_, 3, "f2:after:1")) << "nothing else ran, and the page still works";
  // In script mode too the argument arrives as a string. As a bare identifier, arg would be
  // undefined on this page and f would not run.
  CallPageFunction(3, "f", "arg", 0);
  EXPECT_TRUE(WaitTitle(*host_, 3, "f3:arg:1"));
  // In script mode an empty argument means no argument at all: g sees arguments.length 0, not one
  // empty string.
  CallPageFunction(3, "g", "", 0);
  EXPECT_TRUE(WaitTitle(*host_, 3, "g:0"));
}

// Calls in script mode and in process-message mode reach the page in the order the host sent them.
TEST_F(ScriptBridgeTest, BothModesKeepTheHostsOrder) {
  OpenPage(4, "/order.html",
           "<html><body><script>var x = 'unset';\n"
           "function set(v) { x = v; }\n"
           "function report(tag) { zkcweb('order', tag, x); }\n"
           "</script></body></html>");
  // Each round sets x in one mode and reads it back in the other. If report r5 overtook its set,
  // it would carry v4, and if a later set overtook it, v6, so one swapped pair shows up as a wrong
  // value.
  for (int i = 0; i < 20; ++i) {
    CallPageFunction(4, "set", "v" + std::to_string(i), 0);
    CallPageFunction(4, "report", "r" + std::to_string(i), 1);
  }
  for (int i = 0; i < 20; ++i) {
    std::string tag = "r" + std::to_string(i);
    auto call = host_->WaitFrame([&](const FrameReader& f) {
      return f.type() == hostframe::kPageCall && f.GetText(Field::kArg0) == "order" && f.GetText(Field::kArg1) == tag;
    });
    ASSERT_TRUE(call) << tag;
    EXPECT_EQ(FrameReader(*call).GetText(Field::kArg2), "v" + std::to_string(i));
  }
}

TEST_F(ScriptBridgeTest, QueriesAreAnsweredWithTheDefaultNames) {
  OpenPage(4, "/query.html",
           "<html><head><title>Query</title></head><body><script>\n"
           "function report(text) { document.title = text; }\n"
           "function run(request) {\n"
           "  cefQuery({request: request, onSuccess: function(r) { report('success:' + r); },\n"
           "            onFailure: function(c, m) { report('failure:' + c + ':' + m); }});\n"
           "}\n"
           "function errorOf(f) { try { f(); return 'none'; } catch (e) { return String(e.message || e); } }\n"
           "</script></body></html>");
  // This request is accepted and answered with empty text, so nothing follows the colon. The next
  // one finds no taker and fails with code -1 instead of staying open.
  CallPageFunction(4, "run", "Prompt.FPS:30", 1);
  EXPECT_TRUE(WaitTitle(*host_, 4, "success:"));
  CallPageFunction(4, "run", "Nobody takes this", 1);
  EXPECT_TRUE(WaitTitle(*host_, 4, "failure:-1:The query has been canceled"));

  // Cancelling an id that is not pending returns false, while arguments of the wrong shape throw.
  // errorOf turns the exception into text so that it can go into the title.
  struct Case {
    const char* call;
    const char* expected;
  } cases[] = {
      {"cefQueryCancel(0)", "false"},
      {"cefQueryCancel(12345)", "false"},
      {"errorOf(function(){cefQuery()})", "Invalid arguments; expecting a single object"},
      {"errorOf(function(){cefQuery('x')})", "Invalid arguments; expecting a single object"},
      {"errorOf(function(){cefQuery({})})",
       "Invalid arguments; object member 'request' is required and must have type string"},
      {"errorOf(function(){cefQuery({request: 1})})",
       "Invalid arguments; object member 'request' is required and must have type string"},
      {"errorOf(function(){cefQuery({request: 'r', onSuccess: 1})})",
       "Invalid arguments; object member 'onSuccess' must have type function"},
      {"errorOf(function(){cefQuery({request: 'r', onFailure: 'x'})})",
       "Invalid arguments; object member 'onFailure' must have type function"},
      {"errorOf(function(){cefQuery({request: 'r', persistent: 1})})",
       "Invalid arguments; object member 'persistent' must have type boolean"},
      {"errorOf(function(){cefQueryCancel('x')})", "Invalid arguments; expecting a single integer"},
      {"errorOf(function(){cefQueryCancel(1, 2)})", "Invalid arguments; expecting a single integer"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Mode 0 runs the text as script; each case reports with a distinct prefix.
    std::string prefix = "c" + std::to_string(++n) + ":";
    FrameWriter call(hostframe::kCallPageFunction);
    std::string script = "report('" + prefix + "' + (" + c.call + "))//";
    call.Set(Field::kWindowId, 4).SetText(Field::kFunctionName, script).Set(Field::kMode, 0);
    // The function-name field holds 32 bytes; longer scripts go through a helper on the page.
    if (script.size() > 32) {
      // Here eval is the page function being called and the whole expression is its string
      // argument, which is not bound by the 32 bytes of the name field.
      CallPageFunction(4, "eval", "report('" + prefix + "' + (" + c.call + "))", 1);
    } else {
      ASSERT_TRUE(host_->Send(call));
    }
    // Titles reach the host cut to their 64-byte field.
    EXPECT_TRUE(WaitTitle(*host_, 4, (prefix + c.expected).substr(0, 64))) << c.call;
  }
}

TEST_F(ScriptBridgeTest, QueriesUnderOtherNamesGetAnIdAndNoAnswer) {
  // The two names at the end are the ones given for this browser's queries. The page still calls
  // cefQuery, which exists there whatever those names are.
  OpenPage(5, "/named.html",
           "<html><head><title>Named</title></head><body><script>\n"
           "function run() {\n"
           "  var id = cefQuery({request: 'Prompt.FPS:30', onSuccess: function() { document.title = 'answered'; },\n"
           "                     onFailure: function() { document.title = 'failed'; }});\n"
           "  document.title = 'id:' + (typeof id) + ':' + (id !== 0);\n"
           "}\n"
           "</script></body></html>",
           "zkQuery", "zkQueryCancel");
  CallPageFunction(5, "run", "", 1);
  EXPECT_TRUE(WaitTitle(*host_, 5, "id:number:true"));
  EXPECT_TRUE(WaitStderr("page message cefQuery [")) << "the query left the page";
  // The browser's router listens under other names: the query is not its to answer.
  EXPECT_FALSE(host_->WaitFrame(
      [](const FrameReader& f) {
        return f.type() == hostframe::kTitleChanged && (f.GetText(Field::kTitle) == "answered" ||
                                                        f.GetText(Field::kTitle) == "failed");
      },
      500ms));
}

// Persistent queries stay until cancelled: a page that asks without end is refused past a thousand,
// and a cancel makes room again.
TEST_F(ScriptBridgeTest, APageHoldsAThousandQueriesAtMost) {
  OpenPage(6, "/flood.html",
           "<html><head><title>Flood</title></head><body><script>\n"
           "var answered = 0, refused = 0, ids = [], why = '';\n"
           "function show() { document.title = answered + '/' + refused + why; }\n"
           "function ask(n) {\n"
           "  for (var i = 0; i < n; ++i) ids.push(cefQuery({request: 'Prompt.FPS:30', persistent: true,\n"
           "    onSuccess: function() { ++answered; show(); },\n"
           "    onFailure: function(code, text) { ++refused; why = ' ' + code + ':' + text; show(); }}));\n"
           "}\n"
           "</script></body></html>");
  // A persistent query stays open after its onSuccess, so answered ones still count against the
  // limit: of 1005, the first 1000 are answered and held and the last 5 are refused.
  CallPageFunction(6, "ask", "1005", 1);
  EXPECT_TRUE(WaitTitle(*host_, 6, "1000/5 -1:The query has been canceled"));
  // ids[0] belongs to one of the held queries. Cancelling it leaves 999, so of the two new ones
  // the first fits (1001 answered) and the second is refused (6). The cancel itself runs no
  // onFailure, or the refusals would reach 7.
  CallPageFunction(6, "eval", "cefQueryCancel(ids[0]); ask(2)", 0);
  EXPECT_TRUE(WaitTitle(*host_, 6, "1001/6 -1:The query has been canceled"));
}

TEST_F(ScriptBridgeTest, NavigationReleasesTheContextAndCancelsItsQueries) {
  // With other query names the browser does not answer, so the query is still pending when the
  // page is left. Under the default names it would already have failed and there would be nothing
  // to cancel.
  OpenPage(6, "/pending.html",
           "<html><head><title>Pending</title></head><body><script>\n"
           "function ask() { cefQuery({request: 'never answered'}); document.title = 'asked'; }\n"
           "</script></body></html>",
           "zkQuery", "zkQueryCancel");
  CallPageFunction(6, "ask", "", 1);
  // The query has to be made before the navigation is sent, or the old page might be gone before
  // it asked.
  ASSERT_TRUE(WaitTitle(*host_, 6, "asked"));
  FrameWriter load(hostframe::kLoadUrl);
  load.Set(Field::kWindowId, 6).SetText(Field::kUrl, http_.Url("/red.html"));
  ASSERT_TRUE(host_->Send(load));
  ASSERT_TRUE(WaitTitle(*host_, 6, "Red page"));
  EXPECT_TRUE(WaitStderr("page message cefQueryCancel [i:1, i:0]"));
  // The stderr text is copied only once the new page is up and a cancel has been seen, then
  // searched again from just past the first match.
  std::string err = program_.process().Stderr();
  size_t first = err.find("page message cefQueryCancel");
  EXPECT_EQ(err.find("page message cefQueryCancel", first + 1), std::string::npos) << "one cancel only";
}

TEST_F(ScriptBridgeTest, FocusChangesAreReportedOnlyWhenEditabilityChanges) {
  Window window = OpenPage(7, "/focus.html",
                           "<html><head><title>Focus</title></head><body style='margin:0'>\n"
                           "<input id='a' style='position:absolute;left:0;top:0;width:100px;height:40px'>\n"
                           "<textarea id='b' style='position:absolute;left:120px;top:0;width:100px;height:40px'>"
                           "</textarea>\n"
                           "<button id='c' style='position:absolute;left:240px;top:0;width:100px;height:40px'>c"
                           "</button>\n"
                           "<script>\n"
                           "['a', 'b', 'c'].forEach(function(id) {\n"
                           "  document.getElementById(id).addEventListener('focus', function() {\n"
                           "    document.title = 'focused:' + id; }); });\n"
                           "</script></body></html>");
  // Takes window coordinates and converts them, since the click is made in root coordinates.
  // Waiting for the focus title keeps one click from overtaking the last. A failed assertion in
  // here leaves only the lambda, and the test goes on.
  auto click = [&](int x, int y, const std::string& id) {
    int rx, ry;
    x_.ToRoot(window, x, y, &rx, &ry);
    x_.Click(rx, ry);
    ASSERT_TRUE(WaitTitle(*host_, 7, "focused:" + id));
  };
  // The three points are the centres of the elements: a spans 0 to 100, b 120 to 220 and c 240 to
  // 340, and each is 40 high.
  click(50, 20, "a");
  ASSERT_TRUE(WaitStderr("page message ClientRenderer.FocusedNodeChanged [b:true]"));
  // No message is awaited after this click, because moving from the input to the textarea keeps
  // the focus editable. The count at the end shows that none was sent.
  click(170, 20, "b");
  click(290, 20, "c");
  ASSERT_TRUE(WaitStderr("page message ClientRenderer.FocusedNodeChanged [b:false]"));
  std::string err = program_.process().Stderr();
  size_t count = 0;
  // Two are expected: true on entering the input and false on reaching the button. A message for
  // the textarea would make three.
  for (size_t at = err.find("FocusedNodeChanged"); at != std::string::npos; at = err.find("FocusedNodeChanged", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << "editable to editable sends nothing";
}

TEST_F(ScriptBridgeTest, AppCaptionTurnsPressesIntoWindowMoves) {
  Window window = OpenPage(8, "/caption.html",
                           "<html><head><title>Caption</title></head><body style='margin:0;height:100%'>\n"
                           "<script>\n"
                           "var downs = 0;\n"
                           "document.addEventListener('mousedown', function() { downs++; document.title = 'down' + downs; });\n"
                           "function caption(on) { zkcweb('setAppCaption', '', on); document.title = 'caption:' + on; }\n"
                           "</script></body></html>");
  // The page passes its argument on as text, so 'true' switches caption mode on and 'no' switches
  // it off. The title is set after the bridge call, so the test does not click before the page has
  // asked.
  CallPageFunction(8, "caption", "true", 1);
  ASSERT_TRUE(WaitTitle(*host_, 8, "caption:true"));
  int rx, ry;
  x_.ToRoot(window, 100, 100, &rx, &ry);
  // The test plays the window manager from here on.
  x_.WatchRoot(SubstructureRedirectMask);
  // The root window must be watched before the click, as the move request goes out in answer to
  // the press and would otherwise be missed.
  x_.Click(rx, ry);
  std::vector<XClientMessageEvent> moves;
  ASSERT_TRUE(WaitUntil([&] {
    auto more = x_.TakeClientMessages(window, "_NET_WM_MOVERESIZE");
    moves.insert(moves.end(), more.begin(), more.end());
    return !moves.empty();
  }));
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].format, 32);
  // These are the fields of the EWMH move request: the press in root coordinates, then 8 for
  // moving instead of resizing, button 1, and 1 for a request from a normal application.
  EXPECT_EQ(moves[0].data.l[0], rx);
  EXPECT_EQ(moves[0].data.l[1], ry);
  EXPECT_EQ(moves[0].data.l[2], 8);
  EXPECT_EQ(moves[0].data.l[3], 1);
  EXPECT_EQ(moves[0].data.l[4], 1);

  CallPageFunction(8, "caption", "no", 1);
  ASSERT_TRUE(WaitTitle(*host_, 8, "caption:no"));
  x_.Click(rx, ry);
  // downs counts the presses the page saw. Had the press in caption mode reached it too, this one
  // would read down2.
  EXPECT_TRUE(WaitTitle(*host_, 8, "down1")) << "the first press was kept from the page";
  EXPECT_TRUE(x_.TakeClientMessages(window, "_NET_WM_MOVERESIZE").empty());
  // Caption calls go through zkcweb like any other, but the program handles them itself. The
  // search covers the host's whole frame history, so it takes in both the switch on and the switch
  // off.
  for (const auto& frame : host_->history()) {
    EXPECT_FALSE(FrameReader(frame).type() == hostframe::kPageCall) << "setAppCaption is not the host's";
  }
}

}  // namespace
}  // namespace harness

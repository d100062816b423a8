// Script run for its value (121 → 122): the value as JSON, an exception's message, or no such
// browser; a world of the host's own apart from the page's script; a value longer than a frame in
// pieces, each whole text; and only a host's own browsers run its script.
#include <gtest/gtest.h>

#include <string>

#include "browser_fixture.h"

namespace harness {
namespace {

constexpr char kPage[] =
    "<html><head><title>Script</title></head><body><script>var pageSecret = 'kept';</script></body></html>";

class ScriptResultTest : public BrowserFixture {
 protected:
  struct Result {
    uint32_t browser = 0, status = 0;
    std::string text;
    int pieces = 0;
  };

  void Evaluate(HostConnection& host, uint32_t window, uint32_t request_id, const std::string& script,
                const std::string& world = "") {
    FrameWriter ask(hostframe::kEvaluateScript);
    ask.Set(Field::kWindowId, window).Set(Field::kRequestId, request_id);
    ask.SetText(Field::kWorld, world).SetText(Field::kScript, script);
    ASSERT_TRUE(host.Send(ask));
  }

  // The pieces of one answer, joined; every piece before the last says more follow.
  std::optional<Result> WaitResult(HostConnection& host, uint32_t window, uint32_t request_id) {
    Result result;
    for (;;) {
      auto piece = host.WaitFrame([&](const FrameReader& f) {
        return f.type() == hostframe::kScriptResult && f.GetU32(Field::kWindowId) == window &&
               f.GetU32(Field::kRequestId) == request_id;
      });
      if (!piece) return std::nullopt;
      FrameReader f(*piece);
      result.browser = f.GetU32(Field::kBrowserId);
      result.status = f.GetU32(Field::kStatus);
      result.text += f.GetText(Field::kText);
      ++result.pieces;
      if (f.Get(Field::kMore) == 0) return result;
    }
  }
};

TEST_F(ScriptResultTest, ValuesExceptionsAndWorlds) {
  OpenPage(1, "/script.html", kPage);
  struct Case {
    const char* what;
    const char* script;
    const char* world;
    uint32_t status;
    const char* text;  // exactly, or for an exception a part of the message
  };
  const Case cases[] = {
      {"a number", "6 * 7", "", 0, "42"},
      // (The order of an object's members is the engine's: it carries the value across processes.)
      {"an object as JSON", "({a: [1, 'x', {b: null}]})", "", 0, "{\"a\":[1,\"x\",{\"b\":null}]}"},
      {"text with quotes and a line break", "'say \"hi\"\\n'", "", 0, "\"say \\\"hi\\\"\\n\""},
      {"the page's own variable", "pageSecret", "", 0, "\"kept\""},
      {"undefined reads as null", "undefined", "", 0, "null"},
      {"the DOM", "document.title", "", 0, "\"Script\""},
      {"a thrown error", "throw new Error('boom')", "", 1, "boom"},
      {"a cycle has no JSON form", "(() => { const a = {}; a.self = a; return a; })()", "", 1, "cyclic"},
      {"a syntax error", "1 +* 2", "", 1, "SyntaxError"},
      {"a world of the host's own does not see the page's script", "typeof pageSecret", "trell-host", 0,
       "\"undefined\""},
      {"but sees the document", "document.title", "trell-host", 0, "\"Script\""},
  };
  uint32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Evaluate(*host_, 1, ++id, c.script, c.world);
    auto result = WaitResult(*host_, 1, id);
    ASSERT_TRUE(result) << program_.process().Stderr();
    EXPECT_EQ(result->status, c.status) << result->text;
    if (c.status == 0) {
      EXPECT_EQ(result->text, c.text);
    } else {
      EXPECT_NE(result->text.find(c.text), std::string::npos) << result->text;
    }
    EXPECT_NE(result->browser, 0u);
    EXPECT_EQ(result->pieces, 1);
  }
}

TEST_F(ScriptResultTest, AValueLongerThanAFrameComesInWholeTextPieces) {
  OpenPage(1, "/script.html", kPage);
  // Three-byte characters, so that a cut by bytes alone would split one.
  Evaluate(*host_, 1, 7, "'\\u20ac'.repeat(70000)");
  auto result = WaitResult(*host_, 1, 7);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0u);
  EXPECT_GE(result->pieces, 4);
  std::string euros;
  for (int i = 0; i < 70000; ++i) euros += "\xE2\x82\xAC";
  EXPECT_EQ(result->text, "\"" + euros + "\"");
}

TEST_F(ScriptResultTest, TenMebibytesComeWholeAndTheHostStaysServed) {
  OpenPage(1, "/script.html", kPage);
  Evaluate(*host_, 1, 11, "'0123456789abcdef'.repeat(655360)");
  Evaluate(*host_, 1, 12, "document.title");
  auto big = WaitResult(*host_, 1, 11);
  ASSERT_TRUE(big) << program_.process().Stderr();
  EXPECT_EQ(big->status, 0u);
  ASSERT_EQ(big->text.size(), 10u * 1024 * 1024 + 2);
  EXPECT_EQ(big->text.substr(0, 17), "\"0123456789abcdef");
  EXPECT_EQ(big->text.substr(big->text.size() - 17), "0123456789abcdef\"");
  auto small = WaitResult(*host_, 1, 12);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->text, "\"Script\"");
}

TEST_F(ScriptResultTest, OnlyTheHostsOwnBrowsersRunItsScript) {
  OpenPage(1, "/script.html", kPage);
  HostConnection other(program_.SocketPath());
  ASSERT_TRUE(other.WaitType(hostframe::kConnected));
  // Window 1 is the first host's: to the other host it is no browser at all.
  Evaluate(other, 1, 5, "document.title = 'taken'");
  auto refused = WaitResult(other, 1, 5);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 2u);
  EXPECT_EQ(refused->text, "no such browser");
  Evaluate(*host_, 9, 6, "1");
  auto missing = WaitResult(*host_, 9, 6);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 2u);
  Evaluate(*host_, 1, 8, "document.title");
  auto title = WaitResult(*host_, 1, 8);
  ASSERT_TRUE(title);
  EXPECT_EQ(title->text, "\"Script\"");
}

}  // namespace
}  // namespace harness

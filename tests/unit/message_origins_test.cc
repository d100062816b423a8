// Origins as pages see them, the host's rule of which frames may message it, and the joining of a
// host's texts that come in pieces.
#include <gtest/gtest.h>

#include "browser/host_pieces.h"
#include "browser/message_origins.h"
#include "common/origin.h"

namespace client {
namespace {

// Scheme and host come out in lower case, while user, path and query go. A port goes only when it
// is its own scheme's default: 443 on https is dropped, 80 on https stays. A blob address has the
// origin of the address inside it, and whatever has no origin reads as "null".
TEST(Origin, AsPagesSeeIt) {
  const struct {
    const char* url;
    const char* origin;
  } cases[] = {
      {"http://Example.ORG/a/b?c#d", "http://example.org"},
      {"https://example.org:443/", "https://example.org"},
      {"http://example.org:80", "http://example.org"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
      {"https://example.org:80/", "https://example.org:80"},
      {"http://user:pw@example.org/", "http://example.org"},
      {"http://[::1]:9/", "http://[::1]:9"},
      {"HTTPS://example.org", "https://example.org"},
      {"trell-app://bundle/index.html", "trell-app://bundle"},
      {"blob:https://example.org/5f1d", "https://example.org"},
      {"file:///home/user/a.html", "file://"},
      {"about:blank", "null"},
      {"data:text/html,hi", "null"},
      {"", "null"},
      {"not an address", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginOf(c.url), c.origin) << c.url;
}

TEST(MessageOrigins, EachRuleLetsInWhatItSays) {
  const std::string main = "http://app.test/index.html";
  const struct {
    const char* what;
    // 0 is the default, 1 allows the listed origins and 2 any frame; 3 is refused in the next
    // test.
    uint32_t rule;
    const char* origins;
    bool main_frame;
    const char* frame;
    bool allowed;
  } cases[] = {
      {"default: the main frame", 0, "", true, "http://app.test/", true},
      {"default: a sub-frame of the main frame's origin", 0, "", false, "http://app.test/inner.html", true},
      {"default: a sub-frame of another origin", 0, "", false, "http://ads.test/", false},
      {"default: another port is another origin", 0, "", false, "http://app.test:8080/", false},
      {"default: an opaque sub-frame", 0, "", false, "about:blank", false},
      {"listed: a listed sub-frame, named by an address", 1, "http://x.test\nhttp://ads.test/any/path\n", false,
       "http://ads.test/frame", true},
      {"listed: spaces and CRs around a line", 1, "  http://ads.test \r\n", false, "http://ads.test/", true},
      {"listed: the main frame must be listed too", 1, "http://ads.test", true, "http://app.test/", false},
      {"listed: null is never listed", 1, "null\ndata:text/html,x", false, "data:text/html,x", false},
      {"any frame", 2, "", false, "data:text/html,x", true},
  };
  for (const auto& c : cases) {
    // New for each case, so no rule carries over from the one before.
    MessageOrigins rules;
    ASSERT_TRUE(rules.Set(1, 7, c.rule, c.origins));
    EXPECT_EQ(rules.Allows(1, 7, c.main_frame, c.frame, main), c.allowed) << c.what;
    // The rule is the browser's own: another host's window of the same id keeps the default.
    EXPECT_EQ(rules.Allows(2, 7, false, "http://ads.test/", main), false) << c.what;
  }
}

// ads.test is no origin of the main frame, so only rule 2 lets it in. The first Allows therefore
// shows that the refused rule 3 left 2 standing, the second that forgetting brought back the
// default.
TEST(MessageOrigins, AnUnknownRuleLeavesTheRuleAndForgettingRestoresTheDefault) {
  MessageOrigins rules;
  ASSERT_TRUE(rules.Set(1, 7, 2, ""));
  EXPECT_FALSE(rules.Set(1, 7, 3, ""));
  EXPECT_TRUE(rules.Allows(1, 7, false, "http://ads.test/", "http://app.test/"));
  rules.ForgetConnection(1);
  EXPECT_FALSE(rules.Allows(1, 7, false, "http://ads.test/", "http://app.test/"));
}

// Builds one piece of a text. Connection, window and request together say which text it belongs
// to; kMore is 1 while pieces are still to come and 0 on the last.
hostframe::FrameWriter Piece(uint32_t connection, uint32_t window, uint32_t request, const std::string& text,
                             bool more) {
  hostframe::FrameWriter f(hostframe::kAnswerPageRequest, connection);
  f.Set(hostframe::Field::kWindowId, window).Set(hostframe::Field::kRequestId, request);
  f.Set(hostframe::Field::kMore, more ? 1 : 0).SetText(hostframe::Field::kText, text);
  return f;
}

// True only when this piece completed a text, which is then in `text`; false while more is to come
// and also when the text was dropped.
bool Add(HostPieces& pieces, const hostframe::FrameWriter& f, std::string* text) {
  return pieces.Add(hostframe::FrameReader(f.bytes()), text);
}

TEST(HostPieces, TextsAreJoinedPerConnectionWindowAndRequest) {
  HostPieces pieces;
  std::string text;
  EXPECT_FALSE(Add(pieces, Piece(1, 1, 5, "[1,", true), &text));
  // Another request's, another window's and another host's texts in between are their own.
  EXPECT_TRUE(Add(pieces, Piece(1, 1, 6, "\"whole\"", false), &text));
  // Request 5 of the same window is still open at this point.
  EXPECT_EQ(text, "\"whole\"");
  EXPECT_FALSE(Add(pieces, Piece(1, 2, 5, "[9", true), &text));
  EXPECT_FALSE(Add(pieces, Piece(2, 1, 5, "[8", true), &text));
  EXPECT_FALSE(Add(pieces, Piece(1, 1, 5, "2,", true), &text));
  EXPECT_TRUE(Add(pieces, Piece(1, 1, 5, "3]", false), &text));
  EXPECT_EQ(text, "[1,2,3]");
  // A host gone mid-text leaves nothing behind to be joined to its successor's.
  pieces.ForgetConnection(2);
  EXPECT_TRUE(Add(pieces, Piece(2, 1, 5, "0", false), &text));
  // Had "[8" been kept, this would read "[80".
  EXPECT_EQ(text, "0");
}

TEST(HostPieces, ATextTooLongIsDroppedWholeAndTheNextOneIsKept) {
  HostPieces pieces;
  std::string text;
  const std::string piece(60000, 'a');
  size_t sent = 0;
  bool whole = false;
  // Ends with the piece that crosses the bound, so the text is already too long when its last
  // piece comes.
  while (sent <= HostPieces::kMaxText) {
    whole = Add(pieces, Piece(1, 1, 5, piece, true), &text);
    ASSERT_FALSE(whole);
    sent += piece.size();
  }
  // The last piece of a dropped text reports nothing, but it does end the text: the next one under
  // the same key starts empty.
  EXPECT_FALSE(Add(pieces, Piece(1, 1, 5, "end", false), &text));
  EXPECT_TRUE(Add(pieces, Piece(1, 1, 5, "next", false), &text));
  EXPECT_EQ(text, "next");
}

TEST(HostPieces, TextsBegunAndNeverEndedCannotTakeMoreThanTheirBound) {
  HostPieces pieces;
  std::string text;
  const std::string piece(60000, 'b');
  // Sends whole pieces until `bytes` is reached, so it may send slightly more: 60 MiB is 62914560
  // bytes, which takes 1049 pieces or 62940000 bytes. The request is always 0, so each window has
  // one open text.
  auto fill = [&](uint32_t window, size_t bytes) {
    for (size_t sent = 0; sent < bytes; sent += piece.size()) ASSERT_FALSE(Add(pieces, Piece(1, window, 0, piece, true), &text));
  };
  // Two texts under the bound each, together near the host's; a third is one too many.
  fill(1, 60u << 20);
  fill(2, 60u << 20);
  fill(3, 10u << 20);
  // The third text, which took the sum past the bound, is the one given up; the two older ones
  // stay whole.
  EXPECT_FALSE(Add(pieces, Piece(1, 3, 0, "end", false), &text));
  EXPECT_TRUE(Add(pieces, Piece(1, 1, 0, "end", false), &text));
  EXPECT_GE(text.size(), 60u << 20);
  EXPECT_EQ(text.substr(text.size() - 3), "end");
  // Ended texts no longer count.
  fill(4, 30u << 20);
  // Window 1 has ended and window 3 was dropped, so only window 2's 60 MiB count beside these 30.
  EXPECT_TRUE(Add(pieces, Piece(1, 4, 0, "end", false), &text));
}

}  // namespace
}  // namespace client

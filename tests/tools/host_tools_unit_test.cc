// The logic under trellctl and the SDK's readable notifications, without a program.
#include <gtest/gtest.h>

#include "command.h"
#include "json_line.h"
#include "trell/host.h"
#include "trell/notification.h"
#include "zkcipc/host_frame.h"

namespace {

using hostframe::Field;
using hostframe::FrameWriter;

// Table test of the command parser: a line either parses or is refused with a kind and a message.
// A known command with bad words gives kMalformed, while an unknown first word gives
// kUnknownCommand. An empty line and a comment line count as parsed. A sign is judged by the
// command it stands in: `fail 4 -6` parses, since an error code may be negative, but `wait
// load-event -1` is refused, since a wait can't be.
TEST(TrellctlCommandTest, LinesParseOrFailWithTheirKind) {
  // Rows that parse leave `message` out and get the empty default. Rows that fail give only a
  // telling part of the message, so its wording around that part can change without breaking the
  // row.
  struct Case {
    const char* line;
    std::optional<trellctl::ParseError::Kind> error;  // none: parses
    const char* message = "";
  } cases[] = {
      {"", std::nullopt},
      {"   # a comment", std::nullopt},
      {"create 1 new http://a/ --rect 0,0,10,10 --dev --query q --cancel c", std::nullopt},
      {"create 1 0x1a00007 http://a/", std::nullopt},
      {"create 1 0 http://a/", trellctl::ParseError::kMalformed, "bad XID '0'"},
      {"create 1 0xZZ http://a/", trellctl::ParseError::kMalformed, "bad XID '0xZZ'"},
      {"create one new http://a/", trellctl::ParseError::kMalformed, "bad window id 'one'"},
      {"create 1 new http://a/ --rect 0,0,10", trellctl::ParseError::kMalformed, "bad --rect"},
      {"create 1 new http://a/ --rect 10,10,5,5", trellctl::ParseError::kMalformed, "must exceed"},
      {"create 1 new http://a/ --bogus", trellctl::ParseError::kMalformed, "unknown option --bogus"},
      {"create 1 new http://a/ --query", trellctl::ParseError::kMalformed, "needs a value"},
      {"load 1", trellctl::ParseError::kMalformed, "usage: load ID URL"},
      {"rect 1 0 0 10 x", trellctl::ParseError::kMalformed, "bad coordinate 'x'"},
      {"nav 1 reload-nocache", std::nullopt},
      {"nav 1 sideways", trellctl::ParseError::kMalformed, "bad navigation"},
      {"call 1 f \"a \\\"b\\\" c\" --message", std::nullopt},
      {"call 1 f 'open", trellctl::ParseError::kMalformed, "unterminated quote"},
      {"eval 1 'document.title' --world w --id 4", std::nullopt},
      {"eval 1", trellctl::ParseError::kMalformed, "usage: eval ID SCRIPT"},
      {"post 1 '{\"a\": 1}'", std::nullopt},
      {"post 1", trellctl::ParseError::kMalformed, "usage: post ID JSON"},
      {"answer 1 7 'no' --refuse", std::nullopt},
      {"answer 1 seven 1", trellctl::ParseError::kMalformed, "bad request id 'seven'"},
      {"origins 1 any", std::nullopt},
      {"zoom 1 150", std::nullopt},
      {"zoom 1 big", trellctl::ParseError::kMalformed, "bad zoom 'big'"},
      {"agent 1", std::nullopt},
      {"agent 1 'Mine/1.0 (x)'", std::nullopt},
      {"mute 1 on", std::nullopt},
      {"visible 1 maybe", trellctl::ParseError::kMalformed, "bad switch 'maybe'"},
      {"focus 1", trellctl::ParseError::kMalformed, "usage: focus ID on|off"},
      {"capture 1 shot.png --id 3", std::nullopt},
      {"capture", trellctl::ParseError::kMalformed, "usage: capture ID"},
      {"serve trell-app bundle", std::nullopt},
      {"keys 1 '<Control>s' F7", std::nullopt},
      {"keys x", trellctl::ParseError::kMalformed, "bad window id 'x'"},
      {"print 1 page.pdf --id 2", std::nullopt},
      {"print 1", trellctl::ParseError::kMalformed, "usage: print ID PATH"},
      {"find 1 'two words' --case --wrap", std::nullopt},
      {"find 1", trellctl::ParseError::kMalformed, "usage: find ID TEXT"},
      {"respond 4 200 text/html '<p>hi</p>'", std::nullopt},
      {"respond 4 ok text/html x", trellctl::ParseError::kMalformed, "bad status 'ok'"},
      {"fail 4 -6 'not here'", std::nullopt},
      {"fail 4 six", trellctl::ParseError::kMalformed, "bad error code 'six'"},
      {"origins 1", trellctl::ParseError::kMalformed, "usage: origins ID"},
      {"eval 1 x --id many", trellctl::ParseError::kMalformed, "bad --id 'many'"},
      {"cookie get http://a/ --secure --id 3", std::nullopt},
      {"cookie set http://a/ n v --expires soon", trellctl::ParseError::kMalformed, "bad --expires"},
      {"cookie eat http://a/", trellctl::ParseError::kMalformed, "usage: cookie get|set"},
      {"wait load-event 2.5 phase=1", std::nullopt},
      {"wait 105", std::nullopt},
      {"wait 101", trellctl::ParseError::kMalformed, "unknown notification type '101'"},
      {"wait load-event -1", trellctl::ParseError::kMalformed, "bad SECONDS"},
      {"decide 1 navigation download --timeout 500", std::nullopt},
      {"decide 1 none", std::nullopt},
      {"decide 1 everything", trellctl::ParseError::kMalformed, "unknown decision 'everything'"},
      {"decide 1 navigation --timeout soon", trellctl::ParseError::kMalformed, "bad --timeout 'soon'"},
      {"decision 4 allow", std::nullopt},
      {"decision 4 save /tmp/x.bin", std::nullopt},
      {"decision 4 window 9 0x1a00007", std::nullopt},
      {"decision 4 window 9", trellctl::ParseError::kMalformed, "usage: decision REQUEST"},
      {"decision 4 allow now", trellctl::ParseError::kMalformed, "usage: decision REQUEST"},
      {"decision 4 maybe", trellctl::ParseError::kMalformed, "usage: decision REQUEST"},
      {"allow navigation '*.example.org'", std::nullopt},
      {"refuse camera *", trellctl::ParseError::kMalformed, "unknown decision 'camera'"},
      {"allow navigation", trellctl::ParseError::kMalformed, "usage: allow"},
      {"tab-in 1 last", std::nullopt},
      {"tab-in 1 middle", trellctl::ParseError::kMalformed, "usage: tab-in ID first|last"},
      {"frobnicate", trellctl::ParseError::kUnknownCommand, "unknown command 'frobnicate'"},
  };
  // The trace adds the command line to a failure's output, without which a failing row of the
  // table could not be told from the others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = trellctl::ParseCommand(c.line);
    // get_if gives null when the result holds a command instead of an error, so the pointer
    // doubles as the answer to whether the line was refused.
    auto* error = std::get_if<trellctl::ParseError>(&parsed);
    // This has to be an ASSERT: past it, `error` and `c.error` are both set or both empty, so
    // reading `*c.error` below is valid. The price is that the first line with the wrong outcome
    // ends the test and the rows after it are not tried.
    ASSERT_EQ(error != nullptr, c.error.has_value()) << (error ? error->message : "");
    if (error) {
      EXPECT_EQ(error->kind, *c.error);
      EXPECT_NE(error->message.find(c.message), std::string::npos) << error->message;
    }
  }
}

// A session's rules: the first that matches the request's kind and its address's host decides.
TEST(TrellctlCommandTest, RulesAnswerByTheAddressHost) {
  using trell::Decision;
  // Order matters here. evil.example.org also fits `*.example.org`, and is refused only because
  // its own rule comes first. The bare example.org has a rule to itself, and the closing `refuse
  // navigation *` answers the navigations that nothing earlier matched.
  std::vector<trellctl::RuleCommand> rules;
  for (const char* line : {"refuse navigation evil.example.org", "allow navigation *.example.org",
                           "allow navigation example.org", "refuse navigation *", "allow permission 127.0.0.1"}) {
    // Two variants are unpacked: the parse result into a command, then the command into a rule,
    // the type that both `allow` and `refuse` lines give. std::get throws when the held type is
    // another, so a rule line that stops parsing fails the test here instead of leaving the list
    // one short.
    rules.push_back(std::get<trellctl::RuleCommand>(std::get<trellctl::Command>(trellctl::ParseCommand(line))));
  }
  struct Case {
    Decision kind;
    const char* address;
    std::optional<bool> allow;
  } cases[] = {
      {Decision::kNavigation, "https://www.example.org/a?b#c", true},
      {Decision::kNavigation, "https://WWW.Example.ORG:8443/", true},
      {Decision::kNavigation, "https://user@docs.example.org/", true},
      {Decision::kNavigation, "https://example.org/", true},
      {Decision::kNavigation, "https://evil.example.org/", false},
      {Decision::kNavigation, "https://example.org.evil.test/", false},
      {Decision::kNavigation, "about:blank", false},  // only "*" matches an address without a host
      {Decision::kPermission, "http://127.0.0.1:8080", true},
      {Decision::kPermission, "http://localhost", std::nullopt},
      {Decision::kDownload, "https://www.example.org/f.zip", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Compares optional with optional, so an answer of false where none is expected fails too.
    EXPECT_EQ(trellctl::RuleAnswer(rules, c.kind, c.address), c.allow);
  }
}

// The table above shows only that lines parse; this test checks that the parsed words land in the
// right members, with quoting removed and names turned into their numbers or enum values.
TEST(TrellctlCommandTest, ValuesReachTheCommand) {
  // The quotes keep the address one word in spite of its space. The rect is given as edges, not as
  // a position and size: -5,0,10,20 has its left at -5 and its bottom at 20.
  auto create = std::get<trellctl::CreateCommand>(std::get<trellctl::Command>(
      trellctl::ParseCommand("create 7 0x1a00007 'http://a/?q=1 2' --rect -5,0,10,20 --query q")));
  EXPECT_EQ(create.id, 7u);
  EXPECT_EQ(create.xid, 0x1a00007u);
  EXPECT_EQ(create.url, "http://a/?q=1 2");
  EXPECT_EQ(create.rect->left, -5);
  EXPECT_EQ(create.rect->bottom, 20);
  EXPECT_EQ(create.query, "q");
  // The raw string hands the backslashes to the parser itself, which must turn \" inside double
  // quotes into a plain quote and not end the word there.
  auto call = std::get<trellctl::CallCommand>(
      std::get<trellctl::Command>(trellctl::ParseCommand(R"(call 2 f "say \"hi\"" --message)")));
  EXPECT_EQ(call.argument, "say \"hi\"");
  EXPECT_EQ(call.mode, trell::CallMode::kMessage);
  // Listed origins are joined into one text with a newline after each, the last included. A
  // keyword such as `main` in their place selects a rule instead.
  auto origins = std::get<trellctl::OriginsCommand>(
      std::get<trellctl::Command>(trellctl::ParseCommand("origins 2 https://a.test http://b.test:8080")));
  EXPECT_EQ(origins.rule, trell::MessageOrigins::kListed);
  EXPECT_EQ(origins.origins, "https://a.test\nhttp://b.test:8080\n");
  EXPECT_EQ(std::get<trellctl::OriginsCommand>(std::get<trellctl::Command>(trellctl::ParseCommand("origins 2 main"))).rule,
            trell::MessageOrigins::kMainFrameOrigin);
  // A relative path must come out absolute: the result has to start with a slash and still end in
  // the path as typed.
  auto capture = std::get<trellctl::CaptureCommand>(
      std::get<trellctl::Command>(trellctl::ParseCommand("capture 4 shots/a.png")));
  ASSERT_FALSE(capture.path.empty());
  EXPECT_EQ(capture.path[0], '/');
  EXPECT_TRUE(capture.path.ends_with("/shots/a.png"));
  // Single quotes inside a double-quoted word are ordinary characters, so the script keeps them,
  // and its spaces, as typed.
  auto eval = std::get<trellctl::EvalCommand>(
      std::get<trellctl::Command>(trellctl::ParseCommand("eval 3 \"[1, 'a b']\" --world mine --id 9")));
  EXPECT_EQ(eval.id, 3u);
  EXPECT_EQ(eval.script, "[1, 'a b']");
  EXPECT_EQ(eval.world, "mine");
  EXPECT_EQ(eval.request_id, 9u);
  // The notification's name becomes its type number, 112. A condition is split at its first equals
  // sign only: `arg0=a=b` is the key `arg0` with the value `a=b`.
  auto wait = std::get<trellctl::WaitCommand>(
      std::get<trellctl::Command>(trellctl::ParseCommand("wait page-call 3 arg0=a=b")));
  EXPECT_EQ(wait.type, 112u);
  EXPECT_EQ(wait.seconds, 3);
  // Must stop the test on a mismatch, as the next lines index the first element.
  ASSERT_EQ(wait.where.size(), 1u);
  EXPECT_EQ(wait.where[0].first, "arg0");
  EXPECT_EQ(wait.where[0].second, "a=b");
}

// Walks the codec's whole table, so a layout added there towards the host without a name, or a
// command that gains one, fails here without this test being edited.
TEST(NotificationTest, EveryNotificationTypeHasANameAndCommandsHaveNone) {
  for (const auto& layout : hostframe::AllLayouts()) {
    bool outbound = layout.direction == hostframe::Direction::kToHost;
    EXPECT_EQ(trell::NotificationName(layout.type).empty(), !outbound) << layout.type;
    if (outbound) {
      // Name to number must undo number to name; two types sharing a name would fail for at least
      // one of them.
      EXPECT_EQ(trell::NotificationType(trell::NotificationName(layout.type)), layout.type);
    }
  }
  EXPECT_EQ(trell::NotificationName(102), "browser-created");
  // The lookup also takes a number written as text, but not just any number: "116" gives 116 and
  // "118" gives nothing.
  EXPECT_EQ(trell::NotificationType("116"), 116u);
  EXPECT_FALSE(trell::NotificationType("118"));
}

// Texts are cut at their fields' ends, possibly inside a character; a JSON line must still parse
// and carry everything else.
TEST(NotificationTest, JsonLinesParseWhateverTheTextsHold) {
  // `expected` differs from `arg0` where the bytes in the field are not valid UTF-8. Each such
  // stray byte is read back as U+FFFD, the bytes EF BF BD.
  struct Case {
    const char* what;
    std::string arg0;
    std::string expected;  // arg0 as read back from the JSON line
  } cases[] = {
      {"plain", "hello", "hello"},
      {"quotes and backslashes", "say \"hi\" \\ bye", "say \"hi\" \\ bye"},
      {"control characters", std::string("a\nb\tc\x01", 6), std::string("a\nb\tc\x01", 6)},
      {"UTF-8 kept", "gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      // 31 bytes then a two-byte character: the field keeps its first byte only.
      {"character cut at the field's end", std::string(31, 'x') + "\xC3\xBC", std::string(31, 'x') + "\xEF\xBF\xBD"},
      {"stray continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The 9 is the connection's number, kept apart from the fields set below and read back as
    // `connection`.
    FrameWriter frame(hostframe::kPageCall, 9);
    // A second text is set in a later field to show that a cut or broken `arg0` leaves what
    // follows it in the line intact.
    frame.Set(Field::kWindowId, 3).Set(Field::kBrowserId, 4).SetText(Field::kArg0, c.arg0).SetText(Field::kArg3, "end");
    std::string line = trell::ToJson(trell::Describe(frame.bytes()));
    auto parsed = harness::ParseJsonLine(line);
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ(parsed->at("arg0"), c.expected);
    // The parsed line holds its values as text, so numbers are compared as strings. at() throws on
    // a missing key, which fails the test as well.
    EXPECT_EQ(parsed->at("type"), "112");
    EXPECT_EQ(parsed->at("name"), "page-call");
    EXPECT_EQ(parsed->at("window"), "3");
    EXPECT_EQ(parsed->at("browser"), "4");
    EXPECT_EQ(parsed->at("arg3"), "end");
    EXPECT_EQ(parsed->at("connection"), "9");
  }
}

// The record's own name would collide with the key `name`, which already holds the notification's
// type name, so it is written as `cookie_name`.
TEST(NotificationTest, CookieRecordsKeepTheirOwnNameApartFromTheTypeName) {
  FrameWriter frame(hostframe::kCookieQueryResult);
  frame.SetText(Field::kDomain, "http://a/").SetText(Field::kName, "n").SetText(Field::kValue, "v");
  // The negative expiry checks that the sign survives both the frame and the JSON.
  frame.Set(Field::kRequestId, 5).Set(Field::kResult, 1).Set(Field::kExpires, -2);
  auto parsed = harness::ParseJsonLine(trell::ToJson(trell::Describe(frame.bytes())));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("name"), "cookie-query-result");
  EXPECT_EQ(parsed->at("cookie_name"), "n");
  EXPECT_EQ(parsed->at("value"), "v");
  EXPECT_EQ(parsed->at("request_id"), "5");
  EXPECT_EQ(parsed->at("expires"), "-2");
}

// The greeting's version and capabilities sit where the declaration puts them: bytes 32 and 36,
// which a greeting of the first protocol leaves zero.
TEST(NotificationTest, TheGreetingCarriesItsVersionAndCapabilities) {
  FrameWriter frame(hostframe::kConnected, 7);
  // The top bit is set on purpose: the value must print as 2147483653, where a signed 32-bit
  // reading would give -2147483643.
  frame.Set(Field::kProtocolVersion, 3).Set(Field::kCapabilities, 0x80000005u);
  // The size is asserted first because the raw reads at 32 and 36 rely on it. Reading the bytes
  // directly pins the layout itself, which a check through the JSON alone would not do if writer
  // and reader moved together.
  ASSERT_EQ(frame.bytes().size(), 144u);
  EXPECT_EQ(hostframe::LoadU32(&frame.bytes()[32]), 3u);
  EXPECT_EQ(hostframe::LoadU32(&frame.bytes()[36]), 0x80000005u);
  auto parsed = harness::ParseJsonLine(trell::ToJson(trell::Describe(frame.bytes())));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("protocol_version"), "3");
  EXPECT_EQ(parsed->at("capabilities"), std::to_string(0x80000005u));
  EXPECT_EQ(parsed->at("connection"), "7");
}

// What an answering host reads of a request, and base64 both ways over every remainder and byte.
TEST(ResourceRequestTest, ARequestsTextReadsIntoItsParts) {
  // The explicit length is needed because the body holds a zero byte, at which a plain C string
  // would end after the "a".
  std::string body("a\0\xFF\xE2\x82\xAC", 6);
  // The request's text is a line with method and address, one line for each header, an empty line,
  // then the body in base64. Lines end in CRLF.
  auto parts = trell::ParseResourceRequest("POST trell-app://b/echo?x=1\r\nContent-Type: text/plain\r\nX-A: b: c\r\n\r\n" +
                                           trell::ToBase64(body));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->method, "POST");
  EXPECT_EQ(parts->url, "trell-app://b/echo?x=1");
  ASSERT_EQ(parts->headers.size(), 2u);
  // A header is split at its first colon, so the value keeps the later one: "b: c".
  EXPECT_EQ(parts->headers[1], std::make_pair(std::string("X-A"), std::string("b: c")));
  EXPECT_EQ(parts->body, body);
  auto bare = trell::ParseResourceRequest("GET trell-app://b/\r\n\r\n");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->headers.empty());
  EXPECT_TRUE(bare->body.empty());
  // Refused in turn: no text, a method without an address, and headers without the empty line that
  // ends them.
  for (const char* broken : {"", "GET", "GET x\r\nHeader: y"}) EXPECT_FALSE(trell::ParseResourceRequest(broken)) << broken;

  // Lengths 0 to 4 go through each remainder of a division by three: one byte left over ends in
  // two padding signs, two bytes in one, none in no padding.
  const struct {
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(trell::ToBase64(c.bytes), c.text);
    EXPECT_EQ(trell::FromBase64(c.text), c.bytes);
  }
  std::string all;
  // The counter is an int because a char could not reach 256 and the loop would not end. The 256
  // bytes make 85 groups of three and one byte over, so the round trip covers padding too.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(trell::FromBase64(trell::ToBase64(all)), all);
}

}  // namespace

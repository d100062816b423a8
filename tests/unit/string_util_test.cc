// Text that arrives from hosts and pages: ill-formed UTF-8 made valid, script string literals that
// hold any text, and addresses the engine accepts.
#include <gtest/gtest.h>

#include <string>

#include "common/string_util.h"

namespace client {
namespace {

// U+FFFD encoded in UTF-8. It is three bytes long, so repaired text can outgrow its input: the
// single byte \xff comes back as three.
const std::string kReplacement = "\xef\xbf\xbd";

// A replacement stands for the longest run that could still have begun a character. In f0 9f 98 f0
// 9f 98 80 the first three bytes give one, and the f0 that cuts them short is decoded afresh. In
// e0 80 af, 80 may not follow e0, so each byte counts alone. A complete surrogate such as ed a0 80
// is the exception and gives one, while the truncated ed a0 gives two.
TEST(StringUtil, IllFormedUtf8BecomesReplacementCharacters) {
  struct Case {
    // Rows holding a NUL pass their length, since construction from a bare literal would stop
    // there. Literals are split after a hex escape because it would swallow a following "b" as
    // another digit.
    std::string input;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf"},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
      // One replacement per maximal ill-formed part, as browsers decode.
      {"a\xff" "b", "a" + kReplacement + "b"},
      {"\x80", kReplacement},
      {"\xf5\xf8\xfe", kReplacement + kReplacement + kReplacement},
      {"end\xc3", "end" + kReplacement},
      {"\xe2\x82", kReplacement},
      {"\xe2\x82x", kReplacement + "x"},
      {"\xf0\x9f\x98", kReplacement},
      {"\xf0\x9f\x98\xf0\x9f\x98\x80", kReplacement + "\xf0\x9f\x98\x80"},
      // Overlong forms, surrogates and code points above U+10FFFF are not UTF-8.
      {"\xc0\xaf", kReplacement + kReplacement},
      {"\xe0\x80\xaf", kReplacement + kReplacement + kReplacement},
      // A lone surrogate, as script engines write one, is one character.
      {"\xed\xa0\x80", kReplacement},
      {"\xed\xbf\xbfx", kReplacement + "x"},
      {"\xed\xa0", kReplacement + kReplacement},
      {"\xf4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidUtf8(c.input), c.expected) << c.input;
}

// A high half pairs only with a low half directly after it. In d83d d83d de00 the first unit is
// replaced alone and the other two make U+1F600; dc00 d800 is in the wrong order, so both are
// replaced.
TEST(StringUtil, ScriptTextBecomesUtf8WithLoneHalvesReplaced) {
  struct Case {
    std::u16string input;
    std::string expected;
  } cases[] = {
      {u"", ""},
      {u"plain", "plain"},
      {std::u16string(u"nul\0in", 6), std::string("nul\0in", 6)},
      // The last code point of each UTF-8 length.
      {u"\u007f\u0080\u07ff\u0800\uffff", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
      {u"\U0001F600 \U0010FFFF", "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
      {u"a\xd800" u"b", "a" + kReplacement + "b"},
      {u"\xdc00\xd800", kReplacement + kReplacement},
      {u"end\xd83d", "end" + kReplacement},
      {u"\xd83d\xd83d\xde00", kReplacement + "\xf0\x9f\x98\x80"},
  };
  // The message shows the expected text because standard narrow streams cannot print a
  // std::u16string.
  for (const Case& c : cases) EXPECT_EQ(Utf16ToUtf8(c.input), c.expected) << c.expected;
}

// The result includes its own quotes. Escaping < and > keeps "</script>" in the text from closing
// an inline script element. NUL becomes \x00, which stays unambiguous before the digit 1, where \0
// would read as an octal escape.
TEST(StringUtil, ScriptStringLiteralsHoldAnyText) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", "''"},
      {"It's C:\\temp", "'It\\'s C:\\\\temp'"},
      {"say \"hi\"", "'say \\\"hi\\\"'"},
      {"one\ntwo\r\n", "'one\\ntwo\\r\\n'"},
      {std::string("nul\0" "1", 5), "'nul\\x001'"},
      {"\x01\t\x1f\x7f", "'\\x01\\x09\\x1F\\x7F'"},
      {"</script><!-- -->", "'\\x3C/script\\x3E\\x3C!-- --\\x3E'"},
      {"\xe2\x80\xa8" "and" "\xe2\x80\xa9", "'\\u2028and\\u2029'"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "'caf\xc3\xa9 \xf0\x9f\x98\x80'"},
      {"bad\xff", "'bad" + kReplacement + "'"},
      {"\\u0041", "'\\\\u0041'"},
  };
  for (const Case& c : cases) EXPECT_EQ(JavaScriptString(c.input), c.expected) << c.input;
}

// Escaping goes byte by byte, so no byte is lost: e2 82 becomes %E2%82, where ValidUtf8 gives a
// single replacement.
TEST(StringUtil, AddressesKeepTheirTextAndEncodeBytesThatAreNotUtf8) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"http://127.0.0.1/a b?q=1#f", "http://127.0.0.1/a b?q=1#f"},
      {"http://127.0.0.1/caf\xc3\xa9", "http://127.0.0.1/caf\xc3\xa9"},
      {"http://127.0.0.1/bad\xff\xfe.html", "http://127.0.0.1/bad%FF%FE.html"},
      {"http://127.0.0.1/caf\xc3\xa9\xe9", "http://127.0.0.1/caf\xc3\xa9%E9"},
      {"http://127.0.0.1/?q=\xe2\x82", "http://127.0.0.1/?q=%E2%82"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeUrlBytes(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace client

namespace client {
namespace {

TEST(StringUtil, Utf8PrefixCoveringKeepsTheCharacterAtTheCut) {
  struct Case {
    std::string text;
    // A cut inside a character is rounded up, so the prefix can be up to three bytes longer than
    // this: asking for 1 of f0 9f 98 80 returns 4. A count past the end returns the whole text.
    size_t bytes;
    std::string prefix;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abcd", 2, "ab"},
      {"a\xc3\xbc" "b", 2, "a\xc3\xbc"},             // cut inside ü: the whole ü stays
      {"a\xc3\xbc" "b", 1, "a"},
      {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac\xe2\x82\xac"},  // inside the second €
      {"\xf0\x9f\x98\x80x", 1, "\xf0\x9f\x98\x80"},
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8PrefixCovering(c.text, c.bytes), c.prefix) << c.text << " " << c.bytes;
}

}  // namespace
}  // namespace client

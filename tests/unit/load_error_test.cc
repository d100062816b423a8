// The mapping of engine failures to the codes and texts hosts see.
#include <gtest/gtest.h>

#include "browser/test_runner.h"
#include "engine/load_error.h"

namespace {

TEST(LoadError, WebKitAndGLibErrorsMapToEngineCodes) {
  // The domain, the code and the message all take part. The network error 399 becomes -105 when
  // its message speaks of resolving a name and -2 otherwise, and an unknown domain falls back to
  // -2 too.
  struct Case {
    const char* domain;
    int code;
    const char* message;
    int expected;
  } cases[] = {
      {"WebKitNetworkError", 302, "Load request cancelled", -3},
      {"WebKitPolicyError", 102, "Frame load was interrupted", -3},
      {"WebKitNetworkError", 301, "Unsupported URI scheme", -302},
      {"WebKitPolicyError", 101, "Cannot show URI", -302},
      {"g-resolver-error-quark", 0, "Error resolving host", -105},
      {"WebKitNetworkError", 399, "Error resolving \xe2\x80\x9cx.invalid\xe2\x80\x9d: Name or service not known", -105},
      {"g-io-error-quark", 39, "Connection refused", -102},
      {"g-io-error-quark", 24, "Socket I/O timed out", -7},
      {"WebKitNetworkError", 399, "Something else", -2},
      {"SomeOtherDomain", 1, "", -2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine::MapLoadError(c.domain, c.code, c.message), c.expected) << c.domain << " " << c.code;
  }
}

TEST(LoadError, CertificateProblemsMapToTheCertificateRange) {
  // The flags are bits and may be combined. 3 is 1 and 2 together and gives -200, the result of 2
  // alone, so 2 takes precedence over 1. No flag at all gives -207, the same as 64.
  struct Case {
    uint32_t flags;
    int expected;
  } cases[] = {{1, -202}, {2, -200}, {3, -200}, {4, -201}, {8, -201}, {16, -206}, {32, -203}, {64, -207}, {0, -207}};
  for (const Case& c : cases) EXPECT_EQ(engine::MapCertificateError(c.flags), c.expected) << c.flags;
}

// Codes missing from the name table give "UNKNOWN", also those with a positive sign.
TEST(TestRunner, ErrorCodeNames) {
  struct Case {
    int code;
    const char* name;
  } cases[] = {{0, "ERR_NONE"},          {-3, "ERR_ABORTED"},          {-105, "ERR_NAME_NOT_RESOLVED"},
               {-302, "ERR_UNKNOWN_URL_SCHEME"}, {-501, "ERR_INSECURE_RESPONSE"}, {-1, "UNKNOWN"},
               {-999, "UNKNOWN"},        {5, "UNKNOWN"}};
  for (const Case& c : cases) EXPECT_EQ(cus_runner::ErrorCodeName(c.code), c.name) << c.code;
}

// Base64 uses +, / and =, which are percent-encoded here: "<p>" encodes to "PHA+" and ends up as
// "PHA%2B".
TEST(TestRunner, DataUrisCarryBase64WithItsSpecialCharactersEscaped) {
  EXPECT_EQ(cus_runner::MakeDataUri("", "text/html"), "data:text/html;base64,");
  EXPECT_EQ(cus_runner::MakeDataUri("<p>", "text/html"), "data:text/html;base64,PHA%2B");
  EXPECT_EQ(cus_runner::MakeDataUri("?\x3f>", "text/plain"), "data:text/plain;base64,Pz8%2B");
  EXPECT_EQ(cus_runner::MakeDataUri("\xff\xff", "text/plain"), "data:text/plain;base64,%2F%2F8%3D");
  EXPECT_EQ(cus_runner::MakeDataUri("a", "text/html"), "data:text/html;base64,YQ%3D%3D");
}

TEST(TestRunner, AlertScriptHoldsItsTextAsAStringLiteral) {
  // Both the quote and the backslash need a backslash in front; an unescaped quote would end the
  // literal after "It".
  EXPECT_EQ(cus_runner::AlertScript("It's C:\\temp"), "alert('It\\'s C:\\\\temp');");
  // A raw line break would end the literal and the alert would never show.
  EXPECT_EQ(cus_runner::AlertScript("line\nbreak"), "alert('line\\nbreak');");
  EXPECT_EQ(cus_runner::EscapeHtml("<a href=\"x\">&</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
}

}  // namespace

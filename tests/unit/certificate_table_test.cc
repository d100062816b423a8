/*
 * Pins down the exact text of the certificate page: first how a time in seconds becomes a date,
 * then the whole HTML table for a filled certificate, then the cells of an empty one. The expected
 * strings are compared byte for byte or searched as raw markup, so a change of tag, style or row
 * order in the table has to be made here too.
 */
#include "browser/certificate_table.h"

#include <gtest/gtest.h>

namespace client {
namespace {

TEST(CertificateTable, TimesAreWrittenInUtcAndZeroIsUnspecified) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  // Zero stands for "no time given", so the epoch itself cannot be shown and one second later is
  // the first instant after it that prints as a date. Negative values are real dates: -86400 is
  // one day before the epoch.
  const Case cases[] = {
      {0, "Unspecified"},
      {1, "January 1, 1970 00:00:01"},
      {951782400, "February 29, 2000 00:00:00"},
      {1798761599, "December 31, 2026 23:59:59"},
      {-86400, "December 31, 1969 00:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(CertificateTimeText(c.seconds), c.text) << c.seconds;
}

TEST(CertificateTable, HoldsEveryRowInOrderWithNamesEscapedAndBytesInBase64) {
  engine::CertificateInfo certificate;
  certificate.subject = "<Evil & \"Co\">";
  // The length is passed because the serial holds a zero byte; built from the bare literal, the
  // string would end after \x01. The three bytes 01 00 ff encode to "AQD/".
  certificate.serial = std::string("\x01\x00\xff", 3);
  certificate.der = std::string("der");
  certificate.pem = std::string("-----BEGIN CERTIFICATE-----\n");
  certificate.valid_start = 0;
  certificate.valid_expiry = 1;
  EXPECT_EQ(CertificateTable(certificate),
            "X.509 Certificate Information:<table border=1><tr><th>Field</th><th>Value</th></tr>"
            "<tr><td>Subject</td><td>&lt;Evil &amp; &quot;Co&quot;&gt;"
            "</td></tr><tr><td>Issuer</td><td>&nbsp;"
            "</td></tr><tr><td>Serial #*</td><td>AQD/"
            "</td></tr><tr><td>Valid Start</td><td>Unspecified"
            "</td></tr><tr><td>Valid Expiry</td><td>January 1, 1970 00:00:01"
            "</td></tr><tr><td>DER Encoded*</td><td style=\"max-width:800px;overflow:scroll;\">ZGVy"
            "</td></tr><tr><td>PEM Encoded*</td><td style=\"max-width:800px;overflow:scroll;\">"
            "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCg=="
            "</td></tr></table> * Displayed value is base64 encoded.");
}

TEST(CertificateTable, MissingPartsShowAsBlankCells) {
  std::string table = CertificateTable(engine::CertificateInfo{});
  EXPECT_NE(table.find("<td>Serial #*</td><td>&nbsp;</td>"), std::string::npos) << table;
  // The pattern runs on into the PEM row, which pins the blank cell to the DER row before it.
  EXPECT_NE(table.find("overflow:scroll;\">&nbsp;</td></tr><tr><td>PEM"), std::string::npos) << table;
}

}  // namespace
}  // namespace client

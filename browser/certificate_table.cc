/*
 * Turns a certificate's fields into one HTML string. Names are escaped since they come from the
 * certificate, binary fields become base64, and times become UTC text; a missing field still
 * yields visible content, so its cell is not left blank.
 */
#include "browser/certificate_table.h"

#include <glib.h>

#include <ctime>

#include "browser/test_runner.h"

namespace client {
namespace {

// An absent value gives a non-breaking space, while a present but empty one gives an empty string.
// GLib allocates the encoded text, so it is copied and then freed with g_free.
std::string Encoded(const std::optional<std::string>& bytes) {
  if (!bytes) return "&nbsp;";
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes->data()), bytes->size());
  std::string out = text;
  g_free(text);
  return out;
}

std::string Name(const std::string& name) { return name.empty() ? "&nbsp;" : cus_runner::EscapeHtml(name); }

// Pads one digit only: 7 gives "07", 42 stays "42".
std::string TwoDigits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

}  // namespace

std::string CertificateTimeText(int64_t seconds) {
  if (seconds == 0) return "Unspecified";
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // Fails when the year does not fit the tm structure.
  if (!gmtime_r(&time, &parts)) return "Invalid";
  // tm_mon counts from 0 and tm_year from 1900. For 86400 seconds they are 0 and 70, giving
  // "January 2, 1970 00:00:00".
  int month = parts.tm_mon + 1;
  std::string name = month >= 1 && month <= 12 ? kMonths[month - 1] : "Invalid";
  return name + " " + std::to_string(parts.tm_mday) + ", " + std::to_string(parts.tm_year + 1900) + " " +
         TwoDigits(parts.tm_hour) + ":" + TwoDigits(parts.tm_min) + ":" + TwoDigits(parts.tm_sec);
}

// The starred rows are the ones passed through Encoded, as the closing note tells the reader; that
// includes PEM, although it is already text.
std::string CertificateTable(const engine::CertificateInfo& c) {
  return "X.509 Certificate Information:<table border=1><tr><th>Field</th><th>Value</th></tr>"
         "<tr><td>Subject</td><td>" + Name(c.subject) +
         "</td></tr><tr><td>Issuer</td><td>" + Name(c.issuer) +
         "</td></tr><tr><td>Serial #*</td><td>" + Encoded(c.serial) +
         "</td></tr><tr><td>Valid Start</td><td>" + CertificateTimeText(c.valid_start) +
         "</td></tr><tr><td>Valid Expiry</td><td>" + CertificateTimeText(c.valid_expiry) +
         "</td></tr><tr><td>DER Encoded*</td><td style=\"max-width:800px;overflow:scroll;\">" + Encoded(c.der) +
         "</td></tr><tr><td>PEM Encoded*</td><td style=\"max-width:800px;overflow:scroll;\">" + Encoded(c.pem) +
         "</td></tr></table> * Displayed value is base64 encoded.";
}

}  // namespace client

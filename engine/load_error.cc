#include "engine/load_error.h"

namespace engine {
namespace {

struct Mapping {
  const char* domain;
  int code;
  int engine_code;
};

// WebKit's domains and codes (WebKitNetworkError, WebKitPolicyError, WebKitDownloadError) and the
// GLib ones that libsoup passes through.
constexpr Mapping kMappings[] = {
    {"WebKitNetworkError", 302, -3},      // cancelled
    {"WebKitNetworkError", 300, -300},    // transport
    {"WebKitNetworkError", 301, -302},    // unknown protocol
    {"WebKitNetworkError", 303, -6},      // file does not exist
    {"WebKitPolicyError", 100, -3},       // cannot show MIME type: handed to a download
    {"WebKitPolicyError", 101, -302},     // cannot show URI
    {"WebKitPolicyError", 102, -3},       // interrupted by policy change: became a download
    {"WebKitPolicyError", 103, -301},     // cannot use restricted port
    {"WebKitPolicyError", 104, -3},       // cancelled by the application
    {"WebKitDownloadError", 400, -3},
    {"g-resolver-error-quark", 0, -105},  // not found
    {"g-resolver-error-quark", 1, -105},  // temporary failure
    {"g-io-error-quark", 39, -102},       // connection refused
    {"g-io-error-quark", 24, -7},         // timed out
    {"g-io-error-quark", 19, -3},         // cancelled
    {"g-io-error-quark", 44, -100},       // connection closed
    {"g-io-error-quark", 40, -109},       // network unreachable
    {"g-io-error-quark", 41, -109},       // host unreachable
    {"g-io-error-quark", 1, -6},          // not found
    {"g-tls-error-quark", 5, -200},       // bad certificate
    {"g-tls-error-quark", 2, -107},       // TLS protocol error
};

}  // namespace

int MapLoadError(const std::string& domain, int code, const std::string& message) {
  for (const Mapping& m : kMappings) {
    if (domain == m.domain && code == m.code) return m.engine_code;
  }
  // libsoup reports a failed host lookup as a generic transport failure; only its text tells.
  if (message.find("resolv") != std::string::npos || message.find("Name or service not known") != std::string::npos) {
    return -105;
  }
  return -2;
}

int MapCertificateError(uint32_t flags) {
  // GTlsCertificateFlags: UNKNOWN_CA 1, BAD_IDENTITY 2, NOT_ACTIVATED 4, EXPIRED 8, REVOKED 16,
  // INSECURE 32, GENERIC_ERROR 64.
  if (flags & 2) return -200;
  if (flags & (4 | 8)) return -201;
  if (flags & 1) return -202;
  if (flags & 16) return -206;
  if (flags & 32) return -203;
  return -207;
}

}  // namespace engine

#pragma once

#include <cstdint>
#include <string>

namespace engine {

// Engine-style network error codes (negative), as hosts see them in load events.
inline constexpr int kErrorAborted = -3;
inline constexpr int kErrorUnknownUrlScheme = -302;

// One table from WebKit's and GLib's error domains and codes to engine-style codes. The domain is
// the GQuark's string ("WebKitNetworkError", "g-io-error-quark", ...).
int MapLoadError(const std::string& domain, int code, const std::string& message);
// TLS certificate problems (GTlsCertificateFlags bits) to the -200 range.
int MapCertificateError(uint32_t tls_flags);

}  // namespace engine

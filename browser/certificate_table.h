// The explanation a certificate error page carries: the server certificate as a table.
#pragma once

#include <cstdint>
#include <string>

#include "engine/browser.h"

namespace client {

// HTML; names are escaped, binary parts base64-encoded.
std::string CertificateTable(const engine::CertificateInfo& certificate);

// "Month D, YYYY hh:mm:ss" in UTC; "Unspecified" for time 0.
std::string CertificateTimeText(int64_t seconds);

}  // namespace client

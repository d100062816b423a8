// Engine-internal: what the error page needs of a GLib certificate.
#pragma once

#include <gio/gio.h>

#include "engine/browser.h"

namespace engine {

CertificateInfo ReadCertificate(GTlsCertificate* certificate);

}  // namespace engine

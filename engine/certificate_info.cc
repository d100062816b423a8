/*
 * Collects what can be shown of a TLS certificate as plain values. GLib supplies the encoded
 * bytes, the PEM text and the validity dates; subject, issuer and serial number need GnuTLS to
 * parse those same bytes, so they keep their defaults when that fails.
 */
#include "engine/certificate_info.h"

#include <gnutls/x509.h>

namespace engine {
namespace {

// Common name, else organisation, else unit: the name people know a certificate by.
std::string DisplayName(gnutls_x509_crt_t crt, bool issuer) {
  // The first kind with a non-empty value wins. A value too long for the buffer fails the call and
  // counts as missing, so the next kind is tried.
  for (const char* oid : {GNUTLS_OID_X520_COMMON_NAME, GNUTLS_OID_X520_ORGANIZATION_NAME,
                          GNUTLS_OID_X520_ORGANIZATIONAL_UNIT_NAME}) {
    char buffer[1024];
    size_t size = sizeof(buffer);
    int rc = issuer ? gnutls_x509_crt_get_issuer_dn_by_oid(crt, oid, 0, 0, buffer, &size)
                    : gnutls_x509_crt_get_dn_by_oid(crt, oid, 0, 0, buffer, &size);
    if (rc == GNUTLS_E_SUCCESS && size > 0) return std::string(buffer, size);
  }
  return {};
}

int64_t Seconds(GDateTime* time) { return time ? g_date_time_to_unix(time) : 0; }

}  // namespace

CertificateInfo ReadCertificate(GTlsCertificate* certificate) {
  CertificateInfo info;
  if (!certificate) return info;
  GByteArray* der = nullptr;
  gchar* pem = nullptr;
  GDateTime* not_before = nullptr;
  GDateTime* not_after = nullptr;
  // Each value arrives as a copy or reference of our own, hence the releases at the end.
  g_object_get(certificate, "certificate", &der, "certificate-pem", &pem, "not-valid-before", &not_before,
               "not-valid-after", &not_after, nullptr);
  if (der && der->len > 0) info.der = std::string(reinterpret_cast<const char*>(der->data), der->len);
  if (pem) info.pem = std::string(pem);
  info.valid_start = Seconds(not_before);
  info.valid_expiry = Seconds(not_after);
  if (info.der) {
    gnutls_x509_crt_t crt = nullptr;
    // Points at GLib's bytes without copying them, so der must not be released before the import
    // is done.
    gnutls_datum_t datum{reinterpret_cast<unsigned char*>(der->data), der->len};
    if (gnutls_x509_crt_init(&crt) == GNUTLS_E_SUCCESS) {
      if (gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER) == GNUTLS_E_SUCCESS) {
        info.subject = DisplayName(crt, false);
        info.issuer = DisplayName(crt, true);
        unsigned char serial[64];
        size_t size = sizeof(serial);
        if (gnutls_x509_crt_get_serial(crt, serial, &size) == GNUTLS_E_SUCCESS) {
          // Raw bytes, not text: they may contain zeros, so the length has to be passed along.
          info.serial = std::string(reinterpret_cast<const char*>(serial), size);
        }
      }
      gnutls_x509_crt_deinit(crt);
    }
  }
  if (der) g_byte_array_unref(der);
  g_free(pem);
  if (not_before) g_date_time_unref(not_before);
  if (not_after) g_date_time_unref(not_after);
  return info;
}

}  // namespace engine

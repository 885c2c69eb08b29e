#pragma once
// GnuTLS objects made from an Identity, for the TLS set-up of the QUIC endpoint.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <expected>
#include <memory>

#include "net/identity.hpp"

namespace cv::net {

struct GnutlsCredentialsDeleter {
  void operator()(gnutls_certificate_credentials_t c) const { gnutls_certificate_free_credentials(c); }
};
struct GnutlsPrivkeyDeleter {
  void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
struct GnutlsCrtDeleter {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
using CertificateCredentials = std::unique_ptr<gnutls_certificate_credentials_st, GnutlsCredentialsDeleter>;
using X509PrivateKey = std::unique_ptr<gnutls_x509_privkey_int, GnutlsPrivkeyDeleter>;
using X509Certificate = std::unique_ptr<gnutls_x509_crt_int, GnutlsCrtDeleter>;

// The Ed25519 key of `key_der`. GnuTLS cannot import the PKCS#8 v2 form, so the seed and the
// public key are taken out of it and imported raw. Also takes the v1 form (seed only).
std::expected<X509PrivateKey, NetError> import_identity_key(const Identity& identity);
std::expected<X509Certificate, NetError> import_identity_cert(const Identity& identity);

// Certificate credentials holding this device's certificate and key.
std::expected<CertificateCredentials, NetError> make_certificate_credentials(const Identity& identity);

}  // namespace cv::net

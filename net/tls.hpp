#pragma once
// The TLS side of the QUIC endpoint: GnuTLS credentials and session set-up.
#include <gnutls/gnutls.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "net/error.hpp"
#include "net/transport.hpp"

namespace cv::net {

// TLS 1.3 only; suites AES-256-GCM, AES-128-GCM, ChaCha20-Poly1305; groups X25519, P-256, P-384;
// signature schemes in the order the product offers them.
extern const char* const kTlsPriority;

struct TlsConfig {
  bool server = false;
  std::shared_ptr<gnutls_certificate_credentials_st> creds;
  std::vector<std::string> alpn;
};

// A GnuTLS session configured for QUIC. Tickets (and so resumption and 0-RTT) are off: a resumed
// handshake carries no certificate, and there would be nothing to pin.
std::expected<gnutls_session_t, NetError> new_tls_session(const TlsConfig& cfg, std::string_view server_name);

// The peer's certificate chain, DER, leaf first (empty when it presented none).
std::vector<std::vector<std::uint8_t>> tls_peer_certificates(gnutls_session_t s);
bool tls_peer_is_x509(gnutls_session_t s);
std::optional<std::string> tls_selected_alpn(gnutls_session_t s);

}  // namespace cv::net

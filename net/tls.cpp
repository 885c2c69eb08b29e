#include "net/tls.hpp"

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "net/identity_tls.hpp"

namespace cv::net {

const char* const kTlsPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "-SIGN-ALL:+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-EDDSA-ED25519:"
    "+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA256:"
    "+SIGN-RSA-SHA512:+SIGN-RSA-SHA384:+SIGN-RSA-SHA256";

namespace {

NetError tls_error(int rv) { return NetError::tls(gnutls_strerror(rv)); }

std::expected<std::shared_ptr<const TlsConfig>, NetError> build(const Identity& identity, bool server,
                                                                std::vector<std::string> alpn) {
  // Checking the priority string once here gives the library's own text for a bad combination.
  gnutls_priority_t prio = nullptr;
  const char* err_pos = nullptr;
  if (int rv = gnutls_priority_init(&prio, kTlsPriority, &err_pos); rv != 0) return std::unexpected(tls_error(rv));
  gnutls_priority_deinit(prio);

  auto creds = make_certificate_credentials(identity);
  if (!creds) return std::unexpected(creds.error());
  auto cfg = std::make_shared<TlsConfig>();
  cfg->server = server;
  cfg->creds = std::shared_ptr<gnutls_certificate_credentials_st>(creds->release(), GnutlsCredentialsDeleter{});
  cfg->alpn = std::move(alpn);
  return cfg;
}

}  // namespace

const std::vector<std::string>& tls_alpn_list(const TlsConfig& tls) { return tls.alpn; }

std::expected<ClientConfig, NetError> client_crypto_config(const Identity& identity, std::string_view alpn) {
  auto tls = build(identity, false, {std::string(alpn)});
  if (!tls) return std::unexpected(tls.error());
  return ClientConfig{*tls, TransportSettings{}};
}

std::expected<ServerConfig, NetError> server_crypto_config(const Identity& identity) {
  auto tls = build(identity, true, {std::string(kAlpnSession), std::string(kAlpnPairing)});
  if (!tls) return std::unexpected(tls.error());
  return ServerConfig{*tls, TransportSettings{}};
}

std::expected<gnutls_session_t, NetError> new_tls_session(const TlsConfig& cfg, std::string_view server_name) {
  gnutls_session_t s = nullptr;
  unsigned flags = (cfg.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(&s, flags); rv != 0) return std::unexpected(tls_error(rv));
  auto fail = [&](int rv) {
    gnutls_deinit(s);
    return std::unexpected(tls_error(rv));
  };
  const char* err_pos = nullptr;
  if (int rv = gnutls_priority_set_direct(s, kTlsPriority, &err_pos); rv != 0) return fail(rv);
  int rv = cfg.server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rv != 0) {
    gnutls_deinit(s);
    return std::unexpected(NetError::tls("no initial cipher suite found"));
  }
  if (int r = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cfg.creds.get()); r != 0) return fail(r);
  if (cfg.server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : cfg.alpn) {
    protos.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  }
  if (!protos.empty()) {
    if (int r = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                          cfg.server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
        r != 0) {
      return fail(r);
    }
  }
  if (!cfg.server && !server_name.empty()) {
    if (int r = gnutls_server_name_set(s, GNUTLS_NAME_DNS, server_name.data(), server_name.size()); r != 0) return fail(r);
  }
  return s;
}

std::vector<std::vector<std::uint8_t>> tls_peer_certificates(gnutls_session_t s) {
  std::vector<std::vector<std::uint8_t>> out;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  for (unsigned i = 0; certs && i < n; ++i) out.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  return out;
}

bool tls_peer_is_x509(gnutls_session_t s) {
  return gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) == GNUTLS_CRT_X509;
}

std::optional<std::string> tls_selected_alpn(gnutls_session_t s) {
  gnutls_datum_t d{};
  if (gnutls_alpn_get_selected_protocol(s, &d) != 0 || d.size == 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

}  // namespace cv::net

// TLS client configuration shared by the QUIC transport (GnuTLS) and the HTTPS
// client. The configuration itself is a plain description (ALPN list and how
// the server is verified); each TLS stack turns it into its own settings.
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vorn::tls {

// How the server certificate is checked.
enum class Verification {
  Platform,        // the operating system's trust store and policy
  IgnoreHostname,  // Platform, but a certificate for another name is accepted
  NoVerifier,      // every certificate and handshake signature is accepted
};

struct ClientConfig {
  std::vector<std::string> alpn;
  Verification verification = Verification::Platform;
};

// `allow_invalid_certificates` takes precedence over `allow_invalid_hostnames`.
ClientConfig tls_client_config(std::vector<std::string> alpn, bool allow_invalid_certificates,
                               bool allow_invalid_hostnames);

struct TlsError {
  std::string text;
  const std::string& message() const { return text; }
};

// The signature schemes NoVerifier advertises, as GnuTLS priority names.
const std::vector<std::string_view>& all_signature_schemes();

// GnuTLS priority string for a TLS 1.3-only client session.
std::string priority_string(Verification verification);

// Process-wide certificate credentials on the platform trust store. When the
// environment variable SSL_CERT_FILE names a file, that file is the trust
// store instead (as OpenSSL-based verifiers do). Loaded once per distinct
// value of the variable and shared by every session.
Result<std::shared_ptr<gnutls_certificate_credentials_st>, TlsError> platform_credentials();

// True when `host` is an IPv4 or IPv6 literal (no SNI is sent for those).
bool is_ip_literal(std::string_view host);

// Sets up a client session: priorities, credentials, ALPN, SNI, the
// verification mode and a key logger that records nothing.
Result<void, TlsError> configure_client_session(gnutls_session_t session, const ClientConfig& config,
                                                const std::string& server_name);

// Human-readable text for a GnuTLS certificate verification status.
std::string verification_status_text(unsigned status);

}  // namespace vorn::tls

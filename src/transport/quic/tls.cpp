/*
 * Turns a ClientConfig into GnuTLS settings for one client session. configure_client_session takes
 * the parsed priorities for the verification mode and the trust-store credentials, both cached for
 * the whole process behind their own mutex, then sets ALPN, SNI for names that are not IP
 * literals, the certificate check and a key logger that discards every secret. GnuTLS failures
 * become TlsError text naming the failing step.
 */
#include "transport/quic/tls.hpp"

#include <arpa/inet.h>
#include <gnutls/x509.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace vorn::tls {

namespace {

// TLS 1.3 only; the cipher suites QUIC can use (its Initial packets need
// AES-128-GCM). The compatibility mode is meaningless over QUIC.
constexpr std::string_view kBasePriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";

// Installed as the session's key log callback; it ignores the label and secret and returns 0.
int record_nothing(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

// Lets the shared_ptr free the credentials through GnuTLS instead of with delete.
struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_st* cred) const {
    gnutls_certificate_free_credentials(cred);
  }
};

// The text is the step, a colon and GnuTLS's message for the code.
TlsError gnutls_error(std::string_view what, int rv) {
  return TlsError{std::string(what) + ": " + gnutls_strerror(rv)};
}

}  // namespace

// Checked in order, so passing true for both gives NoVerifier, and only both false gives Platform.
ClientConfig tls_client_config(std::vector<std::string> alpn, bool allow_invalid_certificates,
                               bool allow_invalid_hostnames) {
  ClientConfig config;
  config.alpn = std::move(alpn);
  if (allow_invalid_certificates) {
    config.verification = Verification::NoVerifier;
  } else if (allow_invalid_hostnames) {
    config.verification = Verification::IgnoreHostname;
  } else {
    config.verification = Verification::Platform;
  }
  return config;
}

// Built once on first call and kept for the process's life, so the returned reference and its
// views stay valid.
const std::vector<std::string_view>& all_signature_schemes() {
  static const std::vector<std::string_view> schemes = {
      "SIGN-RSA-SHA1",           "SIGN-RSA-SHA256",           "SIGN-RSA-SHA384",
      "SIGN-RSA-SHA512",         "SIGN-ECDSA-SHA1",           "SIGN-ECDSA-SECP256R1-SHA256",
      "SIGN-ECDSA-SECP384R1-SHA384", "SIGN-ECDSA-SECP521R1-SHA512", "SIGN-RSA-PSS-RSAE-SHA256",
      "SIGN-RSA-PSS-RSAE-SHA384", "SIGN-RSA-PSS-RSAE-SHA512",  "SIGN-EDDSA-ED25519",
      "SIGN-EDDSA-ED448",
  };
  return schemes;
}

// Only NoVerifier changes the base string: it drops every signature algorithm and adds back each
// listed one, so it ends in ":-SIGN-ALL:+SIGN-RSA-SHA1:+SIGN-RSA-SHA256..." and the SHA-1 schemes
// are accepted too. The other modes keep the signature set that NORMAL gives.
std::string priority_string(Verification verification) {
  std::string priority(kBasePriority);
  if (verification == Verification::NoVerifier) {
    priority += ":-SIGN-ALL";
    for (auto scheme : all_signature_schemes()) {
      priority += ":+";
      priority += scheme;
    }
  }
  return priority;
}

// The cache key is the variable's value at call time, so unset and empty both mean the system
// trust store. The lock is held while loading, so concurrent first calls load one set; a failed
// load caches nothing and the next call tries again. Entries are never removed.
Result<std::shared_ptr<gnutls_certificate_credentials_st>, TlsError> platform_credentials() {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<gnutls_certificate_credentials_st>> loaded;

  const char* env = std::getenv("SSL_CERT_FILE");
  std::string file = env != nullptr ? env : "";
  std::lock_guard lock(mutex);
  if (auto it = loaded.find(file); it != loaded.end()) return it->second;

  gnutls_certificate_credentials_t raw = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&raw); rv != 0) {
    return fail(gnutls_error("unable to allocate certificate credentials", rv));
  }
  std::shared_ptr<gnutls_certificate_credentials_st> cred(raw, CredentialsDeleter{});
  int rv = file.empty()
               ? gnutls_certificate_set_x509_system_trust(raw)
               : gnutls_certificate_set_x509_trust_file(raw, file.c_str(), GNUTLS_X509_FMT_PEM);
  if (rv < 0) return fail(gnutls_error("unable to load the trust store", rv));
  loaded.emplace(file, cred);
  return cred;
}

bool is_ip_literal(std::string_view host) {
  std::string text(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The parsed priorities of one verification mode, shared by every session
// (GnuTLS counts the sessions that use them): parsing them anew cost each
// connection several KiB.
Result<gnutls_priority_t, TlsError> shared_priorities(Verification verification) {
  static std::mutex mutex;
  // For the process's life, never destroyed: sessions may still use them
  // while statics are torn down.
  static auto& parsed = *new std::map<Verification, gnutls_priority_t>();
  // Holds at most one entry per Verification value; a parse failure is not stored, so a later call
  // parses again.
  std::lock_guard lock(mutex);
  if (auto it = parsed.find(verification); it != parsed.end()) return it->second;
  gnutls_priority_t priority = nullptr;
  if (int rv = gnutls_priority_init(&priority, priority_string(verification).c_str(), nullptr); rv != 0) {
    return fail(gnutls_error("no usable cipher suite", rv));
  }
  parsed.emplace(verification, priority);
  return priority;
}

Result<void, TlsError> configure_client_session(gnutls_session_t session, const ClientConfig& config,
                                                const std::string& server_name) {
  // Priorities are set before credentials and the rest; a failing step returns its error and
  // leaves the earlier settings on the session.
  auto priority = shared_priorities(config.verification);
  if (!priority) return fail(priority.error());
  if (int rv = gnutls_priority_set(session, *priority); rv != 0) {
    return fail(gnutls_error("no usable cipher suite", rv));
  }
  auto cred = platform_credentials();
  if (!cred) return fail(cred.error());
  // Only the raw pointer is passed; the cache in platform_credentials keeps a shared_ptr to the
  // same credentials.
  if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred->get()); rv != 0) {
    return fail(gnutls_error("unable to set credentials", rv));
  }
  if (!config.alpn.empty()) {
    std::vector<gnutls_datum_t> protocols;
    for (const auto& p : config.alpn) {
      // Each datum points into the strings of config.alpn, and GnuTLS takes a non-const pointer,
      // hence the const_cast. With GNUTLS_ALPN_MANDATORY the handshake fails when the server picks
      // none of them.
      protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                           static_cast<unsigned>(p.size())});
    }
    if (int rv = gnutls_alpn_set_protocols(session, protocols.data(),
                                           static_cast<unsigned>(protocols.size()),
                                           GNUTLS_ALPN_MANDATORY);
        rv != 0) {
      return fail(gnutls_error("unable to set ALPN", rv));
    }
  }
  // IP literals get no SNI, yet in Platform mode the name is still passed for the certificate
  // check below.
  if (!is_ip_literal(server_name)) {
    if (int rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
        rv != 0) {
      return fail(gnutls_error("unable to set the server name", rv));
    }
  }
  switch (config.verification) {
    case Verification::Platform:
      gnutls_session_set_verify_cert(session, server_name.c_str(), 0);
      break;
    case Verification::IgnoreHostname:
      // The chain and every other check still run; only the name is not compared.
      gnutls_session_set_verify_cert(session, nullptr, 0);
      break;
    // No check is installed, so any certificate is accepted; priority_string widened the signature
    // schemes for this mode.
    case Verification::NoVerifier:
      break;
  }
  gnutls_session_set_keylog_function(session, record_nothing);
  return {};
}

// If GnuTLS cannot describe the status, a fixed message is returned; otherwise its buffer is
// copied and freed with gnutls_free.
std::string verification_status_text(unsigned status) {
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) != 0) {
    return "certificate verification failed";
  }
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

}  // namespace vorn::tls

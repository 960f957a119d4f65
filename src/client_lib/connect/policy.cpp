/*
 * Decides each step of a connect attempt from the token's claims and from counters kept across the
 * cycle's attempts. `start_attempt` parses the token, and `next_step` chooses between opening a
 * session at the server named in the token and exchanging the token at the gateway. The coroutine
 * reports each outcome through a method that returns the next step. `failed` is the common path
 * for failures: it counts failures that blame the token, drops the current token, and packs the
 * counters into a ConnectFailure that `should_give_up` judges by cycle kind.
 */
#include "client_lib/connect/policy.hpp"

#include <cassert>

#include "common/log.hpp"

namespace vorn::client {

namespace {

constexpr std::string_view kLog = "vorn::connect";
constexpr uint64_t kDirectConnectsBeforeGateway = 3;
constexpr uint64_t kInitialJoinAttempts = 3;
constexpr uint64_t kReconnectTokenFailures = 3;

// A boolean member that may be absent (false), or nothing when it is there
// but not a boolean.
std::optional<bool> optional_flag(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return false;
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

std::optional<quic::ConnectOptions> connect_options(const codec::Parameters& parameters) {
  auto it = parameters.find(std::string(kInternalParameter));
  // Without a well-formed internal parameter there are no options, and `next_step` then uses
  // default ConnectOptions.
  if (it == parameters.end() || !it->second.is_object()) return std::nullopt;
  auto certificates = optional_flag(it->second, "allow_invalid_certificates");
  auto hostnames = optional_flag(it->second, "allow_invalid_hostnames");
  // One malformed flag discards both flags.
  if (!certificates || !hostnames) return std::nullopt;
  return quic::ConnectOptions{*certificates, *hostnames};
}

codec::HelloRoom cleaned_up_hello(codec::HelloRoom hello) {
  hello.parameters.erase(std::string(kInternalParameter));
  return hello;
}

bool counts_against_token(FailureKind kind, std::optional<GatewayError::Kind> gateway) {
  switch (kind) {
    case FailureKind::InvalidInitialToken:
    case FailureKind::PoolClosed:
    case FailureKind::OpenRoomRejected:
    case FailureKind::TokenRejected:
    case FailureKind::GatewayInvalidToken:
      return true;
    case FailureKind::ConnectTimeout:
    case FailureKind::SessionOpen:
    case FailureKind::SimilarToken:
    case FailureKind::JoinTimeout:
      return false;
    case FailureKind::Gateway:
      // A server error status says nothing of the token; a 4xx refuses it.
      return gateway != GatewayError::Kind::Connection && gateway != GatewayError::Kind::Client &&
             gateway != GatewayError::Kind::HttpFailed;
  }
  // Reached only by a value outside the listed enumerators.
  return false;
}

bool ConnectPolicy::should_contact_sfu(const token::Claims& claims) const {
  const bool admits_gateway = token::admits_audience(claims, token::Audience::Gateway, true);
  // After three direct connects, a token the gateway admits goes to the gateway instead.
  // `gateway_answered` resets the count.
  if (direct_connects_ >= kDirectConnectsBeforeGateway && admits_gateway) return false;
  if (!token::admits_audience(claims, token::Audience::Sfu, false)) return false;
  if (!claims.cid) return false;
  return token::server_uri(claims).has_value();
}

bool ConnectPolicy::should_give_up(const ConnectFailure& failure) const {
  if (cycle_ == CycleKind::InitialJoin) {
    // An initial join gives up on any token failure or at its third attempt; for example, two
    // connect timeouts retry and a third gives up. A reconnect ends only at three token failures,
    // so timeouts alone never end it.
    return failure.token_failure_count != 0 || failure.attempt_count >= kInitialJoinAttempts;
  }
  return failure.token_failure_count >= kReconnectTokenFailures;
}

ConnectPolicy::Step ConnectPolicy::failed(FailureKind kind, std::string message,
                                          std::optional<GatewayError::Kind> gateway) {
  if (counts_against_token(kind, gateway)) ++token_failures_;
  // Clearing the token means a later `gateway_answered` without a new ExchangeToken step would
  // trip its assert.
  current_.reset();
  return Failed{ConnectFailure{kind, gateway, std::move(message), attempts_, token_failures_}};
}

ConnectPolicy::Step ConnectPolicy::start_attempt(std::string_view token, std::string_view hint) {
  // The attempt is counted even when its token fails to parse.
  ++attempts_;
  auto parsed = token::parse(token);
  if (!parsed) {
    std::string message = "invalid initial token";
    // Example: "invalid initial token; the authorization is not JSON".
    if (!hint.empty()) message.append("; ").append(hint);
    return failed(FailureKind::InvalidInitialToken, std::move(message));
  }
  current_ = std::move(parsed).value();
  if (options_ && options_->allow_invalid_certificates) {
    log::warn(kLog, "TLS certificate validation disabled; ensure you trust the server certificate");
  }
  if (options_ && options_->allow_invalid_hostnames) {
    log::warn(kLog, "TLS hostname validation disabled; ensure you trust the server name/endpoint");
  }
  return next_step();
}

ConnectPolicy::Step ConnectPolicy::next_step() {
  const token::Claims& claims = current_->claims;
  if (should_contact_sfu(claims)) {
    ++direct_connects_;
    log::debug(kLog, "connecting to sfu; attempt: {}", direct_connects_);
    // `should_contact_sfu` has just confirmed both the customer id and the server URI, so both
    // dereferences hold.
    return OpenSession{*claims.cid, token::server_uri(claims)->text, options_.value_or(quic::ConnectOptions{})};
  }
  // A token that neither route accepts fails as TokenRejected, which counts against the token.
  if (!has_gateway_ || !token::admits_audience(claims, token::Audience::Gateway, true)) {
    return failed(FailureKind::TokenRejected, "token got rejected");
  }
  log::debug(kLog, "connecting to gateway for authorization");
  return ExchangeToken{current_->text};
}

ConnectPolicy::Step ConnectPolicy::pool_closed() { return failed(FailureKind::PoolClosed, "closed"); }

ConnectPolicy::Step ConnectPolicy::session_opened() {
  current_.reset();
  return Connected{};
}

ConnectPolicy::Step ConnectPolicy::join_timed_out() { return failed(FailureKind::JoinTimeout, "join timeout"); }

ConnectPolicy::Step ConnectPolicy::session_timed_out() {
  return failed(FailureKind::ConnectTimeout, "connect timeout");
}

ConnectPolicy::Step ConnectPolicy::session_failed(SessionFailure kind, std::string message) {
  return failed(kind == SessionFailure::Rejected ? FailureKind::OpenRoomRejected : FailureKind::SessionOpen,
                std::move(message));
}

ConnectPolicy::Step ConnectPolicy::gateway_failed(const GatewayError& error) {
  return failed(FailureKind::Gateway, error.message(), error.kind);
}

ConnectPolicy::Step ConnectPolicy::gateway_answered(std::string_view token) {
  assert(current_ && "only after an ExchangeToken step");
  // Resetting the count gives the new token three direct connects of its own.
  direct_connects_ = 0;
  auto parsed = token::parse(token);
  if (!parsed) return failed(FailureKind::GatewayInvalidToken, "gateway returned invalid token");
  log::debug(kLog, "received updated token from gateway for {}", parsed->claims.adr.value_or(""));
  // Getting back a token similar to the current one fails as SimilarToken, which does not count
  // against the token.
  if (token::similar(parsed->claims, current_->claims)) {
    return failed(FailureKind::SimilarToken, "received similar token");
  }
  current_ = std::move(parsed).value();
  return next_step();
}

}  // namespace vorn::client

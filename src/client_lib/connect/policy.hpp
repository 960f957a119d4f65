// The decisions of a room's connect phase, apart from any I/O: whether an
// attempt goes straight to the media server named in the token or first
// exchanges the token at the gateway, which failures count against the
// token, and when a connect cycle gives up.
//
// A driver runs one attempt as a loop over steps:
//
//   auto step = policy.start_attempt(token text of the hello);
//   while (true) {
//     OpenSession   -> open it (5 s limit), report session_opened(),
//                      session_timed_out() or session_failed(kind, text);
//                      pool_closed() when the pool is gone. An opened
//                      session still has to join: without the server's
//                      "Joined" in time, join_timed_out() fails the attempt
//     ExchangeToken -> request_token; store a new token in the hello, then
//                      report gateway_answered(token) or gateway_failed(error)
//     Connected     -> done
//     Failed        -> should_give_up(failure) ends the cycle, else back off
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client_lib/gateway.hpp"
#include "common/codec/messages.hpp"
#include "transport/quic/connect.hpp"
#include "common/token.hpp"

namespace vorn::client {

// The key of the join parameters that carries the connect options; it is
// never sent to a server.
inline constexpr std::string_view kInternalParameter = "__internal";

// The connect options of the "__internal" parameter, when it is an object
// whose members (both optional) are booleans.
std::optional<quic::ConnectOptions> connect_options(const codec::Parameters& parameters);

// The hello as sent: a copy without the "__internal" parameter.
codec::HelloRoom cleaned_up_hello(codec::HelloRoom hello);

// The first cycle of a room is its initial join; every later one follows a
// lost session.
enum class CycleKind : uint8_t { InitialJoin, Reconnect };

enum class FailureKind : uint8_t {
  InvalidInitialToken,  // the hello's token does not parse
  PoolClosed,           // the connection pool is gone
  ConnectTimeout,       // the session did not open within the limit
  OpenRoomRejected,     // the server refused the hello
  SessionOpen,          // any other session-opening error
  TokenRejected,        // no gateway, or the token is not for the gateway
  Gateway,              // the exchange failed (see `gateway`)
  GatewayInvalidToken,  // the gateway's token does not parse
  SimilarToken,         // the gateway's token grants what the current one does
  JoinTimeout,          // the session opened, but the server's "Joined" never came
};

// Whether a failure is blamed on the token.
bool counts_against_token(FailureKind kind, std::optional<GatewayError::Kind> gateway = std::nullopt);

struct ConnectFailure {
  FailureKind kind = FailureKind::SessionOpen;
  std::optional<GatewayError::Kind> gateway;  // set for FailureKind::Gateway
  std::string message;                        // the room status text
  uint64_t attempt_count = 0;                 // counters after the attempt
  uint64_t token_failure_count = 0;
};

// Outcome kinds of a session opening that the counters tell apart.
enum class SessionFailure : uint8_t { Rejected, Other };

class ConnectPolicy {
 public:
  // Open a session on the media server.
  struct OpenSession {
    std::string customer_id;
    std::string uri;  // "https://" and the token's address
    quic::ConnectOptions options;
  };
  // Exchange the token (its compact text) at the gateway.
  struct ExchangeToken {
    std::string token;
  };
  struct Connected {};
  struct Failed {
    ConnectFailure failure;
  };
  using Step = std::variant<OpenSession, ExchangeToken, Connected, Failed>;

  ConnectPolicy(CycleKind cycle, std::optional<quic::ConnectOptions> options, bool has_gateway)
      : cycle_(cycle), options_(options), has_gateway_(has_gateway) {}

  // Starts an attempt with the hello's current token text. `hint`, when
  // given, follows "invalid initial token" and says why it is no token.
  Step start_attempt(std::string_view token, std::string_view hint = {});

  Step pool_closed();
  // The counters stay: the attempt has succeeded only once the session has
  // joined, and a cycle whose session joined is over (the next one starts
  // from a new policy).
  Step session_opened();
  // The opened session did not join within its limit.
  Step join_timed_out();
  Step session_timed_out();
  Step session_failed(SessionFailure kind, std::string message);

  Step gateway_failed(const GatewayError& error);
  // The gateway's new token, already stored as the hello's token.
  Step gateway_answered(std::string_view token);

  // Whether the cycle ends after this failure.
  bool should_give_up(const ConnectFailure& failure) const;

  // Whether the next step for a token with `claims` is a direct connect.
  bool should_contact_sfu(const token::Claims& claims) const;

  uint64_t attempt_count() const { return attempts_; }
  uint64_t direct_connect_count() const { return direct_connects_; }
  uint64_t token_failure_count() const { return token_failures_; }
  const std::optional<quic::ConnectOptions>& options() const { return options_; }

 private:
  Step next_step();
  Step failed(FailureKind kind, std::string message, std::optional<GatewayError::Kind> gateway = std::nullopt);

  CycleKind cycle_;
  std::optional<quic::ConnectOptions> options_;
  bool has_gateway_;
  uint64_t attempts_ = 0;
  uint64_t direct_connects_ = 0;
  uint64_t token_failures_ = 0;
  std::optional<token::ParsedToken> current_;  // the token of the running attempt
};

}  // namespace vorn::client

/*
 * Tests feed ConnectPolicy tokens built by token(), along with the outcomes of session and gateway
 * steps, and check which Step it returns next: OpenSession, ExchangeToken, Connected or Failed
 * carrying a ConnectFailure. Each attempt raises attempt_count, and failures that
 * counts_against_token marks also raise token_failure_count. should_give_up judges a failure by
 * those two counters under the rules of the cycle kind. The last two tests check connect_options,
 * read from the "__internal" hello parameter and removed by cleaned_up_hello, and the warnings
 * logged when TLS checks are relaxed.
 */
#include "client_lib/connect/policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/log.hpp"

namespace vorn::client {
namespace {

using Json = nlohmann::json;
using Step = ConnectPolicy::Step;

// Builds a header.claims.signature string from base64url pieces, always with uid "u1" and with rid
// "room" unless the caller gives one. The signature part is a fixed string; these tests rely on
// the policy routing by the claims alone.
std::string token(Json claims) {
  claims["uid"] = "u1";
  if (!claims.contains("rid")) claims["rid"] = "room";
  return base64::encode_url(R"({"alg":"EdDSA"})") + "." + base64::encode_url(claims.dump()) + ".c2ln";
}

const Json kSfu = {{"aud", {"sfu"}}, {"cid", "c1"}, {"adr", "media.example:4433"}};

// Uses EXPECT_NE rather than ASSERT_NE so it can still return a value: a step that is not Failed
// records a test failure and yields a default ConnectFailure.
ConnectFailure failure_of(const Step& step) {
  const auto* failed = std::get_if<ConnectPolicy::Failed>(&step);
  EXPECT_NE(failed, nullptr);
  return failed ? failed->failure : ConnectFailure{};
}

TEST(ConnectPolicy, ChoosesDirectConnectOrGatewayByTheToken) {
  struct Case {
    const char* what;
    Json claims;
    bool has_gateway;
    const char* step;  // "sfu", "gateway" or the failure text
  };
  // An sfu token needs both cid and an adr that parses as a URI, or it is rejected. A token with
  // no audience goes to the gateway only when one is configured. With sfu and gateway both in the
  // audience, a missing address falls back to the gateway.
  const Case cases[] = {
      {"sfu token", kSfu, false, "sfu"},
      {"no audience goes to the gateway", {{"cid", "c1"}, {"adr", "m:1"}}, true, "gateway"},
      {"gateway audience", {{"aud", "gateway"}}, true, "gateway"},
      {"no audience and no gateway", {{"cid", "c1"}}, false, "token got rejected"},
      {"sfu without customer", {{"aud", {"sfu"}}, {"adr", "m:1"}}, true, "token got rejected"},
      {"sfu without address", {{"aud", {"sfu"}}, {"cid", "c1"}}, true, "token got rejected"},
      {"sfu with an address that is no URI", {{"aud", {"sfu"}}, {"cid", "c1"}, {"adr", "a b"}}, true,
       "token got rejected"},
      {"sfu and gateway without address", {{"aud", {"sfu", "gateway"}}, {"cid", "c1"}}, true, "gateway"},
  };
  for (const auto& c : cases) {
    ConnectPolicy policy(CycleKind::InitialJoin, std::nullopt, c.has_gateway);
    const Step step = policy.start_attempt(token(c.claims));
    if (std::string(c.step) == "sfu") {
      const auto* open = std::get_if<ConnectPolicy::OpenSession>(&step);
      ASSERT_NE(open, nullptr) << c.what;
      EXPECT_EQ(open->customer_id, "c1");
      EXPECT_EQ(open->uri, "https://media.example:4433");
      // One direct open so far.
      EXPECT_EQ(policy.direct_connect_count(), 1u);
    } else if (std::string(c.step) == "gateway") {
      const auto* exchange = std::get_if<ConnectPolicy::ExchangeToken>(&step);
      ASSERT_NE(exchange, nullptr) << c.what;
      EXPECT_EQ(exchange->token, token(c.claims));
    } else {
      const ConnectFailure f = failure_of(step);
      EXPECT_EQ(f.message, c.step) << c.what;
      EXPECT_EQ(f.token_failure_count, 1u) << c.what;
      // In an initial join, a single token failure is enough to give up.
      EXPECT_TRUE(policy.should_give_up(f)) << c.what;  // the initial join ends at once
    }
  }
}

TEST(ConnectPolicy, FailuresCountAgainstTheTokenAsTheTableSays) {
  using G = GatewayError::Kind;
  struct Case {
    FailureKind kind;
    std::optional<G> gateway;
    bool counts;
  };
  // Among gateway errors, connection, client and HTTP failures leave the token unblamed; refused
  // requests, rejections and invalid answers count against it.
  const Case cases[] = {
      {FailureKind::InvalidInitialToken, {}, true}, {FailureKind::PoolClosed, {}, true},
      {FailureKind::ConnectTimeout, {}, false},     {FailureKind::OpenRoomRejected, {}, true},
      {FailureKind::SessionOpen, {}, false},        {FailureKind::TokenRejected, {}, true},
      {FailureKind::Gateway, G::InvalidAuthorizationValue, true},
      {FailureKind::Gateway, G::Json, true},        {FailureKind::Gateway, G::InvalidResponse, true},
      {FailureKind::Gateway, G::Rejected, true},    {FailureKind::Gateway, G::Connection, false},
      {FailureKind::Gateway, G::Client, false},     {FailureKind::Gateway, G::HttpRefused, true},
      {FailureKind::Gateway, G::HttpFailed, false}, {FailureKind::GatewayInvalidToken, {}, true},
      {FailureKind::SimilarToken, {}, false},       {FailureKind::JoinTimeout, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(counts_against_token(c.kind, c.gateway), c.counts) << static_cast<int>(c.kind);
  }
}

TEST(ConnectPolicy, AHintFollowsTheInvalidTokenText) {
  ConnectPolicy policy(CycleKind::InitialJoin, std::nullopt, true);
  // The optional hint is appended to the failure text after "; ".
  const ConnectFailure f = failure_of(policy.start_attempt("not a token", "the authorization is not JSON"));
  EXPECT_EQ(f.message, "invalid initial token; the authorization is not JSON");
  EXPECT_EQ(f.token_failure_count, 1u);
}

TEST(ConnectPolicy, SessionOutcomesGiveTheirTexts) {
  // One reconnect policy carries its counters across attempts. Tracing the calls: attempts 1 to 3
  // open sessions, the invalid token is attempt 4, and the joined session is attempt 5. Token
  // failures rise at the rejection (1), the pool close (2) and the invalid token (3).
  ConnectPolicy policy(CycleKind::Reconnect, std::nullopt, false);
  ASSERT_TRUE(std::holds_alternative<ConnectPolicy::OpenSession>(policy.start_attempt(token(kSfu))));
  ConnectFailure f = failure_of(policy.session_timed_out());
  EXPECT_EQ(f.message, "connect timeout");
  EXPECT_EQ(f.attempt_count, 1u);
  EXPECT_EQ(f.token_failure_count, 0u);

  ASSERT_TRUE(std::holds_alternative<ConnectPolicy::OpenSession>(policy.start_attempt(token(kSfu))));
  f = failure_of(policy.session_failed(SessionFailure::Rejected, "open room was rejected: full"));
  EXPECT_EQ(f.message, "open room was rejected: full");
  EXPECT_EQ(f.token_failure_count, 1u);

  ASSERT_TRUE(std::holds_alternative<ConnectPolicy::OpenSession>(policy.start_attempt(token(kSfu))));
  f = failure_of(policy.pool_closed());
  EXPECT_EQ(f.message, "closed");
  EXPECT_EQ(f.attempt_count, 3u);
  EXPECT_EQ(f.token_failure_count, 2u);

  f = failure_of(policy.start_attempt("not a token"));
  EXPECT_EQ(f.message, "invalid initial token");
  EXPECT_EQ(f.token_failure_count, 3u);

  // An opened session that never joins fails its attempt like a connect
  // timeout: the counters carry on and the token is not blamed.
  ASSERT_TRUE(std::holds_alternative<ConnectPolicy::OpenSession>(policy.start_attempt(token(kSfu))));
  // session_opened moves to Connected without starting a new attempt; a later join timeout fails
  // that same attempt.
  EXPECT_TRUE(std::holds_alternative<ConnectPolicy::Connected>(policy.session_opened()));
  EXPECT_EQ(policy.attempt_count(), 5u);
  f = failure_of(policy.join_timed_out());
  EXPECT_EQ(f.message, "join timeout");
  EXPECT_EQ(f.attempt_count, 5u);
  EXPECT_EQ(f.token_failure_count, 3u);
}

// An initial join gives up at the third join timeout, the same as with connect timeouts;
// reconnects keep going through five.
TEST(ConnectPolicy, JoinTimeoutsEndAnInitialJoinLikeConnectTimeouts) {
  ConnectPolicy policy(CycleKind::InitialJoin, std::nullopt, false);
  for (uint64_t attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(std::holds_alternative<ConnectPolicy::OpenSession>(policy.start_attempt(token(kSfu))));
    ASSERT_TRUE(std::holds_alternative<ConnectPolicy::Connected>(policy.session_opened()));
    const ConnectFailure f = failure_of(policy.join_timed_out());
    EXPECT_EQ(f.token_failure_count, 0u);
    EXPECT_EQ(policy.should_give_up(f), attempt == 3) << attempt;
  }
  ConnectPolicy reconnect(CycleKind::Reconnect, std::nullopt, false);
  for (int attempt = 1; attempt <= 5; ++attempt) {
    ASSERT_TRUE(std::holds_alternative<ConnectPolicy::OpenSession>(reconnect.start_attempt(token(kSfu))));
    ASSERT_TRUE(std::holds_alternative<ConnectPolicy::Connected>(reconnect.session_opened()));
    EXPECT_FALSE(reconnect.should_give_up(failure_of(reconnect.join_timed_out())));
  }
}

TEST(ConnectPolicy, GatewayExchangeLeadsToADirectConnect) {
  const std::string first = token({{"aud", "gateway"}, {"rid", "room"}});
  ConnectPolicy policy(CycleKind::InitialJoin, std::nullopt, true);
  // The first token names only the gateway, so the policy first asks to exchange it.
  ASSERT_TRUE(std::holds_alternative<ConnectPolicy::ExchangeToken>(policy.start_attempt(first)));

  const Step next = policy.gateway_answered(token(kSfu));
  const auto* open = std::get_if<ConnectPolicy::OpenSession>(&next);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->uri, "https://media.example:4433");
  // The exchange and the direct open that follows make a single attempt.
  EXPECT_EQ(policy.attempt_count(), 1u);  // one attempt, two steps

  struct Case {
    std::string answer;
    const char* message;
    uint64_t token_failures;
  };
  // An answer that is not a token counts against the token. An answer differing only in its time
  // claims fails without blame.
  const Case cases[] = {
      {"garbage", "gateway returned invalid token", 1},
      // Equal in every claim but the time claims.
      {token({{"aud", "gateway"}, {"rid", "room"}, {"exp", 99}}), "received similar token", 0},
  };
  for (const auto& c : cases) {
    ConnectPolicy p(CycleKind::InitialJoin, std::nullopt, true);
    ASSERT_TRUE(std::holds_alternative<ConnectPolicy::ExchangeToken>(p.start_attempt(first)));
    const ConnectFailure f = failure_of(p.gateway_answered(c.answer));
    EXPECT_EQ(f.message, c.message);
    EXPECT_EQ(f.token_failure_count, c.token_failures);
  }

  ConnectPolicy p(CycleKind::InitialJoin, std::nullopt, true);
  ASSERT_TRUE(std::holds_alternative<ConnectPolicy::ExchangeToken>(p.start_attempt(first)));
  ConnectFailure f = failure_of(p.gateway_failed(GatewayError::connection("Connection refused")));
  EXPECT_EQ(f.message, "Connection refused");
  EXPECT_EQ(f.token_failure_count, 0u);
  // The connection failure did not blame the token, so after the rejection on this second attempt
  // the count is 1.
  ASSERT_TRUE(std::holds_alternative<ConnectPolicy::ExchangeToken>(p.start_attempt(first)));
  f = failure_of(p.gateway_failed(GatewayError::rejected("unknown key")));
  EXPECT_EQ(f.message, "unknown key");
  EXPECT_EQ(f.token_failure_count, 1u);
  // The failure records the gateway error kind that counts_against_token reads.
  EXPECT_EQ(f.gateway, GatewayError::Kind::Rejected);
}

TEST(ConnectPolicy, ThreeFailedDirectConnectsTurnToTheGatewayWhenTheTokenAllows) {
  Json claims = kSfu;
  claims["aud"] = {"sfu", "gateway"};
  ConnectPolicy policy(CycleKind::Reconnect, std::nullopt, true);
  // Three direct timeouts with a token that also allows the gateway make the fourth attempt an
  // exchange.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(std::holds_alternative<ConnectPolicy::OpenSession>(policy.start_attempt(token(claims))));
    (void)policy.session_timed_out();
  }
  EXPECT_TRUE(std::holds_alternative<ConnectPolicy::ExchangeToken>(policy.start_attempt(token(claims))));
  // A new token from the gateway resets the count: direct again.
  EXPECT_TRUE(std::holds_alternative<ConnectPolicy::OpenSession>(policy.gateway_answered(token(kSfu))));
  // The count restarts at the direct open that follows the gateway answer.
  EXPECT_EQ(policy.direct_connect_count(), 1u);

  // A token only for the media server keeps connecting directly.
  ConnectPolicy sfu_only(CycleKind::Reconnect, std::nullopt, true);
  // With the sfu audience alone, even the fourth attempt opens directly.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(std::holds_alternative<ConnectPolicy::OpenSession>(sfu_only.start_attempt(token(kSfu))));
    (void)sfu_only.session_timed_out();
  }
}

TEST(ConnectPolicy, GiveUpRulesOfInitialJoinAndReconnect) {
  struct Case {
    CycleKind cycle;
    uint64_t attempts;
    uint64_t token_failures;
    bool give_up;
  };
  // An initial join ends at 3 attempts or at 1 token failure. A reconnect ends only at 3 token
  // failures, however many attempts it has made.
  const Case cases[] = {
      {CycleKind::InitialJoin, 1, 0, false}, {CycleKind::InitialJoin, 2, 0, false},
      {CycleKind::InitialJoin, 3, 0, true},  {CycleKind::InitialJoin, 1, 1, true},
      {CycleKind::Reconnect, 1000, 0, false}, {CycleKind::Reconnect, 5, 2, false},
      {CycleKind::Reconnect, 3, 3, true},
  };
  for (const auto& c : cases) {
    ConnectPolicy policy(c.cycle, std::nullopt, false);
    ConnectFailure f;
    f.attempt_count = c.attempts;
    f.token_failure_count = c.token_failures;
    EXPECT_EQ(policy.should_give_up(f), c.give_up) << c.attempts << "/" << c.token_failures;
  }
}

TEST(ConnectOptions, ReadFromTheInternalParameterAndNeverSent) {
  struct Case {
    Json internal;
    std::optional<std::pair<bool, bool>> options;
  };
  // Each flag defaults to false, and unknown keys are ignored. A non-boolean flag or a non-object
  // value yields no options at all.
  const Case cases[] = {
      {{{"allow_invalid_certificates", true}, {"allow_invalid_hostnames", true}}, std::pair{true, true}},
      {{{"allow_invalid_hostnames", true}, {"other", 1}}, std::pair{false, true}},
      {Json::object(), std::pair{false, false}},
      {{{"allow_invalid_certificates", 1}}, std::nullopt},
      {"yes", std::nullopt},
  };
  for (const auto& c : cases) {
    codec::HelloRoom hello;
    hello.parameters["__internal"] = c.internal;
    hello.parameters["kept"] = 1;
    auto options = connect_options(hello.parameters);
    ASSERT_EQ(options.has_value(), c.options.has_value()) << c.internal;
    if (options) {
      EXPECT_EQ(options->allow_invalid_certificates, c.options->first);
      EXPECT_EQ(options->allow_invalid_hostnames, c.options->second);
    }
    // cleaned_up_hello returns a copy without "__internal" and keeps the other parameters; the
    // original hello is left as it was.
    const codec::HelloRoom sent = cleaned_up_hello(hello);
    EXPECT_FALSE(sent.parameters.contains("__internal"));
    EXPECT_TRUE(sent.parameters.contains("kept"));
    EXPECT_TRUE(hello.parameters.contains("__internal"));
  }
  // Parameters with no "__internal" key yield no options, while an empty object yields both flags
  // false.
  EXPECT_FALSE(connect_options({}));
}

TEST(ConnectOptions, RelaxedChecksAreWarnedAboutAndReachTheSession) {
  std::vector<std::string> warnings;
  // The sink captures only warnings, into a local vector.
  log::set_sink(
      [&warnings](log::Level level, std::string_view, std::string_view message) {
        if (level == log::Level::Warning) warnings.emplace_back(message);
      },
      log::Level::Warning);
  ConnectPolicy policy(CycleKind::InitialJoin, quic::ConnectOptions{true, true}, false);
  const Step step = policy.start_attempt(token(kSfu));
  // Resetting the sink right after the call keeps later log output out of a vector that goes out
  // of scope.
  log::set_sink({});
  const auto* open = std::get_if<ConnectPolicy::OpenSession>(&step);
  ASSERT_NE(open, nullptr);
  EXPECT_TRUE(open->options.allow_invalid_certificates);
  EXPECT_TRUE(open->options.allow_invalid_hostnames);
  // Both warnings, certificate first, logged when the attempt starts.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "TLS certificate validation disabled; ensure you trust the server certificate",
                          "TLS hostname validation disabled; ensure you trust the server name/endpoint"}));
}

}  // namespace
}  // namespace vorn::client

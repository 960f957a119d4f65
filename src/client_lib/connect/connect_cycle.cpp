/*
 * Drives a room's connect attempts as asio coroutines. `run_connect_cycle` races each delayed
 * attempt against the room's interruption and decides, through the policy, whether to retry.
 * `attempt` carries out the policy's steps against the pool and gateway and reports each outcome
 * back, getting the next step in return. JoinState is reached through a weak pointer, and its
 * session lock is held only to copy or update the hello, never across a co_await. A room that
 * disappears mid-attempt ends it as abandoned.
 */
#include "client_lib/connect/connect_cycle.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "transport/quic/deadline.hpp"

namespace vorn::client {

namespace {

// The end of one attempt: a session, a failure of the attempt, or the room
// gone in the middle of it. (A struct, so that racing it keeps it whole.)
struct AttemptEnd {
  std::variant<SessionHalves, ConnectFailure, RoomError> value;
};

asio::awaitable<AttemptEnd> attempt(const ConnectCycle& cycle, ConnectPolicy& policy) {
  std::string token;
  std::string hint;
  {
    // The token and hint are copied under the lock, so the policy works on a snapshot.
    auto join = cycle.join.lock();
    if (!join) co_return AttemptEnd{RoomError::abandoned()};
    std::lock_guard guard(join->session_lock);
    token = join->hello.token;
    hint = join->token_hint;
  }
  ConnectPolicy::Step step = policy.start_attempt(token, hint);
  for (;;) {
    // Each branch either sets `step` from a policy callback or ends the attempt.
    if (auto* open = std::get_if<ConnectPolicy::OpenSession>(&step)) {
      auto pool = cycle.pool.lock();
      if (!pool) {
        // The policy records PoolClosed and answers Failed, which ends the attempt on the next
        // pass.
        step = policy.pool_closed();
        continue;
      }
      codec::HelloRoom hello;
      {
        auto join = cycle.join.lock();
        if (!join) co_return AttemptEnd{RoomError::abandoned()};
        std::lock_guard guard(join->session_lock);
        // The hello is read again here because a gateway exchange may have replaced its token.
        hello = join->hello;
      }
      // The internal parameter is removed before sending, and the user data is replaced by the
      // cycle's filtered copy.
      hello = cleaned_up_hello(std::move(hello));
      hello.user_data = codec::UserData::from_bytes(cycle.user_data);
      ConnectionKey key{open->customer_id, open->uri, open->options};
      auto opened = co_await quic::with_deadline(pool->open_session(std::move(key), std::move(hello)),
                                                 std::chrono::steady_clock::now() + kSessionOpenLimit);
      // An empty optional means the five-second deadline passed first.
      if (!opened) {
        step = policy.session_timed_out();
      } else if (!*opened) {
        const auto& error = opened->error();
        // Only a rejection by the room counts as Rejected; every other pool error is Other.
        step = policy.session_failed(error.kind == ConnectionPoolError::Kind::OpenRoomRejected
                                         ? SessionFailure::Rejected
                                         : SessionFailure::Other,
                                     error.message());
      } else {
        (void)policy.session_opened();
        co_return AttemptEnd{std::move(**opened)};
      }
    } else if (auto* exchange = std::get_if<ConnectPolicy::ExchangeToken>(&step)) {
      auto answer = co_await request_token(*cycle.gateway, exchange->token);
      if (!answer) {
        step = policy.gateway_failed(answer.error());
        continue;
      }
      {
        auto join = cycle.join.lock();
        if (!join) co_return AttemptEnd{RoomError::abandoned()};
        std::lock_guard guard(join->session_lock);
        // The gateway's token is stored in the hello, so the next session open and later cycles
        // use it.
        join->hello.token = *answer;
      }
      step = policy.gateway_answered(*answer);
    } else if (auto* failed = std::get_if<ConnectPolicy::Failed>(&step)) {
      co_return AttemptEnd{std::move(failed->failure)};
    } else {
      // Connected comes only from session_opened, handled above.
      co_return AttemptEnd{RoomError::abandoned()};
    }
  }
}

asio::awaitable<AttemptEnd> wait_then_attempt(const ConnectCycle& cycle, ConnectPolicy& policy,
                                              std::chrono::steady_clock::duration delay) {
  // A zero or negative delay skips the timer.
  if (delay > std::chrono::steady_clock::duration::zero()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return co_await attempt(cycle, policy);
}

}  // namespace

std::optional<ConnectPolicy> new_connect_policy(const ConnectCycle& cycle) {
  auto join = cycle.join.lock();
  if (!join) return std::nullopt;
  std::lock_guard guard(join->session_lock);
  return ConnectPolicy(cycle.kind, connect_options(join->hello.parameters), cycle.gateway.has_value());
}

asio::awaitable<Result<SessionHalves, RoomError>> run_connect_cycle(const ConnectCycle& cycle,
                                                                    ConnectPolicy& policy) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // The awaitable `||` cancels the loser. Index 1 means the room was closed or dropped before
    // the attempt ended.
    auto outcome = co_await (wait_then_attempt(cycle, policy, cycle.next_delay()) || cycle.interrupted());
    if (outcome.index() == 1) co_return fail(std::move(std::get<1>(outcome)));
    auto& end = std::get<0>(outcome).value;
    if (auto* halves = std::get_if<SessionHalves>(&end)) co_return std::move(*halves);
    if (auto* error = std::get_if<RoomError>(&end)) co_return fail(std::move(*error));
    auto& failure = std::get<ConnectFailure>(end);
    // Giving up turns the failure's message into a connect error. Otherwise `on_retry` runs, and
    // the next pass asks the backoff for a new delay.
    if (policy.should_give_up(failure)) co_return fail(RoomError::connect(std::move(failure.message)));
    cycle.on_retry(failure);
  }
}

}  // namespace vorn::client

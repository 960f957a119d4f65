/*
 * Establishes a client QUIC connection by resolving a host and racing connection attempts over the
 * resolved addresses, all bounded by one deadline. quic_connect spawns the resolver and every
 * attempt as separate coroutines that share one Race. Each attempt reports through finish, which
 * updates the running counts, keeps the first winner or the latest error, and notifies the Race's
 * Event so that the waiting loop checks again. Once there is a winner, every counted attempt has
 * ended, or the deadline fires, cancel_all marks the race finished and emits terminal cancellation
 * to every spawned coroutine. build_client_config and parse_server_url prepare the inputs.
 */
#include "transport/quic/connect.hpp"

#include "transport/quic/asio.hpp"  // before any other asio user

#include <fmt/format.h>

#include <algorithm>

#include "common/log.hpp"
#include "transport/quic/event.hpp"

namespace vorn::quic {

namespace {

constexpr std::string_view kLog = "vorn::quic::connect";
// With this token, awaited operations hand back their error_code in a tuple instead of throwing. A
// cancelled timer wait therefore shows up as a set ec.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

using udp = asio::ip::udp;

std::string join_addresses(const std::vector<udp::endpoint>& addresses) {
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}", a.address().is_v6() ? "[" + a.address().to_string() + "]:" + std::to_string(a.port())
                                                  : a.address().to_string() + ":" + std::to_string(a.port()));
  }
  return out;
}

std::string show(const udp::endpoint& a) {
  return a.address().is_v6() ? "[" + a.address().to_string() + "]:" + std::to_string(a.port())
                             : a.address().to_string() + ":" + std::to_string(a.port());
}

// What the attempts of one race share.
struct Race {
  explicit Race(const asio::any_io_executor& ex) : done(ex) {}
  Event done;
  // The number of attempts that are still counted. quic_connect sets it to the number of addresses
  // before spawning, so round-0 attempts count while they wait out their stagger. Later rounds add
  // themselves when they join. The race ends as failed only when this reaches 0.
  size_t running = 0;
  // Counted attempts per address. A later round joins only while this is non-zero for its address.
  std::vector<size_t> running_per_address;
  // Set by cancel_all. After that, finish ignores reports and sleeping attempts return when they
  // wake.
  bool finished = false;
  // The first established connection. Later successes are not kept, and dropping them closes them.
  std::shared_ptr<Connection> winner;
  // Overwritten by every failure, so the error returned is the one reported last.
  std::optional<ConnectError> last_error;
  std::optional<Result<std::vector<asio::ip::udp::endpoint>, std::string>> resolved;
  // One signal per spawned coroutine. They are held here so that cancel_all can reach every
  // coroutine, including the resolver.
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
};

// Attempt `round` to the address at `index` starts after index × stagger
// plus round × retry. The first round counts as running from the start; a
// later one joins only while an earlier attempt to its address still waits
// for an answer (so addresses that answered with an error end the race as
// soon as before).
asio::awaitable<void> attempt(std::shared_ptr<Race> race, size_t index, int round, std::string host,
                              udp::endpoint address, ClientConfig config, ConnectTiming timing) {
  auto ex = co_await asio::this_coro::executor;
  // Does nothing once the race has finished, so the counts and the winner stay frozen from
  // cancel_all on.
  auto finish = [&](std::optional<ConnectError> error, std::shared_ptr<Connection> conn) {
    if (race->finished) return;
    --race->running;
    --race->running_per_address[index];
    if (conn && !race->winner) race->winner = std::move(conn);
    if (error) race->last_error = std::move(error);
    race->done.notify();
  };

  // Example: with a stagger of 50 ms and a retry of 1000 ms, index 2 in round 1 starts after 2×50
  // + 1×1000 = 1100 ms.
  const auto delay = timing.stagger * static_cast<int>(index) + timing.retry * round;
  if (delay.count() > 0) {
    asio::steady_timer wait(ex);
    wait.expires_after(delay);
    auto [ec] = co_await wait.async_wait(kAsTuple);
    if (ec || race->finished) co_return;
  }
  if (round > 0) {
    // If every earlier attempt to this address has already finished, for example with an error,
    // this round ends quietly without being counted. That lets running reach 0.
    if (race->running_per_address[index] == 0) co_return;
    ++race->running;
    ++race->running_per_address[index];
  }

  // Each attempt is its own connection (its own connection IDs) on the
  // io_context's shared socket of the address's family.
  auto endpoint = Endpoint::shared(ex, address.protocol());
  if (!endpoint) {
    finish(ConnectError{ConnectError::Kind::IO, endpoint.error().message(), std::nullopt}, nullptr);
    co_return;
  }
  log::debug(kLog, "created endpoint with local address {}", show((*endpoint)->local_address()));
  log::debug(kLog, "trying to establish connection to '{}' at {}", host, show(address));
  auto started = Connection::connect(std::move(endpoint).value(), address, host, config);
  if (!started) {
    // A cipher-suite setup error maps to QuicCipherSuite. Any other setup error maps to
    // QuicConnect.
    auto kind = started.error().kind == SetupError::Kind::CipherSuite ? ConnectError::Kind::QuicCipherSuite
                                                                      : ConnectError::Kind::QuicConnect;
    finish(ConnectError{kind, started.error().text, std::nullopt}, nullptr);
    co_return;
  }
  auto conn = std::move(started).value();
  auto result = co_await conn->handshake();
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none || race->finished) co_return;  // dropped: closes it
  if (result) {
    log::debug(kLog, "established connection to '{}' at {}", host, show(address));
    finish(std::nullopt, std::move(conn));
    co_return;
  }
  const ConnectionError& e = result.error();
  log::debug(kLog, "connecting to '{}' at {} failed; {}", host, show(address), e.message());
  // Crypto failures become TlsHandshake with the reason text. Every other failure keeps the
  // connection error's own message.
  if (e.is_crypto_error()) {
    finish(ConnectError{ConnectError::Kind::TlsHandshake, "failed to secure connection because " + e.reason, e},
           nullptr);
  } else {
    finish(ConnectError{ConnectError::Kind::QuicConnection, e.message(), e}, nullptr);
  }
}

}  // namespace

Result<ClientConfig, ConnectError> build_client_config(bool allow_invalid_certificates,
                                                       bool allow_invalid_hostnames) {
  ClientConfig config;
  config.tls = tls::tls_client_config({"h3"}, allow_invalid_certificates, allow_invalid_hostnames);
  config.transport.max_concurrent_uni_streams = 20;
  // The session must offer a cipher suite usable for QUIC's Initial packets.
  gnutls_priority_t priority = nullptr;
  const char* err_pos = nullptr;
  std::string text = tls::priority_string(config.tls.verification);
  // The priority object is built only to check that the string parses. A failure is reported as
  // QuicCipherSuite.
  int rv = gnutls_priority_init2(&priority, text.c_str(), &err_pos, GNUTLS_PRIORITY_INIT_DEF_APPEND);
  if (rv != 0) return fail(ConnectError{ConnectError::Kind::QuicCipherSuite, gnutls_strerror(rv), std::nullopt});
  gnutls_priority_deinit(priority);
  return config;
}

Resolver system_resolver() {
  // Resolves through asio's UDP resolver, with the port passed as a decimal string. The endpoints
  // are returned in the resolver's order, and a failure becomes the error_code's message.
  return [](std::string host, uint16_t port) -> asio::awaitable<Result<std::vector<udp::endpoint>, std::string>> {
    auto ex = co_await asio::this_coro::executor;
    udp::resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), kAsTuple);
    if (ec) co_return fail(ec.message());
    std::vector<udp::endpoint> out;
    for (const auto& entry : results) out.push_back(entry.endpoint());
    co_return out;
  };
}

// Example: [v6a, v6b, v4a, v6c, v4b]. At i=0, v4a is swapped in. At i=2, v4b is swapped in. At i=4
// no IPv4 address is left, so it returns with [v4a, v6b, v4b, v6c, v6a]. Swapping can reorder
// addresses within a family.
void alternate_families(std::vector<udp::endpoint>& addresses) {
  for (size_t i = 0; i < addresses.size(); ++i) {
    bool want_v4 = i % 2 == 0;
    if (addresses[i].address().is_v4() == want_v4) continue;
    size_t j = i + 1;
    while (j < addresses.size() && addresses[j].address().is_v4() != want_v4) ++j;
    if (j == addresses.size()) return;
    std::swap(addresses[i], addresses[j]);
  }
}

asio::awaitable<Result<std::shared_ptr<Connection>, ConnectError>> quic_connect(std::string host, uint16_t port,
                                                                                ClientConfig config,
                                                                                Resolver resolver,
                                                                                ConnectTiming timing) {
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex);

  // One deadline for resolution and every attempt.
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer deadline(ex);
  deadline.expires_after(timing.deadline);
  // The handler holds shared copies of race and timed_out, so it stays valid whichever way the
  // coroutine ends. cancel_all cancels the timer, and the handler then returns on ec.
  deadline.async_wait([race, timed_out](const std::error_code& ec) {
    if (ec) return;
    *timed_out = true;
    race->done.notify();
  });
  auto cancel_all = [&] {
    race->finished = true;
    deadline.cancel();
    for (auto& s : race->signals) s->emit(asio::cancellation_type::terminal);
  };

  log::debug(kLog, "trying to resolve '{}:{}'", host, port);
  auto resolve_signal = std::make_unique<asio::cancellation_signal>();
  // The resolver runs as its own coroutine so that the deadline can end the wait even if
  // resolution never completes. A result that arrives after the race has finished is discarded.
  asio::co_spawn(
      ex,
      [resolver, host, port, race]() -> asio::awaitable<void> {
        auto r = co_await resolver(host, port);
        if (race->finished) co_return;
        race->resolved.emplace(std::move(r));
        race->done.notify();
      },
      asio::bind_cancellation_slot(resolve_signal->slot(), [](std::exception_ptr) {}));
  race->signals.push_back(std::move(resolve_signal));
  auto& resolved = race->resolved;
  while (!resolved && !*timed_out) {
    bool woke = co_await race->done.wait();
    // The wait can return false. This code treats that as a timeout and stops everything.
    if (!woke) {
      cancel_all();
      co_return fail(ConnectError::timed_out());
    }
  }
  if (!resolved) {
    cancel_all();
    co_return fail(ConnectError::timed_out());
  }
  // resolved holds the resolver's Result. A resolver error is reported as InvalidServerName
  // carrying the resolver's text.
  if (!*resolved) {
    cancel_all();
    co_return fail(ConnectError{ConnectError::Kind::InvalidServerName, resolved->error(), std::nullopt});
  }
  std::vector<udp::endpoint> addresses = std::move(*resolved).value();
  log::debug(kLog, "resolved '{}' to {}", host, join_addresses(addresses));
  if (addresses.empty()) {
    cancel_all();
    co_return fail(ConnectError::unreachable());
  }
  alternate_families(addresses);

  // These counts are set before any attempt is spawned. That keeps the loop below from seeing
  // running == 0 before every address has had its first attempt. Example: 2 addresses gives
  // running = 2.
  race->running_per_address.assign(addresses.size(), 1);
  race->running = addresses.size();
  // Runs at least one round even when attempts_per_address is 0 or negative. With 2 addresses and
  // 3 rounds it spawns 6 coroutines, but later rounds count only if they join.
  for (int round = 0; round < std::max(timing.attempts_per_address, 1); ++round) {
    for (size_t i = 0; i < addresses.size(); ++i) {
      auto signal = std::make_unique<asio::cancellation_signal>();
      asio::co_spawn(ex, attempt(race, i, round, host, addresses[i], config, timing),
                     asio::bind_cancellation_slot(signal->slot(), [](std::exception_ptr) {}));
      race->signals.push_back(std::move(signal));
    }
  }
  while (!race->winner && race->running > 0 && !*timed_out) {
    bool woke = co_await race->done.wait();
    if (!woke) break;
  }
  // These values are taken before cancel_all. From that point on, finish ignores any late reports.
  auto winner = race->winner;
  auto last_error = race->last_error;
  bool expired = *timed_out;
  cancel_all();
  if (winner) co_return winner;
  // An attempt's error is returned only when the deadline had not fired and every counted attempt
  // has ended. In every other case without a winner, including a deadline that fires while one
  // attempt is still handshaking, the result is a timeout.
  if (!expired && race->running == 0 && last_error) co_return fail(*last_error);
  co_return fail(ConnectError::timed_out());
}

std::optional<ServerUrl> parse_server_url(std::string_view url) {
  ServerUrl out;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  size_t authority_end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, authority_end);
  out.path = authority_end == std::string_view::npos ? "" : std::string(url.substr(authority_end));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    // For an unbracketed host, the last ':' separates the port. "a:b:c" gives host "a:b" and port
    // text "c", which is then rejected as not being digits.
    auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  // An empty port text, as in "host:", keeps the default port.
  if (!port_text.empty()) {
    unsigned value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checked after every digit, so "70000" is rejected and a long run of digits stops before
      // the unsigned value can overflow.
      if (value > 65535) return std::nullopt;
    }
    out.port = static_cast<uint16_t>(value);
  }
  return out;
}

}  // namespace vorn::quic

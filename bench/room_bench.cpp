// Room figures against the reference room server on loopback: the time from
// creating a room to its joined status (direct token and through the
// gateway), the process CPU per voice datagram sent and relayed through rooms
// against bare session halves of the same pool, and the heap held by one idle
// joined room. The server (Python) dominates wall time; CPU time here is this
// process's alone (every thread).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include "transport/quic/asio.hpp"  // before any other asio user

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "../tests/cpp/interop/devserver.hpp"
#include "client_lib/connect/policy.hpp"
#include "client_lib/room/room.hpp"
#include "client_lib/room/voice_send.hpp"
#include "common/datagram.hpp"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

testing::DevServer& server() { return testing::process_devserver(); }

std::shared_ptr<ConnectionPool> make_pool() {
  auto pool = ConnectionPool::create();
  return pool ? *pool : nullptr;
}

// What the benchmarks wait for: the joined status and received datagrams.
struct Observed {
  std::mutex mu;
  std::condition_variable cv;
  bool joined = false;
  std::atomic<int64_t> media{0};

  Downstream downstream() {
    return Downstream([this](DownstreamMessage m) {
      if (auto* s = std::get_if<DownstreamMessage::Status>(&m.value); s && s->status == RoomStatus::Joined) {
        std::lock_guard lock(mu);
        joined = true;
        cv.notify_all();
      } else if (std::holds_alternative<DownstreamMessage::Media>(m.value)) {
        media.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  bool wait_joined(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return joined; });
  }
};

std::shared_ptr<Room> create(const std::shared_ptr<ConnectionPool>& pool, Observed& seen, std::string token,
                             std::optional<Gateway> gateway = std::nullopt) {
  codec::HelloRoom hello;
  hello.token = std::move(token);
  return Room::create(pool, std::move(gateway), std::move(hello), std::make_shared<NoFilter>(), seen.downstream());
}

void join_latency(benchmark::State& state, bool through_gateway) {
  auto pool = make_pool();
  std::optional<Gateway> gateway;
  std::string token;
  if (through_gateway) {
    gateway = *parse_gateway(server().gateway_url());
    token = server().token("bench-join", "u", "'gateway'");
  } else {
    token = server().sfu_token("bench-join", "u");
  }
  std::vector<double> ms;
  for (auto _ : state) {
    Observed seen;
    const auto start = Clock::now();
    auto room = create(pool, seen, token, gateway);
    if (!seen.wait_joined()) {
      state.SkipWithError("not joined");
      break;
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);
  }
  pool->shutdown();
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
}
void BM_JoinDirect(benchmark::State& state) { join_latency(state, false); }
void BM_JoinThroughGateway(benchmark::State& state) { join_latency(state, true); }
BENCHMARK(BM_JoinDirect)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
BENCHMARK(BM_JoinThroughGateway)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

// An audio datagram of `sender` with one position and a 60-byte payload, as
// an encoder writes it (session prefix 0).
std::vector<uint8_t> voice(PeerId sender) {
  std::vector<uint8_t> payload(60, 0x42);
  datagram::Audio audio;
  audio.header.peer_id = sender;
  audio.header.positions.push_back(Position{16, 0, 0, 0});
  audio.content.sequence_number = 1;
  audio.content.time_point = 1800;
  audio.content.payload = payload;
  std::vector<uint8_t> out = {0x00};
  (void)datagram::append(datagram::Datagram(audio), out);
  return out;
}

constexpr int kBurst = 32;

// Waits until `count` reaches `expected` or 200 ms passed; what arrived.
int64_t settle(const std::atomic<int64_t>& count, int64_t expected) {
  const auto deadline = Clock::now() + 200ms;
  while (count.load() < expected && Clock::now() < deadline) std::this_thread::sleep_for(50us);
  return count.load();
}

// Waits until the pool's thread has run everything posted before.
void drain(const std::shared_ptr<ConnectionPool>& pool) {
  std::promise<void> done;
  asio::post(pool->executor(), [&] { done.set_value(); });
  done.get_future().wait_for(1s);
}

// One burst per iteration, waiting until the pool's thread has handled it.
template <typename Burst>
void send_bursts(benchmark::State& state, const std::shared_ptr<ConnectionPool>& pool, Burst burst) {
  for (auto _ : state) {
    burst();
    drain(pool);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  pool->shutdown();
}

// One burst per iteration, waiting until it was received (or 200 ms).
template <typename Burst>
void relay_bursts(benchmark::State& state, const std::shared_ptr<ConnectionPool>& pool,
                  const std::atomic<int64_t>& count, Burst burst) {
  int64_t received = 0;
  for (auto _ : state) {
    burst();
    received = settle(count, received + kBurst);
  }
  state.SetItemsProcessed(received);
  state.counters["lost"] = static_cast<double>(state.iterations() * kBurst - received);
  pool->shutdown();
}

// A room alone sends: the application's send path up to the transport,
// nobody receives.
void BM_RoomVoiceSend(benchmark::State& state) {
  auto pool = make_pool();
  Observed seen;
  auto a = create(pool, seen, server().sfu_token("bench-send", "a"));
  if (!seen.wait_joined()) {
    state.SkipWithError("join failed");
    return;
  }
  // Sent as the encoder makes them, before the peer id is known: each one
  // is stamped.
  while (!a->own_peer_id() && seen.wait_joined()) std::this_thread::sleep_for(1ms);
  const auto bytes = voice(0);
  send_bursts(state, pool, [&] {
    for (int i = 0; i < kBurst; ++i) {
      if (!send_voice_datagram(*a, nullptr, bytes)) state.SkipWithError("the datagram was refused");
    }
  });
}
BENCHMARK(BM_RoomVoiceSend)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// Sender and receiver are rooms of one pool: the send path on this thread,
// the worker up to the downstream callback on the pool's.
void BM_RoomVoiceRelay(benchmark::State& state) {
  auto pool = make_pool();
  Observed a_seen;
  Observed b_seen;
  auto a = create(pool, a_seen, server().sfu_token("bench-voice", "a"));
  auto b = create(pool, b_seen, server().sfu_token("bench-voice", "b"));
  if (!a_seen.wait_joined() || !b_seen.wait_joined()) {
    state.SkipWithError("join failed");
    return;
  }
  while (!a->own_peer_id() && a_seen.wait_joined()) std::this_thread::sleep_for(1ms);
  const auto bytes = voice(a->own_peer_id().value_or(0));
  relay_bursts(state, pool, b_seen.media, [&] {
    for (int i = 0; i < kBurst; ++i) (void)send_voice_datagram(*a, nullptr, bytes);
  });
}
BENCHMARK(BM_RoomVoiceRelay)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// Bare session halves of the pool, no room around them.
std::optional<SessionHalves> open_halves(const std::shared_ptr<ConnectionPool>& pool, const std::string& room,
                                         const std::string& user) {
  codec::HelloRoom hello;
  hello.token = server().sfu_token(room, user);
  ConnectionKey key{"default", "https://" + server().media_address(), {}};
  std::optional<Result<SessionHalves, ConnectionPoolError>> out;
  std::mutex mu;
  std::condition_variable cv;
  asio::co_spawn(
      pool->executor(),
      [&]() -> asio::awaitable<void> {
        auto result = co_await pool->open_session(key, hello);
        std::lock_guard lock(mu);
        out.emplace(std::move(result));
        cv.notify_all();
      },
      asio::detached);
  std::unique_lock lock(mu);
  cv.wait_for(lock, 10s, [&] { return out.has_value(); });
  if (!out || !*out) return std::nullopt;
  return std::move(**out);
}

// The writer's datagram send alone, a burst per post.
void BM_BareVoiceSend(benchmark::State& state) {
  auto pool = make_pool();
  auto a = open_halves(pool, "bench-bare-send", "a");
  if (!a) {
    state.SkipWithError("open failed");
    return;
  }
  const auto bytes = voice(1);
  send_bursts(state, pool, [&] {
    asio::post(pool->executor(), [&] {
      for (int i = 0; i < kBurst; ++i) (void)a->writer->send_datagram(Bytes::copy_from(bytes));
    });
  });
}
BENCHMARK(BM_BareVoiceSend)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// The writer's send and the reader's next().
void BM_BareVoiceRelay(benchmark::State& state) {
  auto pool = make_pool();
  auto a = open_halves(pool, "bench-bare", "a");
  auto b = open_halves(pool, "bench-bare", "b");
  if (!a || !b) {
    state.SkipWithError("open failed");
    return;
  }
  // The sender's peer id: the first peer of a fresh room is 1.
  const auto bytes = voice(1);
  std::atomic<int64_t> count{0};
  asio::co_spawn(
      pool->executor(),
      [&count, reader = std::move(b->reader)]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto item = co_await reader.next();
          if (std::holds_alternative<SessionItem::Ended>(item.value)) co_return;
          if (std::holds_alternative<SessionItem::Datagram>(item.value)) count.fetch_add(1);
        }
      },
      asio::detached);
  relay_bursts(state, pool, count, [&] {
    asio::post(pool->executor(), [&] {
      for (int i = 0; i < kBurst; ++i) (void)a->writer->send_datagram(Bytes::copy_from(bytes));
    });
  });
}
BENCHMARK(BM_BareVoiceRelay)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// Heap in use after joining rooms that then sit idle, per room (connection,
// session halves, runner and room state together).
void BM_IdleJoinedRoomHeap(benchmark::State& state) {
  constexpr int kRooms = 20;
  for (auto _ : state) {
    auto pool = make_pool();
    std::vector<Observed> seen(kRooms);
    std::vector<std::shared_ptr<Room>> rooms;
    const std::string token = server().sfu_token("bench-idle", "u");
    std::this_thread::sleep_for(100ms);
    const size_t before = mallinfo2().uordblks;
    for (auto& s : seen) rooms.push_back(create(pool, s, token));
    for (auto& s : seen) {
      if (!s.wait_joined()) state.SkipWithError("join failed");
    }
    std::this_thread::sleep_for(500ms);  // settled: events read, buffers trimmed
    const size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_room"] = static_cast<double>(after - before) / kRooms;
    rooms.clear();
    pool->shutdown();
  }
}
BENCHMARK(BM_IdleJoinedRoomHeap)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vorn::client

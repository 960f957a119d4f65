// Room figures against the reference room server on loopback: the time from
// creating a room to its joined status (direct token and through the
// gateway), the process CPU per voice datagram sent and relayed through rooms
// against bare session halves of the same pool, and the heap held by one idle
// joined room, and the native floor of bench/bridge_costs.py (the same relay
// with a C++ consumer in place of Python's). The server (Python) dominates
// wall time; CPU time here is this process's alone (every thread).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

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

// What the benchmarks wait for: the joined status and received datagrams
// (with `receipts`, the time each arrived too, waking a waiting sender).
struct Observed {
  explicit Observed(bool with_receipts = false) : receipts(with_receipts) {}

  std::mutex mu;
  std::condition_variable cv;
  bool joined = false;
  std::atomic<int64_t> media{0};
  const bool receipts;
  std::vector<Clock::time_point> media_at;  // under mu

  Downstream downstream() {
    return Downstream([this](DownstreamMessage m) {
      if (auto* s = std::get_if<DownstreamMessage::Status>(&m.value); s && s->status == RoomStatus::Joined) {
        std::lock_guard lock(mu);
        joined = true;
        cv.notify_all();
      } else if (std::holds_alternative<DownstreamMessage::Media>(m.value)) {
        media.fetch_add(1, std::memory_order_relaxed);
        if (receipts) {
          std::lock_guard lock(mu);
          media_at.push_back(Clock::now());
          cv.notify_all();
        }
      }
    });
  }
  bool wait_joined(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return joined; });
  }
  // With receipts: waits until `count` datagrams arrived or `limit` passed.
  size_t wait_media(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return media_at.size() >= count; });
    return media_at.size();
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
// Two joined rooms of one pool in `room`, `a` to send to `b`, and a voice
// datagram of a's. Check joined() before use.
struct VoicePair {
  VoicePair(const std::string& room, bool receipts) : b_seen(receipts) {
    a = create(pool, a_seen, server().sfu_token(room, "a"));
    b = create(pool, b_seen, server().sfu_token(room, "b"));
    if (!a_seen.wait_joined() || !b_seen.wait_joined()) return;
    while (!a->own_peer_id() && a_seen.wait_joined()) std::this_thread::sleep_for(1ms);
    bytes = voice(a->own_peer_id().value_or(0));
  }
  bool joined() const { return !bytes.empty(); }

  std::shared_ptr<ConnectionPool> pool = make_pool();
  Observed a_seen;
  Observed b_seen;
  std::shared_ptr<Room> a;
  std::shared_ptr<Room> b;
  std::vector<uint8_t> bytes;
};

void BM_RoomVoiceRelay(benchmark::State& state) {
  VoicePair rooms("bench-voice", false);
  if (!rooms.joined()) {
    state.SkipWithError("join failed");
    return;
  }
  relay_bursts(state, rooms.pool, rooms.b_seen.media, [&] {
    for (int i = 0; i < kBurst; ++i) (void)send_voice_datagram(*rooms.a, nullptr, rooms.bytes);
  });
}
BENCHMARK(BM_RoomVoiceRelay)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The native floor of a Python consumer (bench/bridge_costs.py): two rooms of
// one pool, the receiver's consumer its downstream callback. Each iteration
// sends `burst` datagrams and waits until they arrived (or 200 ms). Counters:
// process CPU per datagram received and, one at a time, the time from
// send_datagram to the callback (median and 99th percentile).
void room_voice_floor(benchmark::State& state, int burst) {
  VoicePair rooms("bench-floor", true);
  if (!rooms.joined()) {
    state.SkipWithError("join failed");
    return;
  }
  auto& a = rooms.a;
  auto& b_seen = rooms.b_seen;
  const auto& bytes = rooms.bytes;
  size_t received = 0;
  for (int i = 0; i < 20; ++i) {  // warm up: the path and the server's room
    a->send_datagram(Bytes::copy_from(bytes));
    received = b_seen.wait_media(received + 1, 200ms);
  }
  std::vector<double> latency_us;
  const size_t warm = received;
  int64_t sent = 0;
  const double cpu = process_cpu_seconds();
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < burst; ++i) a->send_datagram(Bytes::copy_from(bytes));
    sent += burst;
    const size_t got = b_seen.wait_media(received + static_cast<size_t>(burst), 200ms);
    if (burst == 1 && got > received) {
      std::lock_guard lock(b_seen.mu);
      latency_us.push_back(std::chrono::duration<double, std::micro>(b_seen.media_at[received] - start).count());
    }
    received = got;
  }
  const double used = process_cpu_seconds() - cpu;
  const auto measured = static_cast<double>(received - warm);
  state.counters["cpu_us_per_datagram"] = measured > 0 ? used * 1e6 / measured : 0;
  state.counters["lost"] = static_cast<double>(sent) - measured;
  if (!latency_us.empty()) {
    std::sort(latency_us.begin(), latency_us.end());
    state.counters["median_us"] = latency_us[latency_us.size() / 2];
    state.counters["p99_us"] = latency_us[latency_us.size() * 99 / 100];
  }
  rooms.pool->shutdown();
}
void BM_RoomVoiceFloorOneByOne(benchmark::State& state) { room_voice_floor(state, 1); }
void BM_RoomVoiceFloorBurst20(benchmark::State& state) { room_voice_floor(state, 20); }
BENCHMARK(BM_RoomVoiceFloorOneByOne)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_RoomVoiceFloorBurst20)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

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

// Peer socket figures against the reference room server on loopback: a
// reliable socket's throughput and this process's CPU per MiB (sender and
// receiver both here) against the same bytes on a bare WebTransport stream of
// the same session, and the CPU per unreliable message sent. The server
// (Python) bounds the throughput; the CPU figures are this process's alone.
#include <benchmark/benchmark.h>
#include <time.h>

#include "transport/quic/asio.hpp"  // before any other asio user

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../tests/cpp/interop/devserver.hpp"
#include "client_lib/pool/connection_pool.hpp"
#include "client_lib/pool/session.hpp"
#include "client_lib/room/room.hpp"
#include "client_lib/socket/socket.hpp"
#include "common/codec/writer.hpp"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

testing::DevServer& server() { return testing::process_devserver(); }

// Reads the CPU time of every thread of this process, the pool's thread included, so the
// difference between two readings covers sender and receiver work alike.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Each message is 64 KiB, so a run of 64 messages is 64 × 65536 bytes, which is 4 MiB.
constexpr size_t kMessage = 64 * 1024;
constexpr size_t kMessagesPerRun = 64;  // 4 MiB a run
constexpr double kMiB = 1024.0 * 1024.0;

// Counts the bytes of socket streams as they arrive, without the socket layer.
asio::awaitable<void> count_stream(room::IncomingUniStream stream, std::shared_ptr<std::atomic<int64_t>> bytes) {
  bytes->fetch_add(static_cast<int64_t>(stream.reader.buffered().size()));
  quic::RecvStream& recv = stream.reader.stream();
  for (;;) {
    auto chunk = co_await recv.read_chunk();
    if (!chunk || !*chunk) co_return;
    bytes->fetch_add(static_cast<int64_t>((*chunk)->size()));
  }
}

// Takes the place of the socket layer on the receiving room. Each incoming stream is drained by
// count_stream on the session writer, and datagrams are ignored. With no writer in the session
// slot, the stream is dropped uncounted.
class BareHook final : public SocketHook {
 public:
  explicit BareHook(std::shared_ptr<std::atomic<int64_t>> bytes) : bytes_(std::move(bytes)) {}
  void incoming_stream(const std::shared_ptr<SocketRoom>& room, room::IncomingUniStream stream) override {
    if (auto writer = room->session_slot().writer) writer->spawn(count_stream(std::move(stream), bytes_));
  }
  void incoming_datagram(const std::shared_ptr<SocketRoom>&, const ParsedDatagram&) override {}

 private:
  std::shared_ptr<std::atomic<int64_t>> bytes_;
};

// Writes `runs` x kMessagesPerRun messages on one bare stream, signalling
// after each run.
asio::awaitable<void> write_bare(std::shared_ptr<SessionWriter> writer, uint64_t hello_address, int64_t runs,
                                 std::shared_ptr<std::atomic<int64_t>> runs_written) {
  // Any failure below ends the coroutine without a signal, so the waiting benchmark only learns of
  // it when wait_bytes times out.
  auto opened = co_await writer->uni_streams().get();
  if (!opened) co_return;
  quic::SendStream stream = std::move(opened).value();
  std::vector<uint8_t> head;
  // The stream starts with a UniHello carrying the packed receiver address, the same header a
  // socket stream would carry.
  if (!codec::encode(codec::UniHello{{hello_address, 0, 0}}, head)) co_return;
  auto hello_written = co_await stream.write_all(head);
  if (!hello_written) co_return;
  const std::vector<uint8_t> body(kMessage, 0x42);
  for (int64_t run = 0; run < runs; ++run) {
    for (size_t i = 0; i < kMessagesPerRun; ++i) {
      auto written = co_await stream.write_all(body);
      if (!written) co_return;
    }
    runs_written->fetch_add(1);
  }
}

struct Pair {
  std::shared_ptr<ConnectionPool> pool;
  std::shared_ptr<Room> a, b;
  // Shared with b's downstream callback or hook, which capture the pointer, so the counter
  // outlives copies of the Pair.
  std::shared_ptr<std::atomic<int64_t>> received = std::make_shared<std::atomic<int64_t>>(0);
};

// Polls for the room's own peer id for up to 1000 × 10 ms = 10 s. It returns the room even when no
// id came, so callers check own_peer_id().value_or(0).
std::shared_ptr<Room> join(const std::shared_ptr<ConnectionPool>& pool, const std::string& room, const std::string& user,
                           std::optional<Downstream> downstream) {
  codec::HelloRoom hello;
  hello.token = server().sfu_token(room, user);
  auto created = Room::create(pool, std::nullopt, std::move(hello), std::make_shared<NoFilter>(), downstream);
  for (int i = 0; i < 1000 && !created->own_peer_id(); ++i) std::this_thread::sleep_for(10ms);
  return created;
}

Pair make_pair(const std::string& room, bool bare) {
  Pair p;
  p.pool = *ConnectionPool::create();
  auto received = p.received;
  p.a = join(p.pool, room, "a", std::nullopt);
  // In socket mode, b counts the payload size of each delivered socket message. In bare mode, the
  // hook counts raw stream bytes into the same counter.
  p.b = join(p.pool, room, "b", Downstream([received](DownstreamMessage m) {
               if (auto* s = std::get_if<DownstreamMessage::SocketMessage>(&m.value)) {
                 received->fetch_add(static_cast<int64_t>(s->message.size()));
               }
             }));
  if (bare) {
    p.b->set_socket_hook(std::make_shared<BareHook>(received));
  } else {
    p.b->enable_sockets();
  }
  return p;
}

// Returns false when `expected` was not reached within 60 s.
bool wait_bytes(const std::atomic<int64_t>& bytes, int64_t expected) {
  const auto deadline = Clock::now() + 60s;
  while (bytes.load() < expected && Clock::now() < deadline) std::this_thread::sleep_for(100us);
  return bytes.load() >= expected;
}

// For example, 16 runs of 4 MiB (64 MiB) in 2 s of wall time gives 32 MiB_per_s. With 0.5 s of
// process CPU, that is 500 / 64 ≈ 7.8 cpu_ms_per_MiB.
void report(benchmark::State& state, double cpu, double wall, int64_t bytes) {
  state.counters["MiB_per_s"] = static_cast<double>(bytes) / kMiB / wall;
  state.counters["cpu_ms_per_MiB"] = cpu * 1000 / (static_cast<double>(bytes) / kMiB);
  state.SetBytesProcessed(bytes);
}

void BM_ReliableSocket(benchmark::State& state) {
  Pair p = make_pair("bench-socket", false);
  const PeerId b_id = p.b->own_peer_id().value_or(0);
  auto socket = Socket::open(p.a, SocketType::Reliable, b_id, 0, 0);
  // A b_id of 0 means b never got its peer id within join's 10 s.
  if (!socket || b_id == 0) {
    state.SkipWithError("no socket");
    return;
  }
  const std::vector<uint8_t> body(kMessage, 0x42);
  int64_t expected = 0;
  const double cpu0 = process_cpu_seconds();
  const auto wall0 = Clock::now();
  for (auto _ : state) {
    // Send results are ignored here; anything lost shows up as wait_bytes timing out.
    for (size_t i = 0; i < kMessagesPerRun; ++i) (void)(*socket)->send(body);
    expected += static_cast<int64_t>(kMessagesPerRun * kMessage);
    // `expected` accumulates, so each iteration waits until every byte sent so far has arrived.
    if (!wait_bytes(*p.received, expected)) state.SkipWithError("not received");
  }
  const std::chrono::duration<double> wall = Clock::now() - wall0;
  report(state, process_cpu_seconds() - cpu0, wall.count(), expected);
  p.pool->shutdown();
}
BENCHMARK(BM_ReliableSocket)->Unit(benchmark::kMillisecond)->Iterations(16)->UseRealTime();

void BM_BareStream(benchmark::State& state) {
  Pair p = make_pair("bench-bare", true);
  const PeerId b_id = p.b->own_peer_id().value_or(0);
  // With Iterations(16), this is the number of 4 MiB runs the writer must produce.
  const auto iterations = static_cast<int64_t>(state.max_iterations);
  auto runs_written = std::make_shared<std::atomic<int64_t>>(0);
  int64_t expected = 0;
  const double cpu0 = process_cpu_seconds();
  const auto wall0 = Clock::now();
  // One coroutine writes all runs up front on a single stream. The loop below only waits for each
  // further 4 MiB to be counted.
  asio::co_spawn(p.pool->executor(), write_bare(p.a->session_writer(), pack(SocketAddress{b_id, 1, false}),
                                                iterations, runs_written),
                 asio::detached);
  for (auto _ : state) {
    expected += static_cast<int64_t>(kMessagesPerRun * kMessage);
    if (!wait_bytes(*p.received, expected)) state.SkipWithError("not received");
  }
  const std::chrono::duration<double> wall = Clock::now() - wall0;
  report(state, process_cpu_seconds() - cpu0, wall.count(), expected);
  p.pool->shutdown();
}
BENCHMARK(BM_BareStream)->Unit(benchmark::kMillisecond)->Iterations(16)->UseRealTime();

// Unreliable messages of 100 bytes, 32 per iteration, until the pool's
// thread has handed them to the connection.
void BM_UnreliableSend(benchmark::State& state) {
  Pair p = make_pair("bench-unreliable", false);
  auto socket = Socket::open(p.a, SocketType::Unreliable, p.b->own_peer_id().value_or(0), 0, 0);
  const std::vector<uint8_t> body(100, 0x42);
  const double cpu0 = process_cpu_seconds();
  const auto wall0 = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < 32; ++i) (void)(*socket)->send(body);
    // Posting to the pool's executor and waiting for it (at most 1 s) makes the iteration include
    // the pool thread's handling of the 32 sends queued before.
    std::promise<void> done;
    asio::post(p.pool->executor(), [&] { done.set_value(); });
    done.get_future().wait_for(1s);
  }
  const std::chrono::duration<double> wall = Clock::now() - wall0;
  // Every iteration sends 32 messages, so both rates divide by iterations × 32.
  const double messages = static_cast<double>(state.iterations()) * 32;
  state.counters["messages_per_s"] = messages / wall.count();
  state.counters["cpu_us_per_message"] = (process_cpu_seconds() - cpu0) * 1e6 / messages;
  p.pool->shutdown();
}
BENCHMARK(BM_UnreliableSend)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vorn::client

// Transport figures against the reference room server on loopback: handshake
// plus WebTransport session, client CPU per relayed datagram, and stream
// throughput through the server. The server (Python) dominates wall time;
// CPU time here is this process's alone.
#include <benchmark/benchmark.h>

#include "transport/quic/asio.hpp"  // before any other asio user

#include <string>

#include "../tests/cpp/interop/devserver.hpp"
#include "common/codec/reader.hpp"
#include "common/codec/writer.hpp"
#include "transport/quic/connect.hpp"
#include "room_protocol/message_stream.hpp"
#include "transport/webtransport/session.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

testing::DevServer& server() { return testing::process_devserver(); }

// Spawns the task on io and drives io one handler at a time, each wait capped at 5 ms, until the
// task's value arrives or the limit passes. An empty optional means the limit passed; a present
// value can still hold a failed result, so callers test both levels, as in !s || !*s.
template <typename T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = 10s) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!out && std::chrono::steady_clock::now() < deadline) io.run_one_for(5ms);
  return out;
}

quic::Resolver to_media() {
  udp::endpoint media(asio::ip::make_address(server().media_host()), server().media_port());
  // Ignores the host and port it is asked for and always yields the dev server's media endpoint,
  // so the localhost in url() reaches it wherever the server listens.
  return [media](std::string, uint16_t) -> asio::awaitable<Result<std::vector<udp::endpoint>, std::string>> {
    co_return std::vector<udp::endpoint>{media};
  };
}

std::string url() { return "https://localhost:" + std::to_string(server().media_port()) + "/"; }

// One joined participant; peer_id stays 0 when the admin listing shows no peer for this room and
// user.
struct Peer {
  std::shared_ptr<webtransport::Session> session;
  quic::BiStream room;
  std::unique_ptr<room::MsgPackStreamReader> reader;
  std::unique_ptr<room::UniStreamAcceptor> acceptor;
  uint32_t peer_id = 0;
};

// Connects, opens the room's bidirectional stream, sends a hello carrying the server's token for
// room and user, and waits for the first answer before going on. Any failure or timeout yields
// nullptr.
std::unique_ptr<Peer> join(asio::io_context& io, const std::string& room, const std::string& user) {
  auto p = std::make_unique<Peer>();
  auto s = run(io, webtransport::Session::connect(url(), {}, to_media()));
  if (!s || !*s) return nullptr;
  p->session = **s;
  auto opened = run(io, p->session->open_bi());
  if (!opened || !*opened) return nullptr;
  p->room.send = std::move((*opened)->send);
  std::vector<uint8_t> bytes;
  codec::BidiHello hello;
  hello.room.token = server().token(room, user);
  if (!codec::encode(hello, bytes)) return nullptr;
  if (!run(io, p->room.send.write_all(bytes))) return nullptr;
  p->reader = std::make_unique<room::MsgPackStreamReader>(std::move((*opened)->recv));
  auto answer = run(io, p->reader->next());
  if (!answer || !*answer) return nullptr;
  p->acceptor = std::make_unique<room::UniStreamAcceptor>(p->session);
  // The peer id is matched on both room_id and user_id, since the users a and b join two different
  // rooms in this file.
  auto rooms = server().admin("GET", "/rooms");
  for (const auto& r : rooms["rooms"]) {
    if (r["room_id"] != room) continue;
    for (const auto& peer : r["peers"]) {
      if (peer["user_id"] == user) p->peer_id = peer["peer_id"].get<uint32_t>();
    }
  }
  return p;
}

// Packs the low four bits of the peer id into bits 1 to 4 and the low three bits of the port into
// bits 5 to 7, with bit 0 clear: peer 5, port 1 gives 10 | 32 = 42. Peers 5 and 21 give the same
// byte.
uint8_t socket_address(uint32_t peer_id, uint32_t port) {
  return static_cast<uint8_t>((peer_id & 0xf) << 1 | (port & 0x7) << 5);
}

void BM_HandshakeAndSession(benchmark::State& state) {
  // Called before the loop so that any setup the first call does stays outside the timed
  // iterations.
  server();
  asio::io_context io;
  for (auto _ : state) {
    auto s = run(io, webtransport::Session::connect(url(), {}, to_media()));
    if (!s || !*s) {
      state.SkipWithError("connect failed");
      return;
    }
    (**s)->close(0, "");
  }
}
BENCHMARK(BM_HandshakeAndSession)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DatagramRelay(benchmark::State& state) {
  asio::io_context io;
  auto a = join(io, "bench-dgram", "a");
  auto b = join(io, "bench-dgram", "b");
  if (!a || !b) {
    state.SkipWithError("join failed");
    return;
  }
  const size_t burst = 32;
  // A 100-byte datagram whose third byte addresses b's port 1; everything after the five set bytes
  // is 0x55 filler.
  std::vector<uint8_t> d(100, 0x55);
  d[0] = 0x00;
  d[1] = 0x02;
  d[2] = socket_address(b->peer_id, 1);
  d[3] = 0;
  d[4] = 0;
  int64_t received = 0;
  bool stop = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Counts every datagram b receives until stop is set or a read fails.
        auto session = b->session;
        while (!stop) {
          auto r = co_await session->read_datagram();
          if (!r) co_return;
          ++received;
        }
      },
      asio::detached);
  int64_t expected = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < burst; ++i) (void)a->session->send_datagram(Bytes(d));
    expected += static_cast<int64_t>(burst);
    auto deadline = std::chrono::steady_clock::now() + 200ms;
    while (received < expected && std::chrono::steady_clock::now() < deadline) io.run_one_for(5ms);
    // The next wait counts from what actually arrived, so one lossy burst doesn't make every later
    // burst wait out its 200 ms: 30 of 32 received sets expected to 30, and the next burst waits
    // for 62.
    expected = received;
  }
  stop = true;
  b->session->close(0, "");
  a->session->close(0, "");
  // Runs the loop briefly so the closes and the receiver's failing read are handled before io and
  // the peers are destroyed.
  io.run_for(20ms);
  state.SetItemsProcessed(received);
  // Datagrams sent but never counted, over all iterations.
  state.counters["lost"] =
      benchmark::Counter(static_cast<double>(static_cast<int64_t>(state.iterations() * burst) - received));
}
// CPU time: this process sending and receiving, per burst of 32.
BENCHMARK(BM_DatagramRelay)->Unit(benchmark::kMicrosecond);

void BM_StreamThroughput(benchmark::State& state) {
  asio::io_context io;
  auto a = join(io, "bench-stream", "a");
  auto b = join(io, "bench-stream", "b");
  if (!a || !b) {
    state.SkipWithError("join failed");
    return;
  }
  const size_t total = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> block(64 * 1024, 0xab);
  for (auto _ : state) {
    // Each iteration opens a fresh unidirectional stream from a, inside the timing.
    auto opened = run(io, a->session->open_uni());
    if (!opened || !*opened) {
      state.SkipWithError("open failed");
      return;
    }
    std::vector<uint8_t> hello;
    (void)codec::encode(codec::UniHello{{socket_address(b->peer_id, 4), 0, 0}}, hello);
    auto send = std::move(**opened);
    size_t received = 0;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          (void)co_await send.write_all(hello);
          // Writes whole 64 KiB blocks until at least total bytes are sent: 8 MiB takes 128
          // blocks, and a total that isn't a multiple of the block size rounds up.
          for (size_t sent = 0; sent < total; sent += block.size()) {
            auto w = co_await send.write_all(block);
            if (!w) co_return;
          }
          (void)send.finish();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto incoming = co_await b->acceptor->next();
          if (!incoming) co_return;
          // Bytes the acceptor already buffered count toward the payload, then each chunk until
          // the stream ends or a read fails.
          received += incoming->reader.buffered().size();
          for (;;) {
            auto chunk = co_await incoming->reader.stream().read_chunk();
            if (!chunk || !chunk->has_value()) break;
            received += (*chunk)->size();
          }
          done = true;
        },
        asio::detached);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(5ms);
    // A stream that ends short, or hits the 60 s limit, skips the benchmark.
    if (received < total) {
      state.SkipWithError("stream incomplete");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_StreamThroughput)->Arg(8 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorn

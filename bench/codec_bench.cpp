// Costs of the pure codecs on the session's paths: the CONNECT request's
// HEADERS frame both ways, framing a large server event that arrives in
// 1200-byte chunks (the scan resumes, so this stays linear in the size), and
// reading plus encoding a call from JSON text.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/codec/framing.hpp"
#include "common/codec/json_reader.hpp"
#include "common/codec/writer.hpp"
#include "common/h3/frame.hpp"

namespace {

using namespace vorn;

h3::HeaderSection connect_request() {
  h3::HeaderSection s;
  s.pseudo.method = "CONNECT";
  s.pseudo.scheme = "https";
  s.pseudo.authority = ".";
  s.pseudo.path = "/?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=01234567-89AB-CDEF-0123-456789ABCDEF";
  s.pseudo.protocol = "webtransport";
  s.fields.append("origin", "null");
  return s;
}

void BM_HeadersFrameEncode(benchmark::State& state) {
  const h3::Frame frame(h3::HeadersFrame{connect_request()});
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(frame.encode(out).ok());
  }
}
BENCHMARK(BM_HeadersFrameEncode);

void BM_HeadersFrameDecode(benchmark::State& state) {
  std::vector<uint8_t> bytes;
  (void)h3::Frame(h3::HeadersFrame{connect_request()}).encode(bytes);
  BufferChain chain;
  chain.push(Bytes(bytes));
  for (auto _ : state) {
    ChainCursor c = chain.cursor();
    auto frame = h3::Frame::decode(c);
    benchmark::DoNotOptimize(frame.ok());
  }
}
BENCHMARK(BM_HeadersFrameDecode);

// One MessagePack event of about `size` bytes (a map of many short entries),
// delivered in 1200-byte chunks to the stream decoder.
void BM_MsgPackFramingChunked(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  codec::JsonValue event = codec::JsonValue::object();
  auto& peers = event["PeerJoined"] = codec::JsonValue::array();
  while (peers.size() * 24 < size) peers.push_back({{"peer_id", peers.size()}, {"name", "peer-name"}});
  std::vector<uint8_t> bytes;
  (void)codec::encode(event, bytes);
  for (auto _ : state) {
    BufferChain buffer;
    codec::MsgPackBytesDecoder decoder(bytes.size());  // the scan, not the limit, is measured
    size_t got = 0;
    for (size_t at = 0; at < bytes.size(); at += 1200) {
      const size_t n = std::min<size_t>(1200, bytes.size() - at);
      buffer.push(Bytes(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(at + n))));
      auto object = decoder.decode(buffer);
      if (object.ok() && object->has_value()) got += (*object)->size();
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MsgPackFramingChunked)->Arg(4 << 10)->Arg(256 << 10)->Arg(4 << 20);

void BM_CallFromJsonAndEncode(benchmark::State& state) {
  const std::string text = R"({"SendMessage": {"peer_ids": [1, 2, 3], "message": {"text": "hello", "n": 42}}})";
  std::vector<uint8_t> out;
  for (auto _ : state) {
    auto call = codec::call_from_json(text);
    out.clear();
    benchmark::DoNotOptimize(call.ok() && codec::encode(*call, out).ok());
  }
}
BENCHMARK(BM_CallFromJsonAndEncode);

}  // namespace

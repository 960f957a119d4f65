// A room's cipher state on the datagram path: sealing plus opening one
// 100-byte voice datagram through CipherState (state lock, rotation check,
// output allocation) on top of the envelope code that crypto_bench measures
// alone (BM_SealOpenVoiceDatagram). Compare the two figures.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "client_lib/parsed_datagram.hpp"
#include "client_lib/room/cipher_context.hpp"
#include "client_lib/room/cipher_state.hpp"
#include "common/datagram.hpp"

namespace {

using namespace vorn;

constexpr size_t kDatagramSize = 100;
constexpr PeerId kSender = 300;

// Prefix 0x00 and an audio datagram of peer 300 whose payload fills it to
// 100 bytes.
std::vector<uint8_t> voice_datagram() {
  datagram::Audio audio;
  audio.header.peer_id = kSender;
  audio.header.positions.push_back(Position{16, 32, 0, 1});
  audio.content.sequence_number = 1;
  audio.content.time_point = 1800;
  std::vector<uint8_t> out = {0x00};
  (void)datagram::append(datagram::Datagram(audio), out);
  const std::vector<uint8_t> payload(kDatagramSize - out.size(), 0x42);
  audio.content.payload = payload;
  out = {0x00};
  (void)datagram::append(datagram::Datagram(audio), out);
  return out;
}

void BM_CipherStateSealOpenVoiceDatagram(benchmark::State& state) {
  std::array<uint8_t, crypto::kKeySize> key{};
  key.fill(0x5A);
  const auto master = std::make_shared<const crypto::MasterKey>(key);
  auto sender = client::CipherState::create(master, client::cipher_registry::next_key()).value();
  auto receiver = client::CipherState::create(master, client::cipher_registry::next_key()).value();
  auto user_data = sender->outgoing_user_data(std::vector<uint8_t>{0x80});
  if (!user_data || !receiver->incoming_user_data(kSender, *user_data)) {
    state.SkipWithError("could not establish the sender");
    return;
  }
  const auto datagram = voice_datagram();
  // Sealing keeps prefix and header, so the plain datagram's reading (made
  // once, as the room makes it on receipt) describes the sealed one too.
  const auto read = client::ParsedDatagram::read(Bytes::copy_from(datagram)).value();
  for (auto _ : state) {
    auto sealed = sender->seal_datagram(datagram);
    auto opened = receiver->open_datagram(kSender, read.with_bytes(Bytes(std::move(*sealed))));
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram.size()));
  state.counters["bytes"] = static_cast<double>(datagram.size());
}
BENCHMARK(BM_CipherStateSealOpenVoiceDatagram);

}  // namespace

// End-to-end encryption costs: sealing plus opening a 100-byte voice datagram
// next to raw AES-256-GCM of the same bytes (compare the two in one run; the
// envelope should cost at most 1.3 times the raw pair), and the key
// derivations.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/decryption.hpp"
#include "crypto/encryption.hpp"
#include "crypto/key_derivation.hpp"
#include "crypto/peer_records.hpp"

namespace {

using namespace vorn::crypto;

constexpr size_t kDatagramSize = 100;
constexpr vorn::PeerId kSender = 7;

MasterKeyPtr bench_master() {
  std::array<uint8_t, kKeySize> key{};
  key.fill(0x5A);
  return std::make_shared<const MasterKey>(key);
}

// Prefix 0x00, kind 1, peer 300 on one position, then an audio content map
// whose payload fills the datagram to 100 bytes.
std::vector<uint8_t> voice_datagram() {
  std::vector<uint8_t> d = {0x00, 0x01, 0xCD, 0x01, 0x2C, 0x91, 0x93, 0x01, 0x10, 0x20,
                            0x83, 0x01, 0xCE, 0, 0, 0, 1, 0x02, 0xCE, 0, 0, 0x07, 0x08, 0x04, 0xC4};
  const size_t payload = kDatagramSize - d.size() - 1;
  d.push_back(static_cast<uint8_t>(payload));
  d.resize(kDatagramSize, 0x42);
  return d;
}

void BM_SealOpenVoiceDatagram(benchmark::State& state) {
  const auto master = bench_master();
  std::array<uint8_t, kSaltSize> salt{};
  salt.fill(0x11);
  auto sending = SendingKey::with_salt(*master, salt);
  PeerRecords receiver(master);
  auto user_data = seal_user_data(&sending, std::vector<uint8_t>{0x80});
  if (!user_data || !open_user_data(receiver, kSender, *user_data)) {
    state.SkipWithError("could not establish the sender");
    return;
  }
  const auto datagram = voice_datagram();
  std::vector<uint8_t> sealed(sealed_datagram_bound(datagram.size()));
  std::vector<uint8_t> opened(sealed.size());
  for (auto _ : state) {
    auto n = seal_datagram(&sending, datagram, sealed);
    auto m = open_datagram(receiver, kSender, std::span(sealed).first(*n), opened);
    benchmark::DoNotOptimize(m.ok());
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagramSize));
}
BENCHMARK(BM_SealOpenVoiceDatagram);

// Raw AES-256-GCM, sealed and opened, of `plaintext_len` bytes with
// `aad_len` bytes of associated data.
void raw_gcm_pair(benchmark::State& state, size_t plaintext_len, size_t aad_len) {
  std::array<uint8_t, kKeySize> key{};
  key.fill(0x33);
  Gcm encrypt(key, Gcm::Direction::Encrypt);
  Gcm decrypt(key, Gcm::Direction::Decrypt);
  const auto datagram = voice_datagram();
  const std::span<const uint8_t> aad(datagram.data(), aad_len);
  const std::span<const uint8_t> plain(datagram.data() + datagram.size() - plaintext_len, plaintext_len);
  std::vector<uint8_t> ciphertext(plaintext_len);
  std::vector<uint8_t> plaintext(plaintext_len);
  std::array<uint8_t, kTagSize> tag{};
  uint32_t counter = 0;
  for (auto _ : state) {
    const Nonce nonce = make_nonce(Kind::Datagram, ++counter);
    encrypt.seal(nonce, aad, plain, ciphertext.data(), tag.data());
    benchmark::DoNotOptimize(decrypt.open(nonce, aad, ciphertext, tag, plaintext.data()));
    benchmark::DoNotOptimize(plaintext.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagramSize));
}

void BM_RawAesGcmSameBytes(benchmark::State& state) { raw_gcm_pair(state, kDatagramSize, 0); }
BENCHMARK(BM_RawAesGcmSameBytes);

// What the envelope really encrypts: the 90 bytes after the media header,
// with the 24 bytes from the kind byte through the bin header (a counter
// past 65535 takes five) as associated data. The gap to
// BM_SealOpenVoiceDatagram is the envelope's own work.
void BM_RawAesGcmEnvelopeShape(benchmark::State& state) { raw_gcm_pair(state, 90, 24); }
BENCHMARK(BM_RawAesGcmEnvelopeShape);

void BM_DeriveReceivingKey(benchmark::State& state) {
  const auto master = bench_master();
  std::array<uint8_t, kSaltSize> salt{};
  for (auto _ : state) {
    ++salt[0];
    auto key = ReceivingKey::derive(*master, salt);
    benchmark::DoNotOptimize(&key);
  }
}
BENCHMARK(BM_DeriveReceivingKey)->Unit(benchmark::kMicrosecond);

void BM_DeriveMasterKey(benchmark::State& state) {
  for (auto _ : state) {
    auto master = MasterKey::derive("a room password");
    benchmark::DoNotOptimize(master.get());
  }
}
BENCHMARK(BM_DeriveMasterKey)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

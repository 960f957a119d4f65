// Random datagrams into a decoder, interleaved with pops of random sizes.
// A failed push must leave peer, positions and jitter buffer untouched; pops
// must return exactly the requested number of samples or an error. Some
// datagrams are well formed audio whose Opus packet carries padding with
// arbitrary extension bytes, sent with gaps, so that losses make the decoder
// read deep redundancy out of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "audio/pipeline/decoder.hpp"
#include "common/datagram.hpp"

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, size_ - pos_);
    std::span<const uint8_t> out(data_ + pos_, n);
    pos_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::audio;
  Input in(data, size);
  static constexpr uint32_t kRates[] = {48000, 16000, 44100, 8000, 96000, 1};
  const uint8_t setup = in.byte();
  auto created = Decoder::create(DecoderConfig{kRates[setup % 6], (setup & 0x80) != 0}, std::nullopt);
  check(created.ok());
  auto decoder = std::move(created).value();

  std::vector<uint8_t> datagram;
  uint32_t sequence = 0;
  uint32_t time_point = 0;
  while (!in.empty()) {
    const uint8_t op = in.byte();
    if (op % 4 == 0) {
      const size_t n = (size_t{in.byte()} << 4 | in.byte()) % 4000;
      auto popped = decoder->pop(n);
      if (popped) check(popped->first.size() == n);
      continue;
    }
    if (op % 8 == 5) {
      // One Opus frame (code 3, padding flag) followed by extension bytes.
      const uint8_t gap = in.byte() % 4;
      sequence += 1 + gap;
      time_point += 1800u * (1 + gap);
      const size_t frame = in.byte() % 120;
      const size_t padding = in.byte();
      std::vector<uint8_t> packet{static_cast<uint8_t>(in.byte() | 0x3), 0x41};
      for (size_t left = padding; ; left -= 254) {
        packet.push_back(static_cast<uint8_t>(left >= 255 ? 255 : left));
        if (left < 255) break;
      }
      auto body = in.take(frame + padding);
      packet.insert(packet.end(), body.begin(), body.end());
      datagram = {0x00};
      const vorn::datagram::Audio audio{vorn::datagram::MediaHeader{1, {vorn::Position::origin(0)}},
                                        vorn::datagram::AudioContent{sequence, time_point, false, packet, 0}};
      check(vorn::datagram::append(audio, datagram).ok());
      check(decoder->push(datagram).ok());
      continue;
    }
    // Mostly well-prefixed datagrams, so the parser gets past the prefix.
    datagram.clear();
    if (op % 4 != 3) datagram.push_back(0x00);
    auto body = in.take(in.byte());
    datagram.insert(datagram.end(), body.begin(), body.end());

    const auto peer = decoder->peer_id();
    const auto positions = decoder->positions();
    const auto seen = decoder->jitter().counters().packets_seen;
    const auto queued = decoder->jitter().queued_slots();
    auto pushed = decoder->push(datagram);
    if (!pushed) {
      check(decoder->peer_id() == peer);
      check(decoder->positions() == positions);
      check(decoder->jitter().counters().packets_seen == seen);
      check(decoder->jitter().queued_slots() == queued);
    }
    check(decoder->jitter().queued_slots() <= 100);
  }
  const auto& counters = decoder->jitter().counters();
  check(counters.audio_lost_dred + counters.audio_lost_fec <= counters.audio_lost);
  auto dump = decoder->dump();
  check(dump.ok());
  return 0;
}

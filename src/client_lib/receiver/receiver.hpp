// A room's audio, decoded in native code: every opened voice datagram goes,
// on the pool's thread, to the source it belongs to (a peer and media id),
// and a pull, on any thread, decodes one 20 ms block per live source through
// that source's own decoder (jitter buffer, FEC, concealment). Nothing here
// waits on the application: the pool's thread only files the datagram under
// the receiver's lock, and decoding runs on the pulling thread with that lock
// released.
//
// Bounds: at most `max_sources` live sources (a new one releases the one
// heard from least recently), at most a second of datagrams waiting per
// source (the oldest dropped), and a source is released once its peer left
// or after `idle_timeout` without a datagram.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/pipeline/decoder.hpp"
#include "client_lib/room/media_taps.hpp"
#include "common/result.hpp"

namespace vorn::client {

struct ReceiverConfig {
  audio::DecoderConfig decoder;
  size_t max_sources = 64;
  std::chrono::milliseconds idle_timeout{10'000};
};

struct ReceiverError {
  std::string text;
  const std::string& message() const { return text; }
};

// Datagrams waiting for a pull, per source: a second of 20 ms packets.
inline constexpr size_t kMaxPendingDatagrams = 50;

class Receiver final : public MediaTap {
  struct Private {};

 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // One source's block of a pull. `samples` stays valid until the visitor
  // returns.
  struct Block {
    PeerId peer_id = 0;
    uint32_t media_id = 0;
    std::span<const float> samples;
    bool silent = true;
  };

  struct Counters {
    size_t live_sources = 0;
    uint64_t sources_released = 0;  // peer left, idle, or over the cap
    uint64_t datagrams_dropped = 0;  // waited past the per-source bound
  };

  // Errors: a decoder configuration out of range, or a cap of 0.
  static Result<std::shared_ptr<Receiver>, ReceiverError> create(const ReceiverConfig& config,
                                                                 Clock clock = std::chrono::steady_clock::now);
  Receiver(Private, const ReceiverConfig& config, Clock clock);

  // Samples in one 20 ms block (interleaved for stereo).
  size_t block_samples() const { return block_samples_; }
  const ReceiverConfig& config() const { return config_; }

  // MediaTap, on the pool's thread.
  void on_media(PeerId peer, uint32_t media_id, const Bytes& datagram) override;
  void on_peer_left(PeerId peer) override;
  void on_closed() override;

  // Decodes the next block of every live source and shows each to `visit`,
  // in order of peer and media id. Pulls from several threads take turns.
  // Errors: the room has closed.
  Result<void, ReceiverError> pull(const std::function<void(const Block&)>& visit);
  // The next block of every peer, mixed with each peer's gain into `out`
  // (block_samples() long), muted peers left out. Returns whether every
  // mixed block was silence. Errors: the room has closed, `out` of another
  // length.
  Result<bool, ReceiverError> pull_mix(std::span<float> out);

  // Errors: a gain that is not finite.
  Result<void, ReceiverError> set_gain(PeerId peer, float gain);
  float gain(PeerId peer) const;
  void set_muted(PeerId peer, bool muted);
  bool muted(PeerId peer) const;

  bool closed() const;
  Counters counters() const;

 private:
  struct Source {
    PeerId peer_id = 0;
    uint32_t media_id = 0;
    std::chrono::steady_clock::time_point last_heard;
    std::deque<Bytes> pending;  // receiver lock
    // Pulling thread only (pull lock).
    std::unique_ptr<audio::Decoder> decoder;
    std::vector<Bytes> taken;
    std::vector<float> block;
  };
  struct PeerSettings {
    float gain = 1.0f;
    bool muted = false;
  };
  static uint64_t key(PeerId peer, uint32_t media_id) { return (uint64_t{peer} << 32) | media_id; }

  // Releases the sources not heard from within the idle timeout (lock held).
  void release_idle(std::chrono::steady_clock::time_point now);
  // Releases the source heard from least recently (lock held).
  void release_oldest();
  // Decodes one block of `source` into its buffer; a failure is silence.
  bool decode(Source& source);

  const ReceiverConfig config_;
  const Clock clock_;
  const size_t block_samples_;

  mutable std::mutex lock_;  // sources_, settings_, closed_, counters; held only to file or take
  bool closed_ = false;
  std::map<uint64_t, std::shared_ptr<Source>> sources_;
  std::unordered_map<PeerId, PeerSettings> settings_;
  std::chrono::steady_clock::time_point next_sweep_{};
  uint64_t released_ = 0;
  uint64_t dropped_ = 0;

  std::mutex pull_lock_;  // one pull at a time; never taken on the pool's thread
  std::vector<std::shared_ptr<Source>> pulling_;
  std::vector<float> mix_scratch_;
};

}  // namespace vorn::client

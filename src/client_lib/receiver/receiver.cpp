/*
 * Files each incoming voice datagram under its source, keyed by peer and media id, and turns the
 * queued datagrams into one fixed-size block per source on each pull. on_media, on_peer_left and
 * on_closed change the source map under lock_. pull takes pull_lock_ first, then holds lock_ only
 * long enough to move each source's pending datagrams into its taken list and to snapshot the
 * sources; it decodes after releasing lock_. pull_mix builds on pull, summing the blocks with each
 * peer's gain and mute from settings_, which the setters change. Sources are released by a
 * periodic idle sweep, when the cap is passed, when their peer leaves, or when the room closes.
 */
#include "client_lib/receiver/receiver.hpp"

#include <algorithm>
#include <cmath>

#include "audio/config_ranges.hpp"

namespace vorn::client {

namespace {
// How often the pool's thread looks for idle sources between pulls.
constexpr std::chrono::seconds kSweepInterval{1};
}  // namespace

// The decoder settings and the cap are checked before building, so every Receiver that exists has
// a valid decoder configuration and room for at least one source.
Result<std::shared_ptr<Receiver>, ReceiverError> Receiver::create(const ReceiverConfig& config, Clock clock) {
  if (auto checked = audio::check_config(config.decoder); !checked) {
    return fail(ReceiverError{checked.error().message()});
  }
  if (config.max_sources == 0) return fail(ReceiverError{"max_sources must be at least 1"});
  return std::make_shared<Receiver>(Private{}, config, std::move(clock));
}

// One block is 20 ms: sample_rate / 50 frames, doubled for interleaved stereo. At 48000 Hz stereo
// that is 960 * 2 = 1920 samples.
Receiver::Receiver(Private, const ReceiverConfig& config, Clock clock)
    : config_(config),
      clock_(std::move(clock)),
      block_samples_(static_cast<size_t>(config.decoder.sample_rate / 50) * (config.decoder.stereo ? 2 : 1)) {}

void Receiver::on_media(PeerId peer, uint32_t media_id, const Bytes& datagram) {
  const auto now = clock_();
  std::lock_guard guard(lock_);
  if (closed_) return;
  // next_sweep_ starts at the clock's epoch, so the first datagram sweeps at once. After that,
  // idle sources are looked for at most once per kSweepInterval, however fast datagrams arrive.
  if (now >= next_sweep_) {
    release_idle(now);
    next_sweep_ = now + kSweepInterval;
  }
  // operator[] inserts an empty slot for a new key, so a new source shows up here as a null
  // pointer that the map already counts.
  auto& slot = sources_[key(peer, media_id)];
  if (!slot) {
    // Because the new slot is already counted, size exceeds the cap only when the map was full.
    // With max_sources 64 and 64 live sources, size is 65, and the source heard from least
    // recently goes, leaving 64.
    if (sources_.size() > config_.max_sources) release_oldest();
    slot = std::make_shared<Source>();
    slot->peer_id = peer;
    slot->media_id = media_id;
  }
  slot->last_heard = now;
  // At the 51st datagram not yet pulled, the oldest is dropped and counted, so a stalled puller
  // gets the most recent ones.
  if (slot->pending.size() >= kMaxPendingDatagrams) {
    slot->pending.pop_front();
    ++dropped_;
  }
  slot->pending.push_back(datagram);
}

void Receiver::on_peer_left(PeerId peer) {
  std::lock_guard guard(lock_);
  // A key puts the peer in the high 32 bits, so all of one peer's sources form a single contiguous
  // run that starts at or after media id 0; the loop below walks to the end of that run.
  auto first = sources_.lower_bound(key(peer, 0));
  auto last = first;
  while (last != sources_.end() && last->second->peer_id == peer) ++last;
  // The run is counted before erasing, while the iterators still mark it; a peer with no sources
  // adds 0.
  released_ += static_cast<uint64_t>(std::distance(first, last));
  sources_.erase(first, last);
}

void Receiver::on_closed() {
  std::lock_guard guard(lock_);
  // Once closed_ is set, on_media ignores later datagrams and pull fails, so the map stays empty.
  closed_ = true;
  released_ += sources_.size();
  sources_.clear();
}

void Receiver::release_idle(std::chrono::steady_clock::time_point now) {
  // erase_if returns how many entries it removed, which goes straight into the released count.
  // With a 10 s timeout, a source last heard exactly 10 s ago is released.
  released_ += std::erase_if(sources_, [&](const auto& entry) {
    return now - entry.second->last_heard >= config_.idle_timeout;
  });
}

void Receiver::release_oldest() {
  // The slot being made is the only one without a source yet.
  auto oldest = sources_.end();
  for (auto it = sources_.begin(); it != sources_.end(); ++it) {
    if (!it->second) continue;
    if (oldest == sources_.end() || it->second->last_heard < oldest->second->last_heard) oldest = it;
  }
  if (oldest == sources_.end()) return;
  sources_.erase(oldest);
  ++released_;
}

bool Receiver::decode(Source& source) {
  // The first use sizes the buffer; later calls find it already at block_samples_.
  source.block.resize(block_samples_);
  // The decoder is made lazily on the pulling thread, the only thread that touches it. If creation
  // fails, the block is silence, and since decoder stays null, creation is tried again on the next
  // pull.
  if (!source.decoder) {
    auto created = audio::Decoder::create(config_.decoder);
    if (!created) {
      std::fill(source.block.begin(), source.block.end(), 0.0f);
      return true;
    }
    source.decoder = std::move(created).value();
  }
  // A datagram the decoder refuses (garbage, another format) is passed over.
  for (const Bytes& datagram : source.taken) (void)source.decoder->push(datagram.span());
  // taken is cleared whether or not each push succeeded, so a refused datagram is never retried.
  source.taken.clear();
  // An error from pop_into counts as silence, with the buffer zeroed.
  auto silent = source.decoder->pop_into(source.block);
  if (!silent) {
    std::fill(source.block.begin(), source.block.end(), 0.0f);
    return true;
  }
  return silent.value();
}

Result<void, ReceiverError> Receiver::pull(const std::function<void(const Block&)>& visit) {
  // pull_lock_ is taken before lock_, and the pool's thread takes only lock_, so on_media never
  // waits for a decode.
  std::lock_guard turn(pull_lock_);
  {
    std::lock_guard guard(lock_);
    if (closed_) return fail(ReceiverError{"the receiver's room has closed"});
    // on_media sweeps only when a datagram arrives, so with no traffic at all, idle sources still
    // go at the next pull.
    release_idle(clock_());
    pulling_.clear();
    pulling_.reserve(sources_.size());
    // The map's order gives the visit order: ascending peer id, then media id.
    for (auto& [_, source] : sources_) {
      source->taken.insert(source->taken.end(), std::make_move_iterator(source->pending.begin()),
                           std::make_move_iterator(source->pending.end()));
      source->pending.clear();
      // The shared_ptr copy keeps a source alive for the rest of the pull, even if on_peer_left or
      // a sweep erases it from the map in the meantime.
      pulling_.push_back(source);
    }
  }
  for (auto& source : pulling_) {
    const bool silent = decode(*source);
    // samples points into source->block, which the next pull overwrites.
    visit(Block{source->peer_id, source->media_id, source->block, silent});
  }
  pulling_.clear();  // a released source goes with its last block
  return {};
}

Result<bool, ReceiverError> Receiver::pull_mix(std::span<float> out) {
  // The length is checked before any pull, so a wrong-sized buffer consumes no datagrams.
  if (out.size() != block_samples_) {
    return fail(ReceiverError{"the mix buffer must hold " + std::to_string(block_samples_) + " samples, not " +
                              std::to_string(out.size())});
  }
  std::unordered_map<PeerId, PeerSettings> settings;
  {
    std::lock_guard guard(lock_);
    // The settings are copied under lock_ because the visitor runs with lock_ released; changes
    // made during the pull take effect on the next one.
    settings = settings_;
  }
  std::fill(out.begin(), out.end(), 0.0f);
  // It starts true, so a pull with no live sources, or with only muted ones, reports silence.
  bool silent = true;
  auto pulled = pull([&](const Block& block) {
    PeerSettings peer;
    // A peer without settings mixes at the defaults: gain 1, not muted.
    if (auto found = settings.find(block.peer_id); found != settings.end()) peer = found->second;
    if (peer.muted) return;
    // A block counts toward silence before the gain check, so a peer at gain 0 makes the result
    // false while it speaks, even though it adds nothing to out.
    silent = silent && block.silent;
    if (peer.gain == 0.0f) return;
    for (size_t i = 0; i < out.size(); ++i) out[i] += peer.gain * block.samples[i];
  });
  if (!pulled) return fail(std::move(pulled).error());
  return silent;
}

Result<void, ReceiverError> Receiver::set_gain(PeerId peer, float gain) {
  // NaN and infinities are rejected; negative and large finite gains are accepted.
  if (!std::isfinite(gain)) return fail(ReceiverError{"gain must be a finite number"});
  std::lock_guard guard(lock_);
  // operator[] creates the entry with default settings, so setting the gain keeps an existing
  // mute, and set_muted keeps an existing gain.
  settings_[peer].gain = gain;
  return {};
}

float Receiver::gain(PeerId peer) const {
  std::lock_guard guard(lock_);
  auto found = settings_.find(peer);
  return found == settings_.end() ? 1.0f : found->second.gain;
}

void Receiver::set_muted(PeerId peer, bool muted) {
  std::lock_guard guard(lock_);
  settings_[peer].muted = muted;
}

bool Receiver::muted(PeerId peer) const {
  std::lock_guard guard(lock_);
  auto found = settings_.find(peer);
  return found != settings_.end() && found->second.muted;
}

bool Receiver::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

Receiver::Counters Receiver::counters() const {
  std::lock_guard guard(lock_);
  // The three values are read under one lock, so they agree with each other.
  return {sources_.size(), released_, dropped_};
}

}  // namespace vorn::client

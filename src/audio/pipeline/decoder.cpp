/*
 * Decodes one remote peer's voice datagrams into PCM. push parses each datagram, records peer,
 * stream and channel positions, and files any audio packet in the jitter buffer; pop_into pulls
 * slots from that buffer, decode_slot turns each into a 20 ms block (packet, FEC, deep redundancy
 * or concealment), next_block runs it through the pipeline, and the output converter cuts the
 * result to the requested length. The Opus decoder state carries from block to block, so blocks
 * are decoded in the order the jitter buffer releases them.
 */
#include "audio/pipeline/decoder.hpp"

#include <fmt/format.h>

#include <chrono>
#include <variant>

#include "common/datagram.hpp"

namespace vorn::audio {

namespace {

constexpr const char* kInvalidChannel = "invalid channel; must be in range 0..=63";

DecoderError decode_failure(std::string_view cause) {
  return DecoderError{fmt::format("failed to decode packet; {}", cause)};
}

}  // namespace

Result<std::unique_ptr<Decoder>, DecoderError> Decoder::create(const DecoderConfig& config) {
  return create(config, JitterBuffer::log_directory_from_environment());
}

Result<std::unique_ptr<Decoder>, DecoderError> Decoder::create(const DecoderConfig& config,
                                                               std::optional<std::string> jitter_log_directory) {
  auto opus = OpusDecoderHandle::create(config.complexity);
  if (!opus) return fail(DecoderError{opus.error().text});
  return std::unique_ptr<Decoder>(new Decoder(config, std::move(opus).value(), std::move(jitter_log_directory)));
}

Decoder::Decoder(const DecoderConfig& config, std::unique_ptr<OpusDecoderHandle> opus,
                 std::optional<std::string> jitter_log_directory)
    : config_(config),
      opus_(std::move(opus)),
      jitter_(std::move(jitter_log_directory),
              static_cast<int32_t>(std::min(config.burst_delay_ms, kMaxBurstDelayMs) / kBlockMs)),
      output_(config.sample_rate, config.stereo),
      pipeline_(std::make_shared<Pipeline>()) {}

Result<bool, DecoderError> Decoder::push(std::span<const uint8_t> datagram) {
  // Whatever pushes bytes without the session prefix (garbage, a payload cut
  // out of a datagram) gets told what the decoder expected.
  if (datagram.empty() || datagram[0] != 0x00) {
    return fail(decode_failure("h3 frame id must be zero; the datagram is not a voice datagram"));
  }
  auto parsed = datagram::parse(datagram.subspan(1));
  if (!parsed) return fail(decode_failure(parsed.error().message()));

  const datagram::MediaHeader* header = nullptr;
  const datagram::AudioContent* audio = nullptr;
  if (const auto* a = std::get_if<datagram::Audio>(&*parsed)) {
    header = &a->header;
    audio = &a->content;
  } else if (const auto* h = std::get_if<datagram::HeaderOnly>(&*parsed)) {
    header = &h->header;
  } else if (std::holds_alternative<datagram::Socket>(*parsed)) {
    return fail(decode_failure("not a media datagram"));
  } else {
    // Returning here leaves peer, stream and positions as they were and reports no change.
    return false;  // a kind from a later version: ignored
  }

  // Compared before the overwrite, so only different positions report true; a header-only datagram
  // can change them too.
  const bool changed = !(header->positions == positions_);
  peer_id_ = header->peer_id;
  positions_ = header->positions;
  if (audio) {
    ssrc_id_ = audio->stream_id;
    JitterEntry entry;
    entry.full_rtt_hint = std::chrono::milliseconds(100);
    entry.payload = Payload::copy_of(audio->payload);
    entry.ssrc_id = audio->stream_id;
    entry.sequence_number = audio->sequence_number;
    entry.time_point = audio->time_point;
    entry.is_end_of_spurt = audio->end_of_spurt;
    jitter_.push(std::move(entry));
  }
  return changed;
}

Result<BlockPtr, DecoderError> Decoder::decode_slot() {
  BlockPtr block = make_block();
  JitterPop slot = jitter_.pop();
  // Only a Silence slot marks the block silent; for it `decoded` stays 0 and no Opus call is made.
  block->silent = slot.kind == JitterPop::Kind::Silence;
  Result<size_t, OpusError> decoded = size_t{0};
  switch (slot.kind) {
    case JitterPop::Kind::Silence:
      break;
    case JitterPop::Kind::Loss:
      // With the next packet at hand its FEC data rebuilds this frame. A
      // later packet may rebuild it from its deep redundancy, which the
      // neural concealment renders (at every complexity). Without either,
      // an empty packet asks for concealment.
      if (slot.payload.empty() && slot.redundancy_distance > 0) {
        // Redundancy is read once per source packet: later losses covered by the same packet reuse
        // the stored frame count, which matters because each read replaces what the Opus decoder
        // read before.
        if (!redundancy_source_.shares_with(slot.redundancy)) {
          redundancy_source_ = slot.redundancy;
          redundancy_frames_ = opus_->read_redundancy(slot.redundancy.bytes(), slot.redundancy_distance);
        }
        // A packet whose redundancy covers 3 frames rebuilds losses at distance 1 to 3; a loss at
        // distance 4 falls through to FEC or concealment.
        if (slot.redundancy_distance <= redundancy_frames_) {
          decoded = opus_->decode_redundancy(slot.redundancy_distance, block->samples);
          if (decoded) jitter_.count_lost_dred();
          // A failed rebuild also stops here; its error is returned below without trying
          // concealment.
          break;
        }
      }
      decoded = opus_->decode(slot.payload.bytes(), block->samples, true);
      break;
    case JitterPop::Kind::Packet:
      if (slot.voice_accelerated) {
        // The previous packet was discarded: pass the decoder state through
        // the missing frame before decoding this one.
        if (!scratch_) scratch_ = std::make_unique<Block>();
        // The FEC decode of this packet stands in for the discarded frame; its output in scratch_
        // is thrown away and only the decoder state it leaves matters.
        decoded = opus_->decode(slot.payload.bytes(), scratch_->samples, true);
        if (!decoded) break;
      }
      decoded = opus_->decode(slot.payload.bytes(), block->samples, false);
      break;
  }
  if (!decoded) return fail(decode_failure(decoded.error().text));
  return block;
}

Result<BlockPtr, DecoderError> Decoder::next_block() {
  // Each pass decodes a fresh slot; when an effect holds the block and leaves the slot empty, the
  // next slot is tried, up to kMaxHeldBlocks times.
  for (int held = 0; held < kMaxHeldBlocks; ++held) {
    auto block = decode_slot();
    if (!block) return fail(std::move(block).error());
    BlockSlot slot = std::move(block).value();
    auto processed = pipeline_->process(slot);
    if (!processed) return fail(decode_failure(processed.error().text));
    if (slot) return slot;
  }
  return fail(decode_failure("pipeline processing failed to finish!"));
}

Result<bool, DecoderError> Decoder::pop_into(std::span<float> out) {
  // Zeroing first means a failure partway leaves the unfilled rest at zero.
  std::fill(out.begin(), out.end(), 0.0f);
  bool silent = true;
  size_t filled = 0;
  // Samples left over from the previous call's last block go out first, and their silence flag
  // seeds the result.
  if (output_.has_pending()) {
    auto n = output_.deliver(out);
    if (!n) return fail(decode_failure(n.error()));
    filled = *n;
    silent = output_.last_silent();
  }
  // Each further block adds to the output; the result is silent only if every block that
  // contributed is silent.
  while (filled < out.size()) {
    auto block = next_block();
    if (!block) return fail(std::move(block).error());
    silent = silent && (*block)->silent;
    output_.take(std::move(block).value());
    auto n = output_.deliver(out.subspan(filled));
    if (!n) return fail(decode_failure(n.error()));
    filled += *n;
  }
  return silent;
}

Result<std::pair<std::vector<float>, bool>, DecoderError> Decoder::pop(size_t num_samples) {
  std::vector<float> samples(num_samples);
  auto silent = pop_into(samples);
  if (!silent) return fail(std::move(silent).error());
  return std::make_pair(std::move(samples), *silent);
}

// A valid channel without an entry in the last header yields an empty optional, not an error.
Result<std::optional<Position>, DecoderError> Decoder::position(uint8_t channel) const {
  if (!is_valid_channel(channel)) return fail(DecoderError{kInvalidChannel});
  for (const Position& p : positions_) {
    if (p.channel == channel) return std::optional<Position>(p);
  }
  return std::optional<Position>{};
}

ChannelMask Decoder::active_channels() const {
  ChannelMask mask = 0;
  // Bit n is set for each channel n in the last received positions.
  for (const Position& p : positions_) mask |= ChannelMask{1} << p.channel;
  return mask;
}

Result<nlohmann::json, DecoderError> Decoder::dump() const {
  // The pipeline dump is taken first, so its failure is the only error this can return.
  auto pipeline = pipeline_->dump();
  if (!pipeline) return fail(DecoderError{pipeline.error().text});
  const JitterCounters& c = jitter_.counters();
  nlohmann::json counters = {
      {"audio_lost", c.audio_lost},
      {"audio_lost_dred", c.audio_lost_dred},
      {"audio_lost_fec", c.audio_lost_fec},
      {"audio_silence", c.audio_silence},
      {"audio_silence_accelerated", c.audio_silence_accelerated},
      {"audio_voice", c.audio_voice},
      {"audio_voice_accelerated", c.audio_voice_accelerated},
      {"packets_dropped", c.packets_dropped},
      {"packets_invalid", c.packets_invalid},
      {"packets_lost", c.packets_lost},
      {"packets_processed", c.packets_processed},
      {"packets_repeated", c.packets_repeated},
      {"packets_seen", c.packets_seen},
      {"packets_too_early", c.packets_too_early},
      {"packets_too_late", c.packets_too_late},
      {"rewinds", c.rewinds},
  };
  // The sequence number is null while the jitter buffer reports no last sequence number.
  const auto last = jitter_.last_sequence_number();
  nlohmann::json decoder = {
      {"is_silent", !jitter_.in_spurt()},
      {"jitter_buffer", std::move(counters)},
      {"opus", opus_->describe()},
      {"sequence_number", last ? nlohmann::json(*last) : nlohmann::json(nullptr)},
      {"timestamp", jitter_.base()},
  };
  return nlohmann::json{
      {"decoder", std::move(decoder)},
      {"pipeline", std::move(pipeline).value()},
      {"sample_rate", config_.sample_rate},
      {"stereo", config_.stereo},
  };
}

}  // namespace vorn::audio

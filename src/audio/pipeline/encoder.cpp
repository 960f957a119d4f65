/*
 * Turns captured PCM into voice datagrams for one local peer. push hands samples to the input
 * converter, which fills a queue of blocks; pop_at runs queued blocks through the pipeline,
 * Opus-encodes the first one the pipeline returns that is not skipped as continued silence, and
 * wraps it with the media header and session prefix, or sends only the header when positions are
 * due. set_position and clear_position edit the position list every header carries.
 */
#include "audio/pipeline/encoder.hpp"

#include <fmt/format.h>

#include "common/datagram.hpp"
#include "common/random.hpp"

namespace vorn::audio {

namespace {
constexpr const char* kInvalidChannel = "invalid channel; must be in range 0..=63";
}

Result<std::unique_ptr<Encoder>, EncoderError> Encoder::create(const EncoderConfig& config, PeerId peer_id) {
  OpusEncoderSettings settings{config.application_voip, config.bitrate_bps, config.packet_loss_perc,
                               config.dred_duration_ms};
  auto opus = OpusEncoderHandle::create(settings);
  if (!opus) return fail(EncoderError{opus.error().text});
  auto encoder = std::unique_ptr<Encoder>(new Encoder(config, peer_id, std::move(opus).value()));
  // Stream ID, first time point and first sequence number come from one random fill; if it fails
  // the encoder just built is dropped.
  uint32_t seeds[3];
  auto filled = fill_random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(seeds), sizeof(seeds)));
  if (!filled) return fail(EncoderError{std::string(filled.error().message())});
  encoder->stream_id_ = seeds[0];
  encoder->time_point_ = seeds[1];
  encoder->sequence_number_ = seeds[2];
  return encoder;
}

Encoder::Encoder(const EncoderConfig& config, PeerId peer_id, std::unique_ptr<OpusEncoderHandle> opus)
    : config_(config),
      peer_id_(peer_id),
      input_(config.sample_rate, config.stereo),
      opus_(std::move(opus)),
      pipeline_(std::make_shared<Pipeline>()),
      packet_(kOpusPacketCapacity),
      output_(kDatagramCapacity),
      positions_{Position::origin(0)} {
  // The first deadline is the construction time, so the first pop after it sends positions.
  if (config.position_update_interval_ms > 0) {
    timer_interval_ = std::chrono::milliseconds(config.position_update_interval_ms);
    timer_deadline_ = Clock::now();
  }
}

void Encoder::push(std::span<const float> samples) { input_.push(samples, queue_); }

Result<std::optional<EncodedDatagram>, EncoderError> Encoder::pop() { return pop_at(Clock::now()); }

Result<std::optional<EncodedDatagram>, EncoderError> Encoder::pop_at(Clock::time_point now) {
  // Returning here comes before the send decision below, so positions go out only on a pop that
  // finds queued blocks.
  if (queue_.empty()) return std::optional<EncodedDatagram>{};

  datagram::MediaHeader header{peer_id_, positions_};
  bool encoded = false;
  bool end_of_spurt = false;
  size_t packet_len = 0;
  uint32_t packet_sequence = 0;
  uint32_t packet_time_point = 0;

  while (!encoded && !queue_.empty()) {
    BlockSlot slot = std::move(queue_.front());
    queue_.pop_front();
    auto processed = pipeline_->process(slot);
    if (!processed) return fail(EncoderError{processed.error().text});
    if (!slot) continue;  // an effect keeps the block for now

    // The time point advances for every block leaving the pipeline, skipped silent ones included,
    // while the sequence number advances only per encoded packet.
    time_point_ += kTimePointsPerBlock;
    if (slot->silent) {
      // Only the first silent block after speech is encoded, flagged as end of spurt; later silent
      // blocks are skipped.
      if (silent_) continue;
      silent_ = true;
      end_of_spurt = true;
    } else {
      silent_ = false;
      end_of_spurt = false;
    }
    slot->stamp();
    auto len = opus_->encode(slot->samples, packet_);
    slot->stamp();
    if (!len) return fail(EncoderError{len.error().text});
    packet_len = *len;
    packet_sequence = sequence_number_++;
    packet_time_point = time_point_;
    encoded = true;
  }

  bool send;
  if (timer_interval_ && timer_deadline_ < now) {
    send = true;
    timer_deadline_ += *timer_interval_;
    // A deadline still behind after one step is reset: interval 1000 ms, deadline 0 and a pop at
    // 3500 move it to 4500.
    if (timer_deadline_ < now) timer_deadline_ = now + *timer_interval_;
    positions_dirty_ = false;
  } else {
    // Without a due timer, an encoded packet or dirty positions trigger a send; with a timer
    // set_position never marks them dirty.
    send = encoded || positions_dirty_;
    positions_dirty_ = false;
  }
  if (!send) return std::optional<EncodedDatagram>{};

  // This is the zero byte Decoder::push checks; the body is written after it, so the copy takes 1
  // plus the written length.
  output_[0] = 0x00;  // session prefix
  std::span<uint8_t> body(output_.data() + 1, output_.size() - 1);
  Result<size_t, datagram::WriteError> written =
      encoded ? datagram::write(datagram::Audio{header,
                                                datagram::AudioContent{packet_sequence, packet_time_point, end_of_spurt,
                                                                       std::span<const uint8_t>(packet_.data(), packet_len),
                                                                       stream_id_}},
                                body)
              : datagram::write(datagram::HeaderOnly{header}, body);
  if (!written) return fail(EncoderError{fmt::format("failed to encode packet; {}", written.error().message())});

  EncodedDatagram out;
  out.bytes.assign(output_.begin(), output_.begin() + static_cast<ptrdiff_t>(1 + *written));
  out.is_silent = silent_;
  out.silence_changed = silent_ != last_reported_silence_;
  last_reported_silence_ = silent_;
  return std::optional<EncodedDatagram>(std::move(out));
}

Result<void, EncoderError> Encoder::set_position(double x, double y, double z, uint8_t channel) {
  if (!is_valid_channel(channel)) return fail(EncoderError{kInvalidChannel});
  auto position = Position::from_coordinates(x, y, z, channel);
  if (!position) return fail(EncoderError{position.error().message()});
  if (!positions_.upsert_sorted(*position)) {
    return fail(EncoderError{fmt::format("position limit reached ({})", kMaxPositions)});
  }
  if (!timer_interval_) positions_dirty_ = true;
  return {};
}

Result<void, EncoderError> Encoder::clear_position(uint8_t channel) {
  if (!is_valid_channel(channel)) return fail(EncoderError{kInvalidChannel});
  positions_.erase_channel(channel);
  if (!timer_interval_) positions_dirty_ = true;
  return {};
}

nlohmann::json Encoder::dump() const {
  nlohmann::json encoder = {
      {"is_silent", silent_},
      {"opus", opus_->describe()},
      {"sequence_number", sequence_number_},
      {"timestamp", time_point_},
  };
  return nlohmann::json{
      {"encoder", std::move(encoder)},
      {"pipeline", pipeline_->describe()},
      {"queue", {{"entries", queue_.size()}, {"size", queue_.size() * kSamplesPerBlock}}},
      {"sample_rate", config_.sample_rate},
      {"stereo", config_.stereo},
  };
}

}  // namespace vorn::audio

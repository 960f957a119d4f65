/*
 * Turns an application's JSON call into a codec::Call and refuses the call unless it fits.
 * read_call parses, packs the payload in place, checks a ChangeSelf's user data against the hello
 * limit, and ends with check_call_size. check_call_size and hello_size measure by encoding copies
 * in which the payload is swapped for a zero-filled buffer of the sealed length, so the originals
 * are never changed.
 */
#include "client_lib/room/outgoing_call.hpp"

#include <fmt/format.h>

#include <variant>
#include <vector>

#include "client_lib/connect/policy.hpp"
#include "client_lib/room/filter.hpp"
#include "common/codec/json_reader.hpp"
#include "common/codec/writer.hpp"
#include "crypto/encryption.hpp"

namespace vorn::client {

namespace {

// Packs `data` in place.
Result<void, InvalidCall> pack(codec::UserData& data) {
  // On failure the packing error's message becomes the reason.
  auto packed = pack_value(data);
  if (!packed) return fail(InvalidCall{packed.error().message()});
  data = codec::UserData::from_bytes(std::move(*packed));
  return {};
}

// The size of the payload's bytes once sealed; the payload is packed.
size_t sealed(const codec::UserData& packed, size_t overhead) {
  // A payload that is not in byte form counts as zero bytes before the overhead is added.
  const auto* bytes = packed.bytes();
  return (bytes != nullptr ? bytes->size() : 0) + overhead;
}

}  // namespace

// The bounds for an empty payload serve as the overhead that sealed() adds to each packed size.
Sealing Sealing::cipher() { return Sealing{crypto::sealed_message_bound(0), crypto::sealed_user_data_bound(0)}; }

Result<codec::Call, InvalidCall> read_call(std::string_view json, const Sealing& sealing,
                                           const HelloSize& hello_size) {
  auto call = codec::call_from_json(json);
  if (!call) return fail(InvalidCall{call.error().message()});
  if (auto* send = std::get_if<codec::SendMessage>(&call->value)) {
    if (auto packed = pack(send->message); !packed) return fail(packed.error());
  } else if (auto* change = std::get_if<codec::ChangeSelf>(&call->value)) {
    if (auto& user_data = change->change.user_data) {
      if (auto packed = pack(*user_data); !packed) return fail(packed.error());
      // Checked in addition to the call itself, because the stored user data goes into the hellos
      // of later connects, which must meet the limit as well.
      const size_t size = hello_size(sealed(*user_data, sealing.user_data_overhead));
      if (size > codec::kMaxRoomMessageSize) {
        return fail(InvalidCall{fmt::format("user data makes the hello {} bytes, over the limit of {} bytes", size,
                                            codec::kMaxRoomMessageSize)});
      }
    }
  }
  if (auto fits = check_call_size(*call, sealing); !fits) return fail(fits.error());
  return std::move(call).value();
}

Result<void, InvalidCall> check_call_size(const codec::Call& call, const Sealing& sealing) {
  // Measured with the payload replaced by as many bytes as sealing yields.
  codec::Call measured = call;
  if (auto* send = std::get_if<codec::SendMessage>(&measured.value)) {
    send->message = codec::UserData::from_bytes(
        std::vector<uint8_t>(sealed(send->message, sealing.message_overhead)));
  } else if (auto* change = std::get_if<codec::ChangeSelf>(&measured.value)) {
    if (auto& user_data = change->change.user_data) {
      *user_data = codec::UserData::from_bytes(std::vector<uint8_t>(sealed(*user_data, sealing.user_data_overhead)));
    }
  }
  std::vector<uint8_t> encoded;
  auto written = codec::encode(measured, encoded);
  if (!written) {
    std::string reason = written.error().message();
    // Notes that the measured size included packing and sealing.
    if (written.error().kind == codec::EncodeError::Kind::TooLarge) reason += " once packed and sealed";
    return fail(InvalidCall{std::move(reason)});
  }
  return {};
}

size_t hello_size(const codec::HelloRoom& hello, size_t user_data) {
  codec::HelloRoom sent;  // the hello as a connect sends it, the stored user data left out of the copy
  sent.token = hello.token;
  sent.room_id = hello.room_id;
  sent.user_data = codec::UserData::from_bytes(std::vector<uint8_t>(user_data));
  sent.parameters = hello.parameters;
  sent.channel_masks = hello.channel_masks;
  sent.positions = hello.positions;
  sent.platform_identifiers = hello.platform_identifiers;
  std::vector<uint8_t> encoded;
  // A failed encode yields SIZE_MAX, which is over any limit, so read_call refuses the user data.
  if (!codec::encode(codec::BidiHello{cleaned_up_hello(std::move(sent))}, encoded)) return SIZE_MAX;
  return encoded.size();
}

}  // namespace vorn::client

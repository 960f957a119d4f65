// Cuts the body of a reliable socket stream (after its UniHello) into
// messages: each a MessagePack unsigned length, then that many bytes. Pure
// and incremental: bytes may arrive in pieces of any size. At most one
// message (bounded by the limit) is held at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/codec/messages.hpp"
#include "common/result.hpp"

namespace vorn::client {

struct SocketStreamError {
  enum class Kind : uint8_t { NotALength, TooLong } kind;
  uint64_t length = 0;  // TooLong: the announced length
  std::string message() const;
  friend bool operator==(const SocketStreamError&, const SocketStreamError&) = default;
};

// Appends `length` as a MessagePack unsigned integer in its most compact form.
void append_message_length(uint64_t length, std::vector<uint8_t>& out);

class SocketMessageDecoder {
 public:
  explicit SocketMessageDecoder(size_t max_message = codec::kMaxSocketMessageSize) : max_message_(max_message) {}

  // Consumes all of `input`, handing each complete message to `emit` as a
  // std::vector<uint8_t>. After an error the stream must not be read on:
  // later calls fail with the same error.
  template <typename Emit>
  Result<void, SocketStreamError> push(std::span<const uint8_t> input, Emit&& emit) {
    while (!input.empty() || ready_to_emit()) {
      if (error_) return fail(*error_);
      if (ready_to_emit()) {
        emit(take_message());
        continue;
      }
      input = input.subspan(step(input));
    }
    if (error_) return fail(*error_);
    return {};
  }

  // True between messages, where the stream may end cleanly.
  bool at_boundary() const { return header_len_ == 0 && !in_body_; }

 private:
  // Consumes some of `input` (never none); may complete a message or fail.
  size_t step(std::span<const uint8_t> input);
  size_t read_header(std::span<const uint8_t> input);
  bool ready_to_emit() const { return in_body_ && remaining_ == 0; }
  std::vector<uint8_t> take_message();

  size_t max_message_;
  uint8_t header_[9] = {};
  size_t header_len_ = 0;
  bool in_body_ = false;
  size_t remaining_ = 0;
  std::vector<uint8_t> body_;
  std::optional<SocketStreamError> error_;
};

}  // namespace vorn::client

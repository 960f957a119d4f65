/*
 * Encodes and decodes the MessagePack unsigned-integer length that prefixes each socket stream
 * message. SocketMessageDecoder::push calls step repeatedly. Each step either gathers header bytes
 * through read_header until header_size of them are in header_, or copies body bytes until
 * remaining_ reaches zero. Push then hands the body out through take_message. A malformed or
 * oversized length is stored in error_, and every later push reports that same error.
 */
#include "client_lib/socket/message_decoder.hpp"

#include <algorithm>

namespace vorn::client {

namespace {

// Bytes of the header announced by its first byte (marker included); 0 for a
// byte that starts no unsigned integer.
size_t header_size(uint8_t first) {
  // A positive fixint carries the length itself, so 0x05 is a one-byte header announcing a 5-byte
  // body.
  if (first <= 0x7f) return 1;
  switch (first) {
    case 0xcc: return 2;
    case 0xcd: return 3;
    case 0xce: return 5;
    case 0xcf: return 9;
    default: return 0;
  }
}

uint64_t header_value(const uint8_t* header, size_t size) {
  if (size == 1) return header[0];
  uint64_t value = 0;
  // The bytes after the marker are read big-endian: 0xcd 0x01 0x00 gives 256.
  for (size_t i = 1; i < size; ++i) value = (value << 8) | header[i];
  return value;
}

// Memory reserved up front for a message; the rest grows with what arrives,
// so an announced length alone costs nothing.
constexpr size_t kInitialReserve = 64 * 1024;

}  // namespace

std::string SocketStreamError::message() const {
  if (kind == Kind::TooLong) return "socket message length " + std::to_string(length) + " is above the limit";
  return "socket message length is not an unsigned integer";
}

void append_message_length(uint64_t length, std::vector<uint8_t>& out) {
  auto big_endian = [&out](uint8_t marker, uint64_t value, int bytes) {
    out.push_back(marker);
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  // Each branch picks the smallest form. For example, 200 becomes 0xcc 0xc8 and 300 becomes 0xcd
  // 0x01 0x2c.
  if (length <= 0x7f) {
    out.push_back(static_cast<uint8_t>(length));
  } else if (length <= 0xff) {
    big_endian(0xcc, length, 1);
  } else if (length <= 0xffff) {
    big_endian(0xcd, length, 2);
  } else if (length <= 0xffffffff) {
    big_endian(0xce, length, 4);
  } else {
    big_endian(0xcf, length, 8);
  }
}

size_t SocketMessageDecoder::step(std::span<const uint8_t> input) {
  if (!in_body_) return read_header(input);
  // Takes at most what the body still needs, so any bytes of the next header stay in the input for
  // the following step.
  const size_t n = std::min(remaining_, input.size());
  body_.insert(body_.end(), input.begin(), input.begin() + static_cast<ptrdiff_t>(n));
  remaining_ -= n;
  return n;
}

size_t SocketMessageDecoder::read_header(std::span<const uint8_t> input) {
  size_t used = 0;
  // A new header starts here. The marker byte is consumed even when it is invalid, so step always
  // makes progress before push sees the error.
  if (header_len_ == 0) {
    header_[0] = input[0];
    header_len_ = used = 1;
    if (header_size(header_[0]) == 0) {
      error_ = SocketStreamError{SocketStreamError::Kind::NotALength};
      return used;
    }
  }
  const size_t need = header_size(header_[0]);
  // A header may be split across pushes, and header_len_ keeps the count copied so far. For a 0xce
  // header arriving one byte per push, this runs four more times.
  const size_t n = std::min(need - header_len_, input.size() - used);
  std::copy_n(input.begin() + static_cast<ptrdiff_t>(used), n, header_ + header_len_);
  header_len_ += n;
  used += n;
  if (header_len_ < need) return used;

  const uint64_t length = header_value(header_, need);
  // Reset before the limit check, so the next message always starts with a fresh header.
  header_len_ = 0;
  if (length > max_message_) {
    error_ = SocketStreamError{SocketStreamError::Kind::TooLong, length};
    return used;
  }
  in_body_ = true;
  // A zero length makes the decoder ready to emit at once, so push hands out an empty message
  // without any more input.
  remaining_ = static_cast<size_t>(length);
  body_.reserve(std::min(remaining_, kInitialReserve));
  return used;
}

std::vector<uint8_t> SocketMessageDecoder::take_message() {
  // Returns to header mode. The exchange leaves body_ empty for the next message.
  in_body_ = false;
  return std::exchange(body_, {});
}

}  // namespace vorn::client

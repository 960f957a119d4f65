/*
 * Implements the Reader and Writer over the shared marker table. The Reader walks a borrowed span
 * with one position, checks each marker's family against what the caller expects and reads
 * big-endian length fields. The Writer picks the shortest encoding and sends every byte through
 * put or raw, which either grow a vector or fill a fixed span. A failed read leaves the position
 * wherever it stopped.
 */
#include "common/msgpack_io.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace vorn::msgpack_io {

std::string_view message(ReadError error) {
  switch (error) {
    case ReadError::MarkerRead: return "failed to read MessagePack marker";
    case ReadError::DataRead: return "failed to read MessagePack data";
    case ReadError::TypeMismatch: return "the type decoded isn't match with the expected one";
    case ReadError::OutOfRange: return "out of range integral type conversion attempted";
  }
  return "unknown MessagePack error";
}

Result<uint8_t, ReadError> Reader::marker() {
  if (pos_ >= bytes_.size()) return fail(ReadError::MarkerRead);
  return bytes_[pos_++];
}

// Checks the count against remaining() first, so a length field taken from the input can never
// move the position past the end.
bool Reader::take(size_t n, std::span<const uint8_t>& out) {
  if (remaining() < n) return false;
  out = bytes_.subspan(pos_, n);
  pos_ += n;
  return true;
}

// Reads n bytes as a big-endian unsigned number; n is at most 8 here, so no bits are shifted out.
// Example: bytes 01 02 give 0x0102 = 258.
Result<uint64_t, ReadError> Reader::be(size_t n) {
  std::span<const uint8_t> b;
  if (!take(n, b)) return fail(ReadError::DataRead);
  uint64_t v = 0;
  for (uint8_t byte : b) v = (v << 8) | byte;
  return v;
}

Result<uint8_t, ReadError> Reader::read_pfix() {
  auto m = marker();
  if (!m) return m;
  if (*m >= 0x80) return fail(ReadError::TypeMismatch);
  return *m;
}

// The length comes either from the marker itself (fixstr, fixarray, fixmap) or from a following 1,
// 2 or 4 byte field, so it always fits 32 bits.
Result<uint64_t, ReadError> Reader::header(Family family) {
  auto m = marker();
  if (!m) return fail(m.error());
  const MarkerInfo& info = marker_info(*m);
  if (info.family != family) return fail(ReadError::TypeMismatch);
  if (info.length_field == 0) return uint64_t{info.inline_length};
  return be(info.length_field);
}

Result<Reader::AnyInt, ReadError> Reader::read_any_int() {
  auto m = marker();
  if (!m) return fail(m.error());
  const uint8_t mk = *m;
  const MarkerInfo& info = marker_info(mk);
  if (info.family != Family::Integer) return fail(ReadError::TypeMismatch);
  // The whole marker is the value: 0x05 is 5, and 0xfb read as int8 is -5.
  if (info.data == 0) {  // positive or negative fixint
    const int64_t s = static_cast<int8_t>(mk);
    if (s >= 0) return AnyInt{false, static_cast<uint64_t>(s), s, false};
    return AnyInt{true, 0, s, false};
  }
  const size_t n = info.data;
  auto v = be(n);
  if (!v) return fail(v.error());
  if (!info.is_signed) return AnyInt{false, *v, 0, n == 8};
  // Sign-extends a 1, 2 or 4 byte value by shifting it to the top and arithmetically back. For
  // int8 0xff the shift is 56, and 0xff00…00 >> 56 = -1. An int64 needs no extension.
  const unsigned shift = static_cast<unsigned>(64 - 8 * n);
  const int64_t s = n == 8 ? static_cast<int64_t>(*v) : static_cast<int64_t>(*v << shift) >> shift;
  // Non-negative values from the signed forms are reported as unsigned, so each value has one
  // representation for the callers.
  if (s >= 0) return AnyInt{false, static_cast<uint64_t>(s), s, false};
  return AnyInt{true, 0, s, false};
}

Result<uint64_t, ReadError> Reader::read_uint(uint64_t max) {
  auto v = read_any_int();
  if (!v) return fail(v.error());
  if (v->negative || v->u > max) return fail(ReadError::OutOfRange);
  return v->u;
}

Result<int64_t, ReadError> Reader::read_int(int64_t min, int64_t max) {
  auto v = read_any_int();
  if (!v) return fail(v.error());
  // Negative values are range-checked through i and non-negative ones through u, so a uint64 above
  // the signed maximum is refused rather than wrapped.
  if (v->negative) {
    if (v->i < min) return fail(ReadError::OutOfRange);
    return v->i;
  }
  if (v->u > static_cast<uint64_t>(max)) return fail(ReadError::OutOfRange);
  return static_cast<int64_t>(v->u);
}

Result<uint32_t, ReadError> Reader::read_array_len() {
  auto len = header(Family::Array);
  if (!len) return fail(len.error());
  return static_cast<uint32_t>(*len);
}

Result<uint32_t, ReadError> Reader::read_map_len() {
  auto len = header(Family::Map);
  if (!len) return fail(len.error());
  return static_cast<uint32_t>(*len);
}

Result<bool, ReadError> Reader::read_bool() {
  auto m = marker();
  if (!m) return fail(m.error());
  if (*m == 0xc2) return false;
  if (*m == 0xc3) return true;
  return fail(ReadError::TypeMismatch);
}

Result<std::span<const uint8_t>, ReadError> Reader::read_bin() {
  auto len = header(Family::Binary);
  if (!len) return fail(len.error());
  std::span<const uint8_t> data;
  if (!take(static_cast<size_t>(*len), data)) return fail(ReadError::DataRead);
  return data;
}

Result<std::span<const uint8_t>, ReadError> Reader::read_str() {
  auto len = header(Family::String);
  if (!len) return fail(len.error());
  std::span<const uint8_t> data;
  if (!take(static_cast<size_t>(*len), data)) return fail(ReadError::DataRead);
  return data;
}

Result<void, ReadError> Reader::skip_value() {
  // Iterative, so hostile nesting cannot exhaust the stack; every round takes
  // at least one byte, so the loop is bounded by the input.
  uint64_t pending = 1;
  // Example: 0x92 0x01 0xa1 0x61 is a two-element array. The array adds 2 to pending, 0x01 adds
  // nothing, and the fixstr skips its one data byte. pending reaches 0 after four bytes.
  while (pending > 0) {
    --pending;
    auto m = marker();
    if (!m) return fail(m.error());
    const MarkerInfo& info = marker_info(*m);
    if (info.family == Family::Unassigned) return fail(ReadError::TypeMismatch);
    uint64_t length = info.inline_length;
    if (info.length_field != 0) {
      auto l = be(info.length_field);
      if (!l) return fail(l.error());
      length = *l;
    }
    const Extent e = extent(info, length);
    // Checked before pos_ moves, so a huge announced length fails with DataRead instead of
    // stepping past the span.
    if (e.data > remaining()) return fail(ReadError::DataRead);
    pos_ += static_cast<size_t>(e.data);
    pending += e.children;
  }
  return {};
}

Result<uint8_t, ReadError> Reader::peek_marker() const {
  if (pos_ >= bytes_.size()) return fail(ReadError::MarkerRead);
  return bytes_[pos_];
}

// A vector writer never overflows. A fixed writer sets the flag for each byte that does not fit
// and leaves len_ at the buffer size.
void Writer::put(uint8_t byte) {
  if (vec_) {
    vec_->push_back(byte);
  } else if (len_ < fixed_.size()) {
    fixed_[len_++] = byte;
  } else {
    overflowed_ = true;
  }
}

void Writer::be(uint64_t value, size_t n) {
  for (size_t i = n; i-- > 0;) put(static_cast<uint8_t>(value >> (8 * i)));
}

// Picks the smallest form: 200 becomes 0xcc 0xc8, and 300 becomes 0xcd 0x01 0x2c.
void Writer::uint(uint64_t value) {
  if (value < 0x80) {
    put(static_cast<uint8_t>(value));
  } else if (value <= 0xff) {
    put(0xcc); be(value, 1);
  } else if (value <= 0xffff) {
    put(0xcd); be(value, 2);
  } else if (value <= 0xffffffffu) {
    put(0xce); be(value, 4);
  } else {
    put(0xcf); be(value, 8);
  }
}

// Negative values are written as the low n bytes of their two's complement: -100 is outside the
// fixint range and becomes 0xd0 0x9c.
void Writer::sint(int64_t value) {
  if (value >= 0) return uint(static_cast<uint64_t>(value));
  if (value >= -32) {
    put(static_cast<uint8_t>(static_cast<int8_t>(value)));
  } else if (value >= std::numeric_limits<int8_t>::min()) {
    put(0xd0); be(static_cast<uint64_t>(value), 1);
  } else if (value >= std::numeric_limits<int16_t>::min()) {
    put(0xd1); be(static_cast<uint64_t>(value), 2);
  } else if (value >= std::numeric_limits<int32_t>::min()) {
    put(0xd2); be(static_cast<uint64_t>(value), 4);
  } else {
    put(0xd3); be(static_cast<uint64_t>(value), 8);
  }
}

void Writer::uint32_fixed(uint32_t value) {
  put(0xce);
  be(value, 4);
}

// Counts 0 to 15 fit in the marker; 16 goes to the 16-bit form 0xdc 0x00 0x10.
void Writer::array_header(uint32_t len) {
  if (len < 16) {
    put(static_cast<uint8_t>(0x90 | len));
  } else if (len <= 0xffff) {
    put(0xdc); be(len, 2);
  } else {
    put(0xdd); be(len, 4);
  }
}

void Writer::map_header(uint32_t len) {
  if (len < 16) {
    put(static_cast<uint8_t>(0x80 | len));
  } else if (len <= 0xffff) {
    put(0xde); be(len, 2);
  } else {
    put(0xdf); be(len, 4);
  }
}

void Writer::boolean(bool value) { put(value ? 0xc3 : 0xc2); }

void Writer::bin(std::span<const uint8_t> data) {
  const size_t n = data.size();
  if (n <= 0xff) {
    put(0xc4); be(n, 1);
  } else if (n <= 0xffff) {
    put(0xc5); be(n, 2);
  } else {
    put(0xc6); be(n, 4);
  }
  raw(data);
}

void Writer::raw(std::span<const uint8_t> data) {
  if (vec_) {
    vec_->insert(vec_->end(), data.begin(), data.end());
  } else if (data.size() <= fixed_.size() - len_) {
    std::copy(data.begin(), data.end(), fixed_.begin() + static_cast<ptrdiff_t>(len_));
    len_ += data.size();
  } else {
    overflowed_ = true;
  }
}

// Lengths up to 31 go in the marker, so a 31-byte text takes one header byte and a 32-byte text
// takes two.
void Writer::str(std::string_view text) {
  const size_t n = text.size();
  if (n < 32) {
    put(static_cast<uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    put(0xd9); be(n, 1);
  } else if (n <= 0xffff) {
    put(0xda); be(n, 2);
  } else {
    put(0xdb); be(n, 4);
  }
  raw({reinterpret_cast<const uint8_t*>(text.data()), n});
}

void Writer::nil() { put(0xc0); }

void Writer::float64(double value) {
  put(0xcb);
  be(std::bit_cast<uint64_t>(value), 8);
}

}  // namespace vorn::msgpack_io

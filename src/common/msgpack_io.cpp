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

bool Reader::take(size_t n, std::span<const uint8_t>& out) {
  if (remaining() < n) return false;
  out = bytes_.subspan(pos_, n);
  pos_ += n;
  return true;
}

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

Result<Reader::AnyInt, ReadError> Reader::read_any_int() {
  auto m = marker();
  if (!m) return fail(m.error());
  const uint8_t mk = *m;
  auto unsigned_of = [this](size_t n, bool u64) -> Result<AnyInt, ReadError> {
    auto v = be(n);
    if (!v) return fail(v.error());
    return AnyInt{false, *v, 0, u64};
  };
  auto signed_of = [this](size_t n) -> Result<AnyInt, ReadError> {
    auto v = be(n);
    if (!v) return fail(v.error());
    const unsigned shift = static_cast<unsigned>(64 - 8 * n);
    const int64_t s = n == 8 ? static_cast<int64_t>(*v)
                             : static_cast<int64_t>(*v << shift) >> shift;
    if (s >= 0) return AnyInt{false, static_cast<uint64_t>(s), s, false};
    return AnyInt{true, 0, s, false};
  };
  if (mk < 0x80) return AnyInt{false, mk, mk, false};
  if (mk >= 0xe0) {
    const int64_t s = static_cast<int8_t>(mk);
    return AnyInt{true, 0, s, false};
  }
  switch (mk) {
    case 0xcc: return unsigned_of(1, false);
    case 0xcd: return unsigned_of(2, false);
    case 0xce: return unsigned_of(4, false);
    case 0xcf: return unsigned_of(8, true);
    case 0xd0: return signed_of(1);
    case 0xd1: return signed_of(2);
    case 0xd2: return signed_of(4);
    case 0xd3: return signed_of(8);
    default: return fail(ReadError::TypeMismatch);
  }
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
  if (v->negative) {
    if (v->i < min) return fail(ReadError::OutOfRange);
    return v->i;
  }
  if (v->u > static_cast<uint64_t>(max)) return fail(ReadError::OutOfRange);
  return static_cast<int64_t>(v->u);
}

Result<uint32_t, ReadError> Reader::read_array_len() {
  auto m = marker();
  if (!m) return fail(m.error());
  if ((*m & 0xf0) == 0x90) return static_cast<uint32_t>(*m & 0x0f);
  if (*m == 0xdc) {
    auto v = be(2);
    if (!v) return fail(v.error());
    return static_cast<uint32_t>(*v);
  }
  if (*m == 0xdd) {
    auto v = be(4);
    if (!v) return fail(v.error());
    return static_cast<uint32_t>(*v);
  }
  return fail(ReadError::TypeMismatch);
}

Result<uint32_t, ReadError> Reader::read_map_len() {
  auto m = marker();
  if (!m) return fail(m.error());
  if ((*m & 0xf0) == 0x80) return static_cast<uint32_t>(*m & 0x0f);
  if (*m == 0xde) {
    auto v = be(2);
    if (!v) return fail(v.error());
    return static_cast<uint32_t>(*v);
  }
  if (*m == 0xdf) {
    auto v = be(4);
    if (!v) return fail(v.error());
    return static_cast<uint32_t>(*v);
  }
  return fail(ReadError::TypeMismatch);
}

Result<bool, ReadError> Reader::read_bool() {
  auto m = marker();
  if (!m) return fail(m.error());
  if (*m == 0xc2) return false;
  if (*m == 0xc3) return true;
  return fail(ReadError::TypeMismatch);
}

Result<std::span<const uint8_t>, ReadError> Reader::read_bin() {
  auto m = marker();
  if (!m) return fail(m.error());
  size_t len_bytes = 0;
  switch (*m) {
    case 0xc4: len_bytes = 1; break;
    case 0xc5: len_bytes = 2; break;
    case 0xc6: len_bytes = 4; break;
    default: return fail(ReadError::TypeMismatch);
  }
  auto len = be(len_bytes);
  if (!len) return fail(len.error());
  std::span<const uint8_t> data;
  if (!take(static_cast<size_t>(*len), data)) return fail(ReadError::DataRead);
  return data;
}

Result<void, ReadError> Reader::skip_value() {
  // Iterative, so hostile nesting cannot exhaust the stack; every round takes
  // at least one byte, so the loop is bounded by the input.
  uint64_t pending = 1;
  while (pending > 0) {
    --pending;
    auto m = marker();
    if (!m) return fail(m.error());
    const uint8_t mk = *m;
    size_t skip = 0;
    uint64_t children = 0;
    if (mk < 0x80 || mk >= 0xe0 || mk == 0xc0 || mk == 0xc2 || mk == 0xc3) {
      skip = 0;
    } else if ((mk & 0xf0) == 0x80) {
      children = 2u * (mk & 0x0f);
    } else if ((mk & 0xf0) == 0x90) {
      children = mk & 0x0f;
    } else if ((mk & 0xe0) == 0xa0) {
      skip = mk & 0x1f;
    } else {
      switch (mk) {
        case 0xcc: case 0xd0: skip = 1; break;
        case 0xcd: case 0xd1: skip = 2; break;
        case 0xce: case 0xd2: case 0xca: skip = 4; break;
        case 0xcf: case 0xd3: case 0xcb: skip = 8; break;
        case 0xd4: skip = 2; break;
        case 0xd5: skip = 3; break;
        case 0xd6: skip = 5; break;
        case 0xd7: skip = 9; break;
        case 0xd8: skip = 17; break;
        case 0xc4: case 0xd9: { auto l = be(1); if (!l) return fail(l.error()); skip = *l; break; }
        case 0xc5: case 0xda: { auto l = be(2); if (!l) return fail(l.error()); skip = *l; break; }
        case 0xc6: case 0xdb: { auto l = be(4); if (!l) return fail(l.error()); skip = *l; break; }
        case 0xc7: { auto l = be(1); if (!l) return fail(l.error()); skip = *l + 1; break; }
        case 0xc8: { auto l = be(2); if (!l) return fail(l.error()); skip = *l + 1; break; }
        case 0xc9: { auto l = be(4); if (!l) return fail(l.error()); skip = *l + 1; break; }
        case 0xdc: { auto l = be(2); if (!l) return fail(l.error()); children = *l; break; }
        case 0xdd: { auto l = be(4); if (!l) return fail(l.error()); children = *l; break; }
        case 0xde: { auto l = be(2); if (!l) return fail(l.error()); children = 2 * *l; break; }
        case 0xdf: { auto l = be(4); if (!l) return fail(l.error()); children = 2 * *l; break; }
        default: return fail(ReadError::TypeMismatch);  // 0xc1, never used
      }
    }
    std::span<const uint8_t> ignored;
    if (!take(skip, ignored)) return fail(ReadError::DataRead);
    pending += children;
  }
  return {};
}

Result<uint8_t, ReadError> Reader::peek_marker() const {
  if (pos_ >= bytes_.size()) return fail(ReadError::MarkerRead);
  return bytes_[pos_];
}

Result<std::span<const uint8_t>, ReadError> Reader::read_str() {
  auto m = marker();
  if (!m) return fail(m.error());
  uint64_t len = 0;
  if ((*m & 0xe0) == 0xa0) {
    len = *m & 0x1f;
  } else {
    size_t len_bytes = 0;
    switch (*m) {
      case 0xd9: len_bytes = 1; break;
      case 0xda: len_bytes = 2; break;
      case 0xdb: len_bytes = 4; break;
      default: return fail(ReadError::TypeMismatch);
    }
    auto l = be(len_bytes);
    if (!l) return fail(l.error());
    len = *l;
  }
  std::span<const uint8_t> data;
  if (!take(static_cast<size_t>(len), data)) return fail(ReadError::DataRead);
  return data;
}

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

// Minimal MessagePack reading and writing over byte spans, for the formats
// whose exact bytes and error texts we fix ourselves (voice datagrams, room
// messages), and the one table of what each marker byte announces. Pure: no
// allocation on the read path, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vorn::msgpack_io {

// ---- Markers ----
//
// Every value is a marker byte, then a big-endian length or count field (for
// the 8/16/32 forms), then data bytes, then, for arrays and maps, the nested
// values.

enum class Family : uint8_t { Nil, Boolean, Integer, Float, String, Binary, Array, Map, Extension, Unassigned };

struct MarkerInfo {
  Family family = Family::Unassigned;
  uint8_t length_field = 0;   // bytes of the length or count field: 0, 1, 2 or 4
  uint8_t inline_length = 0;  // the length or count a fix marker holds (fixstr, fixarray, fixmap, fixext)
  uint8_t data = 0;           // data bytes besides the announced length: a fixed-size value, or an ext type byte
  bool is_signed = false;     // an integer marker of the signed forms (negative fixint, int8 to int64)
};

namespace detail {
constexpr MarkerInfo make_marker_info(uint8_t m) {
  using F = Family;
  if (m <= 0x7f) return {F::Integer};
  if (m <= 0x8f) return {F::Map, 0, static_cast<uint8_t>(m & 0x0f)};
  if (m <= 0x9f) return {F::Array, 0, static_cast<uint8_t>(m & 0x0f)};
  if (m <= 0xbf) return {F::String, 0, static_cast<uint8_t>(m & 0x1f)};
  if (m >= 0xe0) return {F::Integer, 0, 0, 0, true};
  switch (m) {
    case 0xc0: return {F::Nil};
    case 0xc2: case 0xc3: return {F::Boolean};
    case 0xc4: return {F::Binary, 1};
    case 0xc5: return {F::Binary, 2};
    case 0xc6: return {F::Binary, 4};
    case 0xc7: return {F::Extension, 1, 0, 1};
    case 0xc8: return {F::Extension, 2, 0, 1};
    case 0xc9: return {F::Extension, 4, 0, 1};
    case 0xca: return {F::Float, 0, 0, 4};
    case 0xcb: return {F::Float, 0, 0, 8};
    case 0xcc: return {F::Integer, 0, 0, 1};
    case 0xcd: return {F::Integer, 0, 0, 2};
    case 0xce: return {F::Integer, 0, 0, 4};
    case 0xcf: return {F::Integer, 0, 0, 8};
    case 0xd0: return {F::Integer, 0, 0, 1, true};
    case 0xd1: return {F::Integer, 0, 0, 2, true};
    case 0xd2: return {F::Integer, 0, 0, 4, true};
    case 0xd3: return {F::Integer, 0, 0, 8, true};
    case 0xd4: return {F::Extension, 0, 1, 1};
    case 0xd5: return {F::Extension, 0, 2, 1};
    case 0xd6: return {F::Extension, 0, 4, 1};
    case 0xd7: return {F::Extension, 0, 8, 1};
    case 0xd8: return {F::Extension, 0, 16, 1};
    case 0xd9: return {F::String, 1};
    case 0xda: return {F::String, 2};
    case 0xdb: return {F::String, 4};
    case 0xdc: return {F::Array, 2};
    case 0xdd: return {F::Array, 4};
    case 0xde: return {F::Map, 2};
    case 0xdf: return {F::Map, 4};
    default: return {F::Unassigned};  // 0xc1, never used
  }
}

constexpr std::array<MarkerInfo, 256> make_marker_table() {
  std::array<MarkerInfo, 256> table{};
  for (size_t m = 0; m < table.size(); ++m) table[m] = make_marker_info(static_cast<uint8_t>(m));
  return table;
}
}  // namespace detail

inline constexpr std::array<MarkerInfo, 256> kMarkers = detail::make_marker_table();

constexpr const MarkerInfo& marker_info(uint8_t marker) { return kMarkers[marker]; }

// What follows a value's header: data bytes to skip and nested values.
struct Extent {
  uint64_t data = 0;
  uint64_t children = 0;
};

// The extent of a value whose marker is `info` and whose length or count
// (from its length field, or inline) is `length`.
constexpr Extent extent(const MarkerInfo& info, uint64_t length) {
  switch (info.family) {
    case Family::String:
    case Family::Binary:
    case Family::Extension: return {info.data + length, 0};
    case Family::Array: return {0, length};
    case Family::Map: return {0, 2 * length};
    default: return {info.data, 0};
  }
}

// ---- Reading ----

enum class ReadError : uint8_t {
  MarkerRead,    // input ended before a marker
  DataRead,      // input ended inside a value
  TypeMismatch,  // the marker is not of the expected type
  OutOfRange,    // an integer does not fit the target type
};

std::string_view message(ReadError error);

// A read position over borrowed bytes.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  std::span<const uint8_t> rest() const { return bytes_.subspan(pos_); }

  // A positive fixint (0x00..0x7f) and nothing else.
  Result<uint8_t, ReadError> read_pfix();
  // Any integer form whose value fits the target.
  Result<uint64_t, ReadError> read_uint(uint64_t max);
  Result<int64_t, ReadError> read_int(int64_t min, int64_t max);
  Result<uint32_t, ReadError> read_array_len();
  Result<uint32_t, ReadError> read_map_len();
  Result<bool, ReadError> read_bool();
  Result<std::span<const uint8_t>, ReadError> read_bin();
  // Skips one complete value of any type (nested containers included).
  Result<void, ReadError> skip_value();

  // Reads an integer of any form; `negative` tells which member holds it.
  struct AnyInt {
    bool negative;
    uint64_t u;
    int64_t i;
    bool uint64_form;  // written with the 0xcf marker
  };
  Result<AnyInt, ReadError> read_any_int();

  // The next marker without consuming it.
  Result<uint8_t, ReadError> peek_marker() const;
  // A str-family value (bytes as written; the caller checks the encoding).
  Result<std::span<const uint8_t>, ReadError> read_str();

 private:
  Result<uint8_t, ReadError> marker();
  // A marker of `family` and its length or count.
  Result<uint64_t, ReadError> header(Family family);
  bool take(size_t n, std::span<const uint8_t>& out);
  Result<uint64_t, ReadError> be(size_t n);

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// ---- Writing ----

// Appends MessagePack values in their most compact forms (unless stated),
// either to a growable buffer or into a fixed one. A fixed buffer that runs
// out marks the writer as overflowed and takes no further bytes.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : vec_(&out) {}
  explicit Writer(std::span<uint8_t> out) : fixed_(out) {}

  bool overflowed() const { return overflowed_; }
  // Bytes written into a fixed buffer.
  size_t written() const { return len_; }

  void uint(uint64_t value);
  void sint(int64_t value);
  void uint32_fixed(uint32_t value);  // always 0xce and 4 bytes
  void array_header(uint32_t len);
  void map_header(uint32_t len);
  void boolean(bool value);
  void bin(std::span<const uint8_t> data);
  void raw(std::span<const uint8_t> data);
  void str(std::string_view text);  // fixstr, str8, str16 or str32
  void nil();
  void float64(double value);  // always 0xcb and 8 bytes

 private:
  void be(uint64_t value, size_t n);
  void put(uint8_t byte);

  std::vector<uint8_t>* vec_ = nullptr;
  std::span<uint8_t> fixed_;
  size_t len_ = 0;
  bool overflowed_ = false;
};

}  // namespace vorn::msgpack_io

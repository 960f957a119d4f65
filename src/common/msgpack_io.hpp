// Minimal MessagePack reading and writing over byte spans, for the formats
// whose exact bytes and error texts we fix ourselves (voice datagrams). Pure:
// no allocation on the read path, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vorn::msgpack_io {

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
  bool take(size_t n, std::span<const uint8_t>& out);
  Result<uint64_t, ReadError> be(size_t n);

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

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

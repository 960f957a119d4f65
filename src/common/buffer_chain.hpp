// Immutable shared byte buffers and a chain of them with a cursor that reads
// across buffer boundaries, so that a frame or message split over several
// received chunks is decoded in place. Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vorn {

// A reference-counted, immutable view of bytes. Copies and slices share the
// storage; nothing is copied after construction.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<uint8_t> data);
  static Bytes copy_from(std::span<const uint8_t> data);
  static Bytes copy_from(std::string_view text);

  const uint8_t* data() const { return storage_ ? storage_->data() + offset_ : nullptr; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data(), size_}; }
  uint8_t operator[](size_t i) const { return data()[i]; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }

  // `length` bytes from `offset`, sharing the storage. Both are clamped to
  // the buffer.
  Bytes slice(size_t offset, size_t length) const;

  friend bool operator==(const Bytes& a, const Bytes& b);

 private:
  std::shared_ptr<const std::vector<uint8_t>> storage_;
  size_t offset_ = 0;
  size_t size_ = 0;
};

class ChainCursor;

// A queue of received chunks, read from the front.
class BufferChain {
 public:
  BufferChain() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t chunk_count() const { return chunks_.size(); }

  // Appends a chunk; empty chunks are ignored.
  void push(Bytes chunk);
  // Drops up to `n` bytes from the front.
  void advance(size_t n);
  // Removes the first `n` bytes (at most size()) and returns them; without a
  // copy when they lie inside the first chunk.
  Bytes split_to(size_t n);
  // Removes everything and returns it as one buffer.
  Bytes take_all() { return split_to(size_); }

  // A cursor over the whole chain, starting at the front.
  ChainCursor cursor() const;

 private:
  friend class ChainCursor;
  std::deque<Bytes> chunks_;
  size_t size_ = 0;
};

// A read position over a buffer chain, optionally limited to a length. The
// chain must not change while the cursor is in use. Every read checks the
// bounds; a failed read leaves the cursor where it was.
class ChainCursor {
 public:
  explicit ChainCursor(const BufferChain& chain);

  // Bytes left before the end of the chain or the limit.
  size_t remaining() const { return remaining_; }
  // Bytes consumed since the cursor was made.
  size_t position() const { return consumed_; }

  std::optional<uint8_t> peek_u8() const;
  std::optional<uint8_t> read_u8();
  // Copies exactly out.size() bytes.
  bool read_into(std::span<uint8_t> out);
  // Exactly `n` bytes as one buffer: shared when they lie inside one chunk,
  // copied otherwise.
  std::optional<Bytes> read_bytes(size_t n);
  bool skip(size_t n);

  // A cursor at this position that sees at most `n` bytes (the caller checks
  // n <= remaining()). Reads through it do not move this cursor.
  ChainCursor limited(size_t n) const;

 private:
  void step(size_t n);

  const BufferChain* chain_;
  size_t chunk_ = 0;   // index of the current chunk
  size_t offset_ = 0;  // offset inside the current chunk
  size_t remaining_ = 0;
  size_t consumed_ = 0;
};

}  // namespace vorn

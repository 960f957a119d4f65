/*
 * Implements shared byte views and a queue of received chunks. Bytes shares one immutable vector
 * through a shared_ptr, with an offset and a size. BufferChain holds only non-empty Bytes in a
 * deque, together with their total size. ChainCursor walks the chain by chunk index and offset,
 * copying only when a read crosses a chunk boundary. split_to and read_bytes return a shared slice
 * when the range lies inside one chunk, and join into a new buffer otherwise.
 */
#include "common/buffer_chain.hpp"

#include <algorithm>
#include <cstring>

namespace vorn {

Bytes::Bytes(std::vector<uint8_t> data)
    : storage_(std::make_shared<const std::vector<uint8_t>>(std::move(data))),
      offset_(0),
      size_(storage_->size()) {}

Bytes Bytes::copy_from(std::span<const uint8_t> data) {
  return Bytes(std::vector<uint8_t>(data.begin(), data.end()));
}

Bytes Bytes::copy_from(std::string_view text) {
  return Bytes(std::vector<uint8_t>(text.begin(), text.end()));
}

// Example: on a 10-byte buffer, slice(4, 100) gives offset 4 and size 6, and slice(12, 3) clamps
// the offset to 10 and gives an empty view.
Bytes Bytes::slice(size_t offset, size_t length) const {
  Bytes out;
  offset = std::min(offset, size_);
  out.storage_ = storage_;
  out.offset_ = offset_ + offset;
  out.size_ = std::min(length, size_ - offset);
  return out;
}

bool operator==(const Bytes& a, const Bytes& b) {
  // The comparison is skipped for empty buffers, because data() is null for a default-constructed
  // one.
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
}

void BufferChain::push(Bytes chunk) {
  // Keeping every chunk non-empty lets advance and ChainCursor::step move forward without having
  // to skip zero-length chunks.
  if (chunk.empty()) return;
  size_ += chunk.size();
  chunks_.push_back(std::move(chunk));
}

void BufferChain::advance(size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  while (n > 0) {
    Bytes& front = chunks_.front();
    // A partly consumed front chunk is replaced by a shared slice of its tail, so no bytes are
    // copied.
    if (n < front.size()) {
      front = front.slice(n, front.size() - n);
      return;
    }
    n -= front.size();
    chunks_.pop_front();
  }
}

Bytes BufferChain::split_to(size_t n) {
  n = std::min(n, size_);
  if (n == 0) return {};
  // Within the first chunk the result is a slice of it; otherwise the bytes are gathered across
  // chunks into one new buffer.
  if (n <= chunks_.front().size()) {
    Bytes out = chunks_.front().slice(0, n);
    advance(n);
    return out;
  }
  std::vector<uint8_t> joined(n);
  ChainCursor c = cursor();
  c.read_into(joined);
  advance(n);
  return Bytes(std::move(joined));
}

ChainCursor BufferChain::cursor() const { return ChainCursor(*this); }

ChainCursor::ChainCursor(const BufferChain& chain) : chain_(&chain), remaining_(chain.size()) {}

// The caller has already checked n against remaining_. When a chunk is used up exactly, the
// position moves to offset 0 of the next chunk.
void ChainCursor::step(size_t n) {
  remaining_ -= n;
  consumed_ += n;
  while (n > 0) {
    const size_t in_chunk = chain_->chunks_[chunk_].size() - offset_;
    if (n < in_chunk) {
      offset_ += n;
      return;
    }
    n -= in_chunk;
    ++chunk_;
    offset_ = 0;
  }
}

std::optional<uint8_t> ChainCursor::peek_u8() const {
  if (remaining_ == 0) return std::nullopt;
  return chain_->chunks_[chunk_][offset_];
}

std::optional<uint8_t> ChainCursor::read_u8() {
  auto b = peek_u8();
  if (b) step(1);
  return b;
}

// The copy uses local position variables and moves the cursor only at the end through step. An
// oversized request returns false before any byte is touched.
bool ChainCursor::read_into(std::span<uint8_t> out) {
  if (out.size() > remaining_) return false;
  size_t done = 0;
  size_t chunk = chunk_;
  size_t offset = offset_;
  while (done < out.size()) {
    const Bytes& c = chain_->chunks_[chunk];
    const size_t n = std::min(out.size() - done, c.size() - offset);
    std::memcpy(out.data() + done, c.data() + offset, n);
    done += n;
    ++chunk;
    offset = 0;
  }
  step(out.size());
  return true;
}

std::optional<Bytes> ChainCursor::read_bytes(size_t n) {
  if (n > remaining_) return std::nullopt;
  // An empty read returns at once, because at the end of the chain chunk_ may index past the last
  // chunk.
  if (n == 0) return Bytes();
  const Bytes& c = chain_->chunks_[chunk_];
  if (n <= c.size() - offset_) {
    Bytes out = c.slice(offset_, n);
    step(n);
    return out;
  }
  std::vector<uint8_t> joined(n);
  read_into(joined);
  return Bytes(std::move(joined));
}

bool ChainCursor::skip(size_t n) {
  if (n > remaining_) return false;
  step(n);
  return true;
}

// consumed_ restarts at zero, so position() on the new cursor counts from this point.
ChainCursor ChainCursor::limited(size_t n) const {
  ChainCursor c = *this;
  c.remaining_ = std::min(n, remaining_);
  c.consumed_ = 0;
  return c;
}

}  // namespace vorn

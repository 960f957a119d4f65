// The application's handles on one QUIC stream: the sending half and the
// receiving half, each an awaitable view on the stream's buffers inside the
// connection. A handle keeps its connection alive; dropping the sending half
// finishes the stream, dropping an unfinished receiving half stops it.
// Every method must run on the connection's executor.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/buffer_chain.hpp"
#include "transport/quic/error.hpp"
#include "transport/quic/event.hpp"
#include "transport/quic/session.hpp"
#include "common/result.hpp"

namespace vorn::quic {

class Connection;

// Wake-ups of the coroutines that wait on one stream.
struct StreamWaiters {
  explicit StreamWaiters(const asio::any_io_executor& ex) : rx(ex), tx(ex) {}
  Event rx;
  Event tx;
};

// What both halves hold: the connection, the stream's state and its waiters.
struct StreamRef {
  std::shared_ptr<Connection> conn;
  StreamPtr state;
  std::shared_ptr<StreamWaiters> waiters;
};

// The sending half of a stream.
class SendStream {
 public:
  SendStream() = default;
  explicit SendStream(StreamRef ref);
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&& other) noexcept;
  ~SendStream();

  bool valid() const { return ref_.state != nullptr; }
  int64_t id() const { return ref_.state->id; }
  // Queues all bytes, waiting while the stream's send buffer is full.
  asio::awaitable<Result<void, WriteError>> write_all(std::span<const uint8_t> data);
  asio::awaitable<Result<void, WriteError>> write_chunk(Bytes chunk);
  // Larger values are sent first; equal values share the connection in turn.
  void set_priority(int32_t priority) { ref_.state->priority = priority; }
  int32_t priority() const { return ref_.state->priority; }
  // Ends the stream after the queued bytes.
  Result<void, WriteError> finish();
  void reset(uint64_t code);
  // Waits until the peer stops the stream (its code) or every byte including
  // the end was acknowledged (nullopt); fails when the connection ends first.
  asio::awaitable<Result<std::optional<uint64_t>, WriteError>> stopped();

 private:
  void release();
  StreamRef ref_;
};

// The receiving half of a stream.
class RecvStream {
 public:
  RecvStream() = default;
  explicit RecvStream(StreamRef ref);
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&& other) noexcept;
  ~RecvStream();

  bool valid() const { return ref_.state != nullptr; }
  int64_t id() const { return ref_.state->id; }
  // The next chunk of at most `max` bytes, or nullopt at the end of the stream.
  asio::awaitable<Result<std::optional<Bytes>, ReadError>> read_chunk(size_t max = SIZE_MAX);
  // Fills `out` up to its size; nullopt at the end of the stream.
  asio::awaitable<Result<std::optional<size_t>, ReadError>> read(std::span<uint8_t> out);
  // Fills `out` completely; the end of the stream first is FinishedEarly.
  asio::awaitable<Result<void, ReadError>> read_exact(std::span<uint8_t> out);
  void stop(uint64_t code);
  // True once the end of the stream was read.
  bool finished() const { return seen_end_; }

 private:
  void release();
  // Data, the end or a reset is there now (no wait needed).
  bool readable_now() const;
  // Waits until data, the end or an error is there; an error ends the read.
  asio::awaitable<Result<void, ReadError>> wait_readable();
  StreamRef ref_;
  bool seen_end_ = false;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

}  // namespace vorn::quic

/*
 * Awaitable send and receive handles over one stream's state inside a QUIC connection. Each handle
 * copies its StreamRef, registers with the session when built and unregisters in release(), which
 * also finishes an untouched sending half or stops an unfinished receiving half. Writers wait on
 * the tx event while the send buffer is full. Readers wait on the rx event until data, the end, a
 * reset or a local stop appears, then take bytes from the queued chunks and report them to the
 * session with consumed(). Every session call that changes stream state is followed by
 * after_session_call().
 */
#include "transport/quic/stream.hpp"

#include "transport/quic/asio.hpp"  // before any other asio user

#include <algorithm>
#include <cstring>

#include "transport/quic/connection.hpp"

namespace vorn::quic {

// ---------------------------------------------------------------------------
// sending half

SendStream::SendStream(StreamRef ref) : ref_(std::move(ref)) { ref_.conn->session().add_handle(*ref_.state); }

// Releasing the current stream first finishes or stops it before the other handle's stream is
// taken over; the self-check keeps a self-move from releasing the stream it would then keep.
SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    release();
    ref_ = std::move(other.ref_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

// Runs from the destructor and move assignment; an empty handle (default-built or already
// released) returns at once, so each stream taken is released once. Clearing ref_ drops this
// handle's share of the connection, state and waiters.
void SendStream::release() {
  if (!ref_.state) return;
  auto& session = ref_.conn->session();
  // Dropping the sending half ends the stream cleanly.
  if (!ref_.state->fin_requested && !ref_.state->tx_reset) (void)session.finish_stream(*ref_.state);
  session.release_handle(*ref_.state);
  ref_.conn->after_session_call();
  ref_ = {};
}

// The loop rechecks can_write after every wake-up because a reset, stop or closed connection may
// arrive while waiting; a wait that returns false ends the write with a default WriteError.
// Fullness is only checked before writing, so once there is any room the whole chunk is queued,
// which is why write_all splits large data.
asio::awaitable<Result<void, WriteError>> SendStream::write_chunk(Bytes chunk) {
  StreamRef ref = ref_;  // the stream outlives a handle moved away meanwhile
  Session& session = ref.conn->session();
  for (;;) {
    if (auto ok = session.can_write(*ref.state); !ok) co_return ok;
    if (!session.send_buffer_full(*ref.state)) break;
    bool woke = co_await ref.waiters->tx.wait();
    if (!woke) co_return fail(WriteError{});
  }
  session.write_stream(*ref.state, std::move(chunk));
  ref.conn->after_session_call();
  co_return Result<void, WriteError>{};
}

asio::awaitable<Result<void, WriteError>> SendStream::write_all(std::span<const uint8_t> data) {
  // Large writes go in pieces so one stream does not hog the send buffer.
  constexpr size_t kPiece = 64 * 1024;
  while (!data.empty()) {
    // Example: 150000 bytes go as chunks of 65536, 65536 and 18928. A failed piece ends the call,
    // and pieces already queued stay queued.
    size_t n = std::min(kPiece, data.size());
    auto r = co_await write_chunk(Bytes::copy_from(data.first(n)));
    if (!r) co_return r;
    data = data.subspan(n);
  }
  co_return Result<void, WriteError>{};
}

// Dereferences the state without a check, so finish and reset need a valid handle; afterwards
// release no longer finishes the stream itself.
Result<void, WriteError> SendStream::finish() {
  auto r = ref_.conn->session().finish_stream(*ref_.state);
  ref_.conn->after_session_call();
  return r;
}

void SendStream::reset(uint64_t code) {
  ref_.conn->session().reset_stream(*ref_.state, code);
  ref_.conn->after_session_call();
}

// The checks run in order: a peer stop wins over an acknowledged end, and a sent end with an empty
// send buffer counts as done once the transport has closed, before any close reason of the
// connection is turned into ConnectionLost.
asio::awaitable<Result<std::optional<uint64_t>, WriteError>> SendStream::stopped() {
  StreamRef ref = ref_;
  const StreamState& s = *ref.state;
  for (;;) {
    if (s.tx_stopped) co_return std::optional<uint64_t>(*s.tx_stopped);
    if (s.fin_acked || (s.fin_sent && s.tx.empty() && s.transport_closed)) co_return std::optional<uint64_t>{};
    if (auto e = ref.conn->close_reason()) co_return fail(WriteError{WriteError::Kind::ConnectionLost, 0, *e});
    bool woke = co_await ref.waiters->tx.wait();
    if (!woke) co_return fail(WriteError{});
  }
}

// ---------------------------------------------------------------------------
// receiving half

RecvStream::RecvStream(StreamRef ref) : ref_(std::move(ref)) { ref_.conn->session().add_handle(*ref_.state); }

// seen_end_ moves along with the stream so the new owner's release knows whether the end was
// already read.
RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    ref_ = std::move(other.ref_);
    seen_end_ = other.seen_end_;
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

// seen_end_ is set only when a read returns the end, so a handle dropped after reading part of the
// data, or none, sends a stop with code 0 unless the peer has reset.
void RecvStream::release() {
  if (!ref_.state) return;
  auto& session = ref_.conn->session();
  // Dropping an unfinished receiving half tells the peer to stop sending.
  if (!seen_end_ && !ref_.state->rx_reset) session.stop_stream(*ref_.state, 0);
  session.release_handle(*ref_.state);
  ref_.conn->after_session_call();
  ref_ = {};
}

void RecvStream::stop(uint64_t code) {
  ref_.conn->session().stop_stream(*ref_.state, code);
  ref_.conn->after_session_call();
}

// A local stop makes the stream never readable, so wait_readable then fails with a default
// ReadError.
bool RecvStream::readable_now() const {
  const StreamState& s = *ref_.state;
  return !s.rx_stopped && (!s.rx.empty() || s.rx_fin || s.rx_reset);
}

asio::awaitable<Result<void, ReadError>> RecvStream::wait_readable() {
  StreamRef ref = ref_;
  const StreamState& s = *ref.state;
  for (;;) {
    if (s.rx_stopped) co_return fail(ReadError{});
    if (!s.rx.empty() || s.rx_fin || s.rx_reset) co_return Result<void, ReadError>{};
    if (auto e = ref.conn->close_reason()) co_return fail(ReadError{ReadError::Kind::ConnectionLost, 0, *e});
    bool woke = co_await ref.waiters->rx.wait();
    if (!woke) co_return fail(ReadError{});
  }
}

asio::awaitable<Result<std::optional<Bytes>, ReadError>> RecvStream::read_chunk(size_t max) {
  StreamRef ref = ref_;
  if (!readable_now()) {
    auto ready = co_await wait_readable();
    if (!ready) co_return fail(ready.error());
  }
  StreamState& s = *ref.state;
  // Buffered data is handed out before a reset or the end is reported. rx_front_used is the offset
  // into the first queued chunk: with a 100-byte front chunk, used 30 and max 50, the slice is
  // bytes 30 to 79 and used becomes 80; the next call takes the last 20, pops the chunk and resets
  // the offset to 0.
  if (!s.rx.empty()) {
    Bytes& front = s.rx.front();
    size_t n = std::min(front.size() - s.rx_front_used, max);
    Bytes out = front.slice(s.rx_front_used, n);
    s.rx_front_used += n;
    if (s.rx_front_used == front.size()) {
      s.rx.pop_front();
      s.rx_front_used = 0;
    }
    ref.conn->session().consumed(s, n);
    ref.conn->after_session_call();
    co_return std::optional<Bytes>(std::move(out));
  }
  // Only reached with nothing buffered: a reset reports the peer's code, otherwise the end has
  // arrived and nullopt is returned.
  if (s.rx_reset) co_return fail(ReadError{ReadError::Kind::Reset, *s.rx_reset, {}});
  seen_end_ = true;
  co_return std::optional<Bytes>{};
}

// An empty span returns 0 without waiting. After at most one wait, bytes are copied from as many
// queued chunks as fit, so fewer than out.size() may come back: with out of 10 and chunks of 4 and
// 8 queued, all 4 are copied, then 6 of the 8, leaving the offset at 6.
asio::awaitable<Result<std::optional<size_t>, ReadError>> RecvStream::read(std::span<uint8_t> out) {
  StreamRef ref = ref_;
  if (out.empty()) co_return std::optional<size_t>(0);
  if (!readable_now()) {
    auto ready = co_await wait_readable();
    if (!ready) co_return fail(ready.error());
  }
  StreamState& s = *ref.state;
  if (!s.rx.empty()) {
    size_t copied = 0;
    while (copied < out.size() && !s.rx.empty()) {
      Bytes& front = s.rx.front();
      size_t n = std::min(front.size() - s.rx_front_used, out.size() - copied);
      std::memcpy(out.data() + copied, front.data() + s.rx_front_used, n);
      copied += n;
      s.rx_front_used += n;
      if (s.rx_front_used == front.size()) {
        s.rx.pop_front();
        s.rx_front_used = 0;
      }
    }
    ref.conn->session().consumed(s, copied);
    ref.conn->after_session_call();
    co_return std::optional<size_t>(copied);
  }
  if (s.rx_reset) co_return fail(ReadError{ReadError::Kind::Reset, *s.rx_reset, {}});
  seen_end_ = true;
  co_return std::optional<size_t>{};
}

// Each read advances out by the count returned; if the end arrives first, the bytes read so far
// stay in out but the call fails with FinishedEarly.
asio::awaitable<Result<void, ReadError>> RecvStream::read_exact(std::span<uint8_t> out) {
  while (!out.empty()) {
    auto r = co_await read(out);
    if (!r) co_return fail(r.error());
    if (!*r) co_return fail(ReadError{ReadError::Kind::FinishedEarly, 0, {}});
    out = out.subspan(**r);
  }
  co_return Result<void, ReadError>{};
}

}  // namespace vorn::quic

// Unidirectional streams of a WebTransport session: sorting the streams the
// server opens (its control stream, QPACK streams, WebTransport streams),
// the credit for how many the server may keep open, and opening our own.
#pragma once

#include "common/quic/asio.hpp"  // before any other asio user
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/buffer_chain.hpp"
#include "common/codec/framing.hpp"
#include "common/codec/messages.hpp"
#include "common/h3/constants.hpp"
#include "common/quic/connection.hpp"
#include "common/quic/event.hpp"
#include "common/result.hpp"

namespace vorn::h3 {

// Counts the server's open WebTransport streams and adapts the stream credit:
// grows it by 10 when 10 or fewer slots are left, shrinks it by 20 when more
// than 29 are free. The transport is told each new limit under the lock.
class OpenUniStreamTracker {
 public:
  using SetLimit = std::function<void(uint32_t)>;
  explicit OpenUniStreamTracker(SetLimit set_limit) : set_limit_(std::move(set_limit)) {}

  void accepted();
  void dropped();
  uint32_t open() const;
  uint32_t limit() const;

 private:
  mutable std::mutex mutex_;
  uint32_t open_ = 0;
  uint32_t limit_ = 20;
  SetLimit set_limit_;
};

// Cuts a receive stream into MessagePack objects, keeping bytes received
// beyond the last object for the next read.
class MsgPackStreamReader {
 public:
  explicit MsgPackStreamReader(quic::RecvStream stream) : stream_(std::move(stream)) {}

  // The next complete object's bytes; nothing at a clean end of stream.
  asio::awaitable<Result<std::optional<Bytes>, codec::DecodeError>> next();
  quic::RecvStream& stream() { return stream_; }
  const BufferChain& buffered() const { return chain_; }

 private:
  quic::RecvStream stream_;
  BufferChain chain_;
  codec::MsgPackBytesDecoder decoder_{codec::kMaxRoomMessageSize};
};

// A WebTransport stream the server opened: its hello and the rest of it.
struct IncomingUniStream {
  codec::UniHello hello;
  MsgPackStreamReader reader;
  std::shared_ptr<void> tracked;  // counts the stream as open until dropped
};

// Accepts the server's unidirectional streams in the background from the
// moment it is made; handles the HTTP/3 ones itself and yields the
// WebTransport ones.
class UniStreamAcceptor {
 public:
  explicit UniStreamAcceptor(std::shared_ptr<quic::Connection> conn);
  ~UniStreamAcceptor();
  UniStreamAcceptor(const UniStreamAcceptor&) = delete;
  UniStreamAcceptor& operator=(const UniStreamAcceptor&) = delete;

  // The next WebTransport stream, or the connection's error once it ended.
  asio::awaitable<Result<IncomingUniStream, quic::ConnectionError>> next();
  const OpenUniStreamTracker& tracker() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

std::unique_ptr<UniStreamAcceptor> accept_uni_streams(std::shared_ptr<quic::Connection> conn);

// Opens a QUIC unidirectional stream and writes 0x54 and the session identifier.
asio::awaitable<Result<quic::SendStream, std::string>> open_webtransport_uni_stream(
    std::shared_ptr<quic::Connection> conn, uint64_t session_id);

}  // namespace vorn::h3

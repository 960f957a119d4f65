// Room messages on WebTransport streams: cutting a receive stream into
// MessagePack objects, each bounded by the stream's limit, and the socket
// streams the server opens, each headed by a UniHello.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "common/buffer_chain.hpp"
#include "common/codec/framing.hpp"
#include "common/codec/messages.hpp"
#include "transport/quic/event.hpp"
#include "transport/quic/stream.hpp"
#include "common/result.hpp"
#include "transport/webtransport/session.hpp"

namespace vorn::room {

// Cuts a receive stream into MessagePack objects, keeping bytes received
// beyond the last object for the next read. An object announcing or growing
// beyond `max_object` bytes ends the reading with an error.
class MsgPackStreamReader {
 public:
  explicit MsgPackStreamReader(quic::RecvStream stream, size_t max_object = codec::kMaxRoomMessageSize)
      : stream_(std::move(stream)), max_object_(max_object), decoder_(max_object) {}

  // The next complete object's bytes; nothing at a clean end of stream.
  asio::awaitable<Result<std::optional<Bytes>, codec::DecodeError>> next();
  quic::RecvStream& stream() { return stream_; }
  const BufferChain& buffered() const { return chain_; }
  // Between objects only.
  void set_max_object(size_t max_object) {
    max_object_ = max_object;
    decoder_ = codec::MsgPackBytesDecoder(max_object);
  }

 private:
  quic::RecvStream stream_;
  size_t max_object_;
  BufferChain chain_;
  codec::MsgPackBytesDecoder decoder_;
};

// A socket stream the server opened: its hello and the rest of it.
struct IncomingUniStream {
  codec::UniHello hello;
  MsgPackStreamReader reader;
  std::shared_ptr<void> tracked;  // counts the stream as open until dropped
};

// Takes the WebTransport streams the server opens on a session and reads
// each one's UniHello (within `hello_timeout`, at most codec::kMaxSocketHelloSize
// bytes) in a task of the session; a stream without a valid hello is
// stopped. Keeps no strong reference to the session.
class UniStreamAcceptor {
 public:
  static constexpr std::chrono::seconds kDefaultHelloTimeout{10};

  explicit UniStreamAcceptor(const std::shared_ptr<webtransport::Session>& session,
                             std::chrono::milliseconds hello_timeout = kDefaultHelloTimeout);
  ~UniStreamAcceptor();
  UniStreamAcceptor(const UniStreamAcceptor&) = delete;
  UniStreamAcceptor& operator=(const UniStreamAcceptor&) = delete;

  // The next socket stream, or the connection's error once it ended.
  asio::awaitable<Result<IncomingUniStream, quic::ConnectionError>> next();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorn::room

// Errors of the QUIC transport, each kind told apart by callers, with display
// texts that reach users inside the connection-setup and session errors.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::quic {

struct ConnectionError {
  enum class Kind {
    VersionMismatch,    // the server speaks no QUIC version we do
    TransportError,     // a transport-level error (code, reason), raised locally or by the peer
    ConnectionClosed,   // the peer closed with a transport error code
    ApplicationClosed,  // the peer closed with an application error code
    Reset,              // stateless reset from the peer
    TimedOut,           // idle timeout, or the handshake never finished
    LocallyClosed,      // we closed it
  };
  Kind kind = Kind::LocallyClosed;
  uint64_t code = 0;
  std::string reason;

  std::string message() const;
  // True for transport error codes 0x100..0x1ff: a TLS alert.
  bool is_crypto_error() const {
    return (kind == Kind::TransportError || kind == Kind::ConnectionClosed) && code >= 0x100 &&
           code <= 0x1ff;
  }
};

struct WriteError {
  enum class Kind {
    Stopped,         // the peer stopped the stream (code)
    ConnectionLost,  // the connection ended (connection)
    ClosedStream,    // the stream was already finished or reset by us
  };
  Kind kind = Kind::ClosedStream;
  uint64_t code = 0;
  ConnectionError connection;

  std::string message() const;
};

struct ReadError {
  enum class Kind {
    Reset,           // the peer reset the stream (code)
    ConnectionLost,  // the connection ended (connection)
    ClosedStream,    // we stopped the stream
    FinishedEarly,   // an exact read met the end of the stream
  };
  Kind kind = Kind::ClosedStream;
  uint64_t code = 0;
  ConnectionError connection;

  std::string message() const;
};

struct DatagramError {
  enum class Kind {
    UnsupportedByPeer,  // the peer accepts no datagrams
    TooLarge,           // larger than the largest datagram that fits now
    ConnectionLost,
  };
  Kind kind = Kind::UnsupportedByPeer;
  ConnectionError connection;

  std::string message() const;
};

// Failure to open a stream.
using OpenError = ConnectionError;

}  // namespace vorn::quic

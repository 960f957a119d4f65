/*
 * Builds the display texts for the transport's error kinds. Each message() switches over its kind:
 * transport error codes are printed in hex, application codes in decimal, and the reason is
 * appended when there is one. Stream and datagram errors embed the connection's own message when
 * the connection was lost.
 */
#include "transport/quic/error.hpp"

#include <fmt/format.h>

namespace vorn::quic {

namespace {

// The reason is appended after ": " only when it is non-empty. For example, code 0xa with reason
// "bad frame" gives "transport error 0xa: bad frame", and with no reason "transport error 0xa".
std::string with_reason(std::string head, const std::string& reason) {
  if (!reason.empty()) {
    head += ": ";
    head += reason;
  }
  return head;
}

}  // namespace

std::string ConnectionError::message() const {
  switch (kind) {
    case Kind::VersionMismatch:
      return "peer doesn't implement any supported version";
    case Kind::TransportError:
      return with_reason(fmt::format("transport error 0x{:x}", code), reason);
    case Kind::ConnectionClosed:
      return with_reason(fmt::format("aborted by peer: transport error 0x{:x}", code), reason);
    case Kind::ApplicationClosed:
      // Application codes are printed in decimal, unlike the hex transport codes above.
      return with_reason(fmt::format("closed by peer: {}", code), reason);
    case Kind::Reset:
      return "reset by peer";
    case Kind::TimedOut:
      return "timed out";
    case Kind::LocallyClosed:
      return "closed";
  }
  // Every case returns, so this is reached only for a value outside the enumerators.
  return "closed";
}

std::string WriteError::message() const {
  switch (kind) {
    case Kind::Stopped:
      return fmt::format("sending stopped by peer: error {}", code);
    case Kind::ConnectionLost:
      return fmt::format("connection lost: {}", connection.message());
    case Kind::ClosedStream:
      return "closed stream";
  }
  return "closed stream";
}

std::string ReadError::message() const {
  switch (kind) {
    case Kind::Reset:
      return fmt::format("stream reset by peer: error {}", code);
    case Kind::ConnectionLost:
      return fmt::format("connection lost: {}", connection.message());
    case Kind::ClosedStream:
      return "closed stream";
    case Kind::FinishedEarly:
      return "the stream finished early";
  }
  return "closed stream";
}

std::string DatagramError::message() const {
  switch (kind) {
    case Kind::UnsupportedByPeer:
      return "datagrams not supported by peer";
    case Kind::TooLarge:
      return "datagram too large";
    case Kind::ConnectionLost:
      return fmt::format("connection lost: {}", connection.message());
  }
  return "datagram error";
}

}  // namespace vorn::quic

/*
 * Runs the HTTP/3 control streams of a session. It opens the client's own stream and sends its
 * stream type and SETTINGS, and checks that the server's stream starts with a SETTINGS frame that
 * enables datagrams. It also holds QPACK streams open without reading them. Faults found on the
 * server's control stream close the whole connection with an HTTP/3 error code; nothing is
 * returned to the caller.
 */
#include "transport/webtransport/control_stream.hpp"

#include "transport/quic/asio.hpp"  // before any other asio user

#include <vector>

#include "common/h3/constants.hpp"
#include "common/h3/frame.hpp"
#include "common/log.hpp"
#include "transport/webtransport/frame_reader.hpp"

namespace vorn::webtransport {

namespace {
constexpr std::string_view kLog = "vorn::h3";
}

asio::awaitable<void> run_client_control_stream(std::shared_ptr<quic::Connection> conn) {
  auto opened = co_await conn->open_uni();
  if (!opened) {
    log::warn(kLog, "unable to create control stream");
    co_return;
  }
  quic::SendStream stream = std::move(opened).value();
  // The stream type varint goes ahead of the SETTINGS frame in the same buffer and the same write;
  // the results of both encodings are discarded.
  std::vector<uint8_t> bytes;
  (void)write_var_int(h3::kStreamTypeControl, bytes);
  (void)h3::Frame(h3::SettingsFrame{h3::Settings::client()}).encode(bytes);
  auto sent = co_await stream.write_all(bytes);
  if (!sent) {
    log::warn(kLog, "unable to send settings over control");
    co_return;
  }
  // The control stream stays open as long as the session lives.
  (void)co_await conn->closed();
}

asio::awaitable<void> run_server_control_stream(std::shared_ptr<quic::Connection> conn, quic::RecvStream stream) {
  // Control-stream limits make a frame announced above them fail with TooLarge before its payload
  // is read.
  FrameReader<quic::RecvStream> reader(std::move(stream), h3::kControlStreamFrameLimits);
  auto first = co_await reader.read();
  const h3::SettingsFrame* settings = nullptr;
  // A clean end, a read error or any first frame other than SETTINGS leaves settings null; of
  // these, only a frame announced too large gets the excessive-load code.
  if (first && first->has_value()) settings = (*first)->get_if<h3::SettingsFrame>();
  if (settings == nullptr) {
    if (!first && is_too_large(first.error())) {
      conn->close(h3::kH3ExcessiveLoad, "frame too large on control stream");
      co_return;
    }
    conn->close(h3::kH3SettingsError, "first frame must be a valid settings frame");
    co_return;
  }
  // Either the final or the draft-04 datagram setting equal to 1 is enough to pass.
  if (settings->settings.h3_datagram != 1 && settings->settings.h3_datagram_draft4 != 1) {
    log::warn(kLog, "rejected connection because of invalid settings: h3_datagram={} h3_datagram_draft4={}",
              settings->settings.h3_datagram, settings->settings.h3_datagram_draft4);
    conn->close(h3::kH3MissingSettings, "datagrams must be enabled");
    co_return;
  }
  for (;;) {
    auto frame = co_await reader.read();
    // A read that succeeds without a frame is a clean end, so the critical stream has closed.
    if (frame && !frame->has_value()) {
      conn->close(h3::kH3ClosedCriticalStream, "control stream closed");
      co_return;
    }
    if (frame) {
      if ((*frame)->is<h3::ReservedFrame>()) continue;
      log::warn(kLog, "received unexpected {} in control stream", (*frame)->name());
      conn->close(h3::kH3FrameUnexpected, "received forbidden frame in control stream");
      co_return;
    }
    // A read error that comes after the connection already closed ends the task without a second
    // close.
    if (conn->close_reason()) co_return;
    const h3::FrameReadError& e = frame.error();
    if (e.kind == h3::FrameReadError::Kind::Frame && e.frame.kind == h3::FrameError::Kind::UnknownFrame) {
      log::warn(kLog, "received unknown frame of type 0x{:02x} in control stream", e.frame.value);
      conn->close(h3::kH3FrameUnexpected, "received unknown frame in control stream");
    } else if (is_too_large(e)) {
      log::warn(kLog, "{}", e.message());
      conn->close(h3::kH3ExcessiveLoad, "frame too large on control stream");
    } else {
      log::warn(kLog, "unexpected error in control: {}", e.message());
      conn->close(h3::kH3FrameError, "unexpected error");
    }
    co_return;
  }
}

asio::awaitable<void> keep_qpack_stream(quic::RecvStream stream) {
  auto chunk = co_await stream.read_chunk();
  // Only received bytes stop the stream; a clean end or a read error just ends the task.
  if (chunk && chunk->has_value()) {
    log::warn(kLog, "received data on a stream, that was only kept open");
    stream.stop(h3::kH3InternalError);
  }
}

}  // namespace vorn::webtransport

// The HTTP/3 control streams of a WebTransport session: the client's own,
// which carries its SETTINGS and stays open for the session's life, and the
// server's, whose SETTINGS must enable datagrams and after which only
// reserved frames may follow.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <memory>

#include "transport/quic/connection.hpp"

namespace vorn::webtransport {

// Opens the client's control stream, sends SETTINGS and holds the stream
// until the task is cancelled or the connection ends.
asio::awaitable<void> run_client_control_stream(std::shared_ptr<quic::Connection> conn);

// Reads the server's control stream (its type byte already read) until the
// connection ends; a fault closes the connection with its HTTP/3 code.
asio::awaitable<void> run_server_control_stream(std::shared_ptr<quic::Connection> conn, quic::RecvStream stream);

// Holds a QPACK stream open without reading its content; data on it stops it.
asio::awaitable<void> keep_qpack_stream(quic::RecvStream stream);

}  // namespace vorn::webtransport

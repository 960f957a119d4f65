// The connection pool: the thread on which all network work of its rooms
// runs (one asio io_context), and the registry of the connections it opened,
// so that shutdown can close them all. Every session opening makes its own
// connection.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <cstdint>
#include <memory>
#include <string>

#include "client_lib/pool/session.hpp"
#include "common/codec/messages.hpp"
#include "common/result.hpp"

namespace vorn::client {

// The name of the pool's thread (Linux keeps 15 characters).
inline constexpr const char* kPoolThreadName = "vorn-conn-pool";

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
  struct Private {};

 public:
  static constexpr std::chrono::seconds kRoomStreamOpenLimit{1};

  // Starts the pool's own thread; fails with "connection pool thread died
  // during startup" when the thread cannot take its io_context.
  static Result<std::shared_ptr<ConnectionPool>, std::string> create();

  explicit ConnectionPool(Private);
  ~ConnectionPool();  // shuts down when not done yet
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  uint32_t id() const { return id_; }
  asio::any_io_executor executor();
  // Whether the calling thread is the pool's.
  bool on_pool_thread() const;

  // Connects, opens the room stream and exchanges the hello. Await it on the
  // pool's executor. A connection stays registered until it closes or its
  // session is released (the last half dropped).
  asio::awaitable<Result<SessionHalves, ConnectionPoolError>> open_session(ConnectionKey key, codec::HelloRoom hello);

  // Closes every connection (code 0, reason "bye"), aborts pending openings
  // (they fail with "connection pool is closed", as do later ones) and
  // returns once the pool's thread has ended. Called on the pool's own
  // thread, it does the same but returns at once, without waiting for the
  // thread that runs it. Idempotent; the destructor calls it.
  void shutdown();
  bool is_closed() const;
  // Registry entries (pending and established); for tests and statistics.
  size_t registered_connections() const;

  struct State;

 private:
  uint32_t id_;
  std::shared_ptr<State> state_;
};

}  // namespace vorn::client

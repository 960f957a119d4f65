// The connection pool: the threads on which all network work of its rooms
// runs (each with its own asio io_context; a room stays on the one it was
// given), and the registry of the connections it opened, so that shutdown
// can close them all. Every session opening makes its own connection; the
// connections of one thread share its UDP sockets (transport/quic/endpoint).
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <cstdint>
#include <memory>
#include <string>

#include "client_lib/pool/session.hpp"
#include "common/codec/messages.hpp"
#include "common/result.hpp"

namespace vorn::client {

// The name of the pool's threads (Linux keeps 15 characters).
inline constexpr const char* kPoolThreadName = "vorn-conn-pool";
inline constexpr size_t kMaxPoolThreads = 64;

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
  struct Private {};

 public:
  static constexpr std::chrono::seconds kRoomStreamOpenLimit{1};

  // Starts the pool's own `threads` threads (1 to kMaxPoolThreads); fails
  // with "connection pool thread died during startup" when a thread cannot
  // be started.
  static Result<std::shared_ptr<ConnectionPool>, std::string> create(size_t threads = 1);

  explicit ConnectionPool(Private);
  ~ConnectionPool();  // shuts down when not done yet
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  uint32_t id() const { return id_; }
  size_t threads() const;
  // The executor of the thread that takes the next room: the pool's threads
  // in turn. Everything of that room runs there.
  asio::any_io_executor executor();
  // Whether the calling thread is one of the pool's.
  bool on_pool_thread() const;

  // Connects, opens the room stream and exchanges the hello. Await it on one
  // of the pool's executors; the connection lives on that thread. A connection stays registered until it closes or its
  // session is released (the last half dropped).
  asio::awaitable<Result<SessionHalves, ConnectionPoolError>> open_session(ConnectionKey key, codec::HelloRoom hello);

  // Closes every connection (code 0, reason "bye"), aborts pending openings
  // (they fail with "connection pool is closed", as do later ones) and
  // returns once the pool's threads have ended. Called on one of the pool's
  // threads, it does the same but returns at once, without waiting for the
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

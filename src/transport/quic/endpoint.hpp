// The UDP socket that the client connections of one io_context share, one per
// address family, bound to the unspecified address, port 0. Packets reach
// their connection by the destination connection ID (every local ID has
// Session::kLocalCidLength bytes), so descriptors do not grow with
// connections. The endpoint also holds the receive and send scratch buffers
// of its connections: each connection owns none.
//
// A packet for no known ID may be a stateless reset: it is offered to the
// connections to the address it came from, which compare its tail with the
// reset tokens the server gave them; anything else is dropped and counted.
//
// An endpoint lives while a connection holds it; `shared()` hands out the
// live one of the executor's io_context or opens a new one. Everything runs
// on that io_context's one thread.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"

namespace vorn::quic {

class Connection;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
  struct Private {};

 public:
  static constexpr size_t kCidLength = 8;
  using Cid = std::array<uint8_t, kCidLength>;

  // The endpoint of `executor`'s io_context for `family`, opened (and its
  // receive loop started) when none is alive.
  static Result<std::shared_ptr<Endpoint>, std::error_code> shared(const asio::any_io_executor& executor,
                                                                   asio::ip::udp family);

  Endpoint(Private, asio::ip::udp::socket socket);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const asio::ip::udp::endpoint& local_address() const { return local_; }
  asio::any_io_executor executor() { return socket_.get_executor(); }

  // Routes packets for `cid` to `conn` from now on. False when another live
  // connection holds the ID (the caller's stays unrouted).
  bool add_route(const Cid& cid, const std::shared_ptr<Connection>& conn);
  void remove_route(const Cid& cid);
  // Lists `conn` among the connections to its remote address (the candidates
  // for stateless resets from there), or takes it off.
  void add_peer(const std::shared_ptr<Connection>& conn);
  void remove_peer(const Connection& conn);

  // Full: the socket buffer is full; the caller keeps the packet and asks
  // wait_writable(). Lost: another error (an unreachable port reported by
  // ICMP, say) lost the packet; QUIC's recovery or idle timeout deals with it.
  enum class Sent { Yes, Full, Lost };
  Sent send(std::span<const uint8_t> packet, const asio::ip::udp::endpoint& to);
  // Calls `conn->on_writable()` once the socket takes packets again.
  void wait_writable(const std::shared_ptr<Connection>& conn);
  // Scratch for one packet being written; valid until the next call.
  std::span<uint8_t> tx_buffer() { return tx_buf_; }

  // Packets that reached no connection (unknown ID, not a reset).
  uint64_t dropped_packets() const { return dropped_; }
  size_t routes() const { return routes_.size(); }

 private:
  struct CidHash {
    size_t operator()(const Cid& cid) const;
  };
  struct EndpointHash {
    size_t operator()(const asio::ip::udp::endpoint& e) const;
  };

  void start_receive();
  void on_receive(const std::error_code& ec, size_t n);
  // Hands one datagram to its connection; the connection is noted in `touched`
  // for the flush after the batch.
  void route(std::span<const uint8_t> datagram, const asio::ip::udp::endpoint& from, uint64_t now,
             std::vector<std::shared_ptr<Connection>>& touched);

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint local_;
  asio::ip::udp::endpoint rx_from_;
  std::vector<uint8_t> rx_buf_;
  std::vector<uint8_t> tx_buf_;
  std::unordered_map<Cid, std::weak_ptr<Connection>, CidHash> routes_;
  std::unordered_multimap<asio::ip::udp::endpoint, std::weak_ptr<Connection>, EndpointHash> peers_;
  std::vector<std::weak_ptr<Connection>> writable_waiters_;
  bool waiting_writable_ = false;
  uint64_t dropped_ = 0;
};

}  // namespace vorn::quic

// The sans-IO QUIC session against an in-memory server session (ngtcp2 with
// a throw-away certificate), with packets pumped between the two on a fake
// clock. Loss, reordering and blackouts are injected by the link, so
// handshakes, retransmission, flow control, timeouts and close run
// deterministically and without sockets.
#include <gtest/gtest.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "transport/quic/session.hpp"

namespace vorn::quic {
namespace {

// ngtcp2 timestamps are nanoseconds, so one millisecond is 1'000'000 ticks of the fake clock.
constexpr uint64_t kMs = 1'000'000;

// ---------------------------------------------------------------------------
// A self-signed ECDSA certificate made once per test binary.

struct TestCredentials {
  // Shared by every TestServer through credentials() and freed in the destructor.
  gnutls_certificate_credentials_t creds = nullptr;

  // Makes a P-256 key and a version-3 certificate with serial 1 and common name localhost. It is
  // valid from an hour before to an hour after construction and signed with its own key, so issuer
  // and subject coincide.
  TestCredentials() {
    gnutls_x509_privkey_t key;
    gnutls_x509_crt_t crt;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    const unsigned char serial[] = {1};
    gnutls_x509_crt_set_serial(crt, serial, sizeof(serial));
    gnutls_x509_crt_set_activation_time(crt, time(nullptr) - 3600);
    gnutls_x509_crt_set_expiration_time(crt, time(nullptr) + 3600);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "localhost", 9);
    gnutls_x509_crt_set_key(crt, key);
    gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
    gnutls_certificate_allocate_credentials(&creds);
    gnutls_certificate_set_x509_key(creds, &crt, 1, key);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
  }
  ~TestCredentials() { gnutls_certificate_free_credentials(creds); }
};

// A function-local static, so the key and certificate are generated once, on first use, and reused
// by every test.
TestCredentials& credentials() {
  static TestCredentials c;
  return c;
}

Path loopback_path(uint16_t client_port, uint16_t server_port) {
  Path p;
  auto* local = reinterpret_cast<sockaddr_in*>(&p.local);
  local->sin_family = AF_INET;
  local->sin_port = htons(client_port);
  local->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  p.local_len = sizeof(sockaddr_in);
  auto* remote = reinterpret_cast<sockaddr_in*>(&p.remote);
  remote->sin_family = AF_INET;
  remote->sin_port = htons(server_port);
  remote->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  p.remote_len = sizeof(sockaddr_in);
  return p;
}

// ---------------------------------------------------------------------------
// The server end: accepts one client, collects what arrives on its streams,
// and can push bytes down a stream of its own.

class TestServer {
 public:
  // offer_alpn controls whether the server advertises "h3"; without it the client's handshake must
  // fail.
  explicit TestServer(bool offer_alpn) : offer_alpn_(offer_alpn) {}
  // Either handle may be null when no acceptable Initial ever arrived.
  ~TestServer() {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    if (tls_ != nullptr) gnutls_deinit(tls_);
  }

  // Feeds a packet from the client; the first one creates the connection.
  int receive(std::span<const uint8_t> packet, uint64_t now) {
    // Until a packet passes accept, no connection exists and each packet is refused with -1, so a
    // lost first Initial is simply retried by the next one.
    if (conn_ == nullptr && !accept(packet, now)) return -1;
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, packet.data(), packet.size(), now);
    // Draining means a CONNECTION_CLOSE arrived; its code, reason and whether it was
    // application-level are copied out for the close test.
    if (rv == NGTCP2_ERR_DRAINING) {
      const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(conn_);
      closed_code = e->error_code;
      closed_reason.assign(reinterpret_cast<const char*>(e->reason), e->reasonlen);
      closed_by_application = e->type == NGTCP2_CCERR_TYPE_APPLICATION;
    }
    return rv;
  }

  // Returns the size of one packet, or 0 when there is nothing to send or the connection is
  // closing or draining. Pending push bytes are offered with FLAG_MORE. WRITE_MORE means they were
  // taken and the packet has room, so the loop coalesces more. STREAM_DATA_BLOCKED means flow
  // control stopped the push stream, so it is recorded and the loop retries without stream data,
  // letting acknowledgements and other frames still go out.
  size_t write(uint64_t now, std::span<uint8_t> out) {
    if (conn_ == nullptr || ngtcp2_conn_in_draining_period(conn_) || ngtcp2_conn_in_closing_period(conn_)) return 0;
    bool stream_blocked = false;
    for (;;) {
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize datalen = -1;
      int64_t id = -1;
      ngtcp2_vec vec{};
      size_t nvec = 0;
      if (!stream_blocked && push_stream_ >= 0 && push_sent_ < push_.size()) {
        id = push_stream_;
        vec = {push_.data() + push_sent_, push_.size() - push_sent_};
        nvec = 1;
      }
      ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, out.data(), out.size(), &datalen,
                                                 NGTCP2_WRITE_STREAM_FLAG_MORE, id, nvec ? &vec : nullptr, nvec, now);
      // datalen counts push bytes accepted into a packet even when the call returns WRITE_MORE, so
      // push_sent_ advances before the loop continues.
      if (datalen > 0) push_sent_ += static_cast<size_t>(datalen);
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked_ = true;
        stream_blocked = true;
        continue;
      }
      ngtcp2_conn_update_pkt_tx_time(conn_, now);
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
  }

  // UINT64_MAX before a connection exists keeps the server from pulling the harness clock forward.
  uint64_t next_deadline() const { return conn_ ? ngtcp2_conn_get_expiry(conn_) : UINT64_MAX; }
  void handle_timeout(uint64_t now) {
    // Fires only once the expiry is reached, so the harness can call it on every step.
    if (conn_ && ngtcp2_conn_get_expiry(conn_) <= now) ngtcp2_conn_handle_expiry(conn_, now);
  }
  bool handshake_done() const { return conn_ && ngtcp2_conn_get_handshake_completed(conn_); }

  // Opens a unidirectional stream and queues `bytes` on it.
  void push(std::vector<uint8_t> bytes) {
    ASSERT_EQ(ngtcp2_conn_open_uni_stream(conn_, &push_stream_, nullptr), 0);
    push_ = std::move(bytes);
    push_sent_ = 0;
  }
  size_t pushed() const { return push_sent_; }
  bool ever_blocked() const { return blocked_; }

  std::map<int64_t, std::vector<uint8_t>> received;  // by stream, in stream order
  // Set once a FIN arrives; lookups with operator[] elsewhere create false entries for streams not
  // yet finished.
  std::map<int64_t, bool> finished;
  std::vector<std::vector<uint8_t>> datagrams;
  std::optional<uint64_t> closed_code;
  std::string closed_reason;
  bool closed_by_application = false;

 private:
  // Checks that the packet is a valid first packet, then builds the server: a path mirroring the
  // client's, the standard ngtcp2 crypto callbacks, a fixed-pattern random source, a counter-based
  // connection-ID generator and sinks for stream data and datagrams, followed by a TLS 1.3-only
  // GnuTLS session.
  bool accept(std::span<const uint8_t> packet, uint64_t now) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return false;
    path_storage_ = loopback_path(4433, 50000);
    path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&path_storage_.local);
    path_.local.addrlen = path_storage_.local_len;
    path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&path_storage_.remote);
    path_.remote.addrlen = path_storage_.remote_len;

    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    // A fixed pattern instead of real randomness keeps the server's side of each run repeatable.
    cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
      for (size_t i = 0; i < len; ++i) dest[i] = static_cast<uint8_t>(i * 37 + 11);
    };
    // Each new connection ID comes from an incremented counter, so IDs differ; the reset token is
    // filled with the counter's value.
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
      auto* self = static_cast<TestServer*>(user);
      cid->datalen = cidlen;
      for (size_t i = 0; i < cidlen; ++i) cid->data[i] = static_cast<uint8_t>(++self->cid_counter_ + i);
      std::memset(token, self->cid_counter_, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    // Returns credit for every byte as soon as it arrives, at both stream and connection level, so
    // the client is held back only by the initial windows until updates flow.
    cb.recv_stream_data = [](ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                             void* user, void*) {
      auto* self = static_cast<TestServer*>(user);
      auto& buf = self->received[id];
      buf.insert(buf.end(), data, data + len);
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) self->finished[id] = true;
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
      static_cast<TestServer*>(user)->datagrams.emplace_back(data, data + len);
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 10;
    params.initial_max_streams_uni = 10;
    // The 256 KiB stream window (262,144 bytes) is below the 300,000 bytes the loss test sends, so
    // that transfer needs window updates to finish.
    params.initial_max_stream_data_bidi_remote = 256 * 1024;
    params.initial_max_stream_data_uni = 256 * 1024;
    params.initial_max_data = 1 << 20;
    params.max_datagram_frame_size = 65535;
    // Sixty seconds keeps the server from timing out before the client's own idle timeout in the
    // timeout test.
    params.max_idle_timeout = 60'000 * kMs;
    // A server must echo the client's original destination connection ID as a transport parameter,
    // or the client rejects the handshake.
    params.original_dcid = hd.dcid;
    params.original_dcid_present = 1;
    ngtcp2_cid scid;
    scid.datalen = 8;
    for (uint8_t i = 0; i < 8; ++i) scid.data[i] = static_cast<uint8_t>(0xa0 + i);
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_, hd.version, &cb, &settings, &params, nullptr, this) !=
        0) {
      return false;
    }
    // The priority string allows TLS 1.3 only, the version QUIC requires.
    gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
    gnutls_priority_set_direct(tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
    ngtcp2_crypto_gnutls_configure_server_session(tls_);
    gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials().creds);
    // With GNUTLS_ALPN_MANDATORY, a client that does not offer "h3" fails the handshake.
    if (offer_alpn_) {
      gnutls_datum_t alpn{const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("h3")), 2};
      gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    }
    // ngtcp2's GnuTLS glue finds the connection through the session pointer, so conn_ref_ must
    // live as long as tls_; as a member of this object, it does.
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<TestServer*>(ref->user_data)->conn_; };
    conn_ref_.user_data = this;
    gnutls_session_set_ptr(tls_, &conn_ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    return true;
  }

  bool offer_alpn_;
  Path path_storage_;
  ngtcp2_path path_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  uint8_t cid_counter_ = 0;
  // -1 until push opens a stream, which also keeps write from offering stream data.
  int64_t push_stream_ = -1;
  std::vector<uint8_t> push_;
  // Bytes handed to ngtcp2 for sending, not bytes acknowledged by the client.
  size_t push_sent_ = 0;
  // Stays true once any write hit stream flow control.
  bool blocked_ = false;
};

// ---------------------------------------------------------------------------
// The link: a one-way delay each way, and a filter that may drop or delay
// packets further (loss, reordering, blackouts).

struct Packet {
  // Fake-clock time at which deliver may hand the packet over.
  uint64_t arrival;
  uint64_t order;
  std::vector<uint8_t> bytes;
};

// Owns the client Session and the TestServer, a fake clock starting at 1000 ms, a 10 ms one-way
// delay and an optional per-packet filter. The default random source draws from an mt19937 seeded
// with 7, so runs repeat. If Session::client fails, setup_error holds the reason and client stays
// null.
class Harness {
 public:
  explicit Harness(bool server_alpn = true, std::function<bool(std::span<uint8_t>)> random = nullptr,
                   std::chrono::milliseconds keep_alive = std::chrono::milliseconds(5000),
                   std::chrono::milliseconds idle_timeout = std::chrono::milliseconds(2000))
      : server(server_alpn) {
    ClientConfig config;
    config.tls = tls::tls_client_config({"h3"}, true, false);
    config.transport.idle_timeout = idle_timeout;
    config.transport.keep_alive = keep_alive;
    if (!random) {
      random = [this](std::span<uint8_t> out) {
        for (auto& b : out) b = static_cast<uint8_t>(rng());
        return true;
      };
    }
    auto created = Session::client(loopback_path(50000, 4433), "localhost", config, now, random);
    if (!created) {
      setup_error = created.error();
      return;
    }
    client = std::move(created).value();
  }

  // Decides per packet: nothing to drop it, else the extra delay.
  using Filter = std::function<std::optional<uint64_t>(bool to_server, uint64_t index)>;

  // Runs the link until `done` or `limit` of fake time has passed.
  bool run_until(const std::function<bool()>& done, uint64_t limit) {
    // Each step bounded by 200,000 iterations and the fake end time: flush output, test done,
    // flush again, move the clock to the earliest timer or arrival, deliver the packets now due
    // and run both endpoints' timers. The final done() decides the result once time runs out.
    const uint64_t end = now + limit;
    for (int steps = 0; steps < 200'000 && now <= end; ++steps) {
      flush();
      if (done()) return true;
      flush();  // what `done` asked for leaves now, as a driver would send it
      uint64_t next = std::min({client->next_deadline(), server.next_deadline(), earliest(to_server_),
                                earliest(to_client_), end + 1});
      // The clock always moves at least 1 ns. For example, at 1000 ms with a packet due at 1010 ms
      // and no earlier timer, it jumps straight to 1010 ms.
      now = std::max(now + 1, next);
      deliver();
      client->handle_timeout(now);
      server.handle_timeout(now);
    }
    flush();
    return done();
  }

  // The client writes into a 64 KiB buffer until it has nothing left; each server packet is capped
  // at 1452 bytes.
  void flush() {
    std::vector<uint8_t> buf(65536);
    for (size_t n; (n = client->write(now, buf)) > 0;) send(true, {buf.data(), n});
    client->end_writes(now);
    for (size_t n; (n = server.write(now, {buf.data(), 1452})) > 0;) send(false, {buf.data(), n});
  }

  // Drains the client's event queue, so each call sees only events raised since the previous one.
  std::vector<SessionEvent> events() {
    std::vector<SessionEvent> out;
    while (auto e = client->next_event()) out.push_back(*e);
    return out;
  }

  std::unique_ptr<Session> client;
  std::optional<SetupError> setup_error;
  TestServer server;
  uint64_t now = 1'000 * kMs;
  uint64_t delay = 10 * kMs;
  Filter filter;
  std::mt19937 rng{7};
  size_t sent_to_server = 0;

 private:
  void send(bool to_server, std::span<const uint8_t> bytes) {
    // The index counts every packet offered in that direction, dropped ones included, so a filter
    // can target the Nth packet.
    uint64_t index = to_server ? sent_to_server++ : sent_to_client_++;
    uint64_t extra = 0;
    if (filter) {
      auto decided = filter(to_server, index);
      if (!decided) return;
      extra = *decided;
    }
    auto& queue = to_server ? to_server_ : to_client_;
    // Arrival is now plus the link delay plus the filter's extra delay; for example, 10 ms + 25 ms
    // puts a late packet 35 ms out.
    queue.push_back(Packet{now + delay + extra, order_++, {bytes.begin(), bytes.end()}});
  }

  static uint64_t earliest(const std::deque<Packet>& q) {
    // An empty queue yields UINT64_MAX, so it never pulls the clock forward.
    uint64_t t = UINT64_MAX;
    for (const auto& p : q) t = std::min(t, p.arrival);
    return t;
  }

  // Server-bound packets go first, then client-bound ones; within each queue, stable_sort orders
  // by arrival and keeps send order among ties, so reordering comes only from the filter's extra
  // delay.
  void deliver() {
    for (bool to_server : {true, false}) {
      auto& q = to_server ? to_server_ : to_client_;
      std::stable_sort(q.begin(), q.end(), [](const Packet& a, const Packet& b) { return a.arrival < b.arrival; });
      while (!q.empty() && q.front().arrival <= now) {
        Packet p = std::move(q.front());
        q.pop_front();
        if (to_server) {
          server.receive(p.bytes, now);
        } else {
          client->receive(p.bytes, now);
        }
      }
    }
  }

  std::deque<Packet> to_server_;
  std::deque<Packet> to_client_;
  uint64_t sent_to_client_ = 0;
  uint64_t order_ = 0;
};

bool has_event(const std::vector<SessionEvent>& events, SessionEvent::Kind kind) {
  return std::any_of(events.begin(), events.end(), [&](const SessionEvent& e) { return e.kind == kind; });
}

// With only i * 131 the bytes would repeat every 256; the i / 251 term breaks that period, so a
// block delivered at the wrong offset does not compare equal.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 131 + i / 251);
  return out;
}

// ---------------------------------------------------------------------------

TEST(QuicSession, HandshakeCompletesAndReportsItsEvents) {
  // The handshake must finish within one fake second and announce both handshake completion and
  // available streams, with a datagram size above 1000 bytes.
  Harness h;
  ASSERT_TRUE(h.client);
  ASSERT_TRUE(h.run_until([&] { return h.client->established(); }, 1000 * kMs));
  auto events = h.events();
  EXPECT_TRUE(has_event(events, SessionEvent::Kind::HandshakeCompleted));
  EXPECT_TRUE(has_event(events, SessionEvent::Kind::StreamsAvailable));
  ASSERT_TRUE(h.client->max_datagram_size());
  EXPECT_GT(*h.client->max_datagram_size(), 1000u);
  EXPECT_FALSE(h.client->error());
}

TEST(QuicSession, StreamDataArrivesWholeThroughLossAndReordering) {
  struct Case {
    const char* name;
    Harness::Filter filter;
  };
  // The filters count packets per direction: the first drops each packet whose index is 3 mod 7
  // both ways, and the burst drops client packets 10 through 29.
  const Case cases[] = {
      {"every 7th packet lost", [](bool, uint64_t i) -> std::optional<uint64_t> {
         if (i % 7 == 3) return std::nullopt;
         return 0;
       }},
      {"every 3rd packet late by 25 ms", [](bool, uint64_t i) -> std::optional<uint64_t> {
         return i % 3 == 1 ? 25 * kMs : 0;
       }},
      {"a burst of 20 client packets lost", [](bool to_server, uint64_t i) -> std::optional<uint64_t> {
         if (to_server && i >= 10 && i < 30) return std::nullopt;
         return 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.filter = c.filter;
    ASSERT_TRUE(h.run_until([&] { return h.client->established(); }, 5000 * kMs));
    auto opened = h.client->open_stream(true);
    ASSERT_TRUE(opened && *opened);
    StreamPtr s = **opened;
    h.client->add_handle(*s);
    // 300,000 bytes written in 16 KiB pieces and then finished. The server must see the FIN and
    // identical bytes, and the client's send buffer must empty, which happens only once everything
    // is acknowledged.
    const auto data = pattern(300'000);  // more than the server's stream window
    for (size_t off = 0; off < data.size(); off += 16384) {
      size_t n = std::min<size_t>(16384, data.size() - off);
      h.client->write_stream(*s, Bytes::copy_from(std::span<const uint8_t>(data.data() + off, n)));
    }
    ASSERT_TRUE(h.client->finish_stream(*s));
    ASSERT_TRUE(h.run_until([&] { return h.server.finished[s->id]; }, 20'000 * kMs));
    EXPECT_EQ(h.server.received[s->id], data);
    // Everything sent was acknowledged: the send buffer is empty.
    ASSERT_TRUE(h.run_until([&] { return s->tx.empty(); }, 5000 * kMs));
    EXPECT_FALSE(h.client->error());
  }
}

TEST(QuicSession, ReceiveWindowHoldsTheServerBackUntilTheApplicationReads) {
  Harness h;
  ASSERT_TRUE(h.run_until([&] { return h.client->established(); }, 1000 * kMs));
  // The server pushes 3,000,000 bytes on a unidirectional stream while the client reads nothing
  // for 500 ms, so the server must hit flow control and the client must hold no more than the
  // default stream window.
  const auto data = pattern(3'000'000);  // beyond the 1.25 MB stream window
  h.server.push(data);
  StreamPtr s;
  ASSERT_TRUE(h.run_until([&] { return (s = h.client->accept_stream(false)) != nullptr; }, 1000 * kMs));
  h.client->add_handle(*s);
  // Without reads the server stalls at the window.
  h.run_until([] { return false; }, 500 * kMs);
  EXPECT_TRUE(h.server.ever_blocked());
  EXPECT_LE(s->buffered_rx(), TransportConfig{}.stream_receive_window);
  EXPECT_LT(h.server.pushed(), data.size());
  // Reading returns the credit and the rest flows.
  std::vector<uint8_t> got;
  // run_until calls drain on every step. It takes every queued buffer and reports the bytes to
  // consumed so that credit goes back to the server; it succeeds once all 3,000,000 bytes are in.
  auto drain = [&] {
    while (!s->rx.empty()) {
      Bytes& front = s->rx.front();
      // The first rx_front_used bytes of the front buffer were already taken, so copying and
      // crediting start after them.
      got.insert(got.end(), front.begin() + static_cast<std::ptrdiff_t>(s->rx_front_used), front.end());
      h.client->consumed(*s, front.size() - s->rx_front_used);
      s->rx.pop_front();
      s->rx_front_used = 0;
    }
    return got.size() == data.size();
  };
  ASSERT_TRUE(h.run_until(drain, 20'000 * kMs)) << got.size() << " of " << data.size() << ", server sent "
                                                << h.server.pushed();
  EXPECT_EQ(got, data);
}

TEST(QuicSession, IdleTimeoutEndsTheConnectionAtItsDeadline) {
  Harness h;
  ASSERT_TRUE(h.run_until([&] { return h.client->established(); }, 1000 * kMs));
  const uint64_t went_silent = h.now;
  // Dropping every packet both ways leaves only the idle timer. The keep-alive here is 5000 ms,
  // longer than the 2000 ms idle timeout, so pings cannot hold the connection open.
  h.filter = [](bool, uint64_t) -> std::optional<uint64_t> { return std::nullopt; };  // a blackout
  ASSERT_TRUE(h.run_until([&] { return h.client->error().has_value(); }, 10'000 * kMs));
  EXPECT_EQ(h.client->error()->kind, ConnectionError::Kind::TimedOut);
  // The client's 2 s idle timeout (at least three probe timeouts, RFC 9000).
  EXPECT_GE(h.now - went_silent, 1900 * kMs);
  EXPECT_LE(h.now - went_silent, 3000 * kMs);
  EXPECT_TRUE(has_event(h.events(), SessionEvent::Kind::Closed));
  // After the timeout the client schedules no further timers.
  EXPECT_EQ(h.client->next_deadline(), UINT64_MAX);
}

TEST(QuicSession, KeepAliveHoldsAQuietConnectionOpenPastTheIdleTimeout) {
  // A 500 ms keep-alive against the 2000 ms idle timeout. run_until must return false after at
  // least 20 s, because done never becomes true while the connection lives.
  Harness h(true, nullptr, std::chrono::milliseconds(500));
  ASSERT_TRUE(h.run_until([&] { return h.client->established(); }, 1000 * kMs));
  h.events();
  const uint64_t quiet_from = h.now;
  // Ten idle timeouts without a byte of application data.
  EXPECT_FALSE(h.run_until([&] { return h.client->error().has_value(); }, 20'000 * kMs));
  EXPECT_GE(h.now - quiet_from, 20'000 * kMs);
  EXPECT_FALSE(has_event(h.events(), SessionEvent::Kind::Closed));
  // (That the pings keep no dead path alive, the room suite's long blackout shows.)
}

TEST(QuicSession, CloseCarriesCodeAndReasonToThePeer) {
  Harness h;
  ASSERT_TRUE(h.run_until([&] { return h.client->established(); }, 1000 * kMs));
  // The code and reason must reach the server as an application close, and the client then reports
  // LocallyClosed for itself and refuses new streams and datagrams.
  h.client->close(0x1234, "bye");
  ASSERT_TRUE(h.run_until([&] { return h.server.closed_code.has_value(); }, 1000 * kMs));
  EXPECT_EQ(*h.server.closed_code, 0x1234u);
  EXPECT_EQ(h.server.closed_reason, "bye");
  EXPECT_TRUE(h.server.closed_by_application);
  EXPECT_EQ(h.client->error()->kind, ConnectionError::Kind::LocallyClosed);
  // Streams and datagrams are refused from now on, with the reason.
  auto opened = h.client->open_stream(false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ConnectionError::Kind::LocallyClosed);
  EXPECT_EQ(h.client->send_datagram(Bytes::copy_from(std::string_view("x"))).error().kind,
            DatagramError::Kind::ConnectionLost);
}

TEST(QuicSession, DatagramsFlowAndOversizedOnesAreRefused) {
  Harness h;
  ASSERT_TRUE(h.run_until([&] { return h.client->established(); }, 1000 * kMs));
  // The largest datagram that fits a packet on the path as it is now: a
  // larger figure would leave it stuck at the head of the send queue.
  size_t max = *h.client->max_datagram_size();
  // 1200 bytes is the smallest packet size QUIC paths must carry, so a datagram limit below it
  // leaves room for packet and frame overhead.
  EXPECT_LT(max, 1200u);
  ASSERT_TRUE(h.client->send_datagram(Bytes(pattern(max))));
  EXPECT_EQ(h.client->send_datagram(Bytes(pattern(max + 1))).error().kind, DatagramError::Kind::TooLarge);
  ASSERT_TRUE(h.run_until([&] { return h.server.datagrams.size() == 1; }, 1000 * kMs));
  EXPECT_EQ(h.server.datagrams[0], pattern(max));
}

// A voice sender, a datagram every 20 ms, through blackouts of the link.
TEST(QuicSession, ASenderIsHeardSoonAfterABlackout) {
  // An idle timeout of 30 s keeps the 5 s blackouts from closing the connection.
  Harness h(true, nullptr, std::chrono::milliseconds(5000), std::chrono::milliseconds(30'000));
  ASSERT_TRUE(h.run_until([&] { return h.client->established(); }, 1000 * kMs));
  uint32_t sent = 0;  // each datagram carries its number
  // Sends one 120-byte datagram every 20 ms of fake time, its sequence number copied into the
  // first 4 bytes in native order.
  const auto talk_for = [&](uint64_t duration) {
    for (const uint64_t end = h.now + duration; h.now < end;) {
      std::vector<uint8_t> d(120);
      std::memcpy(d.data(), &sent, sizeof sent);
      ++sent;
      ASSERT_TRUE(h.client->send_datagram(Bytes(std::move(d))));
      h.run_until([] { return false; }, 20 * kMs);
    }
  };
  const auto number = [](const std::vector<uint8_t>& d) {
    uint32_t n = 0;
    std::memcpy(&n, d.data(), sizeof n);
    return n;
  };
  talk_for(1000 * kMs);
  uint64_t dark_from = 0;
  uint64_t dark_until = 0;
  // dark_from and dark_until start at 0, so the filter passes every packet until a blackout sets
  // them.
  h.filter = [&](bool, uint64_t) -> std::optional<uint64_t> {
    if (h.now >= dark_from && h.now < dark_until) return std::nullopt;
    return 0;
  };
  // How long after a 5 s blackout the server hears the sender again, and how
  // many datagrams from the blackout reach it afterwards.
  const auto blackout = [&]() -> std::pair<uint64_t, size_t> {
    dark_from = h.now;
    dark_until = h.now + 5000 * kMs;
    const uint32_t first_dark = sent;
    talk_for(5000 * kMs);
    const uint32_t last_dark = sent;
    const size_t heard = h.server.datagrams.size();
    const uint64_t returned = h.now;
    while (h.server.datagrams.size() == heard && h.now - returned < 10'000 * kMs) talk_for(20 * kMs);
    const uint64_t after = h.now - returned;
    talk_for(1000 * kMs);
    const auto from_dark = std::count_if(h.server.datagrams.begin() + static_cast<std::ptrdiff_t>(heard),
                                         h.server.datagrams.end(), [&](const std::vector<uint8_t>& d) {
                                           return number(d) >= first_dark && number(d) < last_dark;
                                         });
    return {after, static_cast<size_t>(from_dark)};
  };
  const auto [first, stale_first] = blackout();
  EXPECT_LT(first, 500 * kMs);
  // Only the newest datagram waits out a silent path: voice from the outage
  // would be stale by the time it arrived.
  EXPECT_LE(stale_first, 1u);
  // The window the first one left is the smallest the transport allows, so a
  // later one may wait for the next loss probe; but it recovers.
  const auto [second, stale_second] = blackout();
  EXPECT_LT(second, 5000 * kMs);
  EXPECT_LE(stale_second, 1u);
  EXPECT_FALSE(h.client->error().has_value());
}

TEST(QuicSession, AServerWithoutTheApplicationProtocolIsRefusedAsATlsFailure) {
  Harness h(/*server_alpn=*/false);
  ASSERT_TRUE(h.run_until([&] { return h.client->error().has_value(); }, 2000 * kMs));
  EXPECT_FALSE(h.client->established());
  const ConnectionError& e = *h.client->error();
  EXPECT_TRUE(e.is_crypto_error()) << e.message();
  // QUIC reports a TLS alert as crypto error 0x100 plus the alert number, so 0x100 + 120 = 0x178.
  EXPECT_EQ(e.code, 0x100u + 120);  // no_application_protocol
}

TEST(QuicSession, AFailingRandomSourceFailsTheSetup) {
  // A random source that returns false must stop Session::client, leaving client null and the
  // reason in setup_error.
  Harness h(true, [](std::span<uint8_t>) { return false; });
  EXPECT_FALSE(h.client);
  ASSERT_TRUE(h.setup_error);
  EXPECT_EQ(h.setup_error->message(), "the operating system's random source failed");
}

}  // namespace
}  // namespace vorn::quic

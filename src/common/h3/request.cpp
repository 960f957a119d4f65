/*
 * Opens the client's side of a WebTransport session over HTTP/3. request_web_transport sends
 * connect_request's headers for a path, usually one made by build_path, whose query carries the
 * versions and the once-made client_identifier. A 200 response yields the request stream's id as
 * the session id and hands the stream to detached tasks on the connection's executor.
 * start_settings_stream separately spawns keep_settings_stream, which holds the control stream
 * until the connection closes.
 */
#include "common/h3/request.hpp"

#include "common/quic/asio.hpp"  // before any other asio user

#include <fmt/format.h>

#include "common/h3/bi_streams.hpp"
#include "common/log.hpp"
#include "common/random.hpp"

namespace vorn::h3 {

namespace {

constexpr std::string_view kLog = "vorn::h3";

// Assembles bytes little-endian, with b[0] as the lowest byte: 01 02 03 04 gives 0x04030201.
uint32_t le32(const uint8_t* b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}
uint16_t le16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }

asio::awaitable<void> keep_settings_stream(std::shared_ptr<quic::Connection> conn) {
  auto opened = co_await conn->open_uni();
  if (!opened) {
    log::warn(kLog, "unable to create control stream");
    co_return;
  }
  quic::SendStream stream = std::move(opened).value();
  // The stream begins with type 0x00, the control stream type, then one SETTINGS frame from
  // Settings::client(); both encode results are ignored.
  std::vector<uint8_t> bytes;
  (void)write_var_int(0x00, bytes);
  (void)Frame(SettingsFrame{Settings::client()}).encode(bytes);
  auto sent = co_await stream.write_all(bytes);
  if (!sent) {
    log::warn(kLog, "unable to send settings over control");
    co_return;
  }
  // The control stream stays open as long as the connection lives.
  co_await conn->closed();
}

// Logs further frames on the session's request stream and closes the whole
// connection when that stream ends.
asio::awaitable<void> watch_request_stream(std::shared_ptr<quic::Connection> conn, quic::SendStream send,
                                           FrameReader<quic::RecvStream> reader) {
  // Only an end of stream or a read error leaves the loop; each frame read is logged and otherwise
  // dropped.
  for (;;) {
    auto frame = co_await reader.read();
    if (!frame || !frame->has_value()) break;
    log::debug(kLog, "received additional data on web transport session stream");
  }
  // Ending the session stream ends the whole connection; send, held as a parameter, stays alive
  // until this point.
  conn->close(kH3NoError, "webtransport session was closed");
  (void)send;
}

}  // namespace

std::string format_client_identifier(std::array<uint8_t, 16> b) {
  // Keeps bits 0xb0 of byte 6 and sets 0x40, keeps bit 0x40 of byte 8 and sets 0x80, then prints
  // six upper-case hex groups of 8-4-4-4-4-8 digits, each group read little-endian.
  b[6] = static_cast<uint8_t>((b[6] & 0xb0) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x40) | 0x80);
  return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:04X}-{:08X}", le32(&b[0]), le16(&b[4]), le16(&b[6]),
                     le16(&b[8]), le16(&b[10]), le32(&b[12]));
}

const std::string& client_identifier() {
  // A function-local static, so the bytes are drawn and formatted once per process, on first call;
  // they start zeroed before fill_random.
  static const std::string id = [] {
    std::array<uint8_t, 16> bytes{};
    (void)fill_random(bytes);
    return format_client_identifier(bytes);
  }();
  return id;
}

std::optional<std::string> build_path(std::string_view url_path) { return build_path(url_path, client_identifier()); }

std::optional<std::string> build_path(std::string_view url_path, std::string_view uid) {
  for (char c : url_path) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return std::nullopt;
  }
  // Cuts at the first ? or #. For example, "/room?a=1" becomes
  // "/room?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=" plus the uid, and "?a=1" alone
  // gives "/" before the query.
  std::string_view path = url_path.substr(0, url_path.find_first_of("?#"));
  std::string out = path.empty() ? "/" : std::string(path);
  out += fmt::format("?api-version={}&version={}&platform={}-{}&uid={}", kApiVersion, kLibraryVersion, "x86_64",
                     "linux", uid);
  return out;
}

HeaderSection connect_request(std::string_view path) {
  HeaderSection section;
  section.pseudo.method = "CONNECT";
  section.pseudo.scheme = "https";
  section.pseudo.authority = ".";
  section.pseudo.path = std::string(path);
  section.pseudo.protocol = "webtransport";
  section.fields.append("origin", "null");
  return section;
}

void start_settings_stream(const std::shared_ptr<quic::Connection>& conn) {
  asio::co_spawn(conn->executor(), keep_settings_stream(conn), asio::detached);
}

asio::awaitable<Result<uint64_t, RequestError>> request_web_transport(std::shared_ptr<quic::Connection> conn,
                                                                      std::string path) {
  auto opened = co_await conn->open_bi();
  if (!opened) co_return fail(RequestError{RequestError::Kind::Connection, opened.error().message()});
  quic::BiStream stream = std::move(opened).value();
  const uint64_t session_id = static_cast<uint64_t>(stream.send.id());

  std::vector<uint8_t> request;
  if (auto encoded = Frame(HeadersFrame{connect_request(path)}).encode(request); !encoded) {
    co_return fail(RequestError{RequestError::Kind::VarIntBoundsExceeded, encoded.error().message()});
  }
  auto sent = co_await stream.send.write_all(request);
  if (!sent) {
    co_return fail(RequestError{RequestError::Kind::Send, sent.error().message()});
  }

  FrameReader<quic::RecvStream> reader(std::move(stream.recv));
  auto frame = co_await reader.read();
  // A read failure becomes a Connection error carrying the close reason if the connection has one,
  // otherwise a Frame error.
  if (!frame) {
    if (auto closed = conn->close_reason()) {
      co_return fail(RequestError{RequestError::Kind::Connection, closed->message()});
    }
    co_return fail(RequestError{RequestError::Kind::Frame, frame.error().message()});
  }
  // The stream ended before any complete frame.
  if (!frame->has_value()) {
    co_return fail(RequestError{RequestError::Kind::Frame, FrameError::incomplete(1).message()});
  }
  // A first frame that is not HEADERS, or that has no :status, counts as status 444 and so ends as
  // Rejected with the text "444" in quotes.
  std::string status = "444";
  if (const auto* headers = (*frame)->get_if<HeadersFrame>(); headers && headers->section.pseudo.status) {
    status = *headers->section.pseudo.status;
  }
  if (status == "501") {
    co_return fail(RequestError{RequestError::Kind::UnsupportedApiVersion, "server does not support api version"});
  }
  if (status != "200") co_return fail(RequestError{RequestError::Kind::Rejected, "\"" + status + "\""});

  // The reader and send half move into the watcher. These tasks are detached, so nothing here
  // waits for them.
  asio::co_spawn(conn->executor(), watch_request_stream(conn, std::move(stream.send), std::move(reader)),
                 asio::detached);
  asio::co_spawn(conn->executor(), reject_all_bidi_streams(conn, session_id), asio::detached);
  co_return session_id;
}

}  // namespace vorn::h3

/*
 * Answers a bidirectional stream opened by the server on a WebTransport connection. turn_away
 * reads one size-limited frame: a WebTransport stream signal is reset as rejected, a HEADERS frame
 * gets a status chosen by classify_request from the CONNECT pseudo-headers and the query parsed by
 * QueryParameters::try_parse, and anything else stops the receiving half as incomplete.
 */
#include "transport/webtransport/bi_streams.hpp"

#include "transport/quic/asio.hpp"  // before any other asio user

#include "common/h3/constants.hpp"
#include "common/h3/frame.hpp"
#include "common/log.hpp"
#include "common/semver.hpp"
#include "transport/webtransport/frame_reader.hpp"

namespace vorn::webtransport {

namespace {

constexpr std::string_view kLog = "vorn::h3";

}  // namespace

// Keys other than api-version, version and uid are skipped, a repeated known key fails the parse,
// and a pair without '=' gives an empty value. "?uid=a&version=1.2.3&api-version=v2" yields V2;
// api-version=v3 or a version that is_semver rejects yields nullopt.
std::optional<QueryParameters> QueryParameters::try_parse(std::string_view query) {
  if (!query.empty() && query.front() == '?') query.remove_prefix(1);
  std::optional<std::string> api, version, uid;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    std::optional<std::string>* slot = key == "api-version" ? &api : key == "version" ? &version : key == "uid" ? &uid : nullptr;
    if (slot == nullptr) continue;
    if (slot->has_value()) return std::nullopt;
    *slot = std::move(value);
  }
  if (!api || !version || !uid || (*api != "v1" && *api != "v2") || !is_semver(*version)) {
    return std::nullopt;
  }
  return QueryParameters{*api == "v1" ? ApiVersion::V1 : ApiVersion::V2, *version, *uid};
}

// Requests that are not WebTransport CONNECTs get 421, a bad query 400 and api-version v1 501; a
// valid v2 query also ends in 421.
int classify_request(const h3::HeaderSection& request) {
  const h3::PseudoHeaders& p = request.pseudo;
  bool webtransport = p.method == "CONNECT" && p.scheme == "https" && p.protocol == "webtransport" && p.path;
  if (!webtransport) return 421;
  std::string_view path = *p.path;
  size_t q = path.find('?');
  auto query = QueryParameters::try_parse(q == std::string_view::npos ? std::string_view{} : path.substr(q + 1));
  if (!query) return 400;
  if (query->api_version != ApiVersion::V2) return 501;
  return 421;  // well-formed, but the client already has its session
}

// GCC 12 false positive on the coroutine frame's sized delete (see frame_reader.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> turn_away(quic::BiStream stream, uint64_t session_id) {
  // The receiving half moves into the reader, so it is reached afterwards only through
  // reader.stream().
  FrameReader<quic::RecvStream> reader(std::move(stream.recv), h3::kRequestStreamFrameLimits);
  auto frame = co_await reader.read();
  // Covers both a read error and a stream that ended before a whole frame.
  if (!frame || !frame->has_value()) {
    log::debug(kLog, "failed reading a full frame in h3 request stream");
    reader.stream().stop(h3::kH3RequestIncomplete);
    co_return;
  }
  if (const auto* signal = (*frame)->get_if<h3::WebTransportBidiStreamFrame>()) {
    // A WebTransport stream: this client takes none from the server.
    if (signal->session_id != session_id) log::debug(kLog, "webtransport request for invalid session id");
    stream.send.reset(h3::kH3RequestRejected);
    co_return;
  }
  if (const auto* headers = (*frame)->get_if<h3::HeadersFrame>()) {
    h3::HeaderSection reply;
    reply.pseudo.status = std::to_string(classify_request(headers->section));
    std::vector<uint8_t> bytes;
    (void)h3::Frame(h3::HeadersFrame{std::move(reply)}).encode(bytes);
    (void)co_await stream.send.write_all(bytes);  // a failure to answer is ignored
    reader.stream().stop(h3::kH3NoError);
    (void)stream.send.finish();
    co_return;
  }
  log::debug(kLog, "did not receive an initial headers frame on new request");
  // The sending half is left as is here and in the first error branch; when the coroutine ends,
  // SendStream's release finishes it.
  reader.stream().stop(h3::kH3RequestIncomplete);
}
#pragma GCC diagnostic pop

}  // namespace vorn::webtransport

// The connection setup's own parsers of outside text: the server URL, the
// CONNECT path built from it, and the query of a server-sent request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/webtransport/bi_streams.hpp"
#include "transport/webtransport/request.hpp"
#include "transport/quic/connect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = vorn::quic::parse_server_url(text)) {
    (void)vorn::webtransport::build_path(url->path, "UID");
  }
  (void)vorn::webtransport::QueryParameters::try_parse(text);
  return 0;
}

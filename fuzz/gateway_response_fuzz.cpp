// The gateway's answer from arbitrary body bytes: reading never throws; it
// yields the "result" token or an error of the reading kinds only; and the
// logged answer is valid JSON in which that token is redacted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "client_lib/gateway.hpp"
#include "common/log.hpp"

namespace {

using vorn::client::GatewayError;

constexpr std::string_view kLogged = "received response from gateway; ";

std::string& logged() {
  static std::string line;
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorn::log::set_sink([](vorn::log::Level, std::string_view, std::string_view message) {
    if (message.starts_with(kLogged)) logged() = message.substr(kLogged.size());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  logged().clear();
  auto token = vorn::client::read_response(body);
  if (!token) {
    const auto kind = token.error().kind;
    if (kind != GatewayError::Kind::Json && kind != GatewayError::Kind::InvalidResponse &&
        kind != GatewayError::Kind::Rejected) {
      std::abort();
    }
    return 0;
  }
  // Read, so logged: the line is the answer again, with the token replaced.
  const auto shown = nlohmann::json::parse(logged(), nullptr, false);
  if (shown.is_discarded()) std::abort();
  const auto original = nlohmann::json::parse(body);
  if (original["result"]["token"] != *token) std::abort();
  if (shown["result"]["token"] != "<redacted>") std::abort();
  return 0;
}

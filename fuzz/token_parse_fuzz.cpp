// Token parsing, the claim tests and the URI parser on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vorn::token::parse(text);
  if (parsed) {
    const auto& claims = parsed->claims;
    // A parsed token's claims must count as similar to themselves, and its stored text must equal
    // the input; otherwise the fuzzer aborts.
    if (!vorn::token::similar(claims, claims)) std::abort();
    if (parsed->text != text) std::abort();
    (void)vorn::token::admits_audience(claims, vorn::token::Audience::Sfu, true);
    (void)vorn::token::admits_audience(claims, vorn::token::Audience::Gateway, false);
    if (auto uri = vorn::token::server_uri(claims); uri && uri->host.empty()) std::abort();
  } else {
    (void)parsed.error().message();
  }
  // Runs on every input, whether or not it parsed as a token. Any URI the parser accepts must have
  // a non-empty host and keep the whole input as its text.
  if (auto uri = vorn::token::parse_uri(text); uri && (uri->host.empty() || uri->text != text)) std::abort();
  return 0;
}

// The authorization text of a join: every input gives a hello (or fails on
// packing only) whose user data is packed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "client_lib/room/authorization.hpp"
#include "common/codec/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto hello = vorn::client::parse_authorization(text);
  if (!hello) {
    if (!hello.error().message().starts_with("packing user value")) std::abort();
    return 0;
  }
  if (!hello->user_data.is_bytes()) std::abort();
  std::vector<uint8_t> out;
  (void)vorn::codec::encode(vorn::codec::BidiHello{*hello}, out);  // fails on depth only
  return 0;
}

// open_datagram over arbitrary bytes: no crash, and nothing but unchanged
// plain or unsealed datagrams ever comes out. Sealing the same bytes must not
// crash either.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto_fuzz_support.hpp"

using namespace vorn::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::open_with_shared_records(data, size, [](auto&&... args) { return open_datagram(args...); });
  if (size < 1) return 0;
  static SendingKey sending =
      SendingKey::with_salt(*fuzzing::fuzz_master(0x5A), std::array<uint8_t, kSaltSize>{});
  const std::span<const uint8_t> in(data + 1, size - 1);
  std::vector<uint8_t> sealed(sealed_datagram_bound(in.size()));
  (void)seal_datagram(&sending, in, sealed);
  return 0;
}

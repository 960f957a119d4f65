// open_message over arbitrary bytes from each kind of sender: no crash, and
// nothing but unchanged plain messages ever comes out.
#include <cstddef>
#include <cstdint>

#include "crypto_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::crypto::fuzzing::open_with_shared_records(data, size, [](auto&&... args) {
    return vorn::crypto::open_message(args...);
  });
  return 0;
}

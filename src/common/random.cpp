/*
 * Fills the buffer with OpenSSL's RAND_bytes in pieces of at most INT_MAX bytes, since that call
 * takes an int length.
 */
#include "common/random.hpp"

#include <openssl/rand.h>

#include <climits>

namespace vorn {

Result<void, RandomError> fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const size_t chunk = std::min<size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) return fail(RandomError{});
    done += chunk;
  }
  return {};
}

}  // namespace vorn

// Decrypted data that the crypto layer holds for a moment must not stay
// behind in freed memory.
#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "crypto/peer_records.hpp"
#include "crypto_support.hpp"
#include "support/freed_memory.hpp"

namespace vorn::crypto {
namespace {

using namespace vorn::crypto::testing;

TEST(Wiping, UserDataOpenedByAPasswordChangeIsWipedOnceDelivered) {
  constexpr std::string_view kSecret = "user data that must not linger in freed memory";
  const auto master = fixed_master(3);
  Pair pair(master, fixed_master(4));
  ASSERT_FALSE(pair.exchange_user_data(bytes(kSecret)).ok());  // kept as a mismatch

  std::vector<Bytes> delivered;
  delivered.reserve(1);
  const UserDataUpdate keep = [&delivered](PeerId, std::span<const uint8_t> data) {
    delivered.emplace_back(data.begin(), data.end());
  };
  {
    vorn::test::FreedMemoryWatch watch({vorn::test::as_bytes(kSecret)});
    pair.receiver.change_master_key(master, keep);
    EXPECT_EQ(watch.hits(), 0u);
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], bytes(kSecret));
}

}  // namespace
}  // namespace vorn::crypto

// open_user_data over arbitrary bytes: no crash, only plain user data in a
// room without a password comes out (unchanged), and fuzz input never makes
// a peer established.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto_fuzz_support.hpp"

using namespace vorn::crypto;
using vorn::PeerId;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Opening user data changes the sender's record, so each run starts from
  // fresh records: bit 7 of the first byte gives the room a password, bits 0
  // and 1 choose the sender's record before the input arrives.
  constexpr PeerId kSender = 9;
  PeerRecords records((data[0] & 0x80) != 0 ? fuzzing::fuzz_master(0x5A) : nullptr);
  fuzzing::prepare(records, kSender, static_cast<fuzzing::Prior>(data[0] & 3));
  const PeerStatus before = records.status(kSender);
  const std::span<const uint8_t> in(data + 1, size - 1);
  std::vector<uint8_t> out(in.size(), 0);
  const auto result = open_user_data(records, kSender, in, out);
  fuzzing::check_result(result, in, out);
  const PeerStatus after = records.status(kSender);
  if (result.ok() && (records.encrypted() || after != PeerStatus::Unencrypted)) std::abort();
  // Only an envelope that authenticated could establish the sender (the one
  // accepted while preparing would be a replay).
  if (after == PeerStatus::Encrypted && before != PeerStatus::Encrypted) std::abort();
  return 0;
}

// Whatever parses is written again and must parse to the same value.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/datagram.hpp"

using namespace vorn::datagram;

namespace {

// Writes a parsed datagram back with append, parses the written bytes again and compares the two
// values field by field for each alternative.
void check_roundtrip(const Datagram& first) {
  if (std::holds_alternative<Unknown>(first)) return;  // cannot be written
  std::vector<uint8_t> written;
  auto appended = append(first, written);
  // A Socket with a negative priority or label must be refused by append, and then there is
  // nothing to compare.
  if (const auto* s = std::get_if<Socket>(&first); s && (s->header.priority < 0 || s->header.label < 0)) {
    if (appended.ok()) std::abort();  // negative socket fields must be refused
    return;
  }
  if (!appended.ok()) std::abort();
  auto second = parse(written);
  // The second parse must succeed with the same variant alternative, so the std::get calls below
  // cannot throw.
  if (!second.ok() || second->index() != first.index()) std::abort();
  if (const auto* a = std::get_if<Audio>(&first)) {
    const auto& b = std::get<Audio>(*second);
    // Audio is compared by header, sequence number, time point, end-of-spurt flag and payload; the
    // four-iterator std::equal also checks that the payload lengths match.
    if (!(a->header == b.header) || a->content.sequence_number != b.content.sequence_number ||
        a->content.time_point != b.content.time_point || a->content.end_of_spurt != b.content.end_of_spurt ||
        !std::equal(a->content.payload.begin(), a->content.payload.end(), b.content.payload.begin(),
                     b.content.payload.end())) {
      std::abort();
    }
  } else if (const auto* h = std::get_if<HeaderOnly>(&first)) {
    if (!(h->header == std::get<HeaderOnly>(*second).header)) std::abort();
  } else if (const auto* s = std::get_if<Socket>(&first)) {
    const auto& t = std::get<Socket>(*second);
    if (!(s->header == t.header) ||
        !std::equal(s->payload.begin(), s->payload.end(), t.payload.begin(), t.payload.end())) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = parse(std::span<const uint8_t>(data, size));
  // Inputs that fail to parse are simply accepted.
  if (parsed.ok()) check_roundtrip(*parsed);
  return 0;
}

// The socket stream decoder over arbitrary bytes in arbitrary pieces: it
// never emits a message above the limit, emits the same messages however the
// input is cut, and once failed stays failed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "client_lib/socket/message_decoder.hpp"

using vorn::client::SocketMessageDecoder;

namespace {

constexpr size_t kLimit = 1024;

struct Outcome {
  std::vector<std::vector<uint8_t>> messages;
  bool failed = false;
};

Outcome run(std::span<const uint8_t> input, size_t piece) {
  SocketMessageDecoder decoder(kLimit);
  Outcome out;
  auto emit = [&](std::vector<uint8_t> m) {
    if (m.size() > kLimit) std::abort();
    out.messages.push_back(std::move(m));
  };
  for (size_t i = 0; i < input.size(); i += piece) {
    auto pushed = decoder.push(input.subspan(i, std::min(piece, input.size() - i)), emit);
    if (!pushed) {
      out.failed = true;
      if (decoder.push(input.first(0), emit)) std::abort();  // stays failed
      break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 17;
  std::span<const uint8_t> input(data + 1, size - 1);
  const Outcome whole = run(input, input.size() + 1);
  const Outcome cut = run(input, piece);
  if (whole.failed != cut.failed || whole.messages != cut.messages) std::abort();
  return 0;
}

// The voice isolation weight-blob reader and model loader on arbitrary bytes
// behind the blob's magic: whatever parses must hand out tensors that lie
// inside the input, and loading never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/dfn3/model.hpp"
#include "audio/dfn3/weights.hpp"

using namespace vorn::audio::dfn3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Aligned storage, as the embedded blob has.
  std::vector<float> storage((size + 8 + sizeof(float) - 1) / sizeof(float) + 1);
  auto* bytes = reinterpret_cast<unsigned char*>(storage.data());
  std::memcpy(bytes, "VDFN3W01", 8);
  if (size > 0) std::memcpy(bytes + 8, data, size);
  const std::span<const unsigned char> blob(bytes, size + 8);

  auto parsed = WeightBlob::parse(blob);
  if (parsed) {
    for (const char* name : {"enc.lsnr_fc.bias", "a", ""}) {
      if (auto t = parsed.value().tensor(name, {1})) {
        const auto* p = reinterpret_cast<const unsigned char*>(t.value());
        if (p < blob.data() || p + sizeof(float) > blob.data() + blob.size()) std::abort();
      }
    }
    (void)parsed.value().config_value("df.hop_size");
  }
  auto model = Model::load(blob);
  if (model && model.value()->hop_size == 0) std::abort();
  return 0;
}

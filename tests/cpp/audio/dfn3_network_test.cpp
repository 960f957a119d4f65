// The streaming networks against ONNX Runtime running the published graphs
// over the whole sequence, on the same features of real noisy speech: every
// output of every hop within 1e-4.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "audio/dfn3/enhancer.hpp"
#include "audio/dfn3/model.hpp"
#include "audio/dfn3/network.hpp"
#include "audio/dfn3/weights.hpp"
#include "dfn3_support.hpp"

namespace vorn::audio::dfn3 {
namespace {

using testing::read_f32;
using testing::ScratchDir;

// Largest absolute difference seen for one output, with the hop where it occurred; hop stays 0
// until a difference above 0 is recorded.
struct Deviation {
  float max = 0.0f;
  size_t hop = 0;
};

// Compares n values element by element and keeps the largest |ours - theirs| with its hop. The
// test `!(diff <= d.max)` is also true for NaN, so a NaN output replaces the record and makes the
// later EXPECT_LE fail instead of hiding. On a tie the earlier hop is kept.
void track(Deviation& d, const float* ours, const float* theirs, size_t n, size_t hop) {
  for (size_t i = 0; i < n; ++i) {
    const float diff = std::fabs(ours[i] - theirs[i]);
    if (!(diff <= d.max)) d = {diff, hop};
  }
}

TEST(Dfn3Network, EveryHopMatchesOnnxRuntimeOnNoisySpeech) {
  const auto noisy = testing::noisy_speech().noisy;
  if (noisy.empty()) GTEST_SKIP() << "speech synthesis tools missing";
  ScratchDir dir;
  // At most 400 hops are compared; speech shorter than 300 full hops fails the assert instead of
  // running a short comparison.
  const size_t hops = std::min<size_t>(400, noisy.size() / kHopSize);
  ASSERT_GE(hops, 300u);

  auto model = Model::load(embedded_weights());
  ASSERT_TRUE(model) << model.error().text;

  // Features as the stream computes them (the noise floor keeps every hop
  // above the silence threshold).
  Enhancer enhancer(*model);
  // Features are stored flat, hop after hop: hop t starts at t * kErbBands in feat_erb and at t *
  // 2 * kDfBins in feat_spec, the same strides used when they are fed back at encode.
  std::vector<float> feat_erb, feat_spec, out(kHopSize);
  for (size_t t = 0; t < hops; ++t) {
    ASSERT_TRUE(enhancer.process(std::span<const float, kHopSize>(noisy.data() + t * kHopSize, kHopSize),
                                 std::span<float, kHopSize>(out.data(), kHopSize)));
    feat_erb.insert(feat_erb.end(), enhancer.last_feat_erb().begin(), enhancer.last_feat_erb().end());
    feat_spec.insert(feat_spec.end(), enhancer.last_feat_spec().begin(), enhancer.last_feat_spec().end());
  }
  testing::write_f32(dir.file("feat_erb.f32"), feat_erb);
  testing::write_f32(dir.file("feat_spec.f32"), feat_spec);
  // The script reads the two feature files from the scratch folder and writes one file per output
  // back into it. It exits with kReferenceSkipped (77) when onnxruntime or the model files are
  // missing, and the test is skipped.
  const int ran = testing::run_reference("onnx '" + dir.path().string() + "'");
  if (ran == testing::kReferenceSkipped) GTEST_SKIP() << "onnxruntime or the model files missing";
  ASSERT_EQ(ran, 0);

  const auto e0 = read_f32(dir.file("e0.f32"));
  const auto e1 = read_f32(dir.file("e1.f32"));
  const auto e2 = read_f32(dir.file("e2.f32"));
  const auto e3 = read_f32(dir.file("e3.f32"));
  const auto emb = read_f32(dir.file("emb.f32"));
  const auto c0 = read_f32(dir.file("c0.f32"));
  const auto lsnr = read_f32(dir.file("lsnr.f32"));
  const auto m = read_f32(dir.file("m.f32"));
  const auto coefs = read_f32(dir.file("coefs.f32"));
  // Checking the coefs size confirms that the reference covered the same number of hops as the
  // features written.
  ASSERT_EQ(coefs.size(), hops * Network::kCoefs);

  // Both decoders run on every hop here, as in the whole-sequence graphs.
  Network network(*model.value());
  Deviation d_e0, d_e1, d_e2, d_e3, d_emb, d_c0, d_lsnr, d_m, d_coefs;
  std::vector<float> gains(kErbBands), taps(Network::kCoefs);
  for (size_t t = 0; t < hops; ++t) {
    // The scalar returned by encode is compared with the reference lsnr; the decoders then fill
    // gains and taps for this hop.
    const float snr = network.encode(feat_erb.data() + t * kErbBands, feat_spec.data() + t * 2 * kDfBins);
    network.decode_erb(gains.data());
    network.decode_df(taps.data());
    // Each intermediate is one block per hop in both files: e0 holds 64 × 32 values, e1 64 × 16,
    // e2 and e3 64 × 8, and c0 64 × kDfBins.
    track(d_e0, network.e0().data(), e0.data() + t * 64 * 32, 64 * 32, t);
    track(d_e1, network.e1().data(), e1.data() + t * 64 * 16, 64 * 16, t);
    track(d_e2, network.e2().data(), e2.data() + t * 64 * 8, 64 * 8, t);
    track(d_e3, network.e3().data(), e3.data() + t * 64 * 8, 64 * 8, t);
    track(d_emb, network.emb().data(), emb.data() + t * kEmbedding, kEmbedding, t);
    track(d_c0, network.c0().data(), c0.data() + t * 64 * kDfBins, 64 * kDfBins, t);
    // One value per hop, so the reference offset is simply t.
    track(d_lsnr, &snr, lsnr.data() + t, 1, t);
    track(d_m, gains.data(), m.data() + t * kErbBands, kErbBands, t);
    track(d_coefs, taps.data(), coefs.data() + t * Network::kCoefs, Network::kCoefs, t);
  }
  // Pairs each name with its record so one loop reports all nine outputs. EXPECT rather than
  // ASSERT lets every output be checked and printed even after one fails.
  const struct {
    const char* name;
    Deviation d;
  } results[] = {{"e0", d_e0},     {"e1", d_e1},     {"e2", d_e2}, {"e3", d_e3},        {"emb", d_emb},
                 {"c0", d_c0},     {"lsnr", d_lsnr}, {"m", d_m},   {"coefs", d_coefs}};
  for (const auto& r : results) {
    EXPECT_LE(r.d.max, 1e-4f) << r.name << " deviates most at hop " << r.d.hop;
    // Printed whether or not the bound holds, so the margin under 1e-4 is visible.
    std::printf("%-6s max |ours - onnxruntime| = %.3g (hop %zu)\n", r.name, static_cast<double>(r.d.max), r.d.hop);
  }
}

}  // namespace
}  // namespace vorn::audio::dfn3

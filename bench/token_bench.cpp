// Signing and parsing access tokens.
#include <benchmark/benchmark.h>

#include <string>

#include "common/access_key.hpp"
#include "common/token.hpp"

namespace {

// The same claims are signed and parsed in every benchmark, so the figures depend only on this
// payload's size.
const std::string kPayload = R"({"uid":"user1","cid":"customer","rid":"test","aud":["sfu","gateway"],)"
                             R"("adr":"media.example.com:4433","exp":4102444800})";

void BM_Sign(benchmark::State& state) {
  auto key = vorn::token::AccessKey::generate();
  // Each benchmark generates a fresh key once, outside the timed loop.
  for (auto _ : state) benchmark::DoNotOptimize(key->sign(kPayload));
}
BENCHMARK(BM_Sign);

void BM_ParseToken(benchmark::State& state) {
  auto key = vorn::token::AccessKey::generate();
  // The token is signed once; the loop times parse alone, which takes the token without any key.
  const std::string token = key->sign(kPayload).value();
  for (auto _ : state) benchmark::DoNotOptimize(vorn::token::parse(token));
}
BENCHMARK(BM_ParseToken);

void BM_ParseAccessKey(benchmark::State& state) {
  const std::string text = vorn::token::AccessKey::generate()->text();
  // Times parsing a key's text form back into an AccessKey.
  for (auto _ : state) benchmark::DoNotOptimize(vorn::token::AccessKey::parse(text));
}
BENCHMARK(BM_ParseAccessKey);

}  // namespace

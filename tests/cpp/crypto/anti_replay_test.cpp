/*
 * Tests ReplayWindow, which rejects a counter it has already accepted or one that fell behind.
 * With N slots it holds counters from base() to base() + N - 1. A counter up to 2N - 1 ahead of
 * the base slides the window and gives up what falls below. A counter 2N or more ahead resets the
 * window so that only higher counters pass. highest() and resume_after carry the largest accepted
 * counter into a new window.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crypto/anti_replay.hpp"

namespace vorn::crypto {
namespace {

struct Step {
  uint32_t counter;
  bool rejected;
};

struct WindowCase {
  std::string name;
  size_t slots;
  std::vector<Step> steps;
  uint64_t base_after;
};

constexpr bool kAccept = false;
constexpr bool kReject = true;
constexpr uint32_t kMax = 0xFFFFFFFF;

class ReplayWindowCases : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ReplayWindowCases, AcceptsAndRejectsInOrder) {
  const WindowCase& c = GetParam();
  ReplayWindow window(c.slots);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    EXPECT_EQ(window.reject(c.steps[i].counter), c.steps[i].rejected)
        << "step " << i << ", counter " << c.steps[i].counter;
  }
  EXPECT_EQ(window.base(), c.base_after);
}

// Traced from the cases: counter 0 is rejected even by a fresh window. With 32 slots, accepting 1
// and then 40, which is 39 ahead of base 1, slides the window to 9..40, so 5 is refused. With zero
// slots, only counters above the highest accepted one pass. Accepting 0xFFFFFFFF puts the base at
// 2^32, held in 64 bits, so small counters never pass again.
INSTANTIATE_TEST_SUITE_P(
    Windows, ReplayWindowCases,
    ::testing::Values(
        WindowCase{"FreshRejectsZero32", 32, {{0, kReject}, {1, kAccept}}, 2},
        WindowCase{"FreshRejectsZero0", 0, {{0, kReject}, {1, kAccept}}, 2},
        WindowCase{"OutOfOrderOnce", 32, {{1, kAccept}, {3, kAccept}, {2, kAccept}, {2, kReject}}, 4},
        WindowCase{"SlideGivesUpSkipped", 32, {{1, kAccept}, {40, kAccept}, {5, kReject}, {9, kAccept}}, 10},
        WindowCase{"FarAheadResets", 32, {{1, kAccept}, {100, kAccept}, {100, kReject}, {101, kAccept}}, 102},
        // Exactly N ahead of the base: slides by one, dropping the base.
        WindowCase{"SlideByOne", 32, {{2, kAccept}, {33, kAccept}, {1, kReject}, {2, kReject}, {3, kAccept}}, 4},
        // 2N - 1 ahead still slides; 2N ahead resets.
        WindowCase{"LastSlideThenReset", 32, {{64, kAccept}, {33, kAccept}, {32, kReject}}, 34},
        WindowCase{"ResetAtTwiceTheWindow", 32, {{65, kAccept}, {64, kReject}, {65, kReject}, {66, kAccept}}, 67},
        WindowCase{"MessagesStrictlyIncrease", 0, {{1, kAccept}, {2, kAccept}, {5, kAccept}, {4, kReject}, {5, kReject}, {6, kAccept}}, 7},
        // Accepting the highest counter must not open the window again.
        WindowCase{"HighestCounterMessage", 0, {{kMax, kAccept}, {kMax, kReject}, {0, kReject}, {1, kReject}}, uint64_t{kMax} + 1},
        WindowCase{"HighestCounterDatagram", 32, {{kMax - 1, kAccept}, {kMax, kAccept}, {kMax, kReject}, {kMax - 1, kReject}, {1, kReject}}, uint64_t{kMax} + 1}),
    [](const ::testing::TestParamInfo<WindowCase>& param_info) { return param_info.param.name; });

TEST(ReplayWindow, EveryCounterOfAFullWindowOnceInAnyOrder) {
  ReplayWindow window(32);
  // Counting down from 32 fills every slot before the base can move, and the base then jumps to
  // 33.
  for (uint32_t c = 32; c >= 1; --c) EXPECT_FALSE(window.reject(c)) << c;
  for (uint32_t c = 1; c <= 32; ++c) EXPECT_TRUE(window.reject(c)) << c;
  EXPECT_EQ(window.base(), 33u);
  EXPECT_FALSE(window.reject(33));
}

TEST(ReplayWindow, HighestAcceptedSurvivesSlidesResetsAndResuming) {
  for (size_t slots : {size_t{0}, size_t{32}}) {
    ReplayWindow window(slots);
    EXPECT_EQ(window.highest(), 0u);
    // Random traffic around a rising counter: reordered, repeated, jumping.
    std::mt19937 rng(static_cast<uint32_t>(slots) + 1);
    uint32_t sent = 0;
    uint32_t accepted_max = 0;
    for (int step = 0; step < 5000; ++step) {
      // Most steps move by one, and about a quarter jump by up to 79.
      sent += static_cast<uint32_t>(rng() % 4 == 0 ? rng() % 80 : 1);
      // The counter lags up to 39 behind and is clamped so it cannot wrap below 0.
      const uint32_t c = sent - std::min<uint32_t>(sent, static_cast<uint32_t>(rng() % 40));
      if (!window.reject(c)) accepted_max = std::max(accepted_max, c);
      ASSERT_EQ(window.highest(), accepted_max) << "slots " << slots << ", step " << step;
    }
    for (uint32_t c : {3u, 1u, 40u, 2u, 200u, 199u}) (void)window.reject(sent + c);
    EXPECT_EQ(window.highest(), sent + 200u) << slots;
    sent += 200;

    ReplayWindow resumed(slots);
    // A fresh window resumed after a counter rejects that counter and every one below it, while
    // the next counter passes.
    resumed.resume_after(window.highest());
    EXPECT_TRUE(resumed.reject(sent - 1)) << slots;
    EXPECT_TRUE(resumed.reject(sent)) << slots;
    EXPECT_FALSE(resumed.reject(sent + 1)) << slots;
    EXPECT_EQ(resumed.highest(), sent + 1);
  }
}

}  // namespace
}  // namespace vorn::crypto

#include "audio/jitter.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::audio {
namespace {

using Kind = JitterPop::Kind;
constexpr uint32_t kSlot = 1800;

JitterEntry entry(uint32_t time_point, uint32_t sequence, bool end_of_spurt = false, uint32_t tag = 0) {
  JitterEntry e;
  uint8_t bytes[4];
  std::memcpy(bytes, &tag, 4);
  e.payload = Payload::copy_of(bytes);
  e.time_point = time_point;
  e.sequence_number = sequence;
  e.is_end_of_spurt = end_of_spurt;
  return e;
}

uint32_t tag_of(const Payload& p) {
  uint32_t tag = 0;
  if (p.size() == 4) std::memcpy(&tag, p.bytes().data(), 4);
  return tag;
}

// Pushes a talk spurt of `n` packets starting at (time point, sequence), one per slot.
void push_spurt(JitterBuffer& jb, uint32_t tp, uint32_t seq, int n) {
  for (int i = 0; i < n; ++i) jb.push(entry(tp + static_cast<uint32_t>(i) * kSlot, seq + static_cast<uint32_t>(i)));
}

TEST(JitterBuffer, FirstPacketReanchorsTargetDepthBeforeIt) {
  JitterBuffer jb;
  EXPECT_EQ(jb.target_depth(), 2);
  jb.push(entry(1000000, 7));
  EXPECT_EQ(jb.base(), 996400);
  EXPECT_EQ(jb.pop().kind, Kind::Silence);
  const JitterPop p = jb.pop();
  ASSERT_EQ(p.kind, Kind::Packet);
  EXPECT_EQ(p.time_point, 1000000u);
  EXPECT_EQ(jb.base(), 1000000);
  EXPECT_TRUE(jb.in_spurt());
  EXPECT_EQ(jb.counters().packets_processed, 1u);
  EXPECT_EQ(jb.counters().audio_voice, 1u);
  EXPECT_EQ(jb.last_sequence_number(), 7u);
}

TEST(JitterBuffer, ReorderedPacketsPlayInTimePointOrder) {
  JitterBuffer jb;
  const uint32_t tp = 0xFFFFF000;  // the window wraps the 32-bit time point
  jb.push(entry(tp, 1, false, 1));
  for (uint32_t i : {3u, 1u, 2u}) jb.push(entry(tp + i * kSlot, i + 1, false, i + 1));
  EXPECT_EQ(jb.pop().kind, Kind::Silence);
  std::vector<uint32_t> tags;
  for (int i = 0; i < 4; ++i) {
    auto p = jb.pop();
    ASSERT_EQ(p.kind, Kind::Packet) << i;
    tags.push_back(tag_of(p.payload));
  }
  EXPECT_EQ(tags, (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(jb.counters().packets_lost, 0u);
}

TEST(JitterBuffer, RejectedPacketsAreCountedAndNeverPlayed) {
  JitterBuffer jb;
  jb.push(entry(100000, 1, false, 1));
  jb.push(entry(100000 + 900, 2, false, 2));  // between two slot boundaries
  jb.push(entry(100000, 1, false, 1));        // the same packet again
  EXPECT_EQ(jb.counters().packets_invalid, 1u);
  EXPECT_EQ(jb.counters().packets_repeated, 1u);
  EXPECT_EQ(jb.pop().kind, Kind::Silence);
  EXPECT_EQ(jb.pop().kind, Kind::Packet);
  jb.push(entry(100000, 1, false, 1));  // older than (equal to) the last played
  jb.push(entry(100000 - kSlot, 0, false, 9));
  EXPECT_EQ(jb.counters().packets_too_late, 2u);
  EXPECT_EQ(jb.counters().packets_seen, 5u);
  EXPECT_EQ(jb.queued_slots(), 0u);
  EXPECT_EQ(jb.pop().kind, Kind::Loss);
}

TEST(JitterBuffer, FarAheadPacketSkipsForwardWithinHundredSlots) {
  JitterBuffer jb;
  jb.push(entry(50000, 1, false, 1));  // base = 50000 - 3600, queue [_, p1]
  jb.push(entry(50000 + kSlot, 2, false, 2));
  // 101 slots ahead of the base: one slot is skipped (empty), then p1 is at the front.
  jb.push(entry(50000 - 2 * kSlot + 101 * kSlot, 3, false, 3));
  EXPECT_EQ(jb.counters().packets_too_early, 1u);
  EXPECT_EQ(jb.counters().packets_dropped, 1u);
  EXPECT_LE(jb.queued_slots(), JitterBuffer::kMaxSlots);
  // Far beyond: everything queued goes.
  jb.push(entry(50000 + 500 * kSlot, 4, false, 4));
  EXPECT_EQ(jb.counters().packets_too_early, 2u);
  EXPECT_EQ(jb.queued_slots(), JitterBuffer::kMaxSlots);
  std::vector<uint32_t> played;
  for (int i = 0; i < 120; ++i) {
    auto p = jb.pop();
    if (p.kind == Kind::Packet) played.push_back(tag_of(p.payload));
  }
  EXPECT_EQ(played, (std::vector<uint32_t>{4}));
}

TEST(JitterBuffer, LatePacketRewindsWhenNotYetPassedByPlayback) {
  JitterBuffer jb;
  jb.push(entry(90000, 1, false, 1));
  EXPECT_EQ(jb.pop().kind, Kind::Silence);
  EXPECT_EQ(jb.pop().kind, Kind::Packet);  // base = 90000
  jb.push(entry(90000 + 3 * kSlot, 4, false, 4));
  EXPECT_EQ(jb.pop().kind, Kind::Loss);  // slot 2
  EXPECT_EQ(jb.pop().kind, Kind::Loss);  // slot 3
  // Slot 2 arrives after its time: the queue extends backwards.
  jb.push(entry(90000 + kSlot, 2, false, 2));
  EXPECT_EQ(jb.counters().rewinds, 1u);
  auto p = jb.pop();
  ASSERT_EQ(p.kind, Kind::Packet);
  EXPECT_EQ(tag_of(p.payload), 2u);
}

TEST(JitterBuffer, LossesInsideSpurtCarryNextPayloadForFec) {
  JitterBuffer jb;
  const uint32_t tp = 360000;
  jb.push(entry(tp, 10, false, 10));
  jb.push(entry(tp + kSlot, 11, false, 11));
  EXPECT_EQ(jb.pop().kind, Kind::Silence);
  EXPECT_EQ(jb.pop().kind, Kind::Packet);
  jb.push(entry(tp + 4 * kSlot, 14, false, 14));  // 12 and 13 lost
  std::vector<JitterPop> pops;
  for (int i = 0; i < 4; ++i) pops.push_back(jb.pop());
  std::vector<Kind> kinds;
  for (const auto& p : pops) kinds.push_back(p.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Packet, Kind::Loss, Kind::Loss, Kind::Packet}));
  // Slot 12: no FEC (13 is missing too), but 14's deep redundancy reaches
  // two slots back. Slot 13: FEC from 14, which covers it.
  EXPECT_TRUE(pops[1].payload.empty());
  EXPECT_EQ(tag_of(pops[1].redundancy), 14u);
  EXPECT_EQ(pops[1].redundancy_distance, 2u);
  EXPECT_EQ(tag_of(pops[2].payload), 14u);
  EXPECT_EQ(pops[2].redundancy_distance, 0u);
  EXPECT_TRUE(pops[2].redundancy.empty());
  const auto& c = jb.counters();
  EXPECT_EQ(c.audio_lost, 2u);
  EXPECT_EQ(c.audio_lost_fec, 1u);
  EXPECT_EQ(c.packets_lost, 2u);  // sequence numbers 10, 11, 14
}

// A sender one packet per slot and a receiver popping right after each push
// (the next packet is always at hand), with bursts of `burst` lost packets
// every 30; returns for each lost packet how its slot was filled: 'F' FEC,
// 'R' redundancy of a later packet, 'C' plain concealment.
struct BurstRun {
  std::string fills;
  int32_t final_extra_depth = 0;
  JitterCounters counters;
};
BurstRun run_bursts(int32_t max_extra_depth, int burst, int packets, int calm_after = 0) {
  JitterBuffer jb(std::nullopt, max_extra_depth);
  BurstRun run;
  std::map<uint32_t, bool> lost;  // by tag (= sequence number)
  for (int i = 0; i < packets + calm_after; ++i) {
    const bool drop = i < packets && i >= 10 && i % 30 >= 10 && i % 30 < 10 + burst;
    lost[static_cast<uint32_t>(i)] = drop;
    if (!drop) jb.push(entry(900000 + static_cast<uint32_t>(i) * kSlot, static_cast<uint32_t>(i), false,
                             static_cast<uint32_t>(i)));
    const JitterPop p = jb.pop();
    if (p.kind != Kind::Loss) continue;
    const uint32_t slot = static_cast<uint32_t>(jb.base() - 900000) / kSlot;
    if (!lost[slot]) continue;  // a slot the buffer waited (concealed without consuming it)
    run.fills += !p.payload.empty() ? 'F' : p.redundancy_distance > 0 ? 'R' : 'C';
  }
  run.final_extra_depth = jb.extra_depth();
  run.counters = jb.counters();
  return run;
}

// With a fixed depth the packet after a burst of three arrives when only the
// last lost slot is still to play; with a depth that may grow by up to three
// slots the buffer waits during the first burst, and every later burst is
// rebuilt in full, from redundancy and then FEC.
TEST(JitterBuffer, DepthGrowsUnderBurstsSoRedundancyArrivesInTime) {
  const BurstRun fixed = run_bursts(0, 3, 120);
  EXPECT_EQ(fixed.fills, "CCFCCFCCFCCF");
  EXPECT_EQ(fixed.counters.audio_lost, 12u);

  const BurstRun grown = run_bursts(3, 3, 120);
  EXPECT_EQ(grown.fills, "RRFRRFRRFRRF");
  EXPECT_EQ(grown.final_extra_depth, 2);  // a burst of three needs two more slots
  EXPECT_EQ(grown.counters.audio_lost, 12u + 2u);  // the two waited slots are concealed too
  EXPECT_EQ(grown.counters.packets_too_late, 0u);

  // Bursts of five with room for one extra slot: the tail of each burst.
  const BurstRun capped = run_bursts(1, 5, 120);
  EXPECT_EQ(capped.final_extra_depth, 1);
  EXPECT_EQ(capped.fills, "CCCRFCCCRFCCCRFCCCRF");
}

// After 5 s without a burst the grown depth shrinks a slot at a time, each
// time by dropping one queued slot, back to the depth of the RTT hint.
TEST(JitterBuffer, GrownDepthShrinksBackWhenTheLossStops) {
  const BurstRun run = run_bursts(3, 3, 40, /*calm_after=*/3 * static_cast<int>(JitterBuffer::kShrinkAfterSlots));
  EXPECT_EQ(run.final_extra_depth, 0);
  EXPECT_EQ(run.counters.audio_voice_accelerated, 2u);
  EXPECT_EQ(run.counters.packets_too_late, 0u);
}

// A sender that falls silent without an end-of-spurt packet: the buffer
// waits at most its extra slots, then the spurt ends as before.
TEST(JitterBuffer, GrowthIsBoundedWhenTheSenderVanishes) {
  JitterBuffer jb(std::nullopt, 3);
  push_spurt(jb, 360000, 1, 3);
  for (int i = 0; i < 3; ++i) jb.pop();
  int losses = 0;
  for (int i = 0; i < 20; ++i) losses += jb.pop().kind == Kind::Loss;
  EXPECT_EQ(jb.extra_depth(), 3);
  EXPECT_EQ(jb.target_depth(), 5);
  EXPECT_EQ(losses, 10);  // ten empty pops, as with a fixed depth
  EXPECT_FALSE(jb.in_spurt());
}

TEST(JitterBuffer, FecPayloadSharesBytesWithQueuedPacket) {
  JitterBuffer jb;
  jb.push(entry(18000, 1));
  jb.pop();
  jb.pop();
  jb.push(entry(18000 + 2 * kSlot, 3, false, 3));
  auto loss = jb.pop();
  ASSERT_EQ(loss.kind, Kind::Loss);
  auto packet = jb.pop();
  ASSERT_EQ(packet.kind, Kind::Packet);
  EXPECT_TRUE(loss.payload.shares_with(packet.payload));
}

TEST(JitterBuffer, EndOfSpurtTurnsEmptySlotsIntoSilence) {
  JitterBuffer jb;
  jb.push(entry(36000, 1));
  jb.push(entry(36000 + kSlot, 2, /*end_of_spurt=*/true));
  jb.pop();
  jb.pop();
  EXPECT_EQ(jb.pop().kind, Kind::Packet);
  EXPECT_FALSE(jb.in_spurt());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(jb.pop().kind, Kind::Silence);
  EXPECT_EQ(jb.counters().audio_lost, 0u);
}

TEST(JitterBuffer, TenEmptySlotsEndSpurtAndNextPushReanchors) {
  JitterBuffer jb;
  jb.push(entry(72000, 1));
  jb.pop();
  jb.pop();
  int losses = 0;
  for (int i = 0; i < 12; ++i) losses += jb.pop().kind == Kind::Loss;
  EXPECT_EQ(losses, 10);  // the eleventh empty slot after the packet is silence
  EXPECT_FALSE(jb.in_spurt());
  jb.push(entry(5'000'000, 2));
  EXPECT_EQ(jb.base(), 5'000'000 - 2 * static_cast<int32_t>(kSlot));
}

TEST(JitterBuffer, SilentFrontSlotIsSkippedWhenQueueTooLong) {
  JitterBuffer jb;
  jb.push(entry(18000, 1));  // index 1 of [_, p]
  // Queue of T + 4 = 6 slots with an empty front.
  jb.push(entry(18000 + 4 * kSlot, 5));
  const int32_t before = jb.base();
  auto p = jb.pop();
  EXPECT_EQ(p.kind, Kind::Packet);  // two slots consumed: the empty one and the packet
  EXPECT_EQ(jb.base(), before + 2 * static_cast<int32_t>(kSlot));
  EXPECT_EQ(jb.counters().audio_silence_accelerated, 1u);
}

TEST(JitterBuffer, VoiceAccelerationDropsQueuedPacketAtMostEvery100ms) {
  JitterBuffer jb;
  jb.pop();
  push_spurt(jb, 180000, 1, 12);  // 13 slots queued (the first one empty)
  int voice_accelerated = 0;
  for (int i = 0; i < 13; ++i) voice_accelerated += jb.pop().voice_accelerated;
  const auto& c = jb.counters();
  EXPECT_EQ(c.audio_silence_accelerated, 1u);
  EXPECT_EQ(static_cast<uint32_t>(voice_accelerated), c.audio_voice_accelerated);
  EXPECT_GE(c.audio_voice_accelerated, 1u);
  EXPECT_LE(c.audio_voice_accelerated, 2u);  // spaced by at least 5 slots
  EXPECT_EQ(c.packets_processed + c.audio_voice_accelerated, 12u);
}

TEST(JitterBuffer, SequenceGapsCountAsLostWrapsDoNot) {
  struct Case {
    std::vector<uint32_t> sequence;
    uint32_t lost;
  };
  const Case cases[] = {
      {{10, 11, 14}, 2},
      {{0xFFFFFFFE, 0xFFFFFFFF, 0, 1}, 0},
      {{0xFFFFFFFF, 2}, 2},
      {{0x7FFFFFFF, 0x80000001}, 0},  // the signed difference overflows: nothing counted
  };
  for (const auto& c : cases) {
    JitterBuffer jb;
    uint32_t tp = 900000;
    for (uint32_t seq : c.sequence) {
      jb.push(entry(tp, seq));
      tp += kSlot;
    }
    for (int i = 0; i < 8; ++i) jb.pop();
    EXPECT_EQ(jb.counters().packets_lost, c.lost) << c.sequence.front();
  }
}

TEST(JitterBuffer, NoLossCountedAcrossReanchor) {
  JitterBuffer jb;
  push_spurt(jb, 1000, 100, 3);
  for (int i = 0; i < 20; ++i) jb.pop();  // spurt played, then idle
  // The peer rejoins with a fresh encoder: new random sequence and time point.
  push_spurt(jb, 0x90000000, 2'000'000'000, 3);
  for (int i = 0; i < 6; ++i) jb.pop();
  EXPECT_EQ(jb.counters().packets_processed, 6u);
  EXPECT_EQ(jb.counters().packets_lost, 0u);
  EXPECT_EQ(jb.last_sequence_number(), 2'000'000'002u);
  // Gaps after the re-anchor count again.
  jb.push(entry(0x90000000 + 6 * kSlot, 2'000'000'006));
  for (int i = 0; i < 4; ++i) jb.pop();
  EXPECT_EQ(jb.counters().packets_lost, 3u);
}

TEST(JitterBuffer, StaysIdleThroughHoursOfSilence) {
  JitterBuffer jb;
  // More empty pops than fit the tick counter's 32-bit range unsaturated
  // (about 6.6 hours of 20 ms slots).
  for (int i = 0; i < 1'300'000; ++i) jb.pop();
  jb.push(entry(42 * kSlot, 1));
  EXPECT_EQ(jb.base(), 40 * static_cast<int32_t>(kSlot));
  jb.pop();
  EXPECT_EQ(jb.pop().kind, Kind::Packet);
}

// A sender with random start values (near the 32-bit wraps), talk spurts,
// losses, duplicates, bounded network reordering and stream restarts; one pop
// per tick.
TEST(JitterBuffer, RandomizedTrafficKeepsInvariants) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    auto uniform = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    // Half the runs with a depth that grows under loss.
    JitterBuffer jb(std::nullopt, seed % 2 == 0 ? 3 : 0);
    std::multimap<int, JitterEntry> in_flight;  // arrival tick -> packet
    uint32_t tp = 0xFFFFFFFF - uniform(0, 200) * kSlot;
    uint32_t seq = 0xFFFFFFFF - uniform(0, 100);
    uint32_t next_tag = 1;
    int speaking = 0;
    std::set<uint32_t> played;
    bool has_last = false;  // a packet was handed out since the last re-anchor
    uint32_t last_tp = 0;
    int empty_pops = 10;
    for (int tick = 0; tick < 3000; ++tick) {
      // Sender: one slot per tick.
      tp += kSlot;
      if (uniform(0, 999) < 3) {  // stream restart
        tp = uniform(0, 0xFFFFFFFF);
        seq = uniform(0, 0xFFFFFFFF);
      }
      if (speaking == 0 && uniform(0, 9) == 0) speaking = static_cast<int>(uniform(5, 80));
      if (speaking > 0) {
        --speaking;
        JitterEntry e = entry(tp, seq++, speaking == 0, next_tag++);
        if (uniform(0, 99) >= 10) {  // 10 % lost
          const int delay = static_cast<int>(uniform(0, 6));
          if (uniform(0, 99) < 5) in_flight.emplace(tick + static_cast<int>(uniform(0, 6)), e);  // duplicate
          in_flight.emplace(tick + delay, std::move(e));
        }
      }
      // Network delivery.
      auto end = in_flight.upper_bound(tick);
      for (auto it = in_flight.begin(); it != end; ++it) {
        if (jb.queued_slots() == 0 && empty_pops >= 10) has_last = false;  // this push re-anchors
        jb.push(it->second);
        ASSERT_LE(jb.queued_slots(), JitterBuffer::kMaxSlots);
      }
      in_flight.erase(in_flight.begin(), end);
      // Receiver.
      const JitterPop p = jb.pop();
      ASSERT_LE(jb.queued_slots(), JitterBuffer::kMaxSlots);
      if (p.kind == Kind::Packet) {
        empty_pops = 0;
        EXPECT_TRUE(played.insert(tag_of(p.payload)).second) << "seed " << seed << " tick " << tick;
        EXPECT_EQ(p.time_point, static_cast<uint32_t>(jb.base()));
        if (has_last) {
          EXPECT_GT(static_cast<int32_t>(p.time_point - last_tp), 0) << "seed " << seed;
        }
        has_last = true;
        last_tp = p.time_point;
      } else {
        ++empty_pops;
      }
      if (p.redundancy_distance > 0) {
        EXPECT_TRUE(p.kind == Kind::Loss && p.payload.empty() && !p.redundancy.empty());
        EXPECT_GE(p.redundancy_distance, 2u);
        EXPECT_LE(p.redundancy_distance, JitterBuffer::kMaxRedundancySlots);
      }
      EXPECT_LE(jb.extra_depth(), 3);
    }
    EXPECT_GT(played.size(), 100u);
  }
}

// Arbitrary input: the bounds hold whatever arrives.
TEST(JitterBuffer, RandomizedGarbageNeverExceedsHundredSlots) {
  std::mt19937 rng(99);
  JitterBuffer jb;
  uint32_t tp = 0;
  for (int i = 0; i < 200000; ++i) {
    const uint32_t r = rng();
    if (r % 3 == 0) {
      const JitterPop p = jb.pop();
      if (p.kind == Kind::Packet) {
        ASSERT_EQ(p.time_point, static_cast<uint32_t>(jb.base()));
      }
    } else {
      if (r % 7 == 0) tp = rng();
      else tp += static_cast<uint32_t>(static_cast<int32_t>(rng() % 401) - 200) * kSlot;
      jb.push(entry(tp, rng(), rng() % 5 == 0));
    }
    ASSERT_LE(jb.queued_slots(), JitterBuffer::kMaxSlots);
  }
}

class JitterLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vorn_jitter_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path());
    return out;
  }
  std::filesystem::path dir_;
};

TEST_F(JitterLogTest, WritesOneLinePerPopWithThePushesSinceTheLast) {
  // The clock the log names its files by (time() may read a coarser clock
  // that lags it by a tick).
  const auto wall_seconds = [] {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
  };
  const auto before = wall_seconds();
  {
    JitterBuffer jb(dir_.string());
    JitterEntry e = entry(3600, 5, true, 0x030201);
    e.qos = std::vector<double>{1.5};
    jb.push(e);
    jb.pop();
    jb.pop();
  }
  const auto after = wall_seconds();
  auto found = files();
  ASSERT_EQ(found.size(), 1u);
  const std::string name = found[0].filename().string();
  ASSERT_EQ(name.rfind("jitter_0_", 0), 0u) << name;
  const long secs = std::stol(name.substr(9, name.size() - 9 - 5));
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_EQ(name.substr(name.size() - 5), ".json");

  struct stat st{};
  ASSERT_EQ(::stat(found[0].c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

  std::ifstream in(found[0]);
  std::string line1, line2, extra;
  ASSERT_TRUE(std::getline(in, line1));
  ASSERT_TRUE(std::getline(in, line2));
  EXPECT_FALSE(std::getline(in, extra));
  EXPECT_EQ(line1.rfind(R"({"time":1800,"timestamp":)", 0), 0u) << line1;
  const std::string expected_push =
      R"("pushes":[{"ssrc_id":0,"sequence_number":5,"time_point":3600,"payload":[1,2,3,0],)"
      R"("is_end_of_spurt":true,"full_rtt_hint":{"secs":0,"nanos":100000000},"qos":[1.5]}]})";
  EXPECT_NE(line1.find(expected_push), std::string::npos) << line1;
  EXPECT_EQ(nlohmann::json::parse(line1)["timestamp"].get<double>() >= static_cast<double>(before), true);
  EXPECT_EQ(line2.rfind(R"({"time":3600,)", 0), 0u);
  EXPECT_NE(line2.find(R"("pushes":[]})"), std::string::npos);
}

TEST_F(JitterLogTest, MissingDirectoryIsIgnored) {
  JitterBuffer jb((dir_ / "absent").string());
  jb.push(entry(3600, 1));
  jb.pop();
  EXPECT_EQ(jb.pop().kind, Kind::Packet);
  EXPECT_TRUE(files().empty());
}

TEST(JitterLogEnvironment, OnlyValidUnicodeNamesALogDirectory) {
  ::unsetenv("VORN_JITTER_LOG");
  EXPECT_EQ(JitterBuffer::log_directory_from_environment(), std::nullopt);
  ::setenv("VORN_JITTER_LOG", "/tmp/d\xC3\xA9j\xC3\xA0", 1);
  EXPECT_EQ(JitterBuffer::log_directory_from_environment(), "/tmp/d\xC3\xA9j\xC3\xA0");
  ::setenv("VORN_JITTER_LOG", "/tmp/\xFF\xFE", 1);
  EXPECT_EQ(JitterBuffer::log_directory_from_environment(), std::nullopt);
  ::unsetenv("VORN_JITTER_LOG");
}

}  // namespace
}  // namespace vorn::audio

/*
 * Exercises the effect pipeline from the outside, using small test effects: Offset adds a
 * constant, Delay holds blocks back, and Throwing always throws. The pipeline tests cover effect
 * ids and list order under insert, move and remove, type checks on effect access, in-place
 * processing in list order, effects that keep or hand back blocks, and the state after an effect
 * throws. A second thread edits the list while blocks are processed, and the checks are that no
 * block is lost and the list ends empty. The last two tests check that the id generator never
 * yields 0 or repeats, in a single sequence and across threads.
 */
#include "audio/pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorn::audio {
namespace {

// Adds a constant to every sample; remembers nothing.
class Offset : public CustomEffect {
 public:
  explicit Offset(float v, const char* name = "offset") : v_(v), name_(name) {}
  void process(BlockSlot& slot) override {
    // An empty slot passes through untouched, so Offset never creates or drops a block.
    if (!slot) return;
    for (float& s : slot->samples) s += v_;
  }
  nlohmann::json dump() const override { return {{"type", name_}, {"value", v_}}; }

 private:
  float v_;
  const char* name_;
};

// Keeps every block for `delay` calls, then hands the oldest back; an empty
// slot gets the oldest held block.
class Delay : public CustomEffect {
 public:
  explicit Delay(size_t delay) : delay_(delay) {}
  void process(BlockSlot& slot) override {
    if (!slot && !held_.empty()) {  // an empty slot flushes the oldest
      slot = std::move(held_.front());
      held_.pop_front();
      return;
    }
    if (slot) held_.push_back(std::move(slot));
    // With delay 2, the first two blocks are held and the slot leaves empty; the third call
    // releases block 0.
    if (held_.size() > delay_) {
      slot = std::move(held_.front());
      held_.pop_front();
    }
  }
  nlohmann::json dump() const override { return {{"buffer_size", held_.size()}, {"type", "delay"}}; }

 private:
  size_t delay_;
  std::deque<BlockPtr> held_;
};

// Throws on every call, so the first process() that reaches it poisons the pipeline.
class Throwing : public CustomEffect {
 public:
  void process(BlockSlot&) override { throw std::runtime_error("effect failed"); }
  nlohmann::json dump() const override { return nullptr; }
};

BlockPtr block_of(float v) {
  auto b = make_block();
  b->samples.fill(v);
  return b;
}

// Collects the ids front to back by index, as a snapshot of the current effect order.
std::vector<uint32_t> order(const Pipeline& p) {
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < p.effect_count(); ++i) ids.push_back(*p.effect_id(i));
  return ids;
}

TEST(Pipeline, InsertIndexesAndIds) {
  Pipeline p;
  EXPECT_EQ(p.dump()->dump(), "[]");
  auto a = p.insert(0, std::make_unique<Offset>(1));
  ASSERT_TRUE(a);
  EXPECT_NE(*a, 0u);
  EXPECT_EQ(p.effect_count(), 1u);
  auto bad = p.insert(2, std::make_unique<Offset>(2));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "index 2 out of bounds for index (max: 1)");
  EXPECT_EQ(p.effect_count(), 1u);
  auto b = p.insert(1, std::make_unique<Offset>(2));  // == count appends
  auto c = p.insert(0, std::make_unique<Offset>(3));
  EXPECT_EQ(order(p), (std::vector<uint32_t>{*c, *a, *b}));
  for (uint32_t id : {*a, *b, *c}) EXPECT_EQ(*p.effect_id(*p.effect_index(id)), id);
  EXPECT_EQ(p.effect_id(3).error().text, "index 3 out of bounds for index (max: 3)");
  EXPECT_EQ(*p.effect_type(*a), EffectType::Custom);
}

TEST(Pipeline, MoveEffectNamesTheGapBeforeTheIndex) {
  struct Case {
    size_t from, to;
    std::vector<size_t> expected;
  };
  // Each case moves the effect at index from into the gap before index to, counted among the
  // original three. For {0,2}, effect 0 lands between 1 and 2, giving 1,0,2. For {0,1} and {0,0},
  // the gap touches the effect itself, so nothing changes. For {0,3}, the effect is appended.
  const Case cases[] = {{0, 2, {1, 0, 2}}, {0, 3, {1, 2, 0}}, {2, 0, {2, 0, 1}}, {0, 0, {0, 1, 2}}, {0, 1, {0, 1, 2}}};
  for (const auto& c : cases) {
    Pipeline p;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(*p.insert(static_cast<size_t>(i), std::make_unique<Offset>(0)));
    ASSERT_TRUE(p.move_effect(ids[c.from], c.to));
    std::vector<uint32_t> expected;
    for (size_t i : c.expected) expected.push_back(ids[i]);
    EXPECT_EQ(order(p), expected) << c.from << " -> " << c.to;
  }
  Pipeline p;
  const uint32_t id = *p.insert(0, std::make_unique<Offset>(0));
  // With one effect, new_index may be 0 or 1, since the count itself names the end gap; 2 is out
  // of range.
  EXPECT_EQ(p.move_effect(id, 2).error().text, "index 2 out of bounds for new_index (max: 1)");
  EXPECT_EQ(p.move_effect(id + 1, 0).error().text, fmt::format("effect with id {} not found", id + 1));
}

TEST(Pipeline, RemoveAndLookupsOfUnknownIdsFail) {
  Pipeline p;
  const uint32_t id = *p.insert(0, std::make_unique<Offset>(0));
  // Chooses an id that differs from the one just inserted, so the lookups must fail.
  const uint32_t other = id == 1 ? 2 : 1;
  const std::string not_found = fmt::format("effect with id {} not found", other);
  EXPECT_EQ(p.remove_effect(other).error().text, not_found);
  EXPECT_EQ(p.effect_index(other).error().text, not_found);
  EXPECT_EQ(p.effect_type(other).error().text, not_found);
  EXPECT_EQ(p.effect_count(), 1u);
  EXPECT_TRUE(p.remove_effect(id));
  EXPECT_EQ(p.effect_count(), 0u);
  EXPECT_EQ(p.remove_effect(id).error().kind, PipelineError::Kind::EffectNotFound);
}

TEST(Pipeline, TypedAccessChecksTheKind) {
  Pipeline p;
  const uint32_t id = *p.insert(0, std::make_unique<Offset>(0));
  int calls = 0;
  // Counts its calls; only the Custom access reaches it, because the three wrong kinds fail before
  // it runs.
  auto touch = [&](Effect&) -> Result<void, PipelineError> {
    ++calls;
    return {};
  };
  EXPECT_EQ(p.with_effect(id, EffectType::Vad, touch).error().text, "effect is not of type Vad");
  EXPECT_EQ(p.with_effect(id, EffectType::Apm, touch).error().text, "effect is not of type Apm");
  EXPECT_EQ(p.with_effect(id, EffectType::Vi, touch).error().text, "effect is not of type Vi");
  EXPECT_TRUE(p.with_effect(id, EffectType::Custom, touch));
  EXPECT_EQ(calls, 1);
}

TEST(Pipeline, ProcessRunsEffectsInOrderInPlace) {
  Pipeline p;
  (void)p.insert(0, std::make_unique<Offset>(1.0f));
  (void)p.insert(1, std::make_unique<Offset>(0.5f));
  BlockSlot slot = block_of(0.0f);
  const Block* raw = slot.get();
  ASSERT_TRUE(p.process(slot));
  // The same block pointer comes back, so the effects changed the samples in place rather than
  // swapping in a new block.
  ASSERT_EQ(slot.get(), raw);
  EXPECT_FLOAT_EQ(slot->samples[0], 1.5f);
  EXPECT_EQ(p.dump()->dump(), R"([{"type":"offset","value":1.0},{"type":"offset","value":0.5}])");
}

TEST(Pipeline, CustomEffectKeepsAndReleasesBlocks) {
  Pipeline p;
  (void)p.insert(0, std::make_unique<Delay>(2));
  (void)p.insert(1, std::make_unique<Offset>(10.0f));  // sees only released blocks
  std::vector<float> out;
  for (int i = 0; i < 5; ++i) {
    BlockSlot slot = block_of(static_cast<float>(i));
    ASSERT_TRUE(p.process(slot));
    if (slot) out.push_back(slot->samples[0]);
  }
  // Blocks 0 and 1 are held, then 0, 1 and 2 come out with 10 added; blocks 3 and 4 stay held,
  // matching buffer_size 2.
  EXPECT_EQ(out, (std::vector<float>{10.0f, 11.0f, 12.0f}));
  EXPECT_EQ(p.dump()->at(0)["buffer_size"], 2);
  // An empty slot going in still reaches the effect, which can put one back.
  BlockSlot empty;
  // The empty slot takes held block 3, which Offset raises to 13.
  ASSERT_TRUE(p.process(empty));
  ASSERT_TRUE(empty);
  EXPECT_FLOAT_EQ(empty->samples[0], 13.0f);
}

TEST(Pipeline, FailingEffectPoisonsTheLock) {
  Pipeline p;
  const uint32_t id = *p.insert(0, std::make_unique<Throwing>());
  BlockSlot slot = block_of(0.0f);
  EXPECT_THROW((void)p.process(slot), std::runtime_error);
  EXPECT_TRUE(p.poisoned());
  BlockSlot next = block_of(0.0f);
  auto processed = p.process(next);
  ASSERT_FALSE(processed);
  EXPECT_EQ(processed.error().text, "lock poisoned");
  EXPECT_FALSE(next);  // dropped
  // Once poisoned, effect_count reports 0 while the mutators and lookups below return
  // LockPoisoned.
  EXPECT_EQ(p.effect_count(), 0u);
  EXPECT_EQ(p.dump().error().text, "lock poisoned");
  EXPECT_TRUE(p.describe().is_null());
  EXPECT_EQ(p.insert(0, std::make_unique<Offset>(0)).error().kind, PipelineError::Kind::LockPoisoned);
  EXPECT_EQ(p.remove_effect(id).error().text, "lock poisoned");
  EXPECT_EQ(p.effect_id(0).error().text, "lock poisoned");
}

TEST(Pipeline, ConcurrentChangesWhileProcessing) {
  auto p = std::make_shared<Pipeline>();
  // Each iteration inserts at the front, moves the effect to index effect_count() (the end), then
  // removes it. This leaves the list empty when the thread finishes.
  std::thread changer([p] {
    for (int i = 0; i < 2000; ++i) {
      auto id = p->insert(0, std::make_unique<Offset>(0.0f));
      ASSERT_TRUE(id);
      ASSERT_TRUE(p->move_effect(*id, p->effect_count()));
      ASSERT_TRUE(p->remove_effect(*id));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    BlockSlot slot = block_of(1.0f);
    // Offset never empties a slot, so every processed block must come back whatever the list holds
    // at that moment.
    ASSERT_TRUE(p->process(slot));
    ASSERT_TRUE(slot);
  }
  changer.join();
  EXPECT_EQ(p->effect_count(), 0u);
}

TEST(EffectIdGenerator, FullPeriodWithoutZero) {
  // The modulus is 2^31; a sample of the sequence has no repeats and no 0.
  EffectIdGenerator gen(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull);
  std::set<uint32_t> seen;
  for (int i = 0; i < 200000; ++i) {
    const uint32_t id = gen.next();
    ASSERT_NE(id, 0u);
    ASSERT_LT(id, 1u << 31);
    ASSERT_TRUE(seen.insert(id).second);
  }
  // x0 = second >> 33, c = (first >> 32) | 1: the first step by hand.
  EffectIdGenerator one(uint64_t{6} << 32, uint64_t{5} << 33);
  // Here x0 is 5 and c is 6|1 = 7, so the first id is (5·20501397 + 7) mod 2^31.
  EXPECT_EQ(one.next(), static_cast<uint32_t>((5ull * 20501397ull + 7ull) % (1ull << 31)));
}

TEST(EffectIdGenerator, ProcessWideIdsAreDistinctAcrossThreads) {
  std::vector<uint32_t> a, b;
  std::thread t([&] {
    for (int i = 0; i < 5000; ++i) a.push_back(next_effect_id());
  });
  for (int i = 0; i < 5000; ++i) b.push_back(next_effect_id());
  t.join();
  std::set<uint32_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  // Both threads together must yield 10000 distinct nonzero ids, so no id is handed out twice
  // under concurrent calls.
  EXPECT_EQ(all.size(), 10000u);
  EXPECT_EQ(all.count(0), 0u);
}

}  // namespace
}  // namespace vorn::audio

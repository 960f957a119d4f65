/*
 * Tests is_semver. A valid text has three numeric parts without leading zeros, then an optional
 * pre-release after '-' and an optional build after '+'. Each of these is made of non-empty,
 * dot-separated identifiers of ASCII letters, digits and hyphens.
 */
#include "common/semver.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace {

TEST(Semver, AcceptsVersionsWithOptionalPreReleaseAndBuild) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"0.0.0", true},
      {"2.1.0", true},
      {"10.20.30", true},
      {"1.0.0-alpha", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0.0-01", true},  // leading zeros are allowed in identifiers
      {"1.0.0+20130313144700", true},
      {"1.0.0-beta+exp.sha.5114f85", true},
      {"1.0.0+build-1.2", true},
      {"", false},
      {"1", false},
      {"1.0", false},
      {"01.0.0", false},
      {"1.00.0", false},
      {"1.0.0.0", false},
      {"1.0.0-", false},
      {"1.0.0+", false},
      {"1.0.0-a..b", false},
      {"1.0.0-a.", false},
      {"1.0.0+a+b", false},
      {"1.0.0-ä", false},
      {"1.0.0 ", false},
      {"v1.0.0", false},
      {"1.0.0-a_b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_semver(c.text), c.valid) << c.text;
}

TEST(Semver, LongHostileTextsAreCheckedWithoutDeepStacks) {
  EXPECT_TRUE(is_semver("1.0.0-" + std::string(200000, 'a')));
  std::string dotted = "1.0.0+a";
  for (int i = 0; i < 100000; ++i) dotted += ".a";
  EXPECT_TRUE(is_semver(dotted));
  // A single bad character at the end of a 200000-character identifier must still make the whole
  // text invalid.
  EXPECT_FALSE(is_semver("1.0.0-" + std::string(200000, 'a') + "!"));
}

}  // namespace
}  // namespace vorn

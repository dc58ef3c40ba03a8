#include "engine/query/regex.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbat::engine {
namespace {

std::shared_ptr<const CompiledRegex> compiled(const std::string& pattern,
                                              std::string_view options = "") {
  auto r = CompiledRegex::get(pattern, options);
  EXPECT_TRUE(r) << pattern << ": " << r.error();
  return r ? *r : nullptr;
}

// The cache hands out the same compiled pattern while it holds it; holding the old one alive
// keeps its address from being reused, so a different pointer means it was compiled again.
TEST(RegexCacheTest, IsBoundedAndKeepsRecentlyUsedPatterns) {
  auto evicted = compiled("^evicted-[0-9]+$");
  auto kept = compiled("^kept-[0-9]+$");
  EXPECT_EQ(compiled("^kept-[0-9]+$"), kept);
  for (size_t i = 0; i < 2 * REGEX_CACHE_CAPACITY; ++i) {
    compiled("^filler-" + std::to_string(i) + "$");
    if (i % (REGEX_CACHE_CAPACITY / 4) == 0) {
      EXPECT_EQ(compiled("^kept-[0-9]+$"), kept);
    }
  }
  EXPECT_EQ(compiled("^kept-[0-9]+$"), kept);
  EXPECT_NE(compiled("^evicted-[0-9]+$"), evicted);
  // Recompiled, it still works.
  EXPECT_TRUE(*compiled("^evicted-[0-9]+$")->search("evicted-42"));
}

TEST(RegexCacheTest, OptionsArePartOfTheKey) {
  auto plain = compiled("^ab$");
  auto folded = compiled("^ab$", "i");
  EXPECT_NE(plain, folded);
  EXPECT_FALSE(*plain->search("AB"));
  EXPECT_TRUE(*folded->search("AB"));
  // Unknown option letters are ignored, so they share the entry of the known ones.
  EXPECT_EQ(compiled("^ab$", "iu"), folded);
}

}  // namespace
}  // namespace nimbat::engine

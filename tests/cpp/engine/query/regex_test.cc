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

// find() reports byte offsets of the match and of every group, on either engine.
TEST(RegexFindTest, OffsetsAndGroupsOnBothEngines) {
  struct Case {
    const char* pattern;
    bool linear;
  };
  for (const Case& c : {Case{"(l+)(x)?", true}, Case{"(?<=é)(l+)(x)?", false}}) {
    auto re = compiled(c.pattern);
    ASSERT_TRUE(re);
    EXPECT_EQ(re->linear_time(), c.linear) << c.pattern;
    EXPECT_EQ(re->capture_count(), 2u);
    auto m = re->find("héllo", 0);
    ASSERT_TRUE(m && *m) << c.pattern;
    EXPECT_EQ((*m)->begin, 3u);  // bytes: "h" and the two bytes of "é"
    EXPECT_EQ((*m)->end, 5u);
    ASSERT_EQ((*m)->groups.size(), 2u);
    EXPECT_EQ((*m)->groups[0], (std::pair<size_t, size_t>{3, 5}));
    EXPECT_FALSE((*m)->groups[1].has_value());
    EXPECT_FALSE(*re->find("héllo", 5)) << c.pattern;
  }
}

// Searching from an offset keeps the text before it as context.
TEST(RegexFindTest, StartOffsetKeepsContext) {
  auto word_start = compiled("\\bb");
  auto m = word_start->find("ab b", 1);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->begin, 3u);
  auto line_start = compiled("^b", "m");
  m = line_start->find("a\nb", 1);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->begin, 2u);
  EXPECT_FALSE(*compiled("^b")->find("ab", 1));
}

}  // namespace
}  // namespace nimbat::engine

/*
 * Checks how text is cut into words, split at Unicode spaces, decomposed and lower-cased, using
 * small inputs and exact outputs. Two word splitters are held against each other: text_tokenize
 * lower-cases its words, while word_runs returns views with the case unchanged. Input with nothing
 * to return must give an empty result, not one empty token.
 */
#include "engine/query/text_tokenizer.h"

#include <gtest/gtest.h>

namespace nimbat::engine {
namespace {

using Tokens = std::vector<std::string>;

TEST(TextTokenizerTest, WordRunsOfLowerCasedText) {
  EXPECT_EQ(text_tokenize("Hello, WORLD! hello_there 42x"),
            (Tokens{"hello", "world", "hello_there", "42x"}));
  EXPECT_EQ(text_tokenize("Straße Émile"), (Tokens{"straße", "émile"}));
  EXPECT_EQ(text_tokenize("ΣΟΦΙΑ ΚΑΛΗ"), (Tokens{"σοφια", "καλη"}));  // full-word sigma rules
  EXPECT_EQ(text_tokenize("ẞ İ"), (Tokens{"ß", "i\u0307"}));
  // Combining marks and join controls stay inside words; other scripts are words too.
  EXPECT_EQ(text_tokenize("cafe\u0301 क्षत्रिय 東京"), (Tokens{"cafe\u0301", "क्षत्रिय", "東京"}));
  EXPECT_EQ(text_tokenize(" ,.;!? \t\n"), Tokens{});
  EXPECT_EQ(text_tokenize(""), Tokens{});
  EXPECT_EQ(text_tokenize("a-b a"), (Tokens{"a", "b", "a"}));
}

TEST(TextTokenizerTest, WhitespaceSplitUsesUnicodeSpaces) {
  // Two spaces between c and d give no empty token.
  EXPECT_EQ(split_unicode_whitespace("a\u00a0b\u2003c  d\t"), (Tokens{"a", "b", "c", "d"}));
  EXPECT_EQ(split_unicode_whitespace("   "), Tokens{});
}

TEST(TextTokenizerTest, CompatibilityDecomposition) {
  EXPECT_EQ(unicode_nfkd("Caf\u00e9"), "Cafe\u0301");
  EXPECT_EQ(unicode_nfkd("\ufb01ne \u2460 x\u00b2"), "fine 1 x2");
  EXPECT_EQ(unicode_nfkd("\ud55c"), "\u1112\u1161\u11ab");  // Hangul syllable into its jamo
  EXPECT_EQ(unicode_nfkd(""), "");
}

TEST(TextTokenizerTest, WordRunsKeepTheTextAsItIs) {
  using Views = std::vector<std::string_view>;
  EXPECT_EQ(word_runs("Hello, W\u00d6RLD_1 !"), (Views{"Hello", "W\u00d6RLD_1"}));
  EXPECT_EQ(word_runs("a\u200db"), (Views{"a\u200db"}));  // a join control stays inside
  EXPECT_EQ(word_runs("?!"), Views{});
}

TEST(TextTokenizerTest, InvalidUtf8DoesNotBreakLowering) {
  std::string bad = "AB\xff\xfe";
  // Each bad byte becomes its own U+FFFD, so two bad bytes give six output bytes.
  EXPECT_EQ(unicode_lower(bad), "ab\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace nimbat::engine

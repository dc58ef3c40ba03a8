// Unicode text helpers of the query language: the tokenizer of text indexes and the pieces of the
// $text predicate. Case mapping and character classes come from ICU, so they follow the Unicode
// standard rather than the C locale.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbat::engine {

// Full Unicode lower-casing (language-neutral; "ẞ" -> "ß", "İ" -> "i̇"). Invalid UTF-8 sequences
// become U+FFFD.
std::string unicode_lower(std::string_view text);

// The pieces of `text` between runs of Unicode white space, empty pieces dropped.
std::vector<std::string> split_unicode_whitespace(std::string_view text);

// Unicode normalisation form KD (compatibility decomposition, canonical order of combining marks,
// nothing recomposed): "ﬁ" -> "fi", "²" -> "2", "é" -> "e" + U+0301. Invalid UTF-8 sequences
// become U+FFFD.
std::string unicode_nfkd(std::string_view text);

// The maximal runs of word characters of `text` (Unicode \w: alphabetic characters, marks, decimal
// digits, connector punctuation such as "_", and the join controls), left to right, as views into
// `text`.
std::vector<std::string_view> word_runs(std::string_view text);

// The tokens of a text for text indexes: the text lower-cased, then every maximal run of word
// characters (Unicode \w: alphabetic characters, marks, decimal digits, connector punctuation such
// as "_", and the join controls), left to right, duplicates kept.
std::vector<std::string> text_tokenize(std::string_view text);

}  // namespace nimbat::engine

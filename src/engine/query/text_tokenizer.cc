#include "engine/query/text_tokenizer.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace nimbat::engine {

namespace {

bool is_word_char(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL);
  }
}

// Calls `piece(begin, end)` for every maximal run of code points for which `keep` holds.
template <class Keep, class Piece>
void for_each_run(std::string_view text, Keep keep, Piece piece) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  int32_t run_start = -1;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);  // NOLINT(bugprone-inc-dec-in-conditions): ICU's own macro
    bool k = c >= 0 && keep(c);
    if (k && run_start < 0) run_start = start;
    if (!k && run_start >= 0) {
      piece(run_start, start);
      run_start = -1;
    }
  }
  if (run_start >= 0) piece(run_start, length);
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string> pieces;
  for_each_run(
      text, [](UChar32 c) { return !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); },
      [&](int32_t b, int32_t e) {
        pieces.emplace_back(text.substr(static_cast<size_t>(b), static_cast<size_t>(e - b)));
      });
  return pieces;
}

std::vector<std::string> text_tokenize(std::string_view text) {
  std::string lowered = unicode_lower(text);
  std::vector<std::string> tokens;
  std::string_view view(lowered);
  for_each_run(view, is_word_char, [&](int32_t b, int32_t e) {
    tokens.emplace_back(view.substr(static_cast<size_t>(b), static_cast<size_t>(e - b)));
  });
  return tokens;
}

}  // namespace nimbat::engine

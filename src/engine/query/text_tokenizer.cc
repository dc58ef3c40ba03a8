/*
 * Converts and splits UTF-8 text with ICU. The whole-string conversions go through a UTF-16
 * UnicodeString and back, while the splitters scan the UTF-8 bytes in place with for_each_run and
 * cut the text by byte offsets. text_tokenize chains the two: it lower-cases the text first, then
 * cuts the word runs out of the lowered copy.
 */
#include "engine/query/text_tokenizer.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <new>

#include "common/invariant.h"

namespace nimbat::engine {

namespace {

// Join controls are format characters, a category none of the cases lists, so they need the
// property test in the default branch.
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
    // U8_NEXT moves i past the code point, so its first byte is remembered here: a run ends where
    // the rejected code point begins. In "é b" the space is at byte 2, giving piece(0, 2), then
    // piece(3, 4) after the loop.
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);  // NOLINT(bugprone-inc-dec-in-conditions): ICU's own macro
    // U8_NEXT yields a negative c for an ill-formed sequence. The sign is tested first so that
    // keep never sees it, and bad bytes end a run as a separator would.
    bool k = c >= 0 && keep(c);
    if (k && run_start < 0) run_start = start;
    if (!k && run_start >= 0) {
      piece(run_start, start);
      run_start = -1;
    }
  }
  // A run that reaches the end of the text meets no rejected code point to close it.
  if (run_start >= 0) piece(run_start, length);
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the process's default locale; a Turkish one
  // would lower "I" to a dotless "ı".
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

std::string unicode_nfkd(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  // The NFKD data is part of ICU's common data, which the library is always built with.
  if (U_FAILURE(status)) invariant_failed("ICU has its NFKD normaliser");
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString normalised = nfkd->normalize(u, status);
  if (U_FAILURE(status)) {
    // Running out of memory can happen with valid input, so it is thrown as an ordinary exception;
    // other failures count as broken invariants.
    if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    invariant_failed("NFKD normalisation of a valid string succeeds");
  }
  std::string out;
  normalised.toUTF8String(out);
  return out;
}

std::vector<std::string_view> word_runs(std::string_view text) {
  std::vector<std::string_view> runs;
  for_each_run(text, is_word_char, [&](int32_t b, int32_t e) {
    runs.push_back(text.substr(static_cast<size_t>(b), static_cast<size_t>(e - b)));
  });
  return runs;
}

std::vector<std::string> text_tokenize(std::string_view text) {
  std::string lowered = unicode_lower(text);
  std::vector<std::string> tokens;
  // The runs are views into lowered, which dies on return, so each one is copied into a string of
  // its own.
  for (std::string_view run : word_runs(lowered)) tokens.emplace_back(run);
  return tokens;
}

}  // namespace nimbat::engine

/*
 * Turns an index's collation settings into a Collation, and each string into the value its key
 * holds under those settings. With numeric ordering on, collate_string first tries
 * parse_float_text; text that is no number falls through to the folding that strength selects.
 * parse_float_text checks the syntax itself before converting, so text that is only partly numeric
 * stays a string.
 */
#include "engine/index/collation.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "engine/query/text_tokenizer.h"

namespace nimbat::engine {

namespace {

// `word` must already be lower case, since only `text` is folded.
bool equals_ignoring_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return true;
}

// Digits with an optional point (at least one digit on either side of it), then an optional
// exponent with optional sign and at least one digit.
bool is_decimal_number(std::string_view s) {
  size_t i = 0, digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // A lone "." and an exponent with nothing before it, such as "e5", are refused here.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover characters, such as the space in "12 " or the x in "0x10", make the text no number.
  return i == s.size();
}

// U+00E0..U+00FC folded to their base letter at strength 1; 0 keeps the code point.
constexpr char LATIN1_BASE[0x1D] = {'a', 'a', 'a', 'a', 'a', 'a', 0,   'c', 'e', 'e',
                                    'e', 'e', 'i', 'i', 'i', 'i', 0,   'n', 'o', 'o',
                                    'o', 'o', 'o', 0,   0,   'u', 'u', 'u', 'u'};

// Works on UTF-8 bytes: U+00E0..U+00FC are 0xC3 followed by 0xA0..0xBC, so the second byte less
// 0xA0 indexes the table. For é (0xC3 0xA9) the index is 9 and the output "e". The table covers
// lower-case letters only, so the text must be lowered first.
std::string strip_latin1_accents(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 == 0xC3 && i + 1 < text.size()) {
      auto b1 = static_cast<unsigned char>(text[i + 1]);
      if (b1 >= 0xA0 && b1 <= 0xBC && LATIN1_BASE[b1 - 0xA0]) {
        out += LATIN1_BASE[b1 - 0xA0];
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

Collation parse_collation(const bson::Document& doc) {
  Collation c;
  if (const auto* v = doc.get("locale"); v && v->as_string()) c.locale = *v->as_string();
  if (const auto* v = doc.get("numericOrdering"); v && v->is<bool>()) {
    c.numeric_ordering = v->as<bool>();
  }
  if (const auto* v = doc.get("caseFirst")) {
    const std::string* s = v->as_string();
    c.case_first = s && *s == "upper"   ? CaseFirst::Upper
                   : s && *s == "lower" ? CaseFirst::Lower
                                        : CaseFirst::Off;
  }
  if (const auto* v = doc.get("strength")) {
    // The cast wraps: 256 gives 0, which folds case but not accents, and -1 gives 255, which folds
    // nothing.
    if (const auto* i = v->get_if<int32_t>()) c.strength = static_cast<uint8_t>(*i);
    if (const auto* l = v->get_if<int64_t>()) c.strength = static_cast<uint8_t>(*l);
  }
  return c;
}

std::optional<double> parse_float_text(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    // std::from_chars accepts no leading plus, so the sign is cut off here and applied to the
    // result at the end.
    body.remove_prefix(1);
  }
  double magnitude;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    magnitude = HUGE_VAL;
  } else if (equals_ignoring_case(body, "nan")) {
    magnitude = std::nan("");
  } else if (is_decimal_number(body)) {
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude);
    // On this error from_chars leaves `magnitude` unset, so strtod supplies the value: "1e400"
    // gives infinity. It needs a terminated string, hence the copy.
    if (ec == std::errc::result_out_of_range) {
      // Past the range the number rounds to infinity or to zero.
      std::string copy(body);
      magnitude = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || ptr != body.data() + body.size()) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return negative ? -magnitude : magnitude;
}

std::variant<double, std::string> collate_string(std::string_view text,
                                                 const Collation& collation) {
  if (collation.numeric_ordering) {
    if (auto number = parse_float_text(text)) return *number;
  }
  // From strength 3 up the text is kept byte for byte. Below that "É" becomes "é", and at 1 then
  // "e".
  if (collation.strength >= 3) return std::string(text);
  std::string lower = unicode_lower(text);
  if (collation.strength == 1) return strip_latin1_accents(lower);
  return lower;
}

}  // namespace nimbat::engine

// The collation of an index's string keys.
//
// Parsed from the index's `collation` document. Only two settings change keys: `numericOrdering`
// turns a string that reads as a number into that number (so it sorts and matches among
// numbers), and `strength` below 3 folds case (and, at 1, the accents of Latin-1 letters).
// `locale` and `caseFirst` are kept and change nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bson/value.h"

namespace nimbat::engine {

enum class CaseFirst : uint8_t { Upper, Lower, Off };

struct Collation {
  std::string locale = "simple";          // "locale" when a String
  bool numeric_ordering = false;          // "numericOrdering" when a Boolean
  CaseFirst case_first = CaseFirst::Off;  // "caseFirst": "upper", "lower", anything else off
  uint8_t strength = 3;  // "strength" when an Int32 or Int64: its low 8 bits (257 gives 1)

  bool operator==(const Collation&) const = default;
};

// Every key that is absent or of another type keeps its default. Never fails.
Collation parse_collation(const bson::Document& collation);

// What a string becomes in an index key under a collation: a number (numeric ordering, when the
// whole text reads as a binary64 number) or the folded text.
std::variant<double, std::string> collate_string(std::string_view text, const Collation& collation);

// The whole text as a binary64 number: optional sign, then decimal digits with an optional point
// and exponent, or inf, infinity or nan in any letter case; nothing around it.
std::optional<double> parse_float_text(std::string_view text);

}  // namespace nimbat::engine

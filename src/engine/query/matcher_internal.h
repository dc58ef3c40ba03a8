// The prepared form of a filter, shared by the matcher's compile and evaluation halves. Nothing
// outside src/engine/query includes this header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bson/value.h"
#include "engine/geo/predicates.h"
#include "engine/query/regex.h"
#include "engine/values/value_compare.h"

namespace nimbat::engine::matcher_internal {

struct FilterNode;

// The bit of a kind in FieldOp::type_kinds; 0 for kinds that no $type alias names.
inline uint32_t type_kind_bit(bson::Kind kind) {
  switch (kind) {
    case bson::Kind::Double:
      return 1u << 0;
    case bson::Kind::String:
      return 1u << 1;
    case bson::Kind::Document:
      return 1u << 2;
    case bson::Kind::Array:
      return 1u << 3;
    case bson::Kind::Binary:
      return 1u << 4;
    case bson::Kind::ObjectId:
      return 1u << 5;
    case bson::Kind::Boolean:
      return 1u << 6;
    case bson::Kind::DateTime:
      return 1u << 7;
    case bson::Kind::Null:
      return 1u << 8;
    case bson::Kind::RegularExpression:
      return 1u << 9;
    case bson::Kind::Int32:
      return 1u << 10;
    case bson::Kind::Int64:
      return 1u << 11;
    case bson::Kind::Decimal128:
      return 1u << 12;
    default:
      return 0;
  }
}

// One operator of an operator document, prepared. `error`, when set, is raised whenever the
// operator is evaluated for a field that passes the operator's own precondition (see each kind).
struct FieldOp {
  enum class Kind : uint8_t {
    Fail,        // `error` raised whenever reached (an unknown operator, a bad $in/$nin/$mod
                 // operand); without an error simply false ($not with a non-document operand)
    AlwaysTrue,  // $options, and geometry operators reached through $not
    Eq,
    Ne,
    Gt,
    Gte,
    Lt,
    Lte,
    In,
    Nin,
    Exists,
    Type,
    Size,   // error raised only for array fields
    Regex,  // error raised only for string fields; a regex literal also equals its own value
    Not,
    Mod,
    All,         // error raised only for array fields
    ElemMatch,   // error raised only for array fields
    BitsAllSet,  // the bit operators raise their error only for numeric fields
    BitsAnySet,
    BitsAllClear,
    BitsAnyClear,
  };

  Kind kind = Kind::Fail;
  std::optional<std::string> error;

  bson::Value operand;                            // comparisons
  std::shared_ptr<const ValueSet> in_values;      // In, Nin
  bool exists_wanted = true;                      // Exists
  uint32_t type_kinds = 0;                        // Type: type_kind_bit of each admitted kind
  int64_t size = 0;                               // Size
  std::shared_ptr<const CompiledRegex> regex;     // Regex
  bool regex_literal = false;                     // Regex: a BSON regex given as a value, in
                                                  // `operand`
  std::vector<FieldOp> in_regexes;                // In, Nin: regex literals of its BSON regexes
  std::vector<FieldOp> inner;                     // Not
  int64_t divisor = 1, remainder = 0;             // Mod
  std::vector<bson::Value> all_values;            // All
  std::shared_ptr<const FilterNode> elem_filter;  // ElemMatch
  uint64_t mask = 0;                              // bit operators
};

// One element of $and / $or / $nor: a sub-filter, or the error of an element that is not one.
using Clause = std::variant<std::shared_ptr<const FilterNode>, std::string>;

struct Entry {
  enum class Kind : uint8_t { Fail, Expr, Text, And, Or, Nor, Equality, Operators, Geo };

  Kind kind = Kind::Fail;
  std::string error;                // Fail
  std::string path;                 // Equality, Operators, Geo
  bson::Value value;                // Equality: the literal; Expr: the expression
  std::vector<std::string> tokens;  // Text: lower-cased search words
  std::vector<Clause> clauses;      // And, Or, Nor
  std::vector<FieldOp> ops;         // Operators
  std::optional<GeoPredicate> geo;  // Geo
};

struct FilterNode {
  std::vector<Entry> entries;
};

// Filters nest through $and/$or/$nor/$elemMatch/$not; past this depth the nested part is an error.
inline constexpr int MAX_FILTER_DEPTH = 200;

std::shared_ptr<const FilterNode> compile_filter(const bson::Document& filter, int depth);

}  // namespace nimbat::engine::matcher_internal

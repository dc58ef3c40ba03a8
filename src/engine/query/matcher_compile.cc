// Preparing a filter: every operand is checked and turned into its evaluation form here, once.
// Checks whose failure the matcher reports only for some field values are kept as errors on the
// prepared operator (see FieldOp).
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <variant>

#include "common/interrupt.h"
#include "engine/expr/expression.h"
#include "engine/query/matcher.h"
#include "engine/query/matcher_internal.h"
#include "engine/query/text_tokenizer.h"

namespace nimbat::engine::matcher_internal {

namespace {

using bson::Value;

// Returns a set of kind bits, so "number" can stand for four kinds at once. An unknown alias gives
// 0, which shares no bit with a field's kind: $type is then false, not an error.
uint32_t alias_kinds(std::string_view alias) {
  using bson::Kind;
  struct Alias {
    std::string_view name;
    uint32_t kinds;
  };
  static const Alias ALIASES[] = {
      {"double", type_kind_bit(Kind::Double)},
      {"string", type_kind_bit(Kind::String)},
      {"object", type_kind_bit(Kind::Document)},
      {"array", type_kind_bit(Kind::Array)},
      {"binData", type_kind_bit(Kind::Binary)},
      {"objectId", type_kind_bit(Kind::ObjectId)},
      {"bool", type_kind_bit(Kind::Boolean)},
      {"date", type_kind_bit(Kind::DateTime)},
      {"null", type_kind_bit(Kind::Null)},
      {"regex", type_kind_bit(Kind::RegularExpression)},
      {"int", type_kind_bit(Kind::Int32)},
      {"long", type_kind_bit(Kind::Int64)},
      {"decimal", type_kind_bit(Kind::Decimal128)},
      {"number", type_kind_bit(Kind::Double) | type_kind_bit(Kind::Int32) |
                     type_kind_bit(Kind::Int64) | type_kind_bit(Kind::Decimal128)},
  };
  for (const Alias& a : ALIASES) {
    if (a.name == alias) return a.kinds;
  }
  return 0;
}

// The numbers are BSON type codes. One that is not listed, such as 6, gives an empty alias, which
// compile_type turns into an empty kind set.
std::string_view number_alias(int64_t n) {
  switch (n) {
    case 1:
      return "double";
    case 2:
      return "string";
    case 3:
      return "object";
    case 4:
      return "array";
    case 5:
      return "binData";
    case 7:
      return "objectId";
    case 8:
      return "bool";
    case 9:
      return "date";
    case 10:
      return "null";
    case 11:
      return "regex";
    case 16:
      return "int";
    case 18:
      return "long";
    case 19:
      return "decimal";
    default:
      return "";
  }
}

// Doubles are refused even when they are whole, so {$size: 2.0} is kept as an error and 1.0 is no
// valid bit position.
std::optional<int64_t> integer_operand(const Value& v) {
  if (const auto* i = v.get_if<int32_t>()) return *i;
  if (const auto* l = v.get_if<int64_t>()) return *l;
  return std::nullopt;
}

// An operator of kind Fail raises its error for whatever value the field has, even a missing one.
// An error set on an operator of another kind waits until match_op has found a field of the right
// kind.
FieldOp failing(std::string error) {
  FieldOp op;
  op.kind = FieldOp::Kind::Fail;
  op.error = std::move(error);
  return op;
}

// The error text of a pattern that does not compile.
std::string invalid_pattern(const std::string& pattern, const std::string& description) {
  return "invalid regex pattern '" + pattern + "': " + description;
}

// A BSON regex given where a value is expected ({f: /p/}, {$not: /p/}, an element of $in): the
// strings it matches, with its own options, as $regex would; and a regex field equal to it.
FieldOp compile_regex_literal(const Value& literal) {
  const bson::Regex& r = literal.as<bson::Regex>();
  FieldOp op;
  op.kind = FieldOp::Kind::Regex;
  // The flag and the operand let match_op compare the literal with a field that itself stores a
  // regex. They are set before compiling so that this works even when the pattern is refused.
  op.regex_literal = true;
  op.operand = literal;
  auto compiled = CompiledRegex::get(r.pattern, r.options);
  if (!compiled) {
    op.error = invalid_pattern(r.pattern, compiled.error());
  } else {
    op.regex = std::move(*compiled);
  }
  return op;
}

// Serves $in and $nin alike; match_op does the negating. Regex elements are kept apart because
// they have to be run against a value, while the other elements go into one set that copies of the
// operator share.
FieldOp compile_in(FieldOp::Kind kind, const Value& operand) {
  const auto* arr = operand.as_array();
  if (!arr) return failing("Expected array");
  FieldOp op;
  op.kind = kind;
  std::vector<Value> values;
  values.reserve(arr->size());
  for (const Value& element : *arr) {
    if (element.is<bson::Regex>()) {
      op.in_regexes.push_back(compile_regex_literal(element));
    } else {
      values.push_back(element);
    }
  }
  op.in_values = std::make_shared<const ValueSet>(std::move(values));
  return op;
}

// A number goes through its alias, so 2 and "string" select the same kind bit.
FieldOp compile_type(const Value& operand) {
  FieldOp op;
  op.kind = FieldOp::Kind::Type;
  if (const auto* s = operand.as_string()) {
    op.type_kinds = alias_kinds(*s);
  } else if (auto n = integer_operand(operand)) {
    std::string_view alias = number_alias(*n);
    op.type_kinds = alias.empty() ? 0 : alias_kinds(alias);
  }
  return op;
}

FieldOp compile_size(const Value& operand) {
  FieldOp op;
  op.kind = FieldOp::Kind::Size;
  if (auto n = integer_operand(operand)) {
    // A negative size is kept without an error; match_op then finds it false for every array.
    op.size = *n;
  } else {
    op.error = "$size requires number";
  }
  return op;
}

FieldOp compile_regex(const Value& operand, const bson::Document& siblings) {
  FieldOp op;
  op.kind = FieldOp::Kind::Regex;
  std::string pattern, options;
  if (const auto* s = operand.as_string()) {
    pattern = *s;
  } else if (const auto* r = operand.get_if<bson::Regex>()) {
    pattern = r->pattern;
    options = r->options;
  } else {
    op.error = "$regex requires string pattern";
    return op;
  }
  // Options beside a regex operand are added to its own: /p/i with $options "m" compiles with
  // "im". An $options that is not a string is ignored.
  if (const Value* sibling = siblings.get("$options"); sibling && sibling->as_string()) {
    options += *sibling->as_string();
  }
  auto compiled = CompiledRegex::get(pattern, options);
  if (!compiled) {
    op.error = invalid_pattern(pattern, compiled.error());
  } else {
    op.regex = std::move(*compiled);
  }
  return op;
}

// A Double truncated toward zero, saturating at the 64-bit limits, NaN as 0; integers as they are.
std::optional<int64_t> to_int64(const Value& v) {
  if (auto n = integer_operand(v)) return n;
  const auto* d = v.get_if<double>();
  if (!d) return std::nullopt;
  if (std::isnan(*d)) return 0;
  if (*d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (*d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(*d);
}

// Problems become Fail operators, so a malformed $mod is an error for a field of whatever kind.
FieldOp compile_mod(const Value& operand) {
  const auto* arr = operand.as_array();
  if (!arr || arr->size() != 2)
    return failing("$mod requires a 2-element array [divisor, remainder]");
  auto divisor = to_int64((*arr)[0]);
  if (!divisor) return failing("$mod divisor must be numeric");
  // Tested after truncation, so a divisor of 0.5 is refused too. match_op divides without checking
  // again.
  if (*divisor == 0) return failing("$mod divisor cannot be zero");
  auto remainder = to_int64((*arr)[1]);
  if (!remainder) return failing("$mod remainder must be numeric");
  FieldOp op;
  op.kind = FieldOp::Kind::Mod;
  op.divisor = *divisor;
  op.remainder = *remainder;
  return op;
}

// A malformed operand is kept on the operator itself, so only an array field brings the error out.
FieldOp compile_all(const Value& operand) {
  FieldOp op;
  op.kind = FieldOp::Kind::All;
  if (const auto* arr = operand.as_array()) {
    op.all_values = *arr;
  } else {
    op.error = "Expected array";
  }
  return op;
}

// The inner filter counts as one level deeper. Past the limit it still compiles, to a node whose
// single entry fails when an element is tested against it.
FieldOp compile_elem_match(const Value& operand, int depth) {
  FieldOp op;
  op.kind = FieldOp::Kind::ElemMatch;
  if (const auto* doc = operand.as_document()) {
    op.elem_filter = compile_filter(*doc, depth + 1);
  } else {
    op.error = "$elemMatch requires object";
  }
  return op;
}

// A number is the mask itself, with -1 setting all 64 bits; an array names bit positions, so [0,
// 2] gives 1 | 4 = 5.
FieldOp compile_bits(FieldOp::Kind kind, const Value& operand) {
  FieldOp op;
  op.kind = kind;
  if (auto m = to_int64(operand)) {
    op.mask = static_cast<uint64_t>(*m);
    return op;
  }
  const auto* positions = operand.as_array();
  if (!positions) {
    op.error = "$bits requires a numeric bitmask or array of bit positions";
    return op;
  }
  for (const Value& p : *positions) {
    auto bit = integer_operand(p);
    if (!bit) {
      op.error = "$bits position must be a non-negative integer";
      return op;
    }
    // This has to come before the shift below: shifting a 64-bit value by a negative count or by
    // 64 and more is undefined.
    if (*bit < 0 || *bit > 63) {
      op.error = "$bits position out of range: " + std::to_string(*bit);
      return op;
    }
    // Or-ing makes a repeated position harmless: [2, 2] gives 4, where adding would give 8.
    op.mask |= uint64_t{1} << *bit;
  }
  return op;
}

std::vector<FieldOp> compile_operators(const bson::Document& operators, std::string_view path,
                                       int depth);

// `siblings` is the whole document the operator stands in; $regex needs it to find its $options. A
// name that is not known becomes a failing operator, so preparing the rest of the filter goes on.
FieldOp compile_operator(std::string_view name, const Value& operand,
                         const bson::Document& siblings, std::string_view path, int depth) {
  using K = FieldOp::Kind;
  struct Comparison {
    std::string_view name;
    K kind;
  };
  static const Comparison COMPARISONS[] = {{"$eq", K::Eq},   {"$ne", K::Ne}, {"$gt", K::Gt},
                                           {"$gte", K::Gte}, {"$lt", K::Lt}, {"$lte", K::Lte}};
  for (const Comparison& c : COMPARISONS) {
    if (c.name == name) {
      FieldOp op;
      op.kind = c.kind;
      op.operand = operand;
      return op;
    }
  }
  if (name == "$in") return compile_in(K::In, operand);
  if (name == "$nin") return compile_in(K::Nin, operand);
  if (name == "$exists") {
    FieldOp op;
    op.kind = K::Exists;
    const bool* b = operand.get_if<bool>();
    // Only the Boolean false asks for a missing field; other operands, 0 and null among them, ask
    // for a present one.
    op.exists_wanted = !(b && !*b);
    return op;
  }
  if (name == "$type") return compile_type(operand);
  if (name == "$size") return compile_size(operand);
  if (name == "$regex") return compile_regex(operand, siblings);
  if (name == "$options" || name == "$near" || name == "$nearSphere" || name == "$geoWithin" ||
      name == "$geoIntersects") {
    FieldOp op;
    op.kind = K::AlwaysTrue;
    return op;
  }
  if (name == "$not") {
    FieldOp op;
    op.kind = K::Not;
    if (const auto* inner = operand.as_document()) {
      // compile_operators does not check the depth itself, unlike compile_filter, so a chain of
      // nested $not has to be stopped here before it recurses.
      if (depth + 1 > MAX_FILTER_DEPTH) {
        op.inner.push_back(failing("query filter nesting exceeds the maximum depth of 200"));
      } else {
        op.inner = compile_operators(*inner, path, depth + 1);
      }
    } else if (operand.is<bson::Regex>()) {
      op.inner.push_back(compile_regex_literal(operand));
    } else {
      op.kind = K::Fail;  // not a document: the operator is false, without an error
      op.error.reset();
    }
    return op;
  }
  if (name == "$mod") return compile_mod(operand);
  if (name == "$all") return compile_all(operand);
  if (name == "$elemMatch") return compile_elem_match(operand, depth);
  if (name == "$bitsAllSet") return compile_bits(K::BitsAllSet, operand);
  if (name == "$bitsAnySet") return compile_bits(K::BitsAnySet, operand);
  if (name == "$bitsAllClear") return compile_bits(K::BitsAllClear, operand);
  if (name == "$bitsAnyClear") return compile_bits(K::BitsAnyClear, operand);
  return failing("Unknown operator: " + std::string(name));
}

// Keeps the operators in filter order, since match_entry stops at the first false one and the
// order therefore decides which errors are seen.
std::vector<FieldOp> compile_operators(const bson::Document& operators, std::string_view path,
                                       int depth) {
  std::vector<FieldOp> ops;
  ops.reserve(operators.size());
  const bool has_regex = operators.contains("$regex");
  for (const auto& field : operators) {
    if (interrupted()) {
      // The operators prepared so far are replaced, not added to: a false one among them would end
      // the match before the interruption was reported.
      ops.assign(1, failing(std::string(INTERRUPTED_TEXT)));
      return ops;
    }
    // Beside $regex, $options is part of that operator (compile_regex reads it), not a condition
    // of its own: under $not an always-true entry would make the negation always false.
    if (has_regex && field.key == "$options") continue;
    ops.push_back(compile_operator(field.key, field.value, operators, path, depth));
  }
  return ops;
}

// The entry form of `failing`: match_node returns the error when it gets to this entry, unless an
// earlier entry was false.
Entry failing_entry(std::string error) {
  Entry e;
  e.kind = Entry::Kind::Fail;
  e.error = std::move(error);
  return e;
}

// Takes a bare string or a document with $search. The text is lowered by the same function
// match_text applies to the document's strings, then split, so "Red CAR" gives "red" and "car".
// Without tokens match_text accepts every document.
Entry compile_text(const Value& value) {
  const std::string* search = value.as_string();
  if (!search) {
    const auto* doc = value.as_document();
    if (!doc) return failing_entry("$text requires a document with $search");
    const Value* s = doc->get("$search");
    if (!s) return failing_entry("$text requires $search");
    search = s->as_string();
    if (!search) return failing_entry("$text.$search must be a string");
  }
  Entry e;
  e.kind = Entry::Kind::Text;
  e.tokens = split_unicode_whitespace(unicode_lower(*search));
  return e;
}

// An operand that is not an array fails the whole entry, while a clause that is not a document
// only leaves its error text in that clause's place. The other clauses keep their positions and
// can still settle the result before the bad one is reached.
Entry compile_logical(Entry::Kind kind, std::string_view name, const Value& value, int depth) {
  const auto* arr = value.as_array();
  if (!arr) return failing_entry("Expected array");
  Entry e;
  e.kind = kind;
  e.clauses.reserve(arr->size());
  for (const Value& element : *arr) {
    if (interrupted()) return failing_entry(std::string(INTERRUPTED_TEXT));
    if (const auto* doc = element.as_document()) {
      e.clauses.emplace_back(compile_filter(*doc, depth + 1));
    } else {
      e.clauses.emplace_back(std::string(name) + " requires array of objects");
    }
  }
  return e;
}

// A document value is read as operators, not as a value to equal: {a: {b: 1}} ends in an unknown
// operator error, and $eq is the way to compare with a document. A regex becomes a pattern test,
// and other values become an equality.
Entry compile_field(const std::string& path, const Value& value, int depth) {
  Entry e;
  e.path = path;
  const auto* operators = value.as_document();
  if (!operators && value.is<bson::Regex>()) {
    e.kind = Entry::Kind::Operators;
    e.ops.push_back(compile_regex_literal(value));
    return e;
  }
  if (!operators) {
    e.kind = Entry::Kind::Equality;
    e.value = value;
    return e;
  }
  // Starts as a failure only to have a value; the branches that reach the check below have
  // replaced it.
  Result<GeoPredicate, std::string> geo = fail(std::string());
  if (operators->contains("$near") || operators->contains("$nearSphere")) {
    geo = GeoPredicate::near(*operators);
  } else if (operators->contains("$geoWithin")) {
    geo = GeoPredicate::within(*operators);
  } else if (operators->contains("$geoIntersects")) {
    geo = GeoPredicate::intersects(*operators);
  } else {
    e.kind = Entry::Kind::Operators;
    e.ops = compile_operators(*operators, path, depth);
    return e;
  }
  // Bad geometry fails the entry whatever the field holds, because the error replaces the prepared
  // predicate.
  if (!geo) return failing_entry(std::move(geo.error()));
  e.kind = Entry::Kind::Geo;
  e.geo = std::move(*geo);
  return e;
}

}  // namespace

// Calls itself through the logical operators and $elemMatch, with `depth` counting the levels. The
// result is never null, which the matcher relies on when it follows clause and $elemMatch nodes
// unchecked.
std::shared_ptr<const FilterNode> compile_filter(const bson::Document& filter, int depth) {
  auto node = std::make_shared<FilterNode>();
  if (depth > MAX_FILTER_DEPTH) {
    // Reported as an entry instead of recursing on, which bounds the stack both here and in the
    // matcher's walk of the prepared tree.
    node->entries.push_back(failing_entry("query filter nesting exceeds the maximum depth of 200"));
    return node;
  }
  node->entries.reserve(filter.size());
  for (const auto& field : filter) {
    // Preparing a filter of many fields is work of its own: a stopped request leaves an entry
    // that fails the first match.
    if (interrupted()) {
      // All earlier entries are dropped so that none of them can turn the stopped request into a
      // plain non-match.
      node->entries.assign(1, failing_entry(std::string(INTERRUPTED_TEXT)));
      return node;
    }
    const std::string& key = field.key;
    // Without this, $comment would reach compile_field and be compared with a field of that name.
    if (key == "$comment") continue;
    if (key == "$expr") {
      Entry e;
      e.kind = Entry::Kind::Expr;
      // The expression is stored as given and evaluated anew for each document by match_entry; its
      // mistakes are not looked for here.
      e.value = field.value;
      node->entries.push_back(std::move(e));
    } else if (key == "$text") {
      node->entries.push_back(compile_text(field.value));
    } else if (key == "$and") {
      node->entries.push_back(compile_logical(Entry::Kind::And, key, field.value, depth));
    } else if (key == "$or") {
      node->entries.push_back(compile_logical(Entry::Kind::Or, key, field.value, depth));
    } else if (key == "$nor") {
      node->entries.push_back(compile_logical(Entry::Kind::Nor, key, field.value, depth));
    } else {
      node->entries.push_back(compile_field(key, field.value, depth));
    }
  }
  return node;
}

}  // namespace nimbat::engine::matcher_internal

namespace nimbat::engine {
namespace {

using matcher_internal::Clause;
using matcher_internal::Entry;
using matcher_internal::FieldOp;
using matcher_internal::FilterNode;

std::optional<std::string> node_error(const FilterNode& node);

// Looks at the operator's own error first, then at nested operators, then at the $elemMatch
// filter. Errors that matching would raise only for some fields are found as well, such as that of
// {$size: "x"}.
std::optional<std::string> op_error(const FieldOp& op) {
  if (op.error) return op.error;
  for (const std::vector<FieldOp>* nested : {&op.inner, &op.in_regexes}) {
    for (const FieldOp& inner : *nested) {
      if (auto error = op_error(inner)) return error;
    }
  }
  if (op.elem_filter) return node_error(*op.elem_filter);
  return std::nullopt;
}

// Walks the prepared tree depth first in filter order, which makes the error it returns the first
// one. Unlike matching, it does not stop at an entry that would be false.
std::optional<std::string> node_error(const FilterNode& node) {
  for (const Entry& entry : node.entries) {
    switch (entry.kind) {
      case Entry::Kind::Fail:
        return entry.error;
      case Entry::Kind::And:
      case Entry::Kind::Or:
      case Entry::Kind::Nor:
        for (const Clause& clause : entry.clauses) {
          if (const auto* text = std::get_if<std::string>(&clause)) return *text;
          if (auto error = node_error(*std::get<std::shared_ptr<const FilterNode>>(clause))) {
            return error;
          }
        }
        break;
      case Entry::Kind::Operators:
        for (const FieldOp& op : entry.ops) {
          if (auto error = op_error(op)) return error;
        }
        break;
      case Entry::Kind::Expr:
        // Expressions are checked here because compile_filter kept them as they were, with no
        // error recorded.
        if (auto problem = expression_problem(entry.value)) return std::move(problem->text);
        break;
      // Equality, Text and Geo entries hold no error: a malformed $text or geometry was already
      // prepared as a Fail entry.
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> filter_error(const bson::Document& filter) {
  // A top-level $vector condition is the vector plan's to answer (it applies the rest of the filter
  // to its hits); the matcher never meets it there.
  const bool holds_vector = std::any_of(filter.begin(), filter.end(), [](const bson::Element& e) {
    // Only top-level conditions are looked at. A $vector inside $and stays in the filter and is
    // reported as an unknown operator.
    const bson::Document* condition = e.value.as_document();
    return condition != nullptr && condition->contains("$vector");
  });
  // The usual case compiles the filter as it is and spares the copy made below.
  if (!holds_vector) return node_error(*matcher_internal::compile_filter(filter, 0));
  bson::Document rest;
  for (const auto& entry : filter) {
    const bson::Document* condition = entry.value.as_document();
    if (condition == nullptr || !condition->contains("$vector"))
      rest.append(entry.key, entry.value);
  }
  return node_error(*matcher_internal::compile_filter(rest, 0));
}

}  // namespace nimbat::engine

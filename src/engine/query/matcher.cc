/*
 * Evaluates prepared filters against documents. CompiledFilter::matches starts match_node at the
 * root; it runs the entries in order, match_entry looks up a field's value and hands it to
 * match_op for each operator, and logical entries and $elemMatch lead back into match_node. Errors
 * kept during preparation are returned only where evaluation reaches them, so the order of entries
 * and the early returns are part of the result. StoredDocumentFilter builds on this for encoded
 * documents, using fields_deciding_match to decode only the fields the filter reads before it
 * decodes a whole document.
 */
#include "engine/query/matcher.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "bson/raw.h"
#include "common/interrupt.h"
#include "engine/expr/expression.h"
#include "engine/query/matcher_internal.h"
#include "engine/query/text_tokenizer.h"
#include "engine/values/document_bytes.h"
#include "engine/values/document_paths.h"
#include "engine/values/value_compare.h"

namespace nimbat::engine {

namespace {

using bson::Value;
using matcher_internal::Clause;
using matcher_internal::Entry;
using matcher_internal::FieldOp;
using matcher_internal::FilterNode;

using MatchResult = Result<bool, std::string>;

// Bounds the recursion of collect_strings. Strings nested deeper are left out of the $text search
// without an error.
constexpr int MAX_VALUE_DEPTH = 512;

MatchResult match_node(const FilterNode& node, const bson::Document& doc);

// A numeric field as a signed 64-bit value: Doubles truncated toward zero, saturating at the
// limits, NaN as 0.
std::optional<int64_t> field_int64(const Value& v) {
  if (const auto* i = v.get_if<int32_t>()) return *i;
  if (const auto* l = v.get_if<int64_t>()) return *l;
  const auto* d = v.get_if<double>();
  if (!d) return std::nullopt;
  if (std::isnan(*d)) return 0;
  // This constant is 2^63, which a double holds exactly while the largest int64 is not
  // representable. Casting a double outside the range is undefined, so both limits are tested
  // first. In range, 2.9 gives 2 and -2.9 gives -2.
  if (*d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (*d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(*d);
}

MatchResult match_op(const FieldOp& op, const Value* f);

// The set is asked before the regexes, so a regex that failed to compile raises its error only for
// a value that is not in the set.
MatchResult in_value(const FieldOp& op, const Value& v) {
  if (op.in_values->contains(v)) return true;
  for (const FieldOp& regex : op.in_regexes) {
    if (NB_TRY(match_op(regex, &v))) return true;
  }
  return false;
}

// Unlike the comparisons, $in looks inside an array field: each element is tested and the array as
// a whole is not, so [1, 2] meets {$in: [2]}. A missing field is in no list, even one that holds
// null.
MatchResult in_values(const FieldOp& op, const Value* f) {
  if (!f) return false;
  if (const auto* arr = f->as_array()) {
    for (const Value& element : *arr) {
      if (NB_TRY(in_value(op, element))) return true;
    }
    return false;
  }
  return in_value(op, *f);
}

// A missing or non-numeric field is false before a malformed operand is reported. With mask 6
// (bits 1 and 2) and field value 4, `c` is 4: all-set fails because 4 is not 6, any-set holds,
// all-clear fails and any-clear holds.
MatchResult match_bits(const FieldOp& op, const Value* f) {
  std::optional<int64_t> v = f ? field_int64(*f) : std::nullopt;
  if (!v) return false;
  if (op.error) return fail(*op.error);
  uint64_t c = static_cast<uint64_t>(*v) & op.mask;
  switch (op.kind) {
    case FieldOp::Kind::BitsAllSet:
      return c == op.mask;
    case FieldOp::Kind::BitsAnySet:
      return c != 0;
    case FieldOp::Kind::BitsAllClear:
      return c == 0;
    default:
      return c != op.mask;
  }
}

// A null `f` means the path is missing: $ne and $nin hold for it, while the ordering comparisons
// and $eq do not. Operators that need a certain kind of field test the kind first and return a
// kept error after that, so {$size: "x"} is an error for an array field and plain false for a
// number.
MatchResult match_op(const FieldOp& op, const Value* f) {
  using K = FieldOp::Kind;
  switch (op.kind) {
    case K::Fail:
      if (op.error) return fail(*op.error);
      return false;
    case K::AlwaysTrue:
      return true;
    case K::Eq:
      return f && compare_query_values(*f, op.operand) == 0;
    case K::Ne:
      return !f || compare_query_values(*f, op.operand) != 0;
    case K::Gt:
      return f && compare_query_values(*f, op.operand) > 0;
    case K::Gte:
      return f && compare_query_values(*f, op.operand) >= 0;
    case K::Lt:
      return f && compare_query_values(*f, op.operand) < 0;
    case K::Lte:
      return f && compare_query_values(*f, op.operand) <= 0;
    case K::In:
      return in_values(op, f);
    case K::Nin:
      return !NB_TRY(in_values(op, f));
    case K::Exists:
      // The field value was looked up with the same path rules; presence is all that counts.
      return (f != nullptr) == op.exists_wanted;
    case K::Type:
      return f && (matcher_internal::type_kind_bit(f->kind()) & op.type_kinds) != 0;
    case K::Size: {
      const auto* arr = f ? f->as_array() : nullptr;
      if (!arr) return false;
      if (op.error) return fail(*op.error);
      return op.size >= 0 && arr->size() == static_cast<uint64_t>(op.size);
    }
    case K::Regex: {
      // A regex literal also matches a field that stores an equal regex. This is decided before
      // the error check, so it works for a pattern that does not compile.
      if (op.regex_literal && f && f->is<bson::Regex>()) return *f == op.operand;
      const auto* text = f ? f->as_string() : nullptr;
      if (!text) return false;
      if (op.error) return fail(*op.error);
      return op.regex->search(*text);
    }
    case K::Not:
      for (const FieldOp& inner : op.inner) {
        if (NB_TRY(match_op(inner, f))) return false;
      }
      return true;
    case K::Mod: {
      // The divisor cannot be 0 here, since compile_mod refuses it. The remainder takes the sign
      // of the field value: -7 with divisor 3 leaves -1, not 2.
      std::optional<int64_t> v = f ? field_int64(*f) : std::nullopt;
      if (!v) return false;
      // INT64_MIN % -1 overflows in hardware; the remainder is 0.
      int64_t r = op.divisor == -1 ? 0 : *v % op.divisor;
      return r == op.remainder;
    }
    case K::All: {
      const auto* arr = f ? f->as_array() : nullptr;
      if (!arr) return false;
      if (op.error) return fail(*op.error);
      for (const Value& wanted : op.all_values) {
        bool found = false;
        for (const Value& element : *arr) {
          // Equality here is encoded_equal, not the compare_query_values that $eq uses, so the two
          // operators need not agree on which values are equal.
          if (encoded_equal(wanted, element)) {
            found = true;
            break;
          }
        }
        if (!found) return false;
      }
      return true;
    }
    case K::ElemMatch: {
      const auto* arr = f ? f->as_array() : nullptr;
      if (!arr) return false;
      if (op.error) return fail(*op.error);
      for (const Value& element : *arr) {
        // Elements that are not documents are skipped, so an array of plain numbers never
        // satisfies $elemMatch.
        const auto* doc = element.as_document();
        if (doc && NB_TRY(match_node(*op.elem_filter, *doc))) return true;
      }
      return false;
    }
    case K::BitsAllSet:
    case K::BitsAnySet:
    case K::BitsAllClear:
    case K::BitsAnyClear:
      return match_bits(op, f);
  }
  return false;
}

// Appends every String inside `v`, in field order and depth first, to `out`.
void collect_strings(const Value& v, std::string& out, bool& first, int depth) {
  if (depth > MAX_VALUE_DEPTH) return;
  if (const auto* s = v.as_string()) {
    // `first` is shared by the whole walk, so one space parts each string from the one before: {a:
    // "x", b: ["y"]} gives "x y".
    if (!first) out.push_back(' ');
    out += *s;
    first = false;
  } else if (const auto* arr = v.as_array()) {
    for (const Value& e : *arr) collect_strings(e, out, first, depth + 1);
  } else if (const auto* doc = v.as_document()) {
    for (const auto& field : *doc) collect_strings(field.value, out, first, depth + 1);
  }
}

// Tokens are looked for as substrings of all the document's strings joined together, so the token
// "car" is found in "scarf". search_text_index compares whole tokens of chosen fields instead.
bool match_text(const Entry& entry, const bson::Document& doc) {
  if (entry.tokens.empty()) return true;
  std::string joined;
  bool first = true;
  for (const auto& field : doc) collect_strings(field.value, joined, first, 0);
  std::string lowered = unicode_lower(joined);
  for (const std::string& token : entry.tokens) {
    if (lowered.find(token) == std::string::npos) return false;
  }
  return true;
}

MatchResult match_clause(const Clause& clause, const bson::Document& doc) {
  if (const auto* error = std::get_if<std::string>(&clause)) return fail(*error);
  return match_node(*std::get<std::shared_ptr<const FilterNode>>(clause), doc);
}

// The logical kinds stop at the first clause that settles them, which hides errors in later
// clauses. With no clauses, And and Nor are true and Or is false.
MatchResult match_entry(const Entry& entry, const bson::Document& doc) {
  switch (entry.kind) {
    case Entry::Kind::Fail:
      return fail(entry.error);
    case Entry::Kind::Expr: {
      auto value = eval_expression(entry.value, doc);
      if (!value) return fail(value.error().to_string());
      return is_truthy(*value);
    }
    case Entry::Kind::Text:
      return match_text(entry, doc);
    case Entry::Kind::And:
      for (const Clause& c : entry.clauses) {
        if (!NB_TRY(match_clause(c, doc))) return false;
      }
      return true;
    case Entry::Kind::Or:
      for (const Clause& c : entry.clauses) {
        if (NB_TRY(match_clause(c, doc))) return true;
      }
      return false;
    case Entry::Kind::Nor:
      for (const Clause& c : entry.clauses) {
        if (NB_TRY(match_clause(c, doc))) return false;
      }
      return true;
    case Entry::Kind::Equality: {
      const Value* f = read_path_value(doc, entry.path);
      return f && compare_query_values(*f, entry.value) == 0;
    }
    case Entry::Kind::Operators: {
      // One lookup serves all the operators of the field; they must all hold, and the first false
      // one ends the entry.
      const Value* f = read_path_value(doc, entry.path);
      for (const FieldOp& op : entry.ops) {
        if (!NB_TRY(match_op(op, f))) return false;
      }
      return true;
    }
    case Entry::Kind::Geo:
      return entry.geo->matches(read_path_value(doc, entry.path));
  }
  return false;
}

MatchResult match_node(const FilterNode& node, const bson::Document& doc) {
  for (const Entry& entry : node.entries) {
    // Polled for each entry, nested nodes included. A stopped request must come back as an error,
    // because false would pass for a real non-match.
    if (interrupted()) return fail(std::string(INTERRUPTED_TEXT));
    if (!NB_TRY(match_entry(entry, doc))) return false;
  }
  return true;
}

}  // namespace

CompiledFilter::CompiledFilter() : root_(std::make_shared<const FilterNode>()) {}

// Copies of the filter share the prepared tree, which is const once built.
CompiledFilter CompiledFilter::compile(const bson::Document& filter) {
  return CompiledFilter(matcher_internal::compile_filter(filter, 0));
}

Result<bool, std::string> CompiledFilter::matches(const bson::Document& doc) const {
  return match_node(*root_, doc);
}

Result<bool, std::string> matches_filter(const bson::Document& doc, const bson::Document& filter) {
  return CompiledFilter::compile(filter).matches(doc);
}

namespace {

// The names in order of first appearance, each once (`seen` tells which are in).
struct DecidingFields {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
};

// False means that no small set of fields is known to decide the match, also when nesting is too
// deep or the request was stopped. `fields` may then be half filled, and the caller drops it.
bool collect_deciding_fields(const bson::Document& filter, int depth, DecidingFields& fields) {
  if (depth > matcher_internal::MAX_FILTER_DEPTH) return false;
  for (const auto& entry : filter) {
    if (interrupted()) return false;
    const std::string& key = entry.key;
    if (key == "$comment") continue;
    if (key == "$and" || key == "$or" || key == "$nor") {
      const bson::Array* clauses = entry.value.as_array();
      if (clauses == nullptr) return false;
      for (const bson::Value& clause : *clauses) {
        const bson::Document* doc = clause.as_document();
        if (doc == nullptr || !collect_deciding_fields(*doc, depth + 1, fields)) return false;
      }
      continue;
    }
    // $expr and $text read any field; other "$" names are left to the whole document too.
    if (key.starts_with('$')) return false;
    // "items.0.price" gives "items"; a key without a dot is kept whole, because find returns npos.
    std::string top = key.substr(0, key.find('.'));
    if (fields.seen.insert(top).second) fields.names.push_back(std::move(top));
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> fields_deciding_match(const bson::Document& filter) {
  DecidingFields fields;
  if (!collect_deciding_fields(filter, 0, fields)) return std::nullopt;
  return std::move(fields.names);
}

StoredDocumentFilter::StoredDocumentFilter(const bson::Document& filter)
    : filter_(CompiledFilter::compile(filter)) {
  if (auto deciding = fields_deciding_match(filter)) deciding_.emplace(std::move(*deciding));
}

Result<bool, EngineError> StoredDocumentFilter::matches(const bson::Document& doc) const {
  auto matched = filter_.matches(doc);
  if (!matched) return fail(EngineError::query(std::move(matched).error()));
  return *matched;
}

// Without deciding fields the whole document has to be decoded to be tested.
Result<bool, EngineError> StoredDocumentFilter::test(std::span<const uint8_t> bytes) const {
  return matches(deciding_ ? NB_TRY(document_fields_from_bytes(bytes, *deciding_))
                           : NB_TRY(document_from_bytes(bytes)));
}

Result<std::optional<bson::Document>, EngineError> StoredDocumentFilter::match(
    std::span<const uint8_t> bytes) const {
  // With deciding fields the cheap test comes first and only a match is decoded whole. Without
  // them the document is decoded once and matched in that form, which saves a second decoding.
  if (deciding_ && !NB_TRY(test(bytes))) return std::nullopt;
  bson::Document doc = NB_TRY(document_from_bytes(bytes));
  if (!deciding_ && !NB_TRY(matches(doc))) return std::nullopt;
  return std::optional<bson::Document>(std::move(doc));
}

Result<bool, EngineError> StoredDocumentFilter::accepts(std::span<const uint8_t> bytes) const {
  if (!deciding_) return NB_TRY(match(bytes)).has_value();
  if (!NB_TRY(test(bytes))) return false;
  auto raw = bson::RawDocument::parse(bytes);
  if (!raw || !raw->validate()) {
    // Decoding refuses them too, with the error match gives.
    auto decoded = document_from_bytes(bytes);
    // Bytes that validation refuses but decoding takes are still accepted, which keeps this answer
    // the same as match's.
    if (!decoded) return fail(std::move(decoded).error());
  }
  return true;
}

}  // namespace nimbat::engine

/*
 * Evaluates a named accumulator over the members of a group and also supplies the incremental form
 * of the simple ones. compute_accumulator looks the name up in one table, which
 * accumulator_problem shares, so both accept the same names. Sums, averages, extremes and counts
 * then go through RunningValue, while the others work on the whole member span. An expression that
 * fails ends the computation with its error, and partial results are dropped.
 */
#include "engine/expr/accumulators.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/expr/expr_internal.h"
#include "engine/expr/sort_spec.h"
#include "engine/expr/value_text.h"
#include "engine/values/value_order.h"

namespace nimbat::engine {

namespace {

using bson::Value;
using Members = std::span<const bson::Document>;
using AccResult = Result<Value, QueryError>;
using expr::is_numeric;
using expr::null_value;
using expr::to_double;

// Evaluates `e` against every member in order, handing each value to `take`.
template <class Take>
Status<QueryError> for_each_value(const Value& e, Members members, Take take) {
  // NB_TRY leaves at the first member whose expression fails, so take may already have seen
  // earlier values. Callers must return the error and not use what they gathered.
  for (const auto& m : members) take(NB_TRY(eval_expression(e, m)));
  return {};
}

// A running accumulator fed every member's value of `e`.
AccResult running(const Value& e, Members members, RunningKind kind) {
  RunningValue acc;
  NB_CHECK(for_each_value(e, members, [&](Value v) { acc.add(kind, std::move(v)); }));
  // The member count matters to Count alone; the other kinds go by what add has taken in.
  return acc.result(kind, members.size());
}

Result<std::vector<double>, QueryError> numeric_values(const Value& e, Members members) {
  std::vector<double> out;
  NB_CHECK(for_each_value(e, members, [&](const Value& v) {
    // Values that are not numbers are skipped, so they enter neither the sum nor the divisor of
    // the deviation.
    if (is_numeric(v)) out.push_back(to_double(v));
  }));
  return out;
}

// Takes two passes, one for the mean and one for the squared distances from it, which is why the
// values are collected first. For 2, 4, 6 the mean is 4 and the squares add up to 8: the
// population form gives sqrt(8/3), about 1.63, and the sample form sqrt(8/2) = 2.
AccResult std_dev(const Value& e, Members members, bool sample) {
  auto values = NB_TRY(numeric_values(e, members));
  // Keeps the divisor above zero: no numbers would divide by 0, and a single one would make n - 1
  // zero in the sample form. The population form of a single finite number is 0.
  if (values.empty() || (sample && values.size() == 1)) return null_value();
  double n = static_cast<double>(values.size());
  double mean = std::accumulate(values.begin(), values.end(), 0.0) / n;
  double squares = 0.0;
  for (double x : values) squares += (x - mean) * (x - mean);
  return Value(std::sqrt(squares / (sample ? n - 1 : n)));
}

AccResult push(const Value& e, Members members) {
  bson::Array out;
  out.reserve(members.size());
  NB_CHECK(for_each_value(e, members, [&](Value v) { out.push_back(std::move(v)); }));
  return Value(std::move(out));
}

AccResult add_to_set(const Value& e, Members members) {
  bson::Array out;
  std::unordered_set<std::string> seen;
  NB_CHECK(for_each_value(e, members, [&](Value v) {
    // Two values are the same when typed_rendering gives the same text for both. The first one is
    // kept, so the array is in order of first appearance.
    if (seen.insert(typed_rendering(v)).second) out.push_back(std::move(v));
  }));
  return Value(std::move(out));
}

AccResult merge_objects(const Value& e, Members members) {
  bson::Document out;
  NB_CHECK(for_each_value(e, members, [&](Value v) {
    // Values that are not documents are skipped. With none at all the result is an empty document,
    // not Null.
    if (auto* d = v.get_if<bson::Document>()) {
      for (auto& f : *d) out.set(f.key, std::move(f.value));
    }
  }));
  return Value(std::move(out));
}

// "n" of an options document, as a count of members to take: a negative n takes them all.
Result<size_t, QueryError> read_n(const Value& options, size_t member_count) {
  const auto* d = options.as_document();
  const Value* n = d ? d->get("n") : nullptr;
  int64_t count;
  // Only Int32 and Int64 are taken: an n of Double 2.0 fails just as an absent one does.
  if (n && n->is<int32_t>()) {
    count = n->as<int32_t>();
  } else if (n && n->is<int64_t>()) {
    count = n->as<int64_t>();
  } else {
    return fail(QueryError::missing_field("n required"));
  }
  if (count < 0) return member_count;
  // first and subspan need a count within the span, so an n of 5 over 3 members becomes 3.
  return std::min(static_cast<size_t>(count), member_count);
}

AccResult first_or_last_n(const Value& options, Members members, bool last) {
  size_t n = NB_TRY(read_n(options, members.size()));
  // The options can be read as a document without a check because read_n has already failed for
  // anything else.
  const Value& e = expr::field_or_null(options.as<bson::Document>(), "input");
  // The last n keep their member order: with 5 members and n = 2 the span starts at index 3.
  Members chosen = last ? members.subspan(members.size() - n) : members.first(n);
  return push(e, chosen);
}

AccResult top_bottom(const Value& options, Members members, bool bottom, bool many) {
  // The single forms take one member, or none from an empty group, and do not read n.
  size_t n = many ? NB_TRY(read_n(options, members.size())) : std::min<size_t>(1, members.size());
  const auto* d = options.as_document();
  const Value* sort_by = d ? d->get("sortBy") : nullptr;
  if (!sort_by || !sort_by->is<bson::Document>()) {
    return fail(QueryError::missing_field("sortBy required"));
  }
  static const Value kRoot("$$ROOT");
  const Value* output = d->get("output");
  if (!output) output = &kRoot;

  std::vector<size_t> order(members.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const auto& spec = sort_by->as<bson::Document>();
  // Sorts indices because the members are a const view and cannot be moved. The stable sort leaves
  // members with equal keys in input order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return compare_documents(members[a], members[b], spec) < 0;
  });
  // Reverses ties along with the rest. Members 0, 1, 2 with ascending keys 1, 3, 3 become 2, 1, 0,
  // so $bottomN with n = 2 gives member 2 and then member 1.
  if (bottom) std::reverse(order.begin(), order.end());

  bson::Array out;
  // The output expression runs on the chosen members only, so one that would fail on another
  // member does no harm.
  for (size_t i = 0; i < n; ++i) out.push_back(NB_TRY(eval_expression(*output, members[order[i]])));
  if (many) return Value(std::move(out));
  return out.empty() ? null_value() : std::move(out.front());
}

enum class Acc {
  Sum,
  Avg,
  Min,
  Max,
  First,
  Last,
  Push,
  AddToSet,
  Count,
  MergeObjects,
  StdDevPop,
  StdDevSamp,
  FirstN,
  LastN,
  Top,
  Bottom,
  TopN,
  BottomN,
};

// A new name needs an entry here and a case in compute_accumulator; without the case, the call
// falls through to Null.
const std::unordered_map<std::string_view, Acc>& accumulator_names() {
  static const std::unordered_map<std::string_view, Acc> names = {
      {"$sum", Acc::Sum},
      {"$avg", Acc::Avg},
      {"$min", Acc::Min},
      {"$max", Acc::Max},
      {"$first", Acc::First},
      {"$last", Acc::Last},
      {"$push", Acc::Push},
      {"$addToSet", Acc::AddToSet},
      {"$count", Acc::Count},
      {"$mergeObjects", Acc::MergeObjects},
      {"$stdDevPop", Acc::StdDevPop},
      {"$stdDevSamp", Acc::StdDevSamp},
      {"$firstN", Acc::FirstN},
      {"$lastN", Acc::LastN},
      {"$top", Acc::Top},
      {"$bottom", Acc::Bottom},
      {"$topN", Acc::TopN},
      {"$bottomN", Acc::BottomN},
  };
  return names;
}

}  // namespace

Result<bson::Value, QueryError> compute_accumulator(const bson::Value& spec, Members members) {
  const auto* d = spec.as_document();
  if (!d) return fail(QueryError::invalid_operator("Accumulator must be document"));
  if (d->empty()) return fail(QueryError::invalid_operator("Empty accumulator"));
  // Only the first field is read; further fields of the definition are ignored.
  const auto& [name, e] = d->at(0);
  auto it = accumulator_names().find(name);
  if (it == accumulator_names().end()) {
    return fail(QueryError::invalid_operator("Unknown accumulator: " + name));
  }
  switch (it->second) {
    case Acc::Sum:
      return running(e, members, RunningKind::Sum);
    case Acc::Avg:
      return running(e, members, RunningKind::Avg);
    case Acc::Min:
      return running(e, members, RunningKind::Min);
    case Acc::Max:
      return running(e, members, RunningKind::Max);
    case Acc::First:
      // Evaluates a single member, so an expression that fails on others does not fail $first or
      // $last.
      return members.empty() ? null_value() : eval_expression(e, members.front());
    case Acc::Last:
      return members.empty() ? null_value() : eval_expression(e, members.back());
    case Acc::Push:
      return push(e, members);
    case Acc::AddToSet:
      return add_to_set(e, members);
    case Acc::Count:
      // The operand of $count is not evaluated; the result depends on the number of members alone.
      return RunningValue().result(RunningKind::Count, members.size());
    case Acc::MergeObjects:
      return merge_objects(e, members);
    case Acc::StdDevPop:
      return std_dev(e, members, false);
    case Acc::StdDevSamp:
      return std_dev(e, members, true);
    case Acc::FirstN:
      return first_or_last_n(e, members, false);
    case Acc::LastN:
      return first_or_last_n(e, members, true);
    case Acc::Top:
      return top_bottom(e, members, false, false);
    case Acc::Bottom:
      return top_bottom(e, members, true, false);
    case Acc::TopN:
      return top_bottom(e, members, false, true);
    case Acc::BottomN:
      return top_bottom(e, members, true, true);
  }
  return null_value();
}

// The checks up to the name must stay in step with those of compute_accumulator, in order and in
// text.
std::optional<ExpressionProblem> accumulator_problem(const Value& spec) {
  const auto* d = spec.as_document();
  if (!d)
    return ExpressionProblem{ExpressionProblem::Kind::Invalid, "Accumulator must be document"};
  if (d->empty()) return ExpressionProblem{ExpressionProblem::Kind::Invalid, "Empty accumulator"};
  const auto& [name, e] = d->at(0);
  if (!accumulator_names().contains(name)) {
    return ExpressionProblem{ExpressionProblem::Kind::Invalid, "Unknown accumulator: " + name};
  }
  return expression_problem(e);
}

Value narrowest_total(int64_t total, bool any_int64) {
  // Both 32-bit limits still fit: 2147483647 stays Int32, 2147483648 becomes Int64.
  if (!any_int64 && total >= INT32_MIN && total <= INT32_MAX) {
    return Value(static_cast<int32_t>(total));
  }
  return Value(total);
}

std::optional<RunningKind> running_kind(std::string_view name) {
  if (name == "$sum") return RunningKind::Sum;
  if (name == "$avg") return RunningKind::Avg;
  if (name == "$min") return RunningKind::Min;
  if (name == "$max") return RunningKind::Max;
  if (name == "$count") return RunningKind::Count;
  return std::nullopt;
}

void RunningValue::add(RunningKind kind, Value v) {
  switch (kind) {
    case RunningKind::Sum:
    case RunningKind::Avg: {
      if (!is_numeric(v)) return;
      // Integers are added here too, since $avg divides this sum and $sum falls back to it after a
      // Double or an overflow.
      float_sum_ += to_double(v);
      ++count_;
      if (v.is<double>()) {
        any_double_ = true;
      } else {
        any_int64_ |= v.is<int64_t>();
        int64_t i = v.is<int32_t>() ? v.as<int32_t>() : v.as<int64_t>();
        // The builtin stores the wrapped sum and reports the overflow. The flag stays set even if
        // later values bring the total back into range.
        overflowed_ |= __builtin_add_overflow(total_, i, &total_);
      }
      return;
    }
    case RunningKind::Min:
    case RunningKind::Max: {
      // The first non-Null value stays unless a later one is strictly smaller (larger).
      if (v.is<bson::Null>()) return;
      int want = kind == RunningKind::Min ? -1 : 1;
      // Comparing with want relies on cmp_bson_values returning exactly -1, 0 or 1.
      if (!best_ || cmp_bson_values(v, *best_) == want) best_ = std::move(v);
      return;
    }
    case RunningKind::Count:
      return;
  }
}

Value RunningValue::result(RunningKind kind, size_t members) {
  switch (kind) {
    case RunningKind::Sum:
      // An integer total that leaves the Int64 range is reported as the (approximate) Double sum
      // rather than a wrapped or clamped integer. A total of Int32 values (or of none: a count)
      // that fits 32 bits is an Int32, as a sum of the same values by $add is: it stays the
      // width its values had.
      if (any_double_ || overflowed_) return Value(float_sum_);
      // With no numbers seen this is Int32 0, not Null.
      return narrowest_total(total_, any_int64_);
    case RunningKind::Avg:
      return count_ == 0 ? null_value() : Value(float_sum_ / static_cast<double>(count_));
    case RunningKind::Min:
    case RunningKind::Max:
      return best_ ? std::move(*best_) : null_value();
    case RunningKind::Count:
      // Capped before the cast, so a larger count shows as INT32_MAX and does not wrap.
      return Value(static_cast<int32_t>(std::min<size_t>(members, INT32_MAX)));
  }
  return null_value();
}

}  // namespace nimbat::engine

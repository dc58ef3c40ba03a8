// Accumulators: one value computed over the member documents of a group or bucket.
//
// The definition is a document whose first field names the accumulator ("$sum", "$topN" ...)
// and holds its expression or options document. Member documents are read in input order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/query_error.h"
#include "engine/expr/expression.h"

namespace nimbat::engine {

// Accepted: $sum $avg $min $max $first $last $push $addToSet $count $mergeObjects $stdDevPop
// $stdDevSamp $firstN $lastN $top $bottom $topN $bottomN. Fails with InvalidOperator
// "Accumulator must be document", "Empty accumulator" or "Unknown accumulator: {}", with
// MissingField "n required" or "sortBy required", or with the error of an evaluated expression.
Result<bson::Value, QueryError> compute_accumulator(const bson::Value& spec,
                                                    std::span<const bson::Document> members);

// What fails an accumulator definition whatever its members are, found without evaluating it (see
// expression_problem): a definition that is not a non-empty document, an unknown accumulator
// name, or a problem of its expression.
std::optional<ExpressionProblem> accumulator_problem(const bson::Value& spec);

// An integer sum as $sum reports it: an Int32 when no Int64 went into it and it fits 32 bits,
// else an Int64.
bson::Value narrowest_total(int64_t total, bool any_int64);

// The accumulators that can also be kept as a running value, fed one member at a time.
enum class RunningKind { Sum, Avg, Min, Max, Count };

// The running kind of an accumulator name ("$sum", "$avg", "$min", "$max", "$count"), or none.
std::optional<RunningKind> running_kind(std::string_view name);

// A running accumulator: the values of the members are added in member order ($count takes none),
// and result gives what compute_accumulator gives over the same members, kinds, overflow and
// rounding included (compute_accumulator computes these kinds with it). result is asked once: it
// hands over the value $min or $max kept.
class RunningValue {
 public:
  void add(RunningKind kind, bson::Value v);
  bson::Value result(RunningKind kind, size_t members);

 private:
  int64_t total_ = 0;  // $sum of the integers
  double float_sum_ = 0.0;
  bool any_double_ = false;
  bool any_int64_ = false;
  bool overflowed_ = false;
  size_t count_ = 0;                 // numbers seen ($avg)
  std::optional<bson::Value> best_;  // $min, $max
};

}  // namespace nimbat::engine

// The $group stage body and the group-key identity shared by every grouping stage.
//
// Group-key text: the identity under which values group together.
//   Double, Int32, Int64  "n:" + number_key_text of the value (1, 1L and 1.0 share "n:1"; Int64
//                         2^53 + 1 is not 2^53; -0.0 is "n:-0", a group apart from 0; every NaN
//                         is "n:NaN")
//   String                "s:" + the string
//   Document              "doc:" + the typed rendering of the document
//   Boolean               "bool:true" / "bool:false"
//   Null                  "null"
//   ObjectId              "oid:" + 24 lowercase hexadecimal digits
//   anything else         the typed rendering alone
// Typed renderings name every kind (inside a document Int32 1 and Double 1.0 differ, and field
// order counts), except that a Decimal128 renders by its decimal value: 1.0 and 1.00 (and -0 and 0)
// are one group, as they are one value to the sort order. A Decimal128 never groups with the other
// numeric kinds.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/aggregation/memory_budget.h"
#include "engine/error/query_error.h"

namespace nimbat::engine {

std::string group_key_string(const bson::Value& value);

// 0..63: h = 5381, then h = h * 31 + byte for every byte of the key text (wrapping at 2^64); the
// low six bits of h. The empty text gives 5.
unsigned group_partition(std::string_view key_text);

// Groups documents one at a time by spec's "_id" expression and computes every other field of
// `spec` as an accumulator over each group's members, in input order.
//
// When every accumulator is $sum, $avg, $min, $max or $count over an expression that cannot fail
// (a field path, a variable or a literal), the values are accumulated as documents arrive and
// no document is kept; otherwise each group keeps its members until finish. Both give the same
// values. The builder refers to `spec`, which must outlive it.
class GroupBuilder {
 public:
  // Fails with InvalidStage "$group requires document" or MissingField "_id required in $group".
  static Result<GroupBuilder, QueryError> create(const bson::Value& spec);

  // Whether documents are accumulated as they arrive (none is kept).
  bool streaming() const { return streaming_; }

  // Places one document; fails with the error of the "_id" expression.
  Status<QueryError> add(bson::Document doc);

  // One output document per group: "_id" (the first evaluated value of the group), then the
  // accumulator fields in spec order. The order of the groups is not defined. Fails with the
  // first error of an accumulator; with `held`, each group's document counts in it as it is made
  // (the run's budget, memory_budget.h: accumulators such as $push copy their members).
  Result<std::vector<bson::Document>, QueryError> finish(HeldBytes* held = nullptr);

  GroupBuilder(GroupBuilder&&) noexcept;
  GroupBuilder& operator=(GroupBuilder&&) noexcept;
  ~GroupBuilder();

 private:
  struct Accumulator;
  struct Group;
  GroupBuilder() = default;

  const bson::Value* id_expr_ = nullptr;
  std::vector<Accumulator> accumulators_;
  bool streaming_ = false;
  std::vector<Group> groups_;
  std::unordered_map<std::string, size_t> index_;
};

// Groups `documents` (taken over) with a GroupBuilder. Fails with InvalidStage "$group requires
// document", MissingField "_id required in $group", or the first error of an expression or an
// accumulator.
Result<std::vector<bson::Document>, QueryError> run_group_stage(
    std::vector<bson::Document> documents, const bson::Value& spec, HeldBytes* held = nullptr);

// The checks run_group_stage makes before it reads any document; gives the "_id" expression.
Result<const bson::Value*, QueryError> group_id_expression(const bson::Value& spec);

}  // namespace nimbat::engine

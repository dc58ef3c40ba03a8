// The $group stage body and the group-key identity shared by every grouping stage.
//
// Group-key text: the identity under which values group together.
//   Double, Int32, Int64  "n:" + number_text of the value as a double (1, 1L and 1.0 share "n:1";
//                         -0.0 is "n:-0", a group apart from 0; every NaN is "n:NaN")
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
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/query/query_error.h"

namespace nimbat::engine {

std::string group_key_string(const bson::Value& value);

// 0..63: h = 5381, then h = h * 31 + byte for every byte of the key text (wrapping at 2^64); the
// low six bits of h. The empty text gives 5.
unsigned group_partition(std::string_view key_text);

// Groups `documents` (taken over) by spec's "_id" expression and computes every other field of
// `spec` as an accumulator over each group's members, in input order. One output document per
// group: "_id" (the first evaluated value of the group), then the accumulator fields in spec
// order. The order of the groups is not defined. Fails with InvalidStage "$group requires
// document", MissingField "_id required in $group", or the first error of an expression or an
// accumulator.
Result<std::vector<bson::Document>, QueryError> run_group_stage(
    std::vector<bson::Document> documents, const bson::Value& spec);

// The checks run_group_stage makes before it reads any document; gives the "_id" expression.
Result<const bson::Value*, QueryError> group_id_expression(const bson::Value& spec);

}  // namespace nimbat::engine

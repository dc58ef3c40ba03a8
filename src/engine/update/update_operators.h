// Update documents: changing one document in place with the MongoDB update operators.
//
// Thirteen operators are known and always applied in this fixed order, whatever their order in
// the update document: $set, $setOnInsert, $unset, $inc, $mul, $min, $max, $currentDate, $rename,
// $addToSet, $push, $pull, $pop. Any other key that begins with "$" is refused as an unknown
// modifier, and a key without "$" (a replacement document) is refused. Operators on the same path
// all apply, in that order.
//
// Paths are dotted and plain: positional segments ($, $[], $[<identifier>]) are refused, since
// there are no array filters or query positions to resolve them with. Reading and writing a path
// step into arrays by position (a write past the end pads with Null); $unset and the removing
// half of $rename walk documents only, and $rename refuses array elements and `_id` at either end.
// Numbers are Double, Int32 and Int64. Integers are computed exactly: an Int32 result that leaves
// the 32-bit range becomes an Int64, an Int64 result that overflows fails the update, and a Double
// on either side gives a Double. $min and $max compare numbers by their exact values.
//
// Failures are texts (callers wrap them as "Update error: ...", except the document size limit's
// own refusal; see UpdateFailure). After a failure the target may be partly changed; callers
// throw it away.
#pragma once

#include <string>
#include <string_view>

#include "bson/value.h"
#include "common/result.h"
#include "engine/update/update_paths.h"

namespace nimbat::engine {

// The immutable-field refusal's text: `_id` names the stored row, so no update may change it.
inline constexpr std::string_view IMMUTABLE_ID_TEXT =
    "Performing an update on the path '_id' would modify the immutable field '_id'";

// Why an update failed: its text, and whether the failure is the document size limit (arrays
// padded beyond what any document within the limit can hold; ArrayPadding), which callers report
// as they report a stored document over the limit.
struct UpdateFailure {
  std::string text;
  bool document_too_large = false;
};

// `upsert_insert` is true only for the seed document of an upsert that will be inserted; it
// enables $setOnInsert.
Status<UpdateFailure> apply_update_document(bson::Document& target, const bson::Document& update,
                                            bool upsert_insert);

// One operator with its (path, operand) pairs, applied in order; the first failure ends it.
// Padding is accounted in the update's `padding`.
Status<std::string> apply_update_operator(bson::Document& target, std::string_view op,
                                          const bson::Document& pairs, bool upsert_insert,
                                          ArrayPadding& padding);

// The value $inc writes: `current` (null when absent) plus `operand`, by the rules above; an Int64
// overflow is the error "$inc overflows Int64: <current> + <operand>".
Result<bson::Value, std::string> inc_value(const bson::Value* current, const bson::Value& operand);

// The value $mul writes, as $inc with "*"; an absent field becomes Int32 0.
Result<bson::Value, std::string> mul_value(const bson::Value* current, const bson::Value& operand);

}  // namespace nimbat::engine

// Extended JSON: BSON values written as JSON, with type wrappers for what JSON lacks.
//
// The writer produces canonical Extended JSON, where every value keeps its exact type:
//   Int32 {"$numberInt":"1"}   Int64 {"$numberLong":"1"}   Double {"$numberDouble":"1.5"}
//   Decimal128 {"$numberDecimal":"1.5"}   ObjectId {"$oid":"<24 hex>"}
//   DateTime {"$date":{"$numberLong":"<ms>"}}
//   Binary {"$binary":{"base64":"...","subType":"<2 hex>"}}
//   Regex {"$regularExpression":{"pattern":"...","options":"..."}}
//   Timestamp {"$timestamp":{"t":<n>,"i":<n>}}   MinKey {"$minKey":1}   MaxKey {"$maxKey":1}
//   Undefined {"$undefined":true}   Symbol {"$symbol":"..."}   Code {"$code":"..."}
//   Code with scope {"$code":"...","$scope":{...}}
//   DbPointer {"$dbPointer":{"$ref":"<ns>","$id":{"$oid":"<24 hex>"}}}
// Strings, booleans, null, documents and arrays are plain JSON. Output is compact (no spaces).
//
// The reader takes that form and, for convenience in fixtures, the relaxed one as well: a plain
// JSON integer is Int32 when it fits, else Int64 (a larger one becomes Double); a number with a
// fraction or exponent is Double; "$date" may hold an integer or an ISO-8601 text. An object
// carrying one of the wrapper keys above must have exactly that wrapper's keys; objects with any
// other keys (query operators such as "$gt" included) stay documents.
#pragma once

#include <string>
#include <string_view>

#include "bson/error.h"
#include "bson/value.h"

namespace nimbat::bson {

// The text must be one JSON object.
Result<Document> parse_extjson(std::string_view text);
// Any JSON value.
Result<Value> parse_extjson_value(std::string_view text);

Result<std::string> to_extjson(const Document& doc);
Result<std::string> to_extjson(const Value& value);

}  // namespace nimbat::bson

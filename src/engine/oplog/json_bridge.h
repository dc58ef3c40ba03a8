// Conversions between BSON values and the JSON values that oplog entries carry.
//
// BSON → JSON: Double (finite), String, Boolean, Null, Int32, Int64, documents and arrays take
// their plain JSON form (documents keep their field order); an ObjectId becomes {"$oid": "<24
// lowercase hex>"}. A value JSON has no form for (a date, binary, regex, timestamp, Decimal128,
// code, symbol, undefined, MinKey, MaxKey, DbPointer, or a NaN or infinite Double) becomes its
// canonical Extended JSON wrapper object, for example {"$date": {"$numberLong": "1700000000000"}}
// or {"$numberDouble": "NaN"}, so nothing a writer records is lost to a text rendering.
//
// JSON → BSON: null, booleans, texts and arrays map back directly; an integer is Int32 when it
// fits in 32 bits, else Int64, and an unsigned integer above the signed 64-bit range a Double; a
// floating-point number is a Double. An object holding "$oid" with 24 hexadecimal digits (either
// case) becomes that ObjectId, its other members dropped. An object that is exactly one of the
// wrappers above reads back as the value it stands for. Any other object is a document with its
// members in order.
//
// So a round trip keeps every value's type except Int64, which comes back as Int32 when it fits.
// Neither direction fails.
#pragma once

#include "bson/json.h"
#include "bson/value.h"

namespace nimbat::engine {

bson::JsonValue bson_to_json(const bson::Value& value);
bson::JsonValue bson_to_json(const bson::Document& doc);

bson::Value json_to_bson(const bson::JsonValue& value);

// Whether a value comes back from bson_to_json then json_to_bson exactly as it went in, and its
// documents and arrays stay within the nesting limit when it sits one level down in a record. Such
// a value may be stored as it is: the oplog writer then skips the conversion (and, for a payload
// whose encoding it already has, the encoding too). The document form asks the same of the
// document as a payload.
bool survives_json_round_trip(const bson::Value& value);
bool survives_json_round_trip(const bson::Document& doc);

// json_to_bson(bson_to_json(...)) without the JSON value in between where no conversion is needed.
bson::Value json_round_trip(const bson::Value& value);
bson::Value json_round_trip(const bson::Document& doc);

}  // namespace nimbat::engine

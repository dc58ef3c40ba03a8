// The debug notation in which error messages show BSON values: the kind's name with the value in
// parentheses, nested values written the same way, for example
//   Int32(5)  Int64(5)  Double(1.5)  Double(-0.0)  Boolean(true)  Null  String("a\"b")
//   Array([Int32(1), Int32(2)])  Document({"a": Int32(1)})  ObjectId("65a1...")
//   DateTime(2024-01-02 3:04:05.006 +00:00:00)  Decimal128(<the 16 stored bytes in hex>)
//   Binary { subtype: Generic, bytes: [1, 2] }  Regex { pattern: "a", options: "i" }
//   Timestamp { time: 1, increment: 2 }  JavaScriptCode("f()")  Symbol("s")  Undefined
//   JavaScriptCodeWithScope { code: "f()", scope: Document({}) }  MinKey  MaxKey
//   DbPointer { namespace: "db.c", id: ObjectId("65a1...") }
// Doubles print the shortest digits that read back exactly, always with a fractional part in
// fixed notation ("1.0") and in exponent notation below 1e-4 and from 1e16 on ("1e16"); NaN and
// the infinities print as NaN, inf and -inf. A date-time outside years -9999..9999 prints as
// its milliseconds. Values nested deeper than MAX_NESTING_DEPTH levels print as "...".
#pragma once

#include <string>
#include <string_view>

#include "bson/value.h"

namespace nimbat::bson {

std::string debug_string(const Value& value);
std::string debug_string(const Document& doc);

// A text in double quotes with backslash escapes for quotes, backslashes, \t \r \n \0, and
// \u{hex} for other control, format, separator and combining characters.
std::string quote_text(std::string_view text);

}  // namespace nimbat::bson

// Texts of values used for identity and display inside the pipeline.
#pragma once

#include <string>

#include "bson/value.h"

namespace nimbat::engine {

// The shortest decimal text that reads back as the same double, never in exponent notation and
// without a fractional part when the value is whole: 1.0 -> "1", 2.5 -> "2.5", 1e21 -> "1" and 21
// zeros, 1e-7 -> "0.0000001", -0.0 -> "-0", NaN -> "NaN", infinities -> "inf" / "-inf".
std::string number_text(double d);

// The identity text of a Double, Int32 or Int64 by exact value: numbers that are equal share it
// whatever their kinds (1, Int64 1 and 1.0 give "1"), and different numbers never do (Int64
// 2^53 + 1 is "9007199254740993", apart from 2^53). Whole doubles within the Int64 range give
// their integer digits, every other double its number_text (so -0.0 gives "-0").
// Precondition: the value is a Double, Int32 or Int64.
std::string number_key_text(const bson::Value& number);

// A text naming the value's kind and its contents, recursively: Int32(1), Int64(1), Double(1.0),
// String("a"), Array([Int32(1)]), Document({"a": Int32(1)}) ... (the BSON debug notation). Two
// values get the same text exactly when they have the same kind and the same contents: a
// document's field order counts, doubles differ by value (-0.0 is not 0.0) and all NaNs share
// one text.
std::string typed_rendering(const bson::Value& value);

}  // namespace nimbat::engine

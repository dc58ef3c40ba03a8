// Text forms of doubles shared by the debug notation and the Extended JSON writer. Both print the
// shortest digits that read back as the same double, in fixed notation for magnitudes in
// [1e-4, 1e16) (and zero) and in exponent notation otherwise; they differ only in spelling.
#pragma once

#include <string>

namespace nimbat::bson {

// "1.0", "-0.0", "0.0001", "1e16", "1.5e-5", "NaN", "inf", "-inf".
std::string debug_double_text(double d);

// "1.0", "-0.0", "0.0001", "1e+16", "1.5e-05", "NaN", "Infinity", "-Infinity".
std::string json_double_text(double d);

}  // namespace nimbat::bson

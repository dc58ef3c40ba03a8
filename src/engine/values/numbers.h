// Numbers held in BSON values.
#pragma once

#include <optional>

#include "bson/value.h"

namespace nimbat::engine {

// The value of a Double, Int32 or Int64 as a double (an Int64 beyond 2^53 rounds to nearest);
// nullopt for every other kind, Decimal128 included.
std::optional<double> number_as_double(const bson::Value& v);
inline std::optional<double> number_as_double(const bson::Value* v) {
  return v ? number_as_double(*v) : std::nullopt;
}

}  // namespace nimbat::engine

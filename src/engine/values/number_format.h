// Numbers in the texts of error messages.
#pragma once

#include <charconv>
#include <string>

namespace nimbat::engine {

// The shortest decimal form that reads back to the same double, with no fraction for whole
// numbers: 200.0 -> "200", 10.5 -> "10.5", 1e21 -> "1e+21", NaN -> "nan".
inline std::string shortest_number_text(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace nimbat::engine

#include "engine/values/numbers.h"

namespace nimbat::engine {

std::optional<double> number_as_double(const bson::Value& v) {
  if (const auto* d = v.get_if<double>()) return *d;
  if (const auto* i = v.get_if<int32_t>()) return static_cast<double>(*i);
  if (const auto* l = v.get_if<int64_t>()) return static_cast<double>(*l);
  return std::nullopt;
}

}  // namespace nimbat::engine

// How the stages read the numbers in their arguments and in evaluated values.
#pragma once

#include <cstdint>
#include <optional>

#include "bson/value.h"
#include "engine/values/numbers.h"

namespace nimbat::engine {

// A count option ($skip, $limit, $sample's size, $bucketAuto's buckets): an Int32 (widened) or
// an Int64; any other kind is no count.
inline std::optional<int64_t> stage_count(const bson::Value& v) {
  if (const auto* i = v.get_if<int32_t>()) return *i;
  if (const auto* l = v.get_if<int64_t>()) return *l;
  return std::nullopt;
}

}  // namespace nimbat::engine

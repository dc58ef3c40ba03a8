// The filter a source-served stage asks its source with: its own filter together with the one the
// pipeline's input was read with (not for use outside the source stages).
#pragma once

#include <optional>

#include "bson/value.h"

namespace nimbat::engine {

// Both filters when both are given ({"$and": [input, own]}), else the one given, else none.
inline std::optional<bson::Document> combined_source_filter(const bson::Document* input,
                                                            const bson::Document* own) {
  if (input && own) {
    bson::Array both{bson::Value(*input), bson::Value(*own)};
    return bson::Document{{"$and", bson::Value(std::move(both))}};
  }
  if (input) return *input;
  if (own) return *own;
  return std::nullopt;
}

}  // namespace nimbat::engine

// Pieces shared by the join stages' files (not for use elsewhere).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/query_error.h"

namespace nimbat::engine::join_internal {

// The first of `keys` that `spec` lacks as a string, as MissingField "{prefix}{key} required".
inline Status<QueryError> require_strings(const bson::Document& spec, std::string_view prefix,
                                          std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const bson::Value* v = spec.get(key);
    if (!v || !v->is<std::string>()) {
      return fail(QueryError::missing_field(std::string(prefix) + std::string(key) + " required"));
    }
  }
  return {};
}

inline const std::string& string_field(const bson::Document& spec, std::string_view key) {
  return spec.get(key)->as<std::string>();
}

}  // namespace nimbat::engine::join_internal

#include "engine/values/upsert_seed.h"

namespace nimbat::engine {

bson::Document upsert_seed_from_query(const bson::Document& filter) {
  bson::Document seed;
  for (const auto& [name, value] : filter) {
    if (name.starts_with('$')) continue;
    if (const bson::Document* sub = value.as_document()) {
      bool is_operator = false;
      for (const auto& field : *sub) is_operator |= field.key.starts_with('$');
      if (is_operator) continue;
    }
    seed.append(name, value);
  }
  return seed;
}

}  // namespace nimbat::engine

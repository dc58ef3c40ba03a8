/*
 * Decides which projection flags mean zero or one, and copies a document's included fields one
 * projection entry at a time.
 */
#include "engine/values/projection.h"

namespace nimbat::engine {

bool projection_flag_is_zero(const bson::Value& flag, DoubleZero double_zero) {
  if (const auto* i = flag.get_if<int32_t>()) return *i == 0;
  if (const auto* l = flag.get_if<int64_t>()) return *l == 0;
  if (const auto* b = flag.get_if<bool>()) return !*b;
  if (const auto* d = flag.get_if<double>())
    return double_zero == DoubleZero::Excludes && *d == 0.0;
  return false;
}

bool projection_flag_is_one(const bson::Value& flag) {
  if (const auto* i = flag.get_if<int32_t>()) return *i == 1;
  if (const auto* l = flag.get_if<int64_t>()) return *l == 1;
  if (const auto* b = flag.get_if<bool>()) return *b;
  return false;
}

bson::Document simple_projection(const bson::Document& doc, const bson::Document& projection) {
  bson::Document out;
  for (const auto& [name, flag] : projection) {
    // A flag that is not zero includes the field whatever its kind: a string or a document counts
    // like 1. A name the document lacks adds nothing.
    if (name == "_id" || projection_flag_is_zero(flag, DoubleZero::Excludes)) continue;
    if (const bson::Value* v = doc.get(name)) out.append(name, *v);
  }
  return out;
}

}  // namespace nimbat::engine

// How $project reads the value of each field of its stage document (shared by the stage's setup and
// its iterator).
#pragma once

#include "bson/value.h"

namespace nimbat::engine {

enum class ProjectClass { Exclude, Include, Expression };

// Exclude: Int32 0, Int64 0, false (the projection flag rule with DoubleZero::IsExpression, so a
// Double 0 is the literal 0). Include: Int32 1, Int64 1, true. Expression: anything else.
ProjectClass project_value_class(const bson::Value& v);

}  // namespace nimbat::engine

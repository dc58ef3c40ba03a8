// The array update operators. Each reads the array at the path into a working list, changes the
// list and writes it back whole.
#pragma once

#include <string>

#include "bson/value.h"
#include "common/result.h"
#include "engine/update/update_paths.h"

namespace nimbat::engine {

Status<std::string> apply_add_to_set(bson::Document& target, const std::string& path,
                                     const bson::Value& operand, ArrayPadding& padding);
Status<std::string> apply_push(bson::Document& target, const std::string& path,
                               const bson::Value& operand, ArrayPadding& padding);
Status<std::string> apply_pull(bson::Document& target, const std::string& path,
                               const bson::Value& operand, ArrayPadding& padding);
Status<std::string> apply_pop(bson::Document& target, const std::string& path,
                              const bson::Value& operand, ArrayPadding& padding);

}  // namespace nimbat::engine

// The code names a wire error reply may carry and their numeric codes. Names match exactly,
// letter case included; every other name is code 1 and is reported as "InternalError".
#pragma once

#include <cstdint>
#include <string_view>

namespace nimbat::wire {

struct CodeName {
  int32_t code;
  std::string_view name;
};

// The code of a known name, else {1, "InternalError"}.
CodeName code_for_code_name(std::string_view name);

}  // namespace nimbat::wire

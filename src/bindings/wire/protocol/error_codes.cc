/*
 * Expands the error table into a compile-time array and finds entries by a linear scan in table
 * order, with code::INTERNAL_ERROR for unlisted names.
 */
#include "bindings/wire/protocol/error_codes.h"

#include <array>

namespace nimbat::wire {
namespace {

#define NIMBAT_WIRE_ERROR_CODE_ENTRY(constant, number, name) code::constant,
constexpr std::array CODES = {NIMBAT_WIRE_ERROR_CODES(NIMBAT_WIRE_ERROR_CODE_ENTRY)};
#undef NIMBAT_WIRE_ERROR_CODE_ENTRY

}  // namespace

CodeName code_for_code_name(std::string_view name) {
  for (const CodeName& c : CODES) {
    if (c.name == name) return c;
  }
  return code::INTERNAL_ERROR;
}

}  // namespace nimbat::wire

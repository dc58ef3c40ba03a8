// Strict UTF-8 validation (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace nimbat::bson {

bool is_valid_utf8(std::string_view text);

// Offset of the first byte that starts an invalid sequence, or text.size() when all is valid.
size_t utf8_error_offset(std::string_view text);

}  // namespace nimbat::bson

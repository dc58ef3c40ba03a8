// Strict UTF-8 validation (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace nimbat::bson {

// Offset of the first byte that starts an invalid sequence, or text.size() when all is valid.
size_t utf8_error_offset(std::string_view text);

// Short ASCII text (field names, most keys) is answered here, without the call: every element
// read or written checks its name.
inline bool is_valid_utf8(std::string_view text) {
  if (text.size() <= 16) {
    unsigned char high = 0;
    for (char c : text) high |= static_cast<unsigned char>(c);
    if (high < 0x80) return true;
  }
  return utf8_error_offset(text) == text.size();
}

}  // namespace nimbat::bson

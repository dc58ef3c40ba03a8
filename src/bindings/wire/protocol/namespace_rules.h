// What a database name and a collection name may be. The checks run in a fixed order and the
// first failure decides the message; lengths are counted in bytes of the UTF-8 text.
//
// Database name: not empty and without leading or trailing Unicode white space; at most 64
// bytes; no NUL, "/" or backslash; no "."; not starting with "$".
// Collection name (looked at only when the database name passed): not empty and without leading
// or trailing white space; at most 120 bytes; no NUL, "/" or backslash; not starting with "$"
// unless it is exactly "$cmd" or "$external"; no "..".
//
// Messages name the failing part only, written as a quoted literal (see quoted_name).
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace nimbat::wire {

inline constexpr size_t MAX_DATABASE_NAME_BYTES = 64;
inline constexpr size_t MAX_COLLECTION_NAME_BYTES = 120;

// Success, or the message of the first rule broken.
Status<std::string> check_namespace(std::string_view db_name, std::string_view coll_name);
// The same for a database name alone.
Status<std::string> check_database_name(std::string_view db_name);

// `name` between double quotes, with '"' and '\' escaped by a backslash, tab, carriage return,
// line feed and NUL as \t \r \n \0, and every other control or non-printable character (general
// categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs other than the space) as \u{<lowercase hex>}.
std::string quoted_name(std::string_view name);

}  // namespace nimbat::wire

// The text a logical session is filed under, in the session registry and in a connection's
// session-transaction map, so that one lsid names one session everywhere.
//
// A dict stands for its item "id" (the empty text when it has none); any other value for itself.
// A session id arrives in several forms for the same session: a uuid.UUID (from create()), 16
// bytes (BSON Binary from a driver, decoded as bytes or bson.Binary), or its text. All of them
// give the canonical UUID text, 8-4-4-4-12 lowercase hexadecimal digits; any other value gives
// its str().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/kit/kit.h"

namespace nimbat::py {

Fallible<std::string> session_key(PyObject* lsid);

// The key of a session id given as its 16 bytes (the canonical UUID text). Needs no GIL.
std::string uuid_text(const uint8_t* bytes);

// The canonical text of a UUID written as 32 hexadecimal digits, with or without the hyphens of
// the 8-4-4-4-12 form, in either case; nullopt for any other text.
std::optional<std::string> canonical_uuid_text(std::string_view text);

}  // namespace nimbat::py

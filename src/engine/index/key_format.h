// Index keys written by earlier builds, and bringing a file's indexes to the current key form.
//
// Earlier builds encoded every value of the kinds from MinKey to MaxKey in key_encoding.h's list
// (Binary, Timestamp, regex, code, Symbol, DbPointer, Undefined, MinKey, MaxKey) as the single
// byte 0x58, whatever its contents, also inside documents and arrays. Seeks made today never
// meet such keys, so an index that holds one would miss documents; a unique index would also
// still refuse two different values of those kinds. Such an index is rebuilt from its documents.
//
// The table "__index_key_format" records that a file's keys are all in the current form: one row,
// key "version", value the text "2". Once it is there nothing is checked again; new keys are
// always written in the current form.
#pragma once

#include <string_view>

#include "common/result.h"
#include "engine/error/error.h"
#include "engine/storage/collection.h"

namespace nimbat::engine {

inline constexpr std::string_view INDEX_KEY_FORMAT_TABLE = "__index_key_format";

// Whether a B-tree, bitmap or prefix row key (of an index with key pattern `keys`) holds a value
// in the earlier form. A prefix row is read as far as its cut-short key lets it.
bool row_key_has_earlier_form(std::string_view row_key, const bson::Document& keys);

// Unless the file records its keys as current: rebuilds every B-tree, bitmap and prefix index
// whose key table holds a row in the earlier form (each in one commit with the removal of its old
// rows), then records the current form. Storage failures, and documents that cannot be indexed,
// are returned; the record is then not written, so the next open tries again.
Status<EngineError> bring_index_keys_to_current_form(const Database& database);

}  // namespace nimbat::engine

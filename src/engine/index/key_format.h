// Index keys written by earlier builds, and bringing a file's indexes to the current key form.
//
// Earlier builds wrote keys that seeks made today would misread, also inside documents and
// arrays:
// - every value of the kinds from MinKey to MaxKey in key_encoding.h's list (Binary, Timestamp,
//   regex, code, Symbol, DbPointer, Undefined, MinKey, MaxKey) as the single byte 0x58, whatever
//   its contents; a unique index still refused two different values of those kinds;
// - every binary number (Double, Int32, Int64) as the 8 bytes of its nearest double alone, so that
//   an Int64 no double holds shared its bytes with other numbers, and no number had the byte
//   that now follows the double.
// An index that holds such a key would miss documents. It is rebuilt from its documents; an index
// whose keys hold none of these values has the same bytes in both forms and is left as it is.
//
// Earlier builds also read only Double coordinates as points: a document whose location was
// written with whole numbers ([-73, 40], or a GeoJSON point of Int32 or Int64 coordinates) got
// no 2dsphere row. Every 2dsphere index of such a file is rebuilt from its documents, once.
//
// The table "__index_key_format" records that a file's keys are all in the current form: one row,
// key "version", value the text "4" (earlier builds wrote "2" after bringing the single-byte
// keys to their contents, before numbers changed form, and "3" after bringing numbers to their
// form, before whole-number coordinates were points). Once "4" is there nothing is checked again;
// new keys are always written in the current form.
#pragma once

#include <string_view>

#include "common/result.h"
#include "engine/error/error.h"
#include "engine/storage/collection.h"

namespace nimbat::engine {

inline constexpr std::string_view INDEX_KEY_FORMAT_TABLE = "__index_key_format";

// Whether a B-tree, bitmap or prefix row key that an earlier build wrote (for an index with key
// pattern `keys`) holds a value whose bytes the current form changed: the single byte or a
// number. A prefix row is read as far as its cut-short key lets it. A row of the current form
// that holds a number also answers true: only rows of files not yet brought to the current form
// are asked.
bool earlier_row_key_changed(std::string_view row_key, const bson::Document& keys);

// Unless the file records its keys as current: rebuilds every B-tree, bitmap and prefix index
// whose key table holds a row that the current form changed (unless the file records "3", whose
// rows are all of the current form), and every 2dsphere index (each in one commit with the removal
// of its old rows), then records the current form. Storage failures, and documents that cannot be
// indexed, are returned; the record is then not written, so the next open tries again.
Status<EngineError> bring_index_keys_to_current_form(const Database& database);

}  // namespace nimbat::engine

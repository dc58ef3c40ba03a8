// Dotted paths into documents: the one reader and the one writer of the engine.
//
// A path is segments joined by ".". The first segment is a field of the document; each later
// segment is a field name inside a document or a position inside an array (an optional "+" then
// decimal digits). Arrays are never walked implicitly: for {a: [{b: 1}]} "a.b" finds nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bson/raw.h"
#include "bson/value.h"

namespace nimbat::engine {

// The value at a dotted path, or null.
const bson::Value* read_path_value(const bson::Document& doc, std::string_view path);
// The same reader under the name the index and planner code use.
inline const bson::Value* get_path_value(const bson::Document& doc, std::string_view path) {
  return read_path_value(doc, path);
}

// The array position a path segment names, or nullopt when the segment is not one.
std::optional<size_t> parse_array_position(std::string_view segment);

// Whether writing at the path would nest the value deeper than a document may be: the writers
// below make one document per segment, and a path of a hundred thousand segments would build
// (and then tear down, level by level) a value no document can hold.
bool path_nests_too_deep(std::string_view path);
// The refusal of such a path: "{what} nests deeper than 200 levels".
std::string too_deep_path_text(std::string_view what);

// Sets the value at a dotted path, walking documents only: a missing intermediate field is
// appended as an empty document, and one that is not a document (an array included) is replaced
// by an empty document. The last segment is set in place when present, else appended.
void set_path_value(bson::Document& doc, std::string_view path, bson::Value value);

// Removes the last segment's field from the innermost document, keeping the order of the other
// fields. Leading segments walk documents only: when one is missing or is not a document (an
// array included), nothing is removed.
void remove_path_value(bson::Document& doc, std::string_view path);

// Takes the value remove_path_value would remove out of `doc` and hands it back (nullopt when
// there is none), by hiding its field (bson::Document::hide): many of these in one document cost
// time linear in their number, where as many removals would cost their number times the
// document. The caller ends with drop_hidden_fields before the document is read other than by
// path.
std::optional<bson::Value> take_path_value(bson::Document& doc, std::string_view path);

// Drops the fields take_path_value hid, anywhere in `doc`, in one pass over it.
void drop_hidden_fields(bson::Document& doc);

// Removes the top-level field `key` when present, keeping the order of the others; returns the
// removed value.
std::optional<bson::Value> document_shift_remove(bson::Document& doc, std::string_view key);

}  // namespace nimbat::engine

// Small in-place operations on documents shared by the pipeline, the update operators and find.
#pragma once

#include <optional>
#include <string_view>

#include "bson/value.h"

namespace nimbat::engine {

// The value at a dotted path, or null; the same rules as get_path_value of the collection folder
// (kept here so that the matcher and the update operators can use it without linking the
// collection code). The first segment is a field of `doc`; each later segment is a field name
// inside a document or a position inside an array (an optional "+" then decimal digits). Arrays
// are never walked implicitly: for {a: [{b: 1}]} "a.b" finds nothing.
const bson::Value* read_path_value(const bson::Document& doc, std::string_view path);

// Removes the last segment's field from the innermost document, keeping the order of the other
// fields. Leading segments walk documents only: when one is missing or is not a document (an
// array included), nothing is removed.
void remove_path_value(bson::Document& doc, std::string_view path);

// Removes the top-level field `key` when present, keeping the order of the others; returns the
// removed value.
std::optional<bson::Value> document_shift_remove(bson::Document& doc, std::string_view key);

}  // namespace nimbat::engine

// Small document operations shared by the write path, the index code, the matcher and the
// executor: the row key of a document, giving a document its `_id`, raw encoding, dotted-path
// reads, upsert seeds, plain projections and the wall clock. None of them touches storage.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"

namespace nimbat::engine {

// The text under which a document is stored in its collection table. ObjectIds are 24 lowercase
// hex digits, strings are themselves, integers are decimal; any other kind is its display text
// (so Int32 1, Int64 1, Double 1.0 and "1" share the key "1" on purpose).
std::string id_value_to_key_string(const bson::Value& id);
Result<std::string, EngineError> id_to_key_string(const bson::Document& doc);

// Gives the document an `_id` (a new ObjectId appended last) when it has none; returns a copy of
// the `_id` value.
bson::Value ensure_document_id(bson::Document& doc);

Result<std::vector<uint8_t>, EngineError> document_to_bytes(const bson::Document& doc);
Result<bson::Document, EngineError> document_from_bytes(std::span<const uint8_t> bytes);

// Reads the value at a dotted path. Arrays are never walked implicitly: a segment addresses an
// array element only as a decimal position (optionally with one leading "+").
const bson::Value* get_path_value(const bson::Document& doc, std::string_view path);
// The array position a path segment names, or nullopt when the segment is not one.
std::optional<size_t> parse_array_position(std::string_view segment);

// The plain equality fields of a filter: fields not starting with "$" whose value is not an
// operator document. Dotted names are copied as one field name.
bson::Document upsert_seed_from_query(const bson::Document& filter);

// The projection's included top-level fields, in projection order; `_id` never appears.
bson::Document simple_projection(const bson::Document& doc, const bson::Document& projection);

uint64_t now_millis();

}  // namespace nimbat::engine

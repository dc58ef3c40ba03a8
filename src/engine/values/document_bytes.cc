#include "engine/values/document_bytes.h"

#include <cstdint>
#include <utility>

#include "bson/codec.h"
#include "bson/raw.h"

namespace nimbat::engine {

std::string document_too_large_text(size_t bytes) {
  return "Document too large: " + std::to_string(bytes) + " bytes, the limit is " +
         std::to_string(MAX_DOCUMENT_BYTES) + " bytes";
}

Result<std::vector<uint8_t>, EngineError> document_to_bytes(const bson::Document& doc) {
  auto bytes = bson::encode(doc);
  if (!bytes) return fail(EngineError::serialization(bytes.error().message));
  return std::move(*bytes);
}

Result<bson::Document, EngineError> document_from_bytes(std::span<const uint8_t> bytes) {
  auto doc = bson::decode(bytes);
  if (!doc) return fail(EngineError::deserialization(doc.error().message));
  return std::move(*doc);
}

FieldSelection::FieldSelection(std::vector<std::string> names) {
  // Reserved once, so the strings never move and the map's views stay valid.
  names_.reserve(names.size());
  positions_.reserve(names.size());
  for (std::string& name : names) {
    if (positions_.contains(name)) continue;
    names_.push_back(std::move(name));
    positions_.emplace(names_.back(), names_.size() - 1);
  }
}

std::optional<size_t> FieldSelection::find(std::string_view key) const {
  auto it = positions_.find(key);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

Result<bson::Document, EngineError> document_fields_from_bytes(std::span<const uint8_t> bytes,
                                                               const FieldSelection& fields) {
  auto raw = bson::RawDocument::parse(bytes);
  if (!raw) return fail(EngineError::deserialization(raw.error().message));
  bson::Document doc;
  doc.fields().reserve(fields.size());
  // Once every field asked for has been met, the rest of the document (often most of its bytes)
  // is not walked: a field appears once in a stored document, and lookups take its first value.
  const size_t wanted = fields.size() <= 64 ? fields.size() : SIZE_MAX;
  uint64_t met = 0;
  size_t met_count = 0;
  bson::RawIterator it = raw->iter();
  while (met_count < wanted) {
    auto element = it.next();
    if (!element) return fail(EngineError::deserialization(element.error().message));
    if (!*element) return doc;
    const std::string_view key = (*element)->key;
    const std::optional<size_t> position = fields.find(key);
    if (!position) continue;
    if (*position < 64 && (met & (uint64_t{1} << *position)) == 0) {
      met |= uint64_t{1} << *position;
      ++met_count;
    }
    auto value = (*element)->to_value();
    if (!value) return fail(EngineError::deserialization(value.error().message));
    doc.append(std::string(key), std::move(*value));
  }
  return doc;
}

}  // namespace nimbat::engine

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

Result<bson::Document, EngineError> document_fields_from_bytes(
    std::span<const uint8_t> bytes, std::span<const std::string> fields) {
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
    bool asked = false;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] != key) continue;
      asked = true;
      if (i < 64 && (met & (uint64_t{1} << i)) == 0) {
        met |= uint64_t{1} << i;
        ++met_count;
      }
    }
    if (!asked) continue;
    auto value = (*element)->to_value();
    if (!value) return fail(EngineError::deserialization(value.error().message));
    doc.append(std::string(key), std::move(*value));
  }
  return doc;
}

}  // namespace nimbat::engine

#include "engine/values/document_bytes.h"

#include <algorithm>
#include <utility>

#include "bson/codec.h"
#include "bson/raw.h"

namespace nimbat::engine {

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
  bson::RawIterator it = raw->iter();
  while (true) {
    auto element = it.next();
    if (!element) return fail(EngineError::deserialization(element.error().message));
    if (!*element) return doc;
    if (std::find(fields.begin(), fields.end(), (*element)->key) == fields.end()) continue;
    auto value = (*element)->to_value();
    if (!value) return fail(EngineError::deserialization(value.error().message));
    doc.append(std::string((*element)->key), std::move(*value));
  }
}

}  // namespace nimbat::engine

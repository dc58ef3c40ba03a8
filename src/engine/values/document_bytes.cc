#include "engine/values/document_bytes.h"

#include <utility>

#include "bson/codec.h"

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

}  // namespace nimbat::engine

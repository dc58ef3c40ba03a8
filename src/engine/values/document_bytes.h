// A document as the raw BSON bytes stored in its row, with the engine's error kinds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"

namespace nimbat::engine {

// The largest document (its BSON bytes) any write stores.
inline constexpr size_t MAX_DOCUMENT_BYTES = 16 * 1024 * 1024;

// The refusal of a document of `bytes` bytes, over MAX_DOCUMENT_BYTES:
// "Document too large: {} bytes, the limit is 16777216 bytes".
std::string document_too_large_text(size_t bytes);

// Serialization when the document cannot be encoded.
Result<std::vector<uint8_t>, EngineError> document_to_bytes(const bson::Document& doc);
// Deserialization when the bytes are not one well-formed document.
Result<bson::Document, EngineError> document_from_bytes(std::span<const uint8_t> bytes);
// The document's fields named in `fields`, in stored order; the others are stepped over without
// being decoded (so a fault in one of them goes unseen). Deserialization as above.
Result<bson::Document, EngineError> document_fields_from_bytes(std::span<const uint8_t> bytes,
                                                               std::span<const std::string> fields);

}  // namespace nimbat::engine

// A document as the raw BSON bytes stored in its row, with the engine's error kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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
// Top-level field names to take out of stored documents, each told in constant time however many
// there are (a filter may name hundreds of thousands). Repeated names count once.
class FieldSelection {
 public:
  explicit FieldSelection(std::vector<std::string> names);
  FieldSelection(const FieldSelection& other) : FieldSelection(other.names_) {}
  FieldSelection& operator=(const FieldSelection&) = delete;

  size_t size() const { return names_.size(); }
  // The position of `key` among the names, or none.
  std::optional<size_t> find(std::string_view key) const;

 private:
  std::vector<std::string> names_;
  std::unordered_map<std::string_view, size_t> positions_;  // views into names_
};

// The document's fields named in `fields`, in stored order; the others are stepped over without
// being decoded (so a fault in one of them goes unseen). Deserialization as above.
Result<bson::Document, EngineError> document_fields_from_bytes(std::span<const uint8_t> bytes,
                                                               const FieldSelection& fields);

}  // namespace nimbat::engine

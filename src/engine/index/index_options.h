// The option sub-records of an index definition: prefix, text and vector settings, and the
// index kind.
//
// Each sub-record sits in IndexOptions (index_spec.h) under its own key and is present or absent
// as a whole. They are written as embedded documents:
//   prefix_options  { prefix_length: Int64 }
//   text_options    { default_language: String (when given), weights: document (when given) }
//   vector_options  { dimensions: Int64, metric: String,
//                     indexing_method: String (left out when it is exactly "hnsw"),
//                     ef_construction: Int64 (when given), m: Int64 (when given) }
// Counts are always written as Int64. Readers accept a document (by name, unknown keys skipped;
// `numDimensions` and `similarity` are second names of `dimensions` and `metric`) or an array (by
// position, in the field order above); Null means the record is absent.
//
// No check ties a record to the index kind: any index may carry any of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bson/value.h"
#include "common/result.h"

namespace nimbat::engine {

// The declared kind of an index. Only the variant's name is ever stored.
enum class IndexType : uint8_t { BTree, TwoDSphere, Text, VectorSearch, Bitmap, Prefix };

// "bTree", "twoDSphere", "text", "vectorSearch", "bitmap", "prefix".
std::string_view index_type_name(IndexType type);
// Exact, case-sensitive match of a variant name; otherwise
// "unknown variant `{}`, expected one of `bTree`, `twoDSphere`, ...".
Result<IndexType, std::string> index_type_from_name(std::string_view name);

inline constexpr std::string_view DEFAULT_METRIC = "cosine";
inline constexpr std::string_view DEFAULT_INDEXING_METHOD = "hnsw";
std::string default_metric();
std::string default_indexing_method();

struct PrefixOptions {
  uint64_t prefix_length = 0;  // leading bytes of the encoded key kept in rows and probes

  // Appends `prefix_options` to `out`; fails only on a count beyond the Int64 range.
  Result<void, std::string> serialize(bson::Document& out) const;
  // The value found under `prefix_options`: nullopt for Null, the record, or the reader's error.
  static Result<std::optional<PrefixOptions>, std::string> deserialize(const bson::Value& value);

  bool operator==(const PrefixOptions&) const = default;
};

struct TextIndexOptions {
  std::optional<std::string> default_language;  // stored and returned, never interpreted
  std::optional<bson::Document> weights;        // stored and returned, never interpreted

  Result<void, std::string> serialize(bson::Document& out) const;
  static Result<std::optional<TextIndexOptions>, std::string> deserialize(const bson::Value& value);

  bool operator==(const TextIndexOptions&) const = default;
};

struct VectorIndexOptions {
  uint64_t dimensions = 0;
  std::string metric = std::string(DEFAULT_METRIC);
  // "flat" selects an exact scan; any other text the HNSW graph.
  std::string indexing_method = std::string(DEFAULT_INDEXING_METHOD);
  std::optional<uint64_t> ef_construction;  // defaulted where the graph is built
  std::optional<uint64_t> m;

  Result<void, std::string> serialize(bson::Document& out) const;
  static Result<std::optional<VectorIndexOptions>, std::string> deserialize(
      const bson::Value& value);

  bool operator==(const VectorIndexOptions&) const = default;
};

}  // namespace nimbat::engine

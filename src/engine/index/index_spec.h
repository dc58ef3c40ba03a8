// Index definition records: one IndexSpec per secondary index, the value of the index's row in
// its collection's catalogue, and the shape index listings return.
//
// Stored form (the catalogue row's bytes, and the same elements as a document value):
//   { name: String,
//     keys: document              the key pattern exactly as the creator gave it
//     options: {
//       name: String                      only when given
//       unique: Boolean, sparse: Boolean, background: Boolean      always
//       expire_after_seconds: Int64       only when given
//       partial_filter_expression: document, collation: document   only when given
//       index_type: String (the variant's name)                    only when given
//       vector_options, text_options, prefix_options (index_options.h)   only when given } }
// An option that is not given is left out, never written as Null; there is no version field.
//
// Reading follows generic BSON-record rules (record_reader.h): unknown elements are skipped (so
// API spellings such as `expireAfterSeconds` have no effect here), a repeated field fails with
// "duplicate field `{}`", an absent required field with "missing field `{}`". In options,
// `vectorSearchOptions` is a second name of `vector_options`. Options may also be given as an
// array of the field values in declared order (at least the name slot and the three flags).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/index/index_options.h"

namespace nimbat::engine {

struct IndexOptions {
  std::optional<std::string> name;
  bool unique = false;
  bool sparse = false;
  bool background = false;
  std::optional<uint64_t> expire_after_seconds;
  std::optional<bson::Document> partial_filter_expression;
  std::optional<bson::Document> collation;
  // Not given is distinct from BTree: the kind then follows from the key pattern.
  std::optional<IndexType> index_type;
  std::optional<VectorIndexOptions> vector_options;
  std::optional<TextIndexOptions> text_options;
  std::optional<PrefixOptions> prefix_options;

  // Appends the option elements in declared order to the `options` document being built. Fails
  // only on a count beyond the Int64 range (BSON has no unsigned integers).
  Result<void, std::string> serialize(bson::Document& out) const;
  // Reads an options value (normally a document) given in memory by an index creator.
  static Result<IndexOptions, std::string> deserialize(const bson::Value& value);

  bool operator==(const IndexOptions&) const = default;
};

struct IndexSpec {
  std::string name;
  bson::Document keys;  // field path -> direction or kind, in key order, types as given
  IndexOptions options;

  Result<std::vector<uint8_t>, std::string> to_bytes() const;
  Result<bson::Document, std::string> to_document() const;
  // The record stored in a catalogue row; the BSON reader's message for malformed bytes.
  static Result<IndexSpec, std::string> from_bytes(std::span<const uint8_t> bytes);

  bool operator==(const IndexSpec&) const = default;
};

}  // namespace nimbat::engine

/*
 * Converts the option sub-records of an index definition to and from BSON, and index kinds to and
 * from their stored names. Each public deserialize hands its value to read_record, which picks a
 * by-name reader for a document or a by-position reader for an array; both end in the same scalar
 * readers, and errors travel up as plain strings. Each serialize fills its own embedded document
 * first and appends it to the caller's only when complete, so a count that does not fit leaves the
 * caller's document untouched.
 */
#include "engine/index/index_options.h"

#include <array>
#include <functional>

#include "engine/index/record_reader.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;
using namespace index_records;

// Indexed by the numeric value of IndexType, in both directions: the order here must follow the
// enum, or stored names would be read back as a different kind.
constexpr std::array<std::string_view, 6> INDEX_TYPE_NAMES = {
    "bTree", "twoDSphere", "text", "vectorSearch", "bitmap", "prefix"};

// Reads a sub-record from the value under its key: Null is absent, a document is read by name,
// an array by position, a plain scalar is refused, and any other kind is read by name from its
// extended-JSON document (which holds no field of the record).
template <class T>
Result<std::optional<T>, std::string> read_record(
    const Value& value, std::string_view struct_name,
    const std::function<ReadResult<T>(const Document&)>& by_name,
    const std::function<ReadResult<T>(const bson::Array&)>& by_position) {
  if (value.is<bson::Null>()) return std::optional<T>();
  if (const auto* doc = value.as_document()) return NB_TRY(by_name(*doc));
  if (const auto* arr = value.as_array()) return NB_TRY(by_position(*arr));
  // With no fields to find, prefix and vector records fail on their required field, while a text
  // record, which requires nothing, comes back present but empty.
  if (presented_as_extjson_document(value)) return NB_TRY(by_name(Document()));
  return fail(invalid_type(value, "struct " + std::string(struct_name)));
}

ReadResult<std::optional<uint64_t>> read_optional_u64(const Value& value) {
  if (value.is<bson::Null>()) return std::optional<uint64_t>();
  return NB_TRY(read_u64(value));
}

// ---- PrefixOptions ----

ReadResult<PrefixOptions> prefix_by_name(const Document& doc) {
  SeenFields seen;
  // Kept optional so that a given length of 0 is told apart from a missing field.
  std::optional<uint64_t> length;
  for (const auto& f : doc) {
    if (f.key == "prefix_length") {
      NB_TRY(seen.mark(0, "prefix_length"));
      length = NB_TRY(read_u64(f.value));
    }
  }
  if (!length) return fail(missing_field("prefix_length"));
  return PrefixOptions{*length};
}

ReadResult<PrefixOptions> prefix_by_position(const bson::Array& arr) {
  // Only the first element is read; further elements are ignored.
  if (arr.empty()) return fail(invalid_length(0, "struct PrefixOptions with 1 element"));
  return PrefixOptions{NB_TRY(read_u64(arr[0]))};
}

// ---- TextIndexOptions ----

ReadResult<std::optional<std::string>> read_language(const Value& value) {
  if (value.is<bson::Null>()) return std::optional<std::string>();
  return NB_TRY(read_string(value));
}

// Null means no weights, which differs from an empty document: that one is kept and written back.
ReadResult<std::optional<Document>> read_weights(const Value& value) {
  if (value.is<bson::Null>()) return std::optional<Document>();
  return NB_TRY(read_document(value));
}

ReadResult<TextIndexOptions> text_by_name(const Document& doc) {
  SeenFields seen;
  TextIndexOptions out;
  for (const auto& f : doc) {
    if (f.key == "default_language") {
      NB_TRY(seen.mark(0, "default_language"));
      out.default_language = NB_TRY(read_language(f.value));
    } else if (f.key == "weights") {
      NB_TRY(seen.mark(1, "weights"));
      out.weights = NB_TRY(read_weights(f.value));
    }
  }
  return out;
}

// Both positions may be missing: an empty array gives a present record with neither option, and a
// one-element array sets only the language.
ReadResult<TextIndexOptions> text_by_position(const bson::Array& arr) {
  TextIndexOptions out;
  if (arr.size() > 0) out.default_language = NB_TRY(read_language(arr[0]));
  if (arr.size() > 1) out.weights = NB_TRY(read_weights(arr[1]));
  return out;
}

// ---- VectorIndexOptions ----

enum VectorField : unsigned { DIMENSIONS, METRIC, INDEXING_METHOD, EF_CONSTRUCTION, M };

// Shared by both vector readers. The field number is also the array position, so the order of
// VectorField is part of the accepted input and M must stay last, as it bounds the positional
// loop.
Result<void, std::string> read_vector_field(VectorIndexOptions& out, unsigned field,
                                            const Value& value) {
  switch (field) {
    case DIMENSIONS:
      out.dimensions = NB_TRY(read_u64(value));
      break;
    case METRIC:
      out.metric = NB_TRY(read_string(value));
      break;
    case INDEXING_METHOD:
      out.indexing_method = NB_TRY(read_string(value));
      break;
    case EF_CONSTRUCTION:
      out.ef_construction = NB_TRY(read_optional_u64(value));
      break;
    case M:
      out.m = NB_TRY(read_optional_u64(value));
      break;
  }
  return {};
}

// Matches each key against a table in which alternative names share a field number. Giving both
// `dimensions` and `numDimensions` therefore counts as a repeated field, reported under the
// primary name `dimensions`.
ReadResult<VectorIndexOptions> vector_by_name(const Document& doc) {
  struct Name {
    std::string_view key;
    unsigned field;
    std::string_view primary;
  };
  static constexpr Name NAMES[] = {
      {"dimensions", DIMENSIONS, "dimensions"},
      {"numDimensions", DIMENSIONS, "dimensions"},
      {"metric", METRIC, "metric"},
      {"similarity", METRIC, "metric"},
      {"indexing_method", INDEXING_METHOD, "indexing_method"},
      {"ef_construction", EF_CONSTRUCTION, "ef_construction"},
      {"m", M, "m"},
  };
  SeenFields seen;
  // A default of 0 in the record cannot show whether the field was given, hence the separate flag.
  bool has_dimensions = false;
  VectorIndexOptions out;
  for (const auto& f : doc) {
    for (const Name& n : NAMES) {
      if (f.key != n.key) continue;
      NB_TRY(seen.mark(n.field, n.primary));
      NB_TRY(read_vector_field(out, n.field, f.value));
      if (n.field == DIMENSIONS) has_dimensions = true;
      break;
    }
  }
  if (!has_dimensions) return fail(missing_field("dimensions"));
  return out;
}

ReadResult<VectorIndexOptions> vector_by_position(const bson::Array& arr) {
  // Only the first element is required. For example [128, "cosine"] sets dimensions to 128 and the
  // metric, and leaves the other three at their defaults; elements after the fifth are ignored.
  if (arr.empty()) return fail(invalid_length(0, "struct VectorIndexOptions with 5 elements"));
  VectorIndexOptions out;
  for (unsigned i = 0; i < arr.size() && i <= M; ++i) NB_TRY(read_vector_field(out, i, arr[i]));
  return out;
}

}  // namespace

std::string_view index_type_name(IndexType type) {
  return INDEX_TYPE_NAMES[static_cast<size_t>(type)];
}

// Matches by a linear search, so the position found is the enum value: "text" sits at 2 and
// becomes IndexType::Text. A failed match lists every accepted name in table order.
Result<IndexType, std::string> index_type_from_name(std::string_view name) {
  for (size_t i = 0; i < INDEX_TYPE_NAMES.size(); ++i) {
    if (name == INDEX_TYPE_NAMES[i]) return static_cast<IndexType>(i);
  }
  std::string expected = "one of ";
  for (size_t i = 0; i < INDEX_TYPE_NAMES.size(); ++i) {
    if (i) expected += ", ";
    expected += "`" + std::string(INDEX_TYPE_NAMES[i]) + "`";
  }
  return fail("unknown variant `" + std::string(name) + "`, expected " + expected);
}

std::string default_metric() { return std::string(DEFAULT_METRIC); }
std::string default_indexing_method() { return std::string(DEFAULT_INDEXING_METHOD); }

Result<void, std::string> PrefixOptions::serialize(Document& out) const {
  Document sub;
  sub.append("prefix_length", NB_TRY(count_to_int64(prefix_length)));
  out.append("prefix_options", std::move(sub));
  return {};
}

Result<std::optional<PrefixOptions>, std::string> PrefixOptions::deserialize(const Value& value) {
  return read_record<PrefixOptions>(value, "PrefixOptions", prefix_by_name, prefix_by_position);
}

// A record with neither option is still written, as an empty document, so it reads back as present
// rather than absent.
Result<void, std::string> TextIndexOptions::serialize(Document& out) const {
  Document sub;
  if (default_language) sub.append("default_language", *default_language);
  if (weights) sub.append("weights", *weights);
  out.append("text_options", std::move(sub));
  return {};
}

Result<std::optional<TextIndexOptions>, std::string> TextIndexOptions::deserialize(
    const Value& value) {
  return read_record<TextIndexOptions>(value, "TextIndexOptions", text_by_name, text_by_position);
}

Result<void, std::string> VectorIndexOptions::serialize(Document& out) const {
  Document sub;
  sub.append("dimensions", NB_TRY(count_to_int64(dimensions)));
  sub.append("metric", metric);
  // Leaving out the default loses nothing, because a record read without this field starts from
  // the same constant. The comparison is exact, so "HNSW" would be written out. The metric, by
  // contrast, is written even when it is the default.
  if (indexing_method != DEFAULT_INDEXING_METHOD) sub.append("indexing_method", indexing_method);
  if (ef_construction) sub.append("ef_construction", NB_TRY(count_to_int64(*ef_construction)));
  if (m) sub.append("m", NB_TRY(count_to_int64(*m)));
  out.append("vector_options", std::move(sub));
  return {};
}

Result<std::optional<VectorIndexOptions>, std::string> VectorIndexOptions::deserialize(
    const Value& value) {
  return read_record<VectorIndexOptions>(value, "VectorIndexOptions", vector_by_name,
                                         vector_by_position);
}

}  // namespace nimbat::engine

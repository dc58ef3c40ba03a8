/*
 * Reads and writes index definition records, as catalogue bytes or as in-memory documents. Writing
 * goes from IndexSpec through a document to encoded bytes, with the options built as a nested
 * document. Reading decodes the bytes, picks out the three top-level fields and passes the options
 * value to read_options, which accepts a document by name or an array by position; both routes set
 * fields through read_option_field. A Source value is carried down that path because one error
 * message depends on where the value came from. The first error ends a read and comes back as
 * text.
 */
#include "engine/index/index_spec.h"

#include "bson/codec.h"
#include "engine/index/record_reader.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;
using namespace index_records;

// Where an options value comes from: stored catalogue bytes or a document built in memory. The
// two differ only in how a wrongly typed `index_type` is reported.
enum class Source { StoredBytes, InMemory };

// One number serves as array position, index into OPTION_NAMES and duplicate marker, so a new
// option must take the same place in the enum and the name table, and inserting one before the end
// changes what positional input means. The three flags must stay adjacent, since UNIQUE to
// BACKGROUND is used as a range.
enum OptionField : unsigned {
  NAME,
  UNIQUE,
  SPARSE,
  BACKGROUND,
  EXPIRE_AFTER_SECONDS,
  PARTIAL_FILTER_EXPRESSION,
  COLLATION,
  INDEX_TYPE,
  VECTOR_OPTIONS,
  TEXT_OPTIONS,
  PREFIX_OPTIONS,
  OPTION_FIELD_COUNT,
};

// Spelled exactly as the keys that IndexOptions::serialize and the sub-records write; a name
// changed on one side only would be skipped as unknown when read back.
constexpr std::string_view OPTION_NAMES[OPTION_FIELD_COUNT] = {"name",
                                                               "unique",
                                                               "sparse",
                                                               "background",
                                                               "expire_after_seconds",
                                                               "partial_filter_expression",
                                                               "collation",
                                                               "index_type",
                                                               "vector_options",
                                                               "text_options",
                                                               "prefix_options"};

// The element type's name as the stored-bytes reader reports it.
std::string_view element_type_name(bson::Kind kind) {
  using bson::Kind;
  // There is no default label, so the return after the switch covers only a kind value outside
  // those listed.
  switch (kind) {
    case Kind::Double:
      return "Double";
    case Kind::String:
      return "String";
    case Kind::Document:
      return "EmbeddedDocument";
    case Kind::Array:
      return "Array";
    case Kind::Binary:
      return "Binary";
    case Kind::Undefined:
      return "Undefined";
    case Kind::ObjectId:
      return "ObjectId";
    case Kind::Boolean:
      return "Boolean";
    case Kind::DateTime:
      return "DateTime";
    case Kind::Null:
      return "Null";
    case Kind::RegularExpression:
      return "RegularExpression";
    case Kind::DbPointer:
      return "DbPointer";
    case Kind::JavaScriptCode:
      return "JavaScriptCode";
    case Kind::Symbol:
      return "Symbol";
    case Kind::JavaScriptCodeWithScope:
      return "JavaScriptCodeWithScope";
    case Kind::Int32:
      return "Int32";
    case Kind::Timestamp:
      return "Timestamp";
    case Kind::Int64:
      return "Int64";
    case Kind::Decimal128:
      return "Decimal128";
    case Kind::MaxKey:
      return "MaxKey";
    case Kind::MinKey:
      return "MinKey";
  }
  return "Unknown";
}

// Null means the kind was not given. A string must be a variant name, and in the one-element
// document form only the key counts: {text: 1} gives Text, with the 1 never looked at.
ReadResult<std::optional<IndexType>> read_index_type(const Value& value, Source source) {
  if (value.is<bson::Null>()) return std::optional<IndexType>();
  if (const auto* s = value.as_string()) return NB_TRY(index_type_from_name(*s));
  // A document with one element named after a variant is the generic enum form of a BSON reader.
  if (const auto* d = value.as_document()) {
    if (d->size() != 1) {
      return fail(invalid_length(d->size(), "a document with one element naming the variant"));
    }
    return NB_TRY(index_type_from_name(d->at(0).key));
  }
  // The stored form reports the BSON element type, for example "expected enum, instead got Int32";
  // a value held in memory gets the general wrong-type message instead.
  if (source == Source::StoredBytes) {
    return fail("expected enum, instead got " + std::string(element_type_name(value.kind())));
  }
  return fail(invalid_type(value, "enum IndexType"));
}

// Adapts a reader of a required value to an optional field: Null becomes absent, and anything else
// must satisfy the reader.
template <class T>
ReadResult<std::optional<T>> optional_of(const Value& value, ReadResult<T> (*read)(const Value&)) {
  if (value.is<bson::Null>()) return std::optional<T>();
  return NB_TRY(read(value));
}

// Sets one field of `out` from its value. The flags go straight to read_bool, because they have no
// absent state, while the other fields treat Null as not given.
Result<void, std::string> read_option_field(IndexOptions& out, unsigned field, const Value& value,
                                            Source source) {
  switch (field) {
    case NAME:
      out.name = NB_TRY(optional_of<std::string>(value, read_string));
      break;
    case UNIQUE:
      out.unique = NB_TRY(read_bool(value));
      break;
    case SPARSE:
      out.sparse = NB_TRY(read_bool(value));
      break;
    case BACKGROUND:
      out.background = NB_TRY(read_bool(value));
      break;
    case EXPIRE_AFTER_SECONDS:
      out.expire_after_seconds = NB_TRY(optional_of<uint64_t>(value, read_u64));
      break;
    case PARTIAL_FILTER_EXPRESSION:
      out.partial_filter_expression = NB_TRY(optional_of<Document>(value, read_document));
      break;
    case COLLATION:
      out.collation = NB_TRY(optional_of<Document>(value, read_document));
      break;
    case INDEX_TYPE:
      out.index_type = NB_TRY(read_index_type(value, source));
      break;
    case VECTOR_OPTIONS:
      out.vector_options = NB_TRY(VectorIndexOptions::deserialize(value));
      break;
    case TEXT_OPTIONS:
      out.text_options = NB_TRY(TextIndexOptions::deserialize(value));
      break;
    case PREFIX_OPTIONS:
      out.prefix_options = NB_TRY(PrefixOptions::deserialize(value));
      break;
  }
  return {};
}

// The alias maps to the same number as `vector_options`, so a document holding both fails as a
// repeated field. An unknown key gives nullopt, which the caller skips.
std::optional<unsigned> option_field_of(std::string_view key) {
  if (key == "vectorSearchOptions") return VECTOR_OPTIONS;
  for (unsigned i = 0; i < OPTION_FIELD_COUNT; ++i) {
    if (key == OPTION_NAMES[i]) return i;
  }
  return std::nullopt;
}

ReadResult<IndexOptions> options_by_name(const Document& doc, Source source) {
  SeenFields seen;
  // The flags default to false in IndexOptions, so their presence has to be tracked apart from
  // their value.
  bool flags_seen[3] = {false, false, false};
  IndexOptions out;
  for (const auto& f : doc) {
    auto field = option_field_of(f.key);
    if (!field) continue;
    NB_TRY(seen.mark(*field, OPTION_NAMES[*field]));
    NB_TRY(read_option_field(out, *field, f.value, source));
    // Shifts the field number to a slot from 0: UNIQUE is 1 and BACKGROUND is 3, giving slots 0 to
    // 2.
    if (*field >= UNIQUE && *field <= BACKGROUND) flags_seen[*field - UNIQUE] = true;
  }
  // Runs after all fields are read, so a badly typed field is reported before a missing flag;
  // among missing flags the first in declared order is named.
  for (unsigned i = 0; i < 3; ++i) {
    if (!flags_seen[i]) return fail(missing_field(OPTION_NAMES[UNIQUE + i]));
  }
  return out;
}

ReadResult<IndexOptions> options_by_position(const bson::Array& arr, Source source) {
  // The name slot and the three flags must be there; the position reported is that of the first
  // missing flag.
  if (arr.size() <= BACKGROUND) {
    // The name slot itself is never the one reported: an empty array gives 1, the position of
    // `unique`, and a two-element array gives 2, that of `sparse`.
    return fail(
        invalid_length(std::max<size_t>(arr.size(), 1), "struct IndexOptions with 11 elements"));
  }
  IndexOptions out;
  // A short array leaves the remaining options at their defaults, and elements past the eleventh
  // are ignored.
  for (unsigned i = 0; i < arr.size() && i < OPTION_FIELD_COUNT; ++i) {
    NB_TRY(read_option_field(out, i, arr[i], source));
  }
  return out;
}

ReadResult<IndexOptions> read_options(const Value& value, Source source) {
  if (const auto* doc = value.as_document()) return options_by_name(*doc, source);
  if (const auto* arr = value.as_array()) return options_by_position(*arr, source);
  // Read as an empty document, such a value always ends in the missing-field error for `unique`.
  if (presented_as_extjson_document(value)) return options_by_name(Document(), source);
  return fail(invalid_type(value, "struct IndexOptions"));
}

}  // namespace

// Elements go straight into `out`, so after a failed count those appended earlier remain there and
// the caller must drop the document. The flags are written even when false, because reading by
// name requires all three.
Result<void, std::string> IndexOptions::serialize(Document& out) const {
  if (name) out.append("name", *name);
  out.append("unique", unique);
  out.append("sparse", sparse);
  out.append("background", background);
  if (expire_after_seconds) {
    out.append("expire_after_seconds", NB_TRY(count_to_int64(*expire_after_seconds)));
  }
  if (partial_filter_expression)
    out.append("partial_filter_expression", *partial_filter_expression);
  if (collation) out.append("collation", *collation);
  if (index_type) out.append("index_type", std::string(index_type_name(*index_type)));
  if (vector_options) NB_TRY(vector_options->serialize(out));
  if (text_options) NB_TRY(text_options->serialize(out));
  if (prefix_options) NB_TRY(prefix_options->serialize(out));
  return {};
}

Result<IndexOptions, std::string> IndexOptions::deserialize(const Value& value) {
  return read_options(value, Source::InMemory);
}

Result<Document, std::string> IndexSpec::to_document() const {
  Document out;
  out.append("name", name);
  out.append("keys", keys);
  Document opts;
  // The options are completed before they are attached, and a failure here discards the whole
  // document, so no partial record is returned.
  NB_TRY(options.serialize(opts));
  out.append("options", std::move(opts));
  return out;
}

Result<std::vector<uint8_t>, std::string> IndexSpec::to_bytes() const {
  Document doc = NB_TRY(to_document());
  auto bytes = bson::encode(doc);
  if (!bytes) return fail(bytes.error().message);
  return std::move(*bytes);
}

// Takes the fields in any order and skips unknown ones. `have` records presence, since an empty
// name or key pattern looks the same as a default one. Missing fields are checked last and
// reported in the order name, keys, options.
Result<IndexSpec, std::string> IndexSpec::from_bytes(std::span<const uint8_t> bytes) {
  auto decoded = bson::decode(bytes);
  if (!decoded) return fail(decoded.error().message);
  SeenFields seen;
  bool have[3] = {false, false, false};
  IndexSpec out;
  for (const auto& f : *decoded) {
    if (f.key == "name") {
      NB_TRY(seen.mark(0, "name"));
      out.name = NB_TRY(read_string(f.value));
      have[0] = true;
    } else if (f.key == "keys") {
      NB_TRY(seen.mark(1, "keys"));
      out.keys = NB_TRY(read_document(f.value));
      have[1] = true;
    } else if (f.key == "options") {
      NB_TRY(seen.mark(2, "options"));
      out.options = NB_TRY(read_options(f.value, Source::StoredBytes));
      have[2] = true;
    }
  }
  static constexpr std::string_view REQUIRED[] = {"name", "keys", "options"};
  for (int i = 0; i < 3; ++i) {
    if (!have[i]) return fail(missing_field(REQUIRED[i]));
  }
  return out;
}

}  // namespace nimbat::engine

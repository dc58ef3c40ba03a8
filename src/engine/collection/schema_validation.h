// Collection validators: checking a document against a JSON-Schema-style document with BSON type
// names ($jsonSchema's dialect; the schema given here is the inner document, already unwrapped).
//
// The validator never fails on its own account: keywords it does not know, and known keywords
// whose value has an unexpected type, are ignored one by one; a pattern that does not compile
// fails the document being checked. Only the first violation is reported, with the dotted path of
// the offending value ("a.b", "tags[1]"; empty for the document itself).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bson/value.h"
#include "engine/error/error.h"
#include "engine/index/api.h"

namespace nimbat::engine {

// Nested documents deeper than this fail validation.
inline constexpr int SCHEMA_MAX_DEPTH = 100;
// Longer "pattern" keywords fail every string they are applied to.
inline constexpr size_t SCHEMA_MAX_PATTERN_BYTES = 1024;

// Nothing when the document is valid, else the first violation.
std::optional<SchemaViolation> validate_schema(const bson::Document& doc,
                                               const bson::Document& schema);

// The verdict of a collection's validator, applied with its level, on a write of `new_version`
// in place of `old_version` (null for an insert): nothing when the write may go ahead (no
// validator, level "off", level "moderate" over an old version that broke the validator already,
// or a valid new version), else the violation.
std::optional<SchemaViolation> check_document_version(const CollectionOptions& options,
                                                      const bson::Document* old_version,
                                                      const bson::Document& new_version);

// The object keywords (required, properties, additionalProperties, minProperties,
// maxProperties), then the combinators, for a document at `path` and nesting `depth`.
std::optional<SchemaViolation> validate_object(const bson::Document& doc,
                                               const bson::Document& schema,
                                               const std::string& path, int depth);

// Every keyword for one value of any type.
std::optional<SchemaViolation> validate_value(const bson::Value& value,
                                              const bson::Document& schema, const std::string& path,
                                              int depth);

// allOf, anyOf, oneOf and not.
std::optional<SchemaViolation> check_schema_combinators(const bson::Value& value,
                                                        const bson::Document& schema,
                                                        const std::string& path, int depth);

// Whether `key` is a keyword of the schema dialect: one the validator checks, or an annotation
// ("title", "description") that it passes over. A validator whose keys are not all keywords was
// written as something else (a query filter) and would check nothing it asks for.
bool is_schema_keyword(std::string_view key);

// Whether a value is of a named type ("number" covers Double, Int32 and Int64; "bool" and
// "boolean" are one type; unknown names admit nothing).
bool bson_type_matches(const bson::Value& value, std::string_view name);

// The type name of a value in messages ("double", "int", "object" ...; "unknown" for kinds without
// a schema type name).
std::string_view bson_type_name(const bson::Value& value);

}  // namespace nimbat::engine

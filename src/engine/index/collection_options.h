// The stored options of a collection: its validator, with the level and the action it is applied
// with. They live beside the index catalogue, in a table named from the table of the collection's
// documents, so they belong to its database, are listed by catalogue_owned_tables and go with the
// collection wherever a drop, a rename or a database drop takes its tables:
//
//   "{table}.options_metadata"   one row
//                                key   "collection" (UTF-8)
//                                value one BSON document
//                                      {validator: <schema>,          absent without a validator
//                                       validationLevel: "strict" | "moderate" | "off",
//                                       validationAction: "error"}
//
// The schema is the inner document ($jsonSchema already unwrapped). A collection whose options are
// all defaults (no validator, "strict", "error") has no such table. Each change of the options is
// one durable commit of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/storage/tarn_backend.h"

namespace nimbat::engine {

// To which writes the validator applies: every new version of a document ("strict"); inserts
// and new versions of documents that satisfied it before ("moderate"); none ("off").
enum class ValidationLevel : uint8_t { Strict, Moderate, Off };
// What a write that breaks the validator gets: refused ("error"). A document that fails is never
// written: the actions that let it in ("warn", "errorAndLog") are not applied, and are refused
// where they are asked for.
enum class ValidationAction : uint8_t { Error };

std::optional<ValidationLevel> validation_level_named(std::string_view name);
std::string_view validation_level_name(ValidationLevel level);
std::optional<ValidationAction> validation_action_named(std::string_view name);
std::string_view validation_action_name(ValidationAction action);
// Whether `name` is an action of the validator dialect that is not applied (see ValidationAction).
bool is_unapplied_validation_action(std::string_view name);

struct CollectionOptions {
  std::optional<bson::Document> validator;
  ValidationLevel level = ValidationLevel::Strict;
  ValidationAction action = ValidationAction::Error;

  bool is_default() const;
  // The stored form (the layout above).
  bson::Document to_document() const;
  // The stored form read back; a field of the wrong type or an unknown level or action is an
  // error with its text (the row is damaged: nothing else writes it).
  static Result<CollectionOptions, std::string> from_document(const bson::Document& doc);

  bool operator==(const CollectionOptions& other) const;
};

// "{table}.options_metadata", and the table of documents an options table belongs to (none for
// any other name).
std::string options_table_name(std::string_view table);
std::optional<std::string_view> options_table_owner(std::string_view options_table);

// The options stored for the collection whose documents are in `table`: defaults when it has
// none. A row that does not decode is Other "Failed to deserialize collection options: {}"; any
// storage failure other than absence is Storage. Reads the last commit.
Result<CollectionOptions, EngineError> load_collection_options(const TarnBackend& backend,
                                                               std::string_view table);

// The options of every collection of the file that has an options table, by the table of its
// documents, each read as load_collection_options reads one (a damaged row is that entry's
// error, not the listing's). All from one snapshot.
using StoredOptions = std::map<std::string, Result<CollectionOptions, EngineError>, std::less<>>;
Result<StoredOptions, EngineError> load_every_collection_options(const TarnBackend& backend);

// Stores `options` for the collection whose documents are in `table`, in one durable commit of
// its own: the row is written (its table made when missing), or the table dropped when the options
// are all defaults. The collection must exist: when its table is missing and `made_when_missing`
// is empty nothing is written and the answer is false; otherwise the tables it names (the
// collection's documents' first) are made by the same commit. Storage failures are Storage.
Result<bool, EngineError> store_collection_options(const TarnBackend& backend,
                                                   std::string_view table,
                                                   const CollectionOptions& options,
                                                   std::span<const std::string> made_when_missing);

}  // namespace nimbat::engine

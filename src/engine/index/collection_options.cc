/*
 * Keeps a collection's validation options as one BSON row in a table named after the collection's
 * own table. Default options are stored as no row at all: storing them drops the options table,
 * and loading without a row gives the defaults back. A store plans its table changes and writes
 * the row in a single transaction, deciding there whether the collection exists. Loads decode the
 * row through from_document, which accepts only the level and action names that to_document can
 * write.
 */
#include "engine/index/collection_options.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/values/document_bytes.h"

namespace nimbat::engine {
namespace {

constexpr std::string_view OPTIONS_TABLE_SUFFIX = ".options_metadata";
constexpr std::string_view OPTIONS_ROW_KEY = "collection";

// A name's position is its enumerator's numeric value: both directions of the conversion index
// these arrays by it, so the order must match the enum's.
constexpr std::string_view LEVEL_NAMES[] = {"strict", "moderate", "off"};
constexpr std::string_view ACTION_NAMES[] = {"error"};
// These names are recognized but have no enumerator, so validation_action_named gives nothing for
// them and a stored row holding one fails to decode.
constexpr std::string_view UNAPPLIED_ACTION_NAMES[] = {"warn", "errorAndLog"};

template <class Enum, size_t N>
std::optional<Enum> enum_named(const std::string_view (&names)[N], std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// Bytes that are no document and documents that are no valid options fail with the same prefix, so
// a caller sees one kind of error for a bad row.
Result<CollectionOptions, EngineError> decode_row(std::span<const uint8_t> bytes) {
  auto wrap = [](const std::string& message) {
    return EngineError::other("Failed to deserialize collection options: " + message);
  };
  auto doc = document_from_bytes(bytes);
  if (!doc) return fail(wrap(doc.error().to_string()));
  auto options = CollectionOptions::from_document(*doc);
  if (!options) return fail(wrap(options.error()));
  return std::move(*options);
}

// The outcome of a store that found nothing to write: planned as a failure, so that the write
// transaction commits nothing, and told from a real failure by the flag it sets.
struct Unwritten {
  bool missing_collection = false;
  bool nothing_to_change = false;

  bool any() const { return missing_collection || nothing_to_change; }
  // `flag` is one of this object's own members. The error text never reaches the caller of
  // store_collection_options, which tests the flags before the result.
  std::unexpected<BackendError> operator()(bool& flag) {
    flag = true;
    return std::unexpected(BackendError::other("collection options: nothing written"));
  }
};

}  // namespace

std::optional<ValidationLevel> validation_level_named(std::string_view name) {
  return enum_named<ValidationLevel>(LEVEL_NAMES, name);
}

std::string_view validation_level_name(ValidationLevel level) {
  return LEVEL_NAMES[static_cast<size_t>(level)];
}

std::optional<ValidationAction> validation_action_named(std::string_view name) {
  return enum_named<ValidationAction>(ACTION_NAMES, name);
}

std::string_view validation_action_name(ValidationAction action) {
  return ACTION_NAMES[static_cast<size_t>(action)];
}

bool is_unapplied_validation_action(std::string_view name) {
  return std::find(std::begin(UNAPPLIED_ACTION_NAMES), std::end(UNAPPLIED_ACTION_NAMES), name) !=
         std::end(UNAPPLIED_ACTION_NAMES);
}

// Decides whether a row is stored at all. A validator counts as a setting even when it is an empty
// document, because only its presence is tested.
bool CollectionOptions::is_default() const {
  return !validator && level == ValidationLevel::Strict && action == ValidationAction::Error;
}

bson::Document CollectionOptions::to_document() const {
  bson::Document doc;
  if (validator) doc.append("validator", bson::Value(*validator));
  // Level and action are written even at their default values, since from_document refuses a
  // document that lacks either.
  doc.append("validationLevel", bson::Value(validation_level_name(level)));
  doc.append("validationAction", bson::Value(validation_action_name(action)));
  return doc;
}

Result<CollectionOptions, std::string> CollectionOptions::from_document(const bson::Document& doc) {
  CollectionOptions options;
  if (const bson::Value* validator = doc.get("validator")) {
    const bson::Document* schema = validator->as_document();
    if (schema == nullptr) return fail(std::string("validator is not a document"));
    options.validator = *schema;
  }
  const bson::Value* level = doc.get("validationLevel");
  // A missing field and a field that is no string both end as a null name, and so fail below like
  // an unknown one.
  const std::string* level_name = level != nullptr ? level->as_string() : nullptr;
  auto known_level = level_name ? validation_level_named(*level_name) : std::nullopt;
  if (!known_level) return fail(std::string("validationLevel is not a known level"));
  options.level = *known_level;
  const bson::Value* action = doc.get("validationAction");
  const std::string* action_name = action != nullptr ? action->as_string() : nullptr;
  auto known_action = action_name ? validation_action_named(*action_name) : std::nullopt;
  if (!known_action) return fail(std::string("validationAction is not a known action"));
  options.action = *known_action;
  return options;
}

bool CollectionOptions::operator==(const CollectionOptions& other) const {
  return validator == other.validator && level == other.level && action == other.action;
}

std::string options_table_name(std::string_view table) {
  std::string name(table);
  name += OPTIONS_TABLE_SUFFIX;
  return name;
}

// The inverse of options_table_name: "a.options_metadata" gives "a". The bare suffix has no owner
// and gives nothing. The result is a view into the argument and must not outlive it.
std::optional<std::string_view> options_table_owner(std::string_view options_table) {
  if (!options_table.ends_with(OPTIONS_TABLE_SUFFIX) ||
      options_table.size() == OPTIONS_TABLE_SUFFIX.size()) {
    return std::nullopt;
  }
  return options_table.substr(0, options_table.size() - OPTIONS_TABLE_SUFFIX.size());
}

Result<CollectionOptions, EngineError> load_collection_options(const TarnBackend& backend,
                                                               std::string_view table) {
  auto row = backend.get(options_table_name(table), as_bytes(OPTIONS_ROW_KEY));
  if (!row) return fail(EngineError(std::move(row).error()));
  if (!*row) return CollectionOptions{};
  return decode_row((*row)->value());
}

Result<StoredOptions, EngineError> load_every_collection_options(const TarnBackend& backend) {
  auto tables = backend.list_tables();
  if (!tables) return fail(EngineError(std::move(tables).error()));
  // Every row is read from this one snapshot, so the options returned belong to a single committed
  // state.
  auto snapshot = backend.read_snapshot();
  if (!snapshot) return fail(EngineError(std::move(snapshot).error()));
  StoredOptions stored;
  for (const std::string& table : *tables) {
    std::optional<std::string_view> owner = options_table_owner(table);
    if (!owner) continue;
    auto row = snapshot->get(table, as_bytes(OPTIONS_ROW_KEY));
    if (!row) return fail(EngineError(std::move(row).error()));
    if (!*row) continue;
    // The decode result is stored unchecked, so one unreadable row does not keep the other
    // collections' options from loading. Storage failures above do end the load.
    stored.emplace(std::string(*owner), decode_row((*row)->value()));
  }
  return stored;
}

// Gives false only when the collection is missing and `made_when_missing` is empty. Finding
// nothing to change still gives true, and storage failures are returned as errors.
Result<bool, EngineError> store_collection_options(const TarnBackend& backend,
                                                   std::string_view table,
                                                   const CollectionOptions& options,
                                                   std::span<const std::string> made_when_missing) {
  const std::string options_table = options_table_name(table);
  std::vector<uint8_t> row;
  // An empty `row` stands for default options in both callbacks below. It cannot be mistaken for
  // real content, as an encoded BSON document is never empty.
  if (!options.is_default()) row = NB_TRY(document_to_bytes(options.to_document()));
  Unwritten unwritten;
  // The collection's existence is looked at under the writer slot, in the transaction that writes
  // the options: a drop committed just before is seen, and no options outlive their collection
  // to be taken up by a later one of the same name.
  auto stored = backend.change_tables_planned(
      [&](const std::vector<std::string>& listed)
          -> Result<std::vector<TableChange>, BackendError> {
        auto there = [&](std::string_view name) {
          // The binary search relies on `listed` being in ascending byte order.
          return std::binary_search(listed.begin(), listed.end(), name);
        };
        std::vector<TableChange> changes;
        if (!there(table)) {
          if (made_when_missing.empty()) return unwritten(unwritten.missing_collection);
          // The caller names the tables that bring the collection into being. Those already there
          // are skipped, and with default options the collection is still created, only without an
          // options row.
          for (const std::string& made : made_when_missing) {
            if (!there(made)) changes.push_back(TableChange::create(made));
          }
        }
        if (row.empty()) {
          // Going back to the defaults removes the whole table rather than leaving an empty one
          // behind.
          if (there(options_table)) changes.push_back(TableChange::drop(options_table));
          // Applies to default options only. With a row to write, an empty list of changes must
          // still go through, because the second callback has the row to insert.
          if (changes.empty()) return unwritten(unwritten.nothing_to_change);
        }
        return changes;
      },
      [&](tarn::WriteTransaction& txn, std::span<const TableChange>) -> Status<BackendError> {
        // For default options the planned table changes are all the work there is.
        if (row.empty()) return {};
        auto opened = txn.open_table(options_table);
        if (!opened) return fail(backend_error_from_table_error(opened.error()));
        auto put = opened->insert(as_bytes(OPTIONS_ROW_KEY), row);
        if (!put) return fail(backend_error_from_storage_error(put.error()));
        return {};
      });
  // Must come before the test of `stored`: a store with nothing to write also arrives as a failed
  // result, and would otherwise be reported as a storage error.
  if (unwritten.any()) return !unwritten.missing_collection;
  if (!stored) return fail(EngineError(std::move(stored).error()));
  return true;
}

}  // namespace nimbat::engine

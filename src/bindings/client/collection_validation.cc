/*
 * Decides which validator a write is held to, checks documents against it, and carries changes of
 * a collection's validation options into storage and the client's cache. Writes take their options
 * from write_validation, which looks at a per-thread bypass flag and then at the cache, and hand
 * them to check_written_document. Changes start as Python values read into a ValidationChange,
 * which change_collection_validation lays over the cached options, commits, and then records in
 * the cache. Throughout, a collection without a cache entry has default options, while an entry
 * holding an error marks a damaged row and is raised to whoever needs the options.
 */
#include "bindings/client/collection_validation.h"

#include <string>
#include <utility>
#include <vector>

#include "bindings/client/collection_access.h"
#include "bindings/exceptions.h"
#include "bindings/values/convert.h"
#include "engine/collection/api.h"
#include "engine/collection/schema_validation.h"

namespace nimbat::py {
namespace {

// Per thread, so a bypassing command leaves the checks of writes running on other threads in
// force.
thread_local bool t_bypassing_validation = false;

CollectionOptionsCache::Entry entry_of(Result<engine::CollectionOptions, engine::EngineError> r) {
  return std::make_shared<const Result<engine::CollectionOptions, engine::EngineError>>(
      std::move(r));
}

// The stored options of the collection whose documents are in `table` (null for defaults), or the
// damage that hides them (raised).
Fallible<std::shared_ptr<const engine::CollectionOptions>> stored_options(
    const CollectionOptionsCache& cache, std::string_view table) {
  CollectionOptionsCache::Entry entry = cache.find(table);
  // No entry and an entry holding an error are different answers: the first means defaults and
  // lets writes through, the second must raise, or writes would go unchecked.
  if (!entry) return std::shared_ptr<const engine::CollectionOptions>();
  if (!*entry) return engine_failure(entry->error(), "collection options");
  // Shares the entry's ownership: a later store replaces the entry, never changes it.
  return std::shared_ptr<const engine::CollectionOptions>(entry, &**entry);
}

}  // namespace

// ---- CollectionOptionsCache -------------------------------------------------------------------

Result<std::shared_ptr<CollectionOptionsCache>, engine::EngineError> CollectionOptionsCache::load(
    const engine::TarnBackend& backend) {
  // Only a failure of the read as a whole ends the load. A single row's error arrives as a value
  // in the map and becomes that collection's entry.
  return std::make_shared<CollectionOptionsCache>(
      NB_TRY(engine::load_every_collection_options(backend)));
}

CollectionOptionsCache::CollectionOptionsCache(engine::StoredOptions stored) {
  for (auto& [table, options] : stored) {
    // A row with an error fails the first test and so is kept; skipping it would make a damaged
    // collection look like one with defaults.
    if (options && options->is_default()) continue;
    entries_.emplace(table, entry_of(std::move(options)));
  }
}

// The pointer is copied under the lock, so the caller's entry stays alive and unchanged when
// another thread replaces or erases it in the map.
CollectionOptionsCache::Entry CollectionOptionsCache::find(std::string_view table) const {
  std::lock_guard lock(entries_mutex_);
  auto it = entries_.find(table);
  return it == entries_.end() ? nullptr : it->second;
}

void CollectionOptionsCache::stored(std::string_view table,
                                    const engine::CollectionOptions& options) {
  // Built before the lock is taken, so copying a large validator does not hold up the lookups of
  // concurrent writes.
  Entry entry = options.is_default() ? nullptr : entry_of(options);
  std::lock_guard lock(entries_mutex_);
  if (!entry) {
    if (auto it = entries_.find(table); it != entries_.end()) entries_.erase(it);
    return;
  }
  entries_.insert_or_assign(std::string(table), std::move(entry));
}

// The changes are applied in the order given, which matters when names are reused: a drop of B
// followed by a rename of A to B leaves A's options under B, where the reverse order would lose
// them.
void CollectionOptionsCache::follow(std::span<const engine::TableChange> changes) {
  std::lock_guard lock(entries_mutex_);
  for (const engine::TableChange& change : changes) {
    std::optional<std::string_view> owner = engine::options_table_owner(change.name);
    if (!owner) continue;
    auto it = entries_.find(*owner);
    if (it == entries_.end()) continue;
    // Taken out before the erase, which destroys the map node that holds it.
    Entry moved = std::move(it->second);
    entries_.erase(it);
    // A dropped table's entry ends here; only a rename puts it back, under its new owner.
    if (change.kind != engine::TableChange::Kind::Rename) continue;
    if (std::optional<std::string_view> to = engine::options_table_owner(change.new_name)) {
      entries_.insert_or_assign(std::string(*to), std::move(moved));
    }
  }
}

// ---- The bypass mark --------------------------------------------------------------------------

ValidationBypassMark::ValidationBypassMark(bool bypass) : previous_(t_bypassing_validation) {
  // The outer value was saved by the initialiser before this line overwrites it. A mark made with
  // false inside one made with true therefore turns checking on again until the inner one ends.
  t_bypassing_validation = bypass;
}

ValidationBypassMark::~ValidationBypassMark() { t_bypassing_validation = previous_; }

bool bypassing_validation() { return t_bypassing_validation; }

// ---- Checking writes ---------------------------------------------------------------------------

Fallible<std::shared_ptr<const engine::CollectionOptions>> write_validation(
    const CollectionData& coll) {
  // Tested before the cache is read, so a bypassing write does not fail on a damaged options row
  // either.
  if (t_bypassing_validation) return std::shared_ptr<const engine::CollectionOptions>();
  std::shared_ptr<const engine::CollectionOptions> options =
      NB_TRY(stored_options(*coll.options, coll.database->table_name_for(coll.name)));
  if (!options || !options->validator || options->level == engine::ValidationLevel::Off) {
    return std::shared_ptr<const engine::CollectionOptions>();
  }
  return options;
}

FallibleVoid check_written_document(const engine::CollectionOptions* validation,
                                    const bson::Document* stored, const bson::Document& written) {
  // Null is what write_validation answers when nothing applies, so callers can pass its result on
  // without a test of their own.
  if (validation == nullptr) return {};
  auto violation = engine::check_document_version(*validation, stored, written);
  if (!violation) return {};
  raise_exception(ExceptionKind::VALIDATION_ERROR, violation->to_string());
  return error_set();
}

// ---- Storing ----------------------------------------------------------------------------------

Fallible<bool> change_collection_validation(const CollectionData& coll,
                                            const ValidationChange& change, bool make_collection,
                                            const char* command) {
  NB_CHECK(check_collection_name(coll.name));
  // Taken before the change lock and held to the end of the call. With the two in the opposite
  // order, this thread could wait for a route whose holder waits for the change lock.
  RouteGuard route = NB_TRY(catalog_change_route(*coll.txn_slot, command));
  auto changing = lock_gil_safe(coll.options->change_mutex());
  // Under the change lock the cache holds what the file holds: the change starts from it. A
  // damaged row is replaced whole.
  const std::string table = coll.database->table_name_for(coll.name);
  engine::CollectionOptions options;
  // With no entry, or one holding an error, `options` stays at its defaults.
  if (CollectionOptionsCache::Entry entry = coll.options->find(table); entry && *entry) {
    options = **entry;
  }
  // The outer optional says whether a validator was given, the inner one whether there is one:
  // unset keeps the stored validator, set but empty removes it. A change giving only a level thus
  // keeps both the validator and the action.
  if (change.validator) options.validator = *change.validator;
  if (change.level) options.level = *change.level;
  if (change.action) options.action = *change.action;
  std::vector<std::string> made;
  if (make_collection) made = {table, oplog_table_name(coll.db_name, coll.name)};
  const engine::TarnBackend backend(coll.database->storage());
  // The commit runs without the GIL, so other Python threads go on, while the change lock still
  // keeps a second change from starting from options about to be replaced.
  auto stored =
      without_gil([&] { return engine::store_collection_options(backend, table, options, made); });
  // Only a commit that took place reaches the cache; an engine error, or false for a missing
  // collection, leaves it as it was. This must come before the unlock, or the next change could
  // start from outdated options.
  if (stored && *stored) coll.options->stored(table, options);
  // Let go before any Python runs: code it runs (a finaliser) may change options itself.
  changing.unlock();
  if (!stored) return engine_failure(std::move(stored).error(), "collection options");
  return *stored;
}

// ---- Python forms -----------------------------------------------------------------------------

namespace {

// The word `value` gives `option` by `named` (none when not given, or when refused: `refusal` then
// says why).
template <class Named>
Fallible<decltype(std::declval<Named>()(std::string_view()))> validation_word(
    PyObject* value, std::string_view label, const char* option, const char* known, Named named,
    std::optional<ValidationWordRefusal>& refusal) {
  using Why = ValidationWordRefusal::Why;
  using Word = decltype(named(std::string_view()));
  // An empty word stands both for "not given" and for "refused", so the caller has to look at
  // `refusal` before using the result.
  if (value == nullptr || value == Py_None) return Word();
  const std::string name = label.empty() ? std::string(option) : std::string(label) + "." + option;
  if (!PyUnicode_Check(value)) {
    refusal = {Why::NOT_A_STRING, name + " must be a string, not " + Py_TYPE(value)->tp_name};
    return Word();
  }
  const std::string word(NB_TRY(to_str(value)));
  if (Word found = named(word)) return found;
  // A word the dialect knows but the engine does not apply gets its own reason, which lets callers
  // tell it from a misspelling.
  if (engine::is_unapplied_validation_action(word)) {
    refusal = {Why::NOT_APPLIED, name + " \"" + word +
                                     "\" is not supported: a document that fails the validator "
                                     "is always refused"};
  } else {
    refusal = {Why::UNKNOWN, name + " must be " + known + ", not \"" + word + "\""};
  }
  return Word();
}

}  // namespace

// `change` is written only after both words have been accepted. A level of "strict" beside an
// action of "warn" therefore leaves it untouched, and a word not given leaves its field as the
// caller had it.
Fallible<std::optional<ValidationWordRefusal>> read_validation_words(PyObject* level,
                                                                     PyObject* action,
                                                                     std::string_view label,
                                                                     ValidationChange& change) {
  std::optional<ValidationWordRefusal> refusal;
  const auto read_level =
      NB_TRY(validation_word(level, label, "validationLevel", "\"strict\", \"moderate\" or \"off\"",
                             engine::validation_level_named, refusal));
  if (refusal) return refusal;
  const auto read_action = NB_TRY(validation_word(action, label, "validationAction", "\"error\"",
                                                  engine::validation_action_named, refusal));
  if (refusal) return refusal;
  if (read_level) change.level = read_level;
  if (read_action) change.action = read_action;
  return refusal;
}

namespace {

// A validator that would check something else than it says is refused: a query expression (a key
// that is no schema keyword) would be read as a schema and check nothing.
FallibleVoid refuse_query_validator(PyObject* schema) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(schema, &pos, &key, &value)) {
    // Only top-level keys are looked at, and a key that is no string is refused too. In {"age":
    // {"$gt": 5}} the key "age" is no schema keyword, so the whole validator is refused.
    if (PyUnicode_Check(key) && engine::is_schema_keyword(NB_TRY(to_str(key)))) continue;
    // The repr can show a key of any type, and puts quotes around a string.
    PyRef shown = PyRef::steal(PyObject_Repr(key));
    if (!shown) return error_set();
    return raise(PyExc_ValueError,
                 "the validator is a query expression (" +
                     std::string(NB_TRY(to_str(shown.get()))) +
                     " is no schema keyword): only $jsonSchema validators are supported");
  }
  return {};
}

}  // namespace

Fallible<std::optional<bson::Document>> validator_from_py(PyObject* given) {
  PyRef schema = PyRef::borrow(given);
  if (PyDict_Check(given)) {
    PyRef key = NB_TRY(checked(new_str("$jsonSchema")));
    PyObject* inner = PyDict_GetItemWithError(given, key.get());
    // A null result means either an absent key or a failed lookup; only the pending exception
    // tells them apart.
    if (inner == nullptr && PyErr_Occurred()) return error_set();
    if (inner != nullptr && PyDict_GET_SIZE(given) != 1) {
      return raise(PyExc_ValueError,
                   "a validator may hold only $jsonSchema: query expressions beside it would not "
                   "be checked");
    }
    if (inner != nullptr) schema = PyRef::borrow(inner);
  }
  // Truth is tested before the type, so None, {} and {"$jsonSchema": {}} all mean "no validator",
  // while a non-empty string goes on to the type error below. The test can run Python code, and a
  // negative answer means that code raised.
  const int truth = PyObject_IsTrue(schema.get());
  if (truth < 0) return error_set();
  if (truth == 0) return std::nullopt;
  if (!PyDict_Check(schema.get())) {
    raise_exception(ExceptionKind::VALIDATION_ERROR, "schema must be a dict");
    return error_set();
  }
  NB_CHECK(refuse_query_validator(schema.get()));
  return std::optional(NB_TRY(py_dict_to_document(schema.get())));
}

Fallible<PyRef> listed_collection_options(const DbData& db, std::string_view name) {
  std::shared_ptr<const engine::CollectionOptions> options =
      NB_TRY(stored_options(*db.options, db.database->table_name_for(name)));
  // Default options have no entry, which is why nothing is listed here, not even the default level
  // and action.
  if (!options) return checked(PyDict_New());
  bson::Document listed;
  if (options->validator) {
    listed.append("validator", bson::Value(bson::Document{{"$jsonSchema", *options->validator}}));
  }
  // Listed even without a validator, since a level or action can be stored on its own.
  listed.append("validationLevel", bson::Value(engine::validation_level_name(options->level)));
  listed.append("validationAction", bson::Value(engine::validation_action_name(options->action)));
  return checked(document_to_py_dict(listed));
}

// Shows what is stored, not what is enforced: unlike write_validation, it returns the validator
// also at level "off" and under a bypass mark.
Fallible<PyRef> stored_validator(const CollectionData& coll) {
  std::shared_ptr<const engine::CollectionOptions> options =
      NB_TRY(stored_options(*coll.options, coll.database->table_name_for(coll.name)));
  if (!options || !options->validator) return PyRef::borrow(Py_None);
  return checked(document_to_py_dict(*options->validator));
}

}  // namespace nimbat::py

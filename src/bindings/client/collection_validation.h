// Collection validators: what every handle of a client holds the documents it writes to, and how
// a validator comes to be stored.
//
// A collection's validator, with its level and action, is stored with the collection
// (engine/index/collection_options.h) and applies to every write made through any handle of any
// client of the file, in process and over the wire alike, also after the file is opened again.
// So that no write reads the file for it, each client keeps the stored options of every
// collection in a CollectionOptionsCache, shared by its databases and collection handles: loaded
// when the client opens the file, and changed only by the client's own stores, drops and renames
// (tarn_db.cc), each holding the cache's change lock from before its commit until the cache has
// followed it. Between changes the cache therefore holds what the file holds.
//
// The cache holds no Python object. Its entries' lock is held only for a lookup or an update of
// the map; the change lock is held across a commit, and is only ever taken with lock_gil_safe,
// after the route of the change (lock order: the GIL, the wire-transaction slot, the change lock,
// the storage engine's writer slot).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bindings/client/client_objects.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/index/api.h"

namespace nimbat::py {

class CollectionOptionsCache {
 public:
  // What is stored for one collection: its options, or the error of a row that does not decode
  // (which every write to the collection then fails with, until the options are stored anew or
  // the collection dropped).
  using Entry = std::shared_ptr<const Result<engine::CollectionOptions, engine::EngineError>>;

  // The options of every collection of the file that has any (read at open, before any other
  // reader or writer of the file exists).
  static Result<std::shared_ptr<CollectionOptionsCache>, engine::EngineError> load(
      const engine::TarnBackend& backend);
  explicit CollectionOptionsCache(engine::StoredOptions stored);

  // The entry of the collection whose documents are in `table`; null when its options are all
  // defaults.
  Entry find(std::string_view table) const;

  // Held from before a commit that changes options or moves collection tables until the cache
  // has followed it (stored / follow).
  std::mutex& change_mutex() { return change_mutex_; }
  // `table`'s options were committed as `options`.
  void stored(std::string_view table, const engine::CollectionOptions& options);
  // A commit applied these table changes: options tables dropped or renamed with their
  // collections go the same way here.
  void follow(std::span<const engine::TableChange> changes);

 private:
  mutable std::mutex entries_mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by entries_mutex_
  std::mutex change_mutex_;
};

// Marks the calling thread, while it lives, as running a command that asked to bypass document
// validation (bypassDocumentValidation: true, given as `bypass`): every write it makes, through
// any collection, passes the validators. Nested marks restore the outer one.
class ValidationBypassMark {
 public:
  explicit ValidationBypassMark(bool bypass);
  ~ValidationBypassMark();
  ValidationBypassMark(const ValidationBypassMark&) = delete;
  ValidationBypassMark& operator=(const ValidationBypassMark&) = delete;

 private:
  bool previous_;
};

bool bypassing_validation();

// The validator, with its level, that the calling thread's writes to `coll` are held to now; null
// when none applies (no validator, level "off", or a bypass mark). A damaged options row raises
// RuntimeError with its error.
Fallible<std::shared_ptr<const engine::CollectionOptions>> write_validation(
    const CollectionData& coll);

// Raises ValidationError (the violation's text) when `written`, replacing `stored` (null for a
// new document), breaks `validation` (null: nothing is checked).
FallibleVoid check_written_document(const engine::CollectionOptions* validation,
                                    const bson::Document* stored, const bson::Document& written);

// A change of a collection's options: what is given replaces what is stored, the rest stays.
struct ValidationChange {
  std::optional<std::optional<bson::Document>> validator;  // holding none: the validator goes
  std::optional<engine::ValidationLevel> level;
  std::optional<engine::ValidationAction> action;
};

// Why a validationLevel or validationAction given is refused, with the refusal's text.
struct ValidationWordRefusal {
  enum class Why {
    NOT_A_STRING,
    NOT_APPLIED,  // an action of the dialect this engine does not apply ("warn", "errorAndLog")
    UNKNOWN,
  };
  Why why;
  std::string text;
};

// Reads `level` and `action` (validationLevel and validationAction, each null or None when not
// given) into `change`; the first that cannot be applied is refused instead, its text naming it
// "{label}.validationLevel" or "{label}.validationAction" (a label without the dot when empty).
Fallible<std::optional<ValidationWordRefusal>> read_validation_words(PyObject* level,
                                                                     PyObject* action,
                                                                     std::string_view label,
                                                                     ValidationChange& change);

// Stores the changed options of `coll` in one durable commit of their own, which every handle of
// the client then applies. With `make_collection` a missing collection is made by the same commit
// (with its oplog table); without it the answer is false and nothing is stored. Refused inside a
// transaction the call takes part in, as a change of `command` (catalog_change_route: the commit
// could not be taken back with it); waits for one it does not. Failures are raised.
Fallible<bool> change_collection_validation(const CollectionData& coll,
                                            const ValidationChange& change, bool make_collection,
                                            const char* command);

// The validator a Python object gives a collection: the value under "$jsonSchema" of a dict that
// holds that key, else the object itself; as a document when it is a dict, none when it is falsy,
// and ValidationError "schema must be a dict" for any other object.
Fallible<std::optional<bson::Document>> validator_from_py(PyObject* given);

// The stored options of collection `name` of `db` as listCollections shows them: {} for
// defaults, else {validator: {$jsonSchema: schema} (only with one), validationLevel,
// validationAction}.
Fallible<PyRef> listed_collection_options(const DbData& db, std::string_view name);
// The stored validator of `coll` as a dict (the schema itself), or None.
Fallible<PyRef> stored_validator(const CollectionData& coll);

}  // namespace nimbat::py

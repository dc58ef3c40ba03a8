// Find-and-modify: choosing one document of a collection and changing it as one step. The
// collection's find_one_and_update, find_one_and_delete and find_one_and_replace and the wire
// findAndModify command all go through find_and_modify; each says what becomes of the chosen
// document through a DocumentChange.
//
// The document is chosen and changed in one engine write transaction, with the call's write route
// held throughout (no other write of the client comes in between, and inside a wire transaction
// the choice sees the transaction's own writes): two callers never both get one document, and an
// update computed from what was read never overwrites a write made meanwhile. The write still
// re-checks that the filter selects the chosen document; should it not, the call chooses again,
// and after FIND_ATTEMPTS choices fails with a WriteConflict RuntimeError.
#pragma once

#include <memory>
#include <optional>

#include "bindings/client/client_objects.h"
#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/index/api.h"
#include "engine/storage/collection.h"

namespace nimbat::py {

// What becomes of the chosen document (or, when none matched, whether one is inserted).
struct Modification {
  enum class Kind {
    NONE,     // nothing matched and nothing is inserted
    KEEP,     // the chosen document stays as it is
    REMOVE,   // the chosen document is deleted
    UPDATE,   // `document` holds the update operators applied to it
    REPLACE,  // `document` replaces it (with its `_id`)
    INSERT,   // nothing matched and `document` is inserted
  };
  Kind kind = Kind::NONE;
  bson::Document document;
};

class DocumentChange {
 public:
  virtual ~DocumentChange() = default;
  // The modification of `chosen` (none: nothing matched). Called with the GIL held in the middle
  // of the engine transaction, possibly again for another choice; it may run Python code (images
  // to return, validators, pipelines) but must not reach the collection. A raised exception ends
  // the call with nothing written.
  virtual Fallible<Modification> decide(const std::optional<bson::Document>& chosen) = 0;
};

struct FindAndModifyDone {
  Modification::Kind kind = Modification::Kind::NONE;
  std::optional<bson::Document> chosen;   // the stored document acted on, as it was
  std::optional<bson::Document> written;  // as UPDATE, REPLACE or INSERT left it
};

inline constexpr int FIND_ATTEMPTS = 64;

// Chooses the first document `filter` matches (with `sort`, a document of {path: direction}, the
// first in that order: a negative number descends, a missing value or null sorts before every
// other, equal ones keep the matches' order), has `change` decide and writes what it decided.
// Engine failures are raised with the context of the failing step (`context` for the choice,
// "update_one", "delete_one", "insert_one" for the writes). Inside a wire transaction an upsert's
// insert goes into the transaction.
Fallible<FindAndModifyDone> find_and_modify(const CollectionData& coll,
                                            const bson::Document& filter,
                                            const bson::Document* sort, DocumentChange& change,
                                            bool internal, const char* context);

// The two steps of the write that need no GIL, shared with the wire findAndModify answered
// natively (dispatch/native_modify.h):
// The filter of the chosen document (`_id` `id`) as long as `filter` still selects it. The `_id`
// stands at the top, where the write finds the document by a point lookup instead of walking the
// filter's matches again.
bson::Document still_selected(const bson::Document& filter, const bson::Value& id);
// The document stored under `id` as the collection's open transaction sees it (its own writes
// included): what the write left.
Result<std::optional<bson::Document>, engine::EngineError> read_back(engine::Collection& c,
                                                                     const bson::Value& id);

// A replacement document (a dict with no operator keys) made ready before the call, so that
// replacing the chosen document with it runs no Python code but setting its "_id".
struct Replacement {
  PyRef as_returned;  // a copy of the dict, whose "_id" becomes the stored one: what callers see
  bson::Document document;  // as it would be stored
  // The collection's validator, when one applies to the call (write_validation).
  std::shared_ptr<const engine::CollectionOptions> validation;
};
Fallible<Replacement> prepare_replacement(const CollectionData& coll, PyObject* replacement);
// The document that replaces `stored`, under its `_id`: the immutable-field error when the
// replacement names another `_id`; checked against the validator as a new version of `stored`.
Fallible<bson::Document> replacement_for(Replacement& replacement, const bson::Document& stored);

}  // namespace nimbat::py

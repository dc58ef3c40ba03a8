/*
 * Deletes the documents that match a filter, one at a time, each with its index keys and an oplog
 * record. A single loop serves both the one-document and the many-document form and stops at the
 * first error. Only delete_many wraps that loop in run_all_or_nothing; the inner forms do not, so
 * undoing a partly finished run is left to their caller.
 */
#include "engine/collection/delete_path.h"

#include "engine/collection/write_path_internal.h"
#include "engine/index/index_upkeep.h"
#include "engine/oplog/oplog_writer.h"

namespace nimbat::engine {
namespace {

Status<EngineError> delete_matched(Collection& collection, const DeleteRequest& request,
                                   const write_path::MatchingDocuments::Match& match) {
  // Looked up before anything changes, so a document without an _id fails with its index keys and
  // stored row untouched.
  const bson::Value* id = match.doc.get("_id");
  if (id == nullptr) return fail(EngineError::missing_id());
  NB_CHECK(remove_index_keys(collection, match.doc));
  TarnCursor cursor = collection.backend().open_cursor(collection.table_name());
  cursor.set_key(ByteView(match.key));
  if (auto removed = cursor.remove(); !removed) return fail(EngineError(removed.error()));
  return append_oplog_record(collection, "delete", *id, std::nullopt, request.internal,
                             std::nullopt);
}

Result<uint64_t, EngineError> delete_matching(Collection& collection, const DeleteRequest& request,
                                              bool many) {
  write_path::MatchingDocuments matches(collection, request.filter, many);
  uint64_t deleted = 0;
  while (true) {
    auto match = NB_TRY(matches.next());
    if (!match) break;
    NB_CHECK(delete_matched(collection, request, *match));
    ++deleted;
    // Without many the count is 0 or 1, which delete_one_inner turns into its bool.
    if (!many) break;
  }
  return deleted;
}

}  // namespace

Result<bool, EngineError> delete_one_inner(Collection& collection, const DeleteRequest& request) {
  return NB_TRY(delete_matching(collection, request, false)) > 0;
}

Result<uint64_t, EngineError> delete_many_inner(Collection& collection,
                                                const DeleteRequest& request) {
  return delete_matching(collection, request, true);
}

Result<uint64_t, EngineError> delete_many(Collection& collection, const DeleteRequest& request) {
  return run_all_or_nothing(collection,
                            [&](Collection& c) { return delete_many_inner(c, request); });
}

}  // namespace nimbat::engine

#include "engine/collection/insert_path.h"

#include <optional>
#include <string>

#include "bson/raw.h"
#include "engine/collection/schema_validation.h"
#include "engine/collection/write_path_internal.h"
#include "engine/index/index_upkeep.h"
#include "engine/oplog/oplog_writer.h"
#include "engine/values/document_bytes.h"
#include "engine/values/document_keys.h"

namespace nimbat::engine {
namespace {

// The steps after `_id` and the validator: index rows, the row itself and its oplog record.
// `snapshot`, when given, is the one the batch's `_id` checks share.
Status<EngineError> write_new_document(Collection& collection, const bson::Document& doc,
                                       const bson::Value& id, bool internal,
                                       ReadSnapshot* snapshot = nullptr) {
  Bytes bytes = NB_TRY(write_path::stored_document_bytes(doc));
  const std::string key = NB_TRY(id_to_key_string(doc));
  if (snapshot != nullptr) {
    NB_CHECK(write_path::check_id_key_free(collection.backend(), *snapshot, collection.table_name(),
                                           key));
  } else {
    NB_CHECK(write_path::check_id_key_free(collection.backend(), collection.table_name(), key));
  }
  NB_CHECK(add_index_keys(collection, doc));
  // The record is made from the bytes before the row takes them; the transaction holds both or
  // neither.
  NB_CHECK(append_oplog_record(collection, "insert", id, &doc, bytes, internal, std::nullopt));
  // Straight to the backend: a cursor would copy the row's key and value twice more on the way.
  ByteView key_bytes = as_bytes(key);
  if (auto inserted = collection.backend().apply(
          collection.table_name(),
          TxnOp::put(Bytes(key_bytes.begin(), key_bytes.end()), std::move(bytes)));
      !inserted) {
    return fail(EngineError(inserted.error()));
  }
  return {};
}

// The first "$"-prefixed field name inside an `_id` value (its documents and arrays), if any.
std::optional<std::string> dollar_field_in(const bson::Value& value, int depth) {
  if (depth > bson::MAX_NESTING_DEPTH) return std::nullopt;
  if (const auto* doc = value.as_document()) {
    for (const bson::Element& field : *doc) {
      if (field.key.starts_with('$')) return field.key;
      if (auto found = dollar_field_in(field.value, depth + 1)) return found;
    }
  } else if (const auto* array = value.as_array()) {
    for (const bson::Value& element : *array) {
      if (auto found = dollar_field_in(element, depth + 1)) return found;
    }
  }
  return std::nullopt;
}

// An `_id` holding a "$"-prefixed field name is refused: a filter reads such a document as an
// operator document, so the document could be found again by no `_id` equality, only by a scan.
Status<EngineError> check_id_storable(const bson::Value& id) {
  if (auto field = dollar_field_in(id, 0)) {
    return fail(EngineError::other("_id fields may not contain '$'-prefixed fields: " + *field +
                                   " is not valid for storage."));
  }
  return {};
}

}  // namespace

Status<EngineError> check_validator(const Collection& collection, const bson::Document& doc) {
  if (!collection.validator()) return {};
  if (auto violation = validate_schema(doc, *collection.validator())) {
    return fail(EngineError::other("Validation failed: " + violation->to_string()));
  }
  return {};
}

Result<bson::Value, EngineError> insert_one_inner(Collection& collection, bson::Document doc,
                                                  bool internal) {
  bson::Value id = ensure_document_id(doc);
  NB_CHECK(check_id_storable(id));
  NB_CHECK(check_validator(collection, doc));
  NB_CHECK(write_new_document(collection, doc, id, internal));
  return id;
}

Result<bson::Value, EngineError> insert_one(Collection& collection, bson::Document doc,
                                            bool internal) {
  return run_all_or_nothing(
      collection, [&](Collection& c) { return insert_one_inner(c, std::move(doc), internal); });
}

Result<std::vector<bson::Value>, EngineError> insert_many(Collection& collection,
                                                          std::vector<bson::Document> docs,
                                                          bool internal) {
  // Every document is checked before the first write, so an invalid batch costs no write.
  std::vector<bson::Value> ids;
  ids.reserve(docs.size());
  for (bson::Document& doc : docs) {
    ids.push_back(ensure_document_id(doc));
    NB_CHECK(check_id_storable(ids.back()));
    NB_CHECK(check_validator(collection, doc));
  }
  NB_CHECK(run_all_or_nothing(collection, [&](Collection& c) -> Status<EngineError> {
    // One snapshot for every document's `_id` check: the client runs one write at a time, so
    // nothing commits while the batch is written, and the snapshot, begun before the batch's
    // first write, is gone before its commit (which may then give back the pages it kept).
    auto snapshot = c.backend().read_snapshot();
    if (!snapshot) return fail(EngineError(std::move(snapshot).error()));
    for (size_t i = 0; i < docs.size(); ++i) {
      NB_CHECK(write_new_document(c, docs[i], ids[i], internal, &*snapshot));
      // Its memory then serves the rows of the documents after it, instead of fresh pages.
      docs[i] = bson::Document();
    }
    return {};
  }));
  return ids;
}

namespace {

Result<bson::Value, EngineError> table_insert_steps(const CollectionTableRef& ref,
                                                    bson::Document doc) {
  bson::Value id = ensure_document_id(doc);
  Bytes bytes = NB_TRY(write_path::stored_document_bytes(doc));
  const std::string key = NB_TRY(id_to_key_string(doc));
  NB_CHECK(write_path::check_id_key_free(ref.backend, ref.table_name, key));
  NB_CHECK(table_add_index_keys(ref, doc));
  TarnCursor cursor = ref.backend.open_cursor(ref.table_name);
  cursor.set_key(std::string_view(key));
  cursor.set_value(ByteView(bytes));
  if (auto inserted = cursor.insert(); !inserted) return fail(EngineError(inserted.error()));
  return id;
}

}  // namespace

Result<bson::Value, EngineError> table_insert_document(const CollectionTableRef& ref,
                                                       bson::Document doc) {
  // A failure part-way (a later index's unique check) takes back the rows already buffered for
  // this document; the transaction's earlier writes stay.
  const TarnBackend::Savepoint savepoint = ref.backend.savepoint();
  auto inserted = table_insert_steps(ref, std::move(doc));
  if (!inserted) ref.backend.rollback_to_savepoint(savepoint);
  return inserted;
}

Result<std::optional<bson::Document>, EngineError> table_find_one(const CollectionTableRef& ref,
                                                                  const bson::Document& filter) {
  write_path::MatchingDocuments matches(ref.backend, ref.table_name, filter);
  auto found = NB_TRY(matches.next());
  if (!found) return std::nullopt;
  return std::move(found->doc);
}

}  // namespace nimbat::engine

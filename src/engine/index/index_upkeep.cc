/*
 * Keeps the key rows of secondary indexes in step with a collection's documents. Each entry point
 * loads the index definitions or is given one, derives the document's id, and works out the rows
 * through rows_for; add_rows then writes them and remove_rows deletes those present. Adding and
 * removing share that one derivation, because a removal can find only rows it computes exactly as
 * they were written. An update removes old rows before adding new ones, which the uniqueness probe
 * depends on. Nothing is rolled back here: after a failure, earlier writes stay in the backend's
 * open transaction or, without one, are already committed.
 */
#include "engine/index/index_upkeep.h"

#include <string_view>
#include <utility>

#include "engine/index/catalogue.h"
#include "engine/index/collation.h"
#include "engine/index/key_ranges.h"
#include "engine/index/key_spec.h"
#include "engine/query/matcher.h"
#include "engine/query/text_tokenizer.h"
#include "engine/values/document_keys.h"
#include "engine/values/document_paths.h"
#include "engine/values/value_compare.h"

namespace nimbat::engine {
namespace {

// The key tables of one collection, reached through one backend.
struct KeyTables {
  // Both members are borrowed, so a KeyTables must not outlive the collection or table reference
  // it is built from; the functions here make one for each call.
  const TarnBackend& backend;
  std::string_view collection;
};

// Adding needs every rule; removing computes the rows a document would have had whatever its
// partial filter says now and never fails on a missing point, so it finds every row there is.
enum class Purpose : uint8_t { Add, Remove };

// An absent or empty filter admits every document.
bool outside_partial_filter(const IndexSpec& spec, const bson::Document& doc) {
  const auto& filter = spec.options.partial_filter_expression;
  if (!filter || filter->empty()) return false;
  auto matched = matches_filter(doc, *filter);
  // A filter that fails to evaluate keeps the document out of the index, on every path alike.
  return !matched || !*matched;
}

// The length shapes the row key itself, so it must be the same when a row is written and when it
// is removed.
uint64_t prefix_length_of(const IndexSpec& spec) {
  return spec.options.prefix_options ? spec.options.prefix_options->prefix_length
                                     : DEFAULT_PREFIX_ROW_LENGTH;
}

// The kind of rows an index keeps. An index declared 2dsphere over keys that name no single
// geospatial field has no points to index: it keeps B-tree rows (without collation), on every
// path alike, and is planned as a B-tree index.
IndexType row_kind(const IndexSpec& spec) {
  const IndexType kind = effective_index_type(spec.keys, spec.options.index_type);
  if (kind == IndexType::TwoDSphere && !is_single_geo_key(spec.keys)) return IndexType::BTree;
  return kind;
}

// Derives the rows one document has in one index, without touching storage. `indexed` says whether
// the document belongs to the index at all, which is not the same as having rows: a text index
// over a field without a string is indexed with no rows. `key` is set for all kinds except
// 2dsphere, whose branch returns early.
Result<DocumentIndexRows, EngineError> rows_for(const IndexSpec& spec, const bson::Document& doc,
                                                const bson::Value& id, std::string_view id_text,
                                                Purpose purpose) {
  DocumentIndexRows out;
  if (purpose == Purpose::Add && outside_partial_filter(spec, doc)) return out;
  const IndexType kind = row_kind(spec);

  if (kind == IndexType::TwoDSphere) {
    std::optional<std::string> row = geo_index_key(doc, spec.keys);
    if (!row) {
      // With no point there can be no row to remove, and a sparse index simply leaves the document
      // out; in both cases the result is unindexed and empty. Only adding to an index that is not
      // sparse fails.
      if (purpose == Purpose::Remove || spec.options.sparse) return out;
      return fail(EngineError::other("2dsphere indexed field '" +
                                     geo_index_field(spec.keys).value_or("?") +
                                     "' must be a GeoJSON Point or [longitude, latitude] array"));
    }
    out.indexed = true;
    out.rows.push_back(std::move(*row));
    return out;
  }

  std::optional<Collation> collation;
  // An index declared 2dsphere that fell back to B-tree rows is excluded here by its declared
  // type, since `kind` alone no longer shows the difference.
  if (kind == IndexType::BTree && spec.options.collation &&
      spec.options.index_type != IndexType::TwoDSphere) {
    collation = parse_collation(*spec.options.collation);
  }
  out.key = NB_TRY(index_key_from_document(doc, spec.keys, collation ? &*collation : nullptr));
  out.indexed = true;
  switch (kind) {
    case IndexType::BTree:
    case IndexType::Bitmap:
      out.rows.push_back(NB_TRY(index_row_key(*out.key, id, id_text)));
      break;
    // Only the leading bytes of the encoded key go into the row, so different long values can
    // share them; the id text is passed in as well.
    case IndexType::Prefix:
      out.rows.push_back(prefix_row_key(out.key->bytes, prefix_length_of(spec), id_text));
      break;
    case IndexType::Text:
      // Makes one row per token of each string field; missing fields and values of other kinds,
      // arrays included, are passed over. The field is not part of the row key, so a token found
      // in two fields yields the same row twice: the second put rewrites it, and on removal the
      // second lookup finds it already gone.
      for (const std::string& field : text_index_fields(spec.keys)) {
        const bson::Value* value = get_path_value(doc, field);
        const std::string* text = value ? value->as_string() : nullptr;
        if (!text) continue;
        for (const std::string& token : text_tokenize(*text)) {
          out.rows.push_back(text_row_key(token, id_text));
        }
      }
      break;
    // Vector indexes get no key rows from this path, and 2dsphere has already returned above.
    case IndexType::VectorSearch:
    case IndexType::TwoDSphere:
      break;
  }
  return out;
}

// `id` points into the document it was taken from, so that document must outlive this value.
struct DocumentId {
  const bson::Value* id;
  std::string text;
};

Result<DocumentId, EngineError> document_id(const bson::Document& doc) {
  std::string text = NB_TRY(id_to_key_string(doc));
  const bson::Value* id = doc.get("_id");
  if (!id) return fail(EngineError::missing_id());
  return DocumentId{id, std::move(text)};
}

// Builds the error with the offending key values, putting Null for a field the document lacks: for
// keys {a: 1, b: 1} and a document {a: 5}, the key value is {a: 5, b: Null} and the text lists "a,
// b".
EngineError unique_violation(const IndexSpec& spec, const bson::Document& doc) {
  bson::Document key_value;
  for (const bson::Element& field : spec.keys) {
    const bson::Value* value = get_path_value(doc, field.key);
    key_value.append(field.key, value != nullptr ? *value : bson::Value(bson::Null{}));
  }
  return EngineError::unique_violation(
      "Duplicate key for index '" + spec.name + "' on fields: " + index_key_fields_text(spec),
      spec.keys, std::move(key_value));
}

// Each row's value is the document's id text, which leads from an index row back to its document.
Status<EngineError> put_rows(const KeyTables& tables, const std::string& table,
                             const std::vector<std::string>& rows, std::string_view id_text) {
  for (const std::string& row : rows) {
    NB_CHECK(tables.backend.apply(
        table, TxnOp::put(Bytes(row.begin(), row.end()), Bytes(id_text.begin(), id_text.end()))));
  }
  return {};
}

// Looks each row up as the backend sees it (its open transaction's writes included, so a row
// written earlier in the same transaction is found) and removes those that are there.
Status<EngineError> remove_rows(const KeyTables& tables, const std::string& table,
                                const std::vector<std::string>& rows) {
  for (const std::string& row : rows) {
    auto present = tables.backend.get_visible(table, as_bytes(row));
    if (!present) return fail(EngineError(std::move(present).error()));
    if (!*present) continue;
    NB_CHECK(tables.backend.apply(table, TxnOp::remove(Bytes(row.begin(), row.end()))));
  }
  return {};
}

// Checks uniqueness, then writes. The probe has to come before the put, as afterwards it would
// find the document's own new row. It runs only for indexes that keep B-tree rows; a document with
// no rows returns before any table is opened.
Status<EngineError> add_rows(const KeyTables& tables, const IndexSpec& spec,
                             const DocumentIndexRows& rows, const bson::Document& doc,
                             std::string_view id_text) {
  if (!rows.indexed || rows.rows.empty()) return {};
  const std::string table = key_table_name_for(tables.collection, spec);
  if (spec.options.unique && rows.key && row_kind(spec) == IndexType::BTree) {
    // The cursor lives only inside this block, so it is closed before the rows are written.
    TarnCursor cursor = tables.backend.open_cursor(table);
    if (NB_TRY(index_key_exists(cursor, *rows.key))) {
      return fail(unique_violation(spec, doc));
    }
  }
  return put_rows(tables, table, rows.rows, id_text);
}

Status<EngineError> add_for_index(const KeyTables& tables, const IndexSpec& spec,
                                  const bson::Document& doc, const DocumentId& id) {
  DocumentIndexRows rows = NB_TRY(rows_for(spec, doc, *id.id, id.text, Purpose::Add));
  return add_rows(tables, spec, rows, doc, id.text);
}

Status<EngineError> remove_for_index(const KeyTables& tables, const IndexSpec& spec,
                                     const bson::Document& doc, const DocumentId& id) {
  DocumentIndexRows rows = NB_TRY(rows_for(spec, doc, *id.id, id.text, Purpose::Remove));
  // Avoids working out the table name when there is nothing to look up.
  if (rows.rows.empty()) return {};
  return remove_rows(tables, key_table_name_for(tables.collection, spec), rows.rows);
}

// Equal down to the bytes an index row keeps of a value (or both absent).
bool identical(const bson::Value* a, const bson::Value* b) {
  // If either is absent, they are identical only when both are null pointers.
  if (a == nullptr || b == nullptr) return a == b;
  return encoded_equal(*a, *b);
}

// Whether an update leaves the index's rows as they were, known without making them: a key index
// without a partial filter reads nothing of a document but `_id` and the top-level fields its key
// paths begin with.
bool same_rows_without_making_them(const IndexSpec& spec, const bson::Document& old_doc,
                                   const bson::Document& new_doc) {
  // The id takes part in making the rows, so a changed `_id` needs new rows even when all key
  // fields are the same.
  if (!identical(old_doc.get("_id"), new_doc.get("_id"))) return false;
  const auto& filter = spec.options.partial_filter_expression;
  // A filter may read any field, so comparing the key fields alone could miss a document moving
  // into or out of the index.
  if (filter && !filter->empty()) return false;
  const IndexType kind = row_kind(spec);
  if (kind != IndexType::BTree && kind != IndexType::Bitmap && kind != IndexType::Prefix) {
    return false;
  }
  for (const bson::Element& field : spec.keys) {
    // For the path "a.b.c" this compares the whole value under "a". That may report a difference
    // where the indexed part is unchanged, but it cannot miss one. Without a dot, find returns
    // npos and substr keeps the full name.
    const std::string_view top = std::string_view(field.key).substr(0, field.key.find('.'));
    if (!identical(old_doc.get(top), new_doc.get(top))) return false;
  }
  return true;
}

// Takes the cheapest way out first: unchanged fields, then equal rows, then removal and re-adding.
// A new document outside the partial filter has no rows to add, so only the removal has an effect.
Status<EngineError> update_for_index(const KeyTables& tables, const IndexSpec& spec,
                                     const bson::Document& old_doc, const DocumentId& old_id,
                                     const bson::Document& new_doc, const DocumentId& new_id) {
  if (same_rows_without_making_them(spec, old_doc, new_doc)) return {};
  // Made before anything is removed, so a new document that cannot be indexed fails while this
  // index's old rows are still in place.
  DocumentIndexRows added = NB_TRY(rows_for(spec, new_doc, *new_id.id, new_id.text, Purpose::Add));
  // Rows are compared whole (restore data included), so a value that keeps its key bytes but
  // changes its kind (Int32 5 to Int64 5) still gets its row rewritten.
  auto before = rows_for(spec, old_doc, *old_id.id, old_id.text, Purpose::Add);
  // A failure to derive the old rows is not returned here; it only rules out this shortcut, and
  // the removal below derives them again under its own rules.
  if (before && before->indexed && added.indexed && before->rows == added.rows) return {};
  // Must precede the add. When 5 changes from Int32 to Int64 the key bytes stay the same, so the
  // old row would make a unique index report the document as a duplicate of itself.
  NB_CHECK(remove_for_index(tables, spec, old_doc, old_id));
  return add_rows(tables, spec, added, new_doc, new_id.text);
}

// Derives the id once for all indexes. The first failing index stops the loop, leaving the rows of
// the indexes before it written.
Status<EngineError> add_all(const KeyTables& tables, const std::vector<IndexSpec>& specs,
                            const bson::Document& doc) {
  const DocumentId id = NB_TRY(document_id(doc));
  for (const IndexSpec& spec : specs) NB_CHECK(add_for_index(tables, spec, doc, id));
  return {};
}

Status<EngineError> remove_all(const KeyTables& tables, const std::vector<IndexSpec>& specs,
                               const bson::Document& doc) {
  const DocumentId id = NB_TRY(document_id(doc));
  for (const IndexSpec& spec : specs) NB_CHECK(remove_for_index(tables, spec, doc, id));
  return {};
}

}  // namespace

// Uses the adding rules, so the partial filter applies and a missing point can be an error.
Result<DocumentIndexRows, EngineError> document_index_rows(const IndexSpec& spec,
                                                           const bson::Document& doc,
                                                           const bson::Value& id,
                                                           std::string_view id_text) {
  return rows_for(spec, doc, id, id_text, Purpose::Add);
}

std::string index_key_fields_text(const IndexSpec& spec) {
  std::string text;
  for (const bson::Element& field : spec.keys) {
    if (!text.empty()) text += ", ";
    text += field.key;
  }
  return text;
}

Status<EngineError> add_index_keys(Collection& collection, const bson::Document& doc) {
  const IndexSpecList specs = NB_TRY(load_index_specs(collection));
  return add_all(KeyTables{collection.backend(), collection.table_name()}, *specs, doc);
}

Status<EngineError> remove_index_keys(Collection& collection, const bson::Document& doc) {
  const IndexSpecList specs = NB_TRY(load_index_specs(collection));
  return remove_all(KeyTables{collection.backend(), collection.table_name()}, *specs, doc);
}

// Both ids are derived before the loop, so a document without a usable `_id` fails before any
// index is changed.
Status<EngineError> update_index_keys(Collection& collection, const bson::Document& old_doc,
                                      const bson::Document& new_doc) {
  const IndexSpecList specs = NB_TRY(load_index_specs(collection));
  const DocumentId old_id = NB_TRY(document_id(old_doc));
  const DocumentId new_id = NB_TRY(document_id(new_doc));
  const KeyTables tables{collection.backend(), collection.table_name()};
  for (const IndexSpec& spec : *specs) {
    NB_CHECK(update_for_index(tables, spec, old_doc, old_id, new_doc, new_id));
  }
  return {};
}

// Works on one given definition and loads none. `id_text` must be the same text that document_id
// derives for this document, because later updates and deletes rebuild the row keys from that.
Status<EngineError> add_keys_for_index(Collection& collection, const bson::Document& doc,
                                       std::string_view id_text, const IndexSpec& spec) {
  const bson::Value* id = doc.get("_id");
  if (!id) return fail(EngineError::missing_id());
  return add_for_index(KeyTables{collection.backend(), collection.table_name()}, spec, doc,
                       DocumentId{id, std::string(id_text)});
}

Status<EngineError> remove_keys_for_index(Collection& collection, const bson::Document& doc,
                                          std::string_view id_text, const IndexSpec& spec) {
  const bson::Value* id = doc.get("_id");
  if (!id) return fail(EngineError::missing_id());
  return remove_for_index(KeyTables{collection.backend(), collection.table_name()}, spec, doc,
                          DocumentId{id, std::string(id_text)});
}

// Looks for any row that starts with the key's row prefix, whichever document it belongs to; a
// document's own row counts too, so it must be removed before the probe. The cursor must be open
// on the index's key table, and its position is changed.
Result<bool, EngineError> index_key_exists(TarnCursor& cursor, const IndexKey& key) {
  const KeyRange range = prefix_range(index_row_prefix(key));
  // A prefix range may have no upper end, in which case the scan runs to the end of the table.
  const tarn::Bound end =
      range.end_unbounded ? tarn::Bound::unbounded() : tarn::Bound::excluded(as_bytes(range.end));
  NB_CHECK(cursor.seek(tarn::Bound::included(as_bytes(range.start)), end));
  // One step is enough to settle the question. Not-found means an empty range and is an answer,
  // while other errors are passed on; a step that leaves the cursor without a key also counts as
  // no match.
  if (auto stepped = cursor.next(); !stepped) {
    if (stepped.error().is_not_found()) return false;
    return fail(EngineError(std::move(stepped).error()));
  }
  return cursor.key_view().has_value();
}

// Does the same work as add_index_keys for callers that hold a table reference instead of a
// Collection; only the loading of the definitions differs.
Status<EngineError> table_add_index_keys(const CollectionTableRef& ref, const bson::Document& doc) {
  const std::vector<IndexSpec> specs = NB_TRY(table_load_index_specs(ref));
  return add_all(KeyTables{ref.backend, ref.table_name}, specs, doc);
}

Status<EngineError> table_remove_index_keys(const CollectionTableRef& ref,
                                            const bson::Document& doc) {
  const std::vector<IndexSpec> specs = NB_TRY(table_load_index_specs(ref));
  return remove_all(KeyTables{ref.backend, ref.table_name}, specs, doc);
}

}  // namespace nimbat::engine

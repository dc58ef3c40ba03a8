#include "engine/collection/update_path.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "engine/collection/insert_path.h"
#include "engine/collection/schema_validation.h"
#include "engine/collection/write_path_internal.h"
#include "engine/index/index_upkeep.h"
#include "engine/oplog/oplog_writer.h"
#include "engine/update/update_operators.h"
#include "engine/values/document_bytes.h"
#include "engine/values/document_keys.h"
#include "engine/values/upsert_seed.h"
#include "engine/values/value_order.h"

namespace nimbat::engine {
namespace {

bool same_value(const bson::Value* a, const bson::Value* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return bson_equals(*a, *b);
}

// An update refused for the document size limit fails as a stored document over the limit does.
EngineError update_failure(UpdateFailure failure) {
  if (failure.document_too_large) return EngineError::other(std::move(failure.text));
  return EngineError::update(std::move(failure.text));
}

// The refusal of a new document version (of `old_doc`; null for an upsert's insert) that breaks
// the request's validator, if any.
Status<EngineError> check_schema(const UpdateRequest& request, const bson::Document* old_doc,
                                 const bson::Document& doc) {
  if (!request.validation) return {};
  if (auto violation = check_document_version(*request.validation, old_doc, doc)) {
    return fail(EngineError::validation(violation->to_string()));
  }
  return {};
}

// Whether the operators changed the document: field order does not count, kinds do. The fields
// usually keep their places, so they are compared side by side; only a moved field makes the
// names be looked up (once each in a map, not by a walk of the document per field).
bool is_modified(const bson::Document& old_doc, const bson::Document& new_doc) {
  if (old_doc.size() != new_doc.size()) return true;
  auto o = old_doc.begin();
  auto n = new_doc.begin();
  for (; n != new_doc.end() && o->key == n->key; ++o, ++n) {
    if (!same_value(&o->value, &n->value)) return true;
  }
  if (n == new_doc.end()) return false;
  std::map<std::string_view, const bson::Value*> old_values;
  for (const bson::Element& e : old_doc) old_values.try_emplace(e.key, &e.value);
  return std::any_of(new_doc.begin(), new_doc.end(), [&](const bson::Element& e) {
    auto found = old_values.find(e.key);
    return !same_value(found == old_values.end() ? nullptr : found->second, &e.value);
  });
}

// Applies the update to one matched document and writes it back when it changed. Returns whether
// it was modified.
Result<bool, EngineError> update_matched(Collection& collection, const UpdateRequest& request,
                                         write_path::MatchingDocuments::Match& match) {
  const bson::Document& old_doc = match.doc;
  bson::Document new_doc = old_doc;
  if (auto applied = apply_update_document(new_doc, request.update, false); !applied) {
    return fail(update_failure(std::move(applied).error()));
  }
  if (!is_modified(old_doc, new_doc)) return false;
  // A replacement names its fields in its own order; the stored document keeps `_id` first.
  put_id_first(new_doc);

  // The row stays under the key it was read from, so `_id` must stay what that key was made of.
  const bson::Value* new_id = new_doc.get("_id");
  if (new_id == nullptr) return fail(EngineError::missing_id());
  if (!same_value(old_doc.get("_id"), new_id)) {
    return fail(EngineError::update(std::string(IMMUTABLE_ID_TEXT)));
  }
  // An equal `_id` can still have another key text (0.0 and -0.0, Decimal128 1.0 and 1.00): the
  // document would then sit under a key that no longer names it.
  const std::string new_key = NB_TRY(id_to_key_string(new_doc));
  if (compare_keys(as_bytes(new_key), match.key) != 0) {
    return fail(EngineError::update(std::string(IMMUTABLE_ID_TEXT)));
  }
  NB_CHECK(check_schema(request, &old_doc, new_doc));

  Bytes bytes = NB_TRY(write_path::stored_document_bytes(new_doc));
  NB_CHECK(update_index_keys(collection, old_doc, new_doc));
  TarnCursor cursor = collection.backend().open_cursor(collection.table_name());
  cursor.set_key(ByteView(match.key));
  cursor.set_value(ByteView(bytes));
  if (auto written = cursor.insert(); !written) return fail(EngineError(written.error()));

  NB_CHECK(append_oplog_record(collection, "update", *new_id, &request.update, {}, request.internal,
                               compute_changed_fields(old_doc, new_doc)));
  return true;
}

Result<UpdateOutcome, EngineError> upsert(Collection& collection, const UpdateRequest& request) {
  auto seeded = upsert_seed_document(request.filter);
  if (!seeded) return fail(EngineError::update(std::move(seeded).error()));
  bson::Document seed = std::move(*seeded);
  // An `_id` the filter pins by equality is the one the new document must keep: the filter names
  // that document, and an update may not move it to another `_id`.
  std::optional<bson::Value> pinned_id;
  if (const bson::Value* id = seed.get("_id")) pinned_id = *id;
  if (!pinned_id) seed.append("_id", bson::Value(bson::ObjectId::generate()));
  if (auto applied = apply_update_document(seed, request.update, true); !applied) {
    return fail(update_failure(std::move(applied).error()));
  }
  if (pinned_id && !same_value(&*pinned_id, seed.get("_id"))) {
    return fail(EngineError::update(std::string(IMMUTABLE_ID_TEXT)));
  }
  NB_CHECK(check_schema(request, nullptr, seed));
  // When the operators removed the seed's `_id`, the insert gives the document a new one; that is
  // the id it is stored under, so it is the one reported (never Null).
  UpdateOutcome outcome;
  outcome.upserted_id = NB_TRY(insert_one_inner(collection, std::move(seed), request.internal));
  return outcome;
}

Result<UpdateOutcome, EngineError> update_matching(Collection& collection,
                                                   const UpdateRequest& request, bool many) {
  write_path::MatchingDocuments matches(collection, request.filter, many);
  UpdateOutcome outcome;
  while (true) {
    auto match = NB_TRY(matches.next());
    if (!match) break;
    ++outcome.matched_count;
    if (NB_TRY(update_matched(collection, request, *match))) ++outcome.modified_count;
    if (!many) break;
  }
  if (outcome.matched_count == 0 && request.upsert) return upsert(collection, request);
  return outcome;
}

}  // namespace

Result<UpdateOutcome, EngineError> update_one_inner(Collection& collection,
                                                    const UpdateRequest& request) {
  return update_matching(collection, request, false);
}

Result<UpdateOutcome, EngineError> update_many_inner(Collection& collection,
                                                     const UpdateRequest& request) {
  return update_matching(collection, request, true);
}

Result<UpdateOutcome, EngineError> update(Collection& collection, const UpdateRequest& request) {
  return run_all_or_nothing(collection,
                            [&](Collection& c) { return update_one_inner(c, request); });
}

std::vector<std::string> compute_changed_fields(const bson::Document& old_doc,
                                                const bson::Document& new_doc) {
  // Each name's value on either side, found once: looking every name up in both documents would
  // cost a walk of each per field, quadratic in a document of many top-level fields.
  std::map<std::string_view, std::pair<const bson::Value*, const bson::Value*>> sides;
  // The first of repeated names, as a lookup would find.
  for (const bson::Element& e : old_doc) {
    auto& side = sides.try_emplace(e.key).first->second.first;
    if (side == nullptr) side = &e.value;
  }
  for (const bson::Element& e : new_doc) {
    auto& side = sides.try_emplace(e.key).first->second.second;
    if (side == nullptr) side = &e.value;
  }
  sides.erase("_id");
  std::vector<std::string> changed;
  for (const auto& [name, values] : sides) {
    if (!same_value(values.first, values.second)) changed.emplace_back(name);
  }
  // std::string_view orders by bytes (char_traits compares as unsigned char).
  return changed;
}

}  // namespace nimbat::engine

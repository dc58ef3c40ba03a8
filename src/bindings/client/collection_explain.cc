// TarnLocalCollection.explain: the plan the planner chooses for a filter, and counts of what a
// plan-specific execution over the collection touches.
//
// Output document, in this order:
//   query_filter      the converted filter
//   execution_plan    "COLLSCAN" / "OR_UNION", or {<stage>: {index_name: <name>}}
//   execution_stats   {documents_examined, documents_returned, index_entries_examined (Int64),
//                      execution_time_micros: null}
//   index_used        the plan's index name, or null
//   plan_reason       the planner's reason text
// While a transaction the call takes part in is open: {plan: "collection_scan", reason:
// "transaction_active", indexUsed: None}, without looking at the filter.
#include <cstdint>
#include <limits>
#include <utility>

#include "bindings/client/client_methods.h"
#include "bindings/client/collection_access.h"
#include "bindings/values/convert.h"
#include "common/invariant.h"
#include "engine/index/catalogue.h"
#include "engine/planner/executor.h"
#include "engine/planner/planner.h"
#include "engine/query/matcher.h"
#include "engine/values/document_bytes.h"

namespace nimbat::py {
namespace {

struct ExplainCounts {
  uint64_t documents_examined = 0;
  uint64_t documents_returned = 0;
  uint64_t index_entries_examined = 0;
};

using engine::EngineError;

// Steps a cursor; false at the end of its table. Only absence ends the walk.
Result<bool, EngineError> step(engine::TarnCursor& cursor) {
  if (auto moved = cursor.next(); !moved) {
    if (moved.error().is_not_found()) return false;
    return fail(EngineError(std::move(moved).error()));
  }
  return true;
}

Result<engine::ByteView, EngineError> current_value(const engine::TarnCursor& cursor) {
  std::optional<engine::ByteView> value = cursor.value_view();
  if (!value) {
    return fail(
        EngineError(engine::BackendError::not_found(std::string(engine::CURSOR_NOT_POSITIONED))));
  }
  return *value;
}

Result<bool, EngineError> test(const engine::CompiledFilter& filter, const bson::Document& doc) {
  auto matched = filter.matches(doc);
  if (!matched) return fail(EngineError::query(std::move(matched).error()));
  return *matched;
}

// Every row of the collection table, decoded and matched.
Result<ExplainCounts, EngineError> count_collection_scan(const engine::Collection& collection,
                                                         const bson::Document& filter) {
  ExplainCounts counts;
  engine::CompiledFilter compiled = engine::CompiledFilter::compile(filter);
  engine::TarnCursor cursor = collection.backend().open_cursor(collection.table_name());
  while (NB_TRY(step(cursor))) {
    ++counts.documents_examined;
    bson::Document doc = NB_TRY(engine::document_from_bytes(NB_TRY(current_value(cursor))));
    if (NB_TRY(test(compiled, doc))) ++counts.documents_returned;
  }
  return counts;
}

// Every entry of the index's key table (no bounds), each followed to its document.
Result<ExplainCounts, EngineError> count_index_scan(const engine::Collection& collection,
                                                    std::string_view index_name,
                                                    const bson::Document& filter) {
  ExplainCounts counts;
  engine::CompiledFilter compiled = engine::CompiledFilter::compile(filter);
  engine::TarnCursor cursor = collection.backend().open_cursor(
      engine::btree_key_table_name(collection.table_name(), index_name));
  auto snapshot = collection.backend().read_snapshot();
  if (!snapshot) return fail(EngineError(std::move(snapshot).error()));
  while (NB_TRY(step(cursor))) {
    ++counts.index_entries_examined;
    std::string key = NB_TRY(cursor.get_value_str());
    std::optional<bson::Document> doc =
        NB_TRY(collection.get_document(*snapshot, engine::as_bytes(key)));
    if (!doc) continue;
    ++counts.documents_examined;
    if (NB_TRY(test(compiled, *doc))) ++counts.documents_returned;
  }
  return counts;
}

Result<ExplainCounts, EngineError> execute_for_explain(engine::Collection& collection,
                                                       const engine::QueryPlan& plan,
                                                       const bson::Document& filter) {
  switch (plan.kind()) {
    case engine::PlanKind::CollectionScan:
      return count_collection_scan(collection, filter);
    case engine::PlanKind::IndexRangeScan:
    case engine::PlanKind::IndexEqualitySeek:
    case engine::PlanKind::GeoNearScan:
    case engine::PlanKind::GeoCenterSphereScan:
    case engine::PlanKind::GeoShapeScan: {
      std::optional<std::string_view> index = engine::plan_index_name(plan);
      NB_INVARIANT(index.has_value(), "a plan that scans an index names it");
      return count_index_scan(collection, *index, filter);
    }
    default: {
      std::vector<bson::Document> docs = NB_TRY(engine::execute_plan(collection, plan, filter));
      ExplainCounts counts;
      counts.documents_examined = counts.documents_returned = docs.size();
      return counts;
    }
  }
}

Fallible<bson::Value> as_int64(uint64_t count) {
  if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return raise(PyExc_RuntimeError,
                 "explain serialize: count " + std::to_string(count) + " exceeds the Int64 range");
  }
  return bson::Value(static_cast<int64_t>(count));
}

Fallible<bson::Document> explain_document(const bson::Document& filter,
                                          const engine::PlannedQuery& planned,
                                          const ExplainCounts& counts) {
  bson::Document out;
  out.append("query_filter", filter);
  std::string_view stage = engine::plan_stage_name(planned.plan);
  std::optional<std::string_view> index = engine::plan_index_name(planned.plan);
  if (index) {
    bson::Document inner;
    inner.append("index_name", std::string(*index));
    bson::Document staged;
    staged.append(std::string(stage), std::move(inner));
    out.append("execution_plan", std::move(staged));
  } else {
    out.append("execution_plan", std::string(stage));
  }
  bson::Document stats;
  stats.append("documents_examined", NB_TRY(as_int64(counts.documents_examined)));
  stats.append("documents_returned", NB_TRY(as_int64(counts.documents_returned)));
  stats.append("index_entries_examined", NB_TRY(as_int64(counts.index_entries_examined)));
  stats.append("execution_time_micros", bson::Null{});
  out.append("execution_stats", std::move(stats));
  out.append("index_used", index ? bson::Value(std::string(*index)) : bson::Value(bson::Null{}));
  out.append("plan_reason", planned.reason);
  return out;
}

PyObject* transaction_active_dict() {
  PyRef dict = PyRef::steal(PyDict_New());
  PyRef plan = PyRef::steal(new_str("collection_scan"));
  PyRef reason = PyRef::steal(new_str("transaction_active"));
  if (!dict || !plan || !reason || PyDict_SetItemString(dict.get(), "plan", plan.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "reason", reason.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "indexUsed", Py_None) != 0) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace

PyObject* explain_body(PyObject* coll, PyObject* filter) {
  const CollectionData& data = CollectionObject::of(coll)->data;
  if (transaction_open(*data.txn_slot)) return transaction_active_dict();
  bson::Document filter_doc = NB_TRY_PY(dict_to_document(filter));
  engine::Collection collection = NB_TRY_PY(collection_with_oplog(data));
  auto specs = engine::load_index_specs(collection);
  if (!specs) return collection_error_to_pyerr(std::move(specs).error(), "explain");
  engine::PlannedQuery planned = engine::plan_query(filter_doc, **specs, nullptr);
  auto counts = execute_for_explain(collection, planned.plan, filter_doc);
  if (!counts) return collection_error_to_pyerr(std::move(counts).error(), "explain");
  bson::Document out = NB_TRY_PY(explain_document(filter_doc, planned, *counts));
  return document_to_py_dict(out);
}

PyObject* tarn_local_collection_explain(PyObject* self, Args& args) {
  NB_COLLECTION_ENTRY(self);
  PyObject* filter = NB_TRY_PY(args.dict(0));
  // Explain always executes; the flag is checked and otherwise unused.
  (void)NB_TRY_PY(args.boolean(1, false));
  return explain_body(self, filter);
}

}  // namespace nimbat::py

// TarnLocalCollection.explain: the plan a find of a filter runs, and what running it did.
//
// The find is run as find_iter runs it (the same plan, or the `_id` lookup that takes the place of
// one) to its end, and its reads are counted as they happen, so the figures are those of the plan
// that ran: an index seek that reads two rows reports two.
//
// Output document, in this order:
//   query_filter      the converted filter
//   execution_plan    "COLLSCAN" / "OR_UNION", or {<stage>: {index_name: <name>}} ({IXSEEK:
//                     {index_name: "_id_"}} for an `_id` lookup)
//   execution_stats   {documents_examined (stored documents read), documents_returned,
//                      index_entries_examined (index rows read), execution_time_micros} (Int64)
//   index_used        the plan's index name, or null
//   plan_reason       the planner's reason text
// While a transaction the call takes part in is open: {plan: "collection_scan", reason:
// "transaction_active", indexUsed: None}, without looking at the filter.
#include <cstdint>
#include <limits>
#include <utility>

#include "bindings/client/client_methods.h"
#include "bindings/client/collection_access.h"
#include "bindings/client/collection_reads.h"
#include "bindings/values/convert.h"
#include "engine/index/catalogue.h"
#include "engine/planner/find.h"
#include "engine/planner/id_lookup.h"
#include "engine/planner/planner.h"

namespace nimbat::py {
namespace {

constexpr std::string_view ID_INDEX = "_id_";

Fallible<bson::Value> as_int64(uint64_t count) {
  if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return raise(PyExc_RuntimeError,
                 "explain serialize: count " + std::to_string(count) + " exceeds the Int64 range");
  }
  return bson::Value(static_cast<int64_t>(count));
}

// The stage, the index and the reason of what ran: the plan, or the `_id` lookup.
struct RanPlan {
  std::string stage;
  std::optional<std::string> index;
  std::string reason;
};

RanPlan ran_plan(const engine::FindExplanation& explained) {
  if (!explained.planned) {
    return {"IXSEEK", std::string(ID_INDEX), "Equality on _id reads its documents by key"};
  }
  const engine::QueryPlan& plan = explained.planned->plan;
  std::optional<std::string_view> index = engine::plan_index_name(plan);
  return {std::string(engine::plan_stage_name(plan)),
          index ? std::optional<std::string>(*index) : std::nullopt, explained.planned->reason};
}

Fallible<bson::Document> explain_document(const bson::Document& filter,
                                          const engine::FindExplanation& explained) {
  const RanPlan ran = ran_plan(explained);
  bson::Document out;
  out.append("query_filter", filter);
  if (ran.index) {
    bson::Document inner;
    inner.append("index_name", *ran.index);
    bson::Document staged;
    staged.append(ran.stage, std::move(inner));
    out.append("execution_plan", std::move(staged));
  } else {
    out.append("execution_plan", ran.stage);
  }
  bson::Document stats;
  stats.append("documents_examined", NB_TRY(as_int64(explained.documents_examined)));
  stats.append("documents_returned", NB_TRY(as_int64(explained.documents_returned)));
  stats.append("index_entries_examined", NB_TRY(as_int64(explained.keys_examined)));
  stats.append("execution_time_micros", NB_TRY(as_int64(explained.micros)));
  out.append("execution_stats", std::move(stats));
  out.append("index_used", ran.index ? bson::Value(*ran.index) : bson::Value(bson::Null{}));
  out.append("plan_reason", ran.reason);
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
  bson::Document filter_doc = NB_TRY_PY(filter_to_document(filter, "explain"));
  engine::Collection collection = NB_TRY_PY(collection_with_oplog(data));
  // The find runs to its end: without the GIL, as a find would.
  auto explained = without_gil([&] { return engine::explain_find(collection, filter_doc); });
  if (!explained) return collection_error_to_pyerr(std::move(explained).error(), "explain");
  bson::Document out = NB_TRY_PY(explain_document(filter_doc, *explained));
  return document_to_py_dict(out);
}

Fallible<std::string> plan_summary(PyObject* coll, PyObject* filter) {
  const CollectionData& data = CollectionObject::of(coll)->data;
  if (transaction_open(*data.txn_slot)) return std::string("COLLSCAN");
  bson::Document filter_doc;
  if (filter != nullptr && filter != Py_None) filter_doc = NB_TRY(dict_to_document(filter));
  if (engine::id_lookup_ranges(filter_doc)) return std::string("IDHACK");
  engine::Collection collection = NB_TRY(collection_with_oplog(data));
  auto specs = engine::load_index_specs(collection);
  if (!specs) return engine_failure(std::move(specs).error(), "explain");
  const engine::PlannedQuery planned = engine::plan_query(filter_doc, **specs, nullptr);
  std::string summary(engine::plan_stage_name(planned.plan));
  if (auto index = engine::plan_index_name(planned.plan)) {
    summary += " { " + std::string(*index) + " }";
  }
  return summary;
}

PyObject* tarn_local_collection_explain(PyObject* self, Args& args) {
  NB_COLLECTION_ENTRY(self);
  PyObject* filter = NB_TRY_PY(args.dict(0));
  // Explain always runs the find (its figures are those of a run); the flag is checked and
  // otherwise unused.
  (void)NB_TRY_PY(args.boolean(1, false));
  return explain_body(self, filter);
}

}  // namespace nimbat::py

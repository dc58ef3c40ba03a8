#include "engine/planner/find.h"

#include <chrono>
#include <limits>
#include <utility>

#include "bson/codec.h"
#include "engine/expr/expression.h"
#include "engine/expr/sort_spec.h"
#include "engine/index/catalogue.h"
#include "engine/planner/executor.h"
#include "engine/planner/id_lookup.h"
#include "engine/planner/index_count.h"
#include "engine/planner/planner.h"
#include "engine/values/document_paths.h"
#include "engine/values/projection.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;

Result<Value, EngineError> evaluate(const Document& doc, const Value& expr) {
  auto value = eval_expression(expr, doc);
  if (!value) return fail(EngineError(value.error()));
  return std::move(*value);
}

// A plan run in full is handed out from a list; a streamed plan from its stream.
class ListStream final : public MatchStream {
 public:
  explicit ListStream(std::vector<Document> docs) : docs_(std::move(docs)) {}
  Result<std::optional<Document>, QueryError> next() override {
    if (position_ >= docs_.size()) return std::nullopt;
    return std::move(docs_[position_++]);
  }
  // Counted when asked (a cursor that keeps the stream asks once), not for every find that only
  // reads the documents through.
  size_t held_bytes() const override {
    size_t bytes = 0;
    for (size_t i = position_; i < docs_.size(); ++i) {
      bytes += bson::encoded_size(docs_[i]).value_or(0);
    }
    return bytes;
  }
  bool park() override { return true; }  // it holds documents, not storage

 private:
  std::vector<Document> docs_;
  size_t position_ = 0;
};

// The plan's documents as a stream: streamed for collection scans, range scans and equality seeks,
// otherwise run in full now.
Result<std::unique_ptr<MatchStream>, EngineError> plan_stream(Collection& collection,
                                                              const QueryPlan& plan,
                                                              const Document& filter) {
  auto stream = NB_TRY(open_plan_stream(collection, plan, filter));
  if (stream) return stream;
  auto docs = NB_TRY(execute_plan(collection, plan, filter));
  return std::unique_ptr<MatchStream>(std::make_unique<ListStream>(std::move(docs)));
}

// Gives the steps of one find (the catalogue, the key rows, the documents) one read snapshot while
// it is in scope, when no buffered transaction is open (whose writes a snapshot would hide). The
// streams keep the snapshot as long as they read. Should no snapshot be had, each step makes its
// own read as it would without one, and reports the failure there.
class SharedSnapshot {
 public:
  explicit SharedSnapshot(Collection& collection) : collection_(collection) {
    if (collection.backend().in_transaction() || collection.read_snapshot()) return;
    auto snapshot = collection.backend().read_snapshot();
    if (!snapshot) return;
    collection.set_read_snapshot(std::make_shared<ReadSnapshot>(std::move(*snapshot)));
    owner_ = true;
  }
  ~SharedSnapshot() {
    if (owner_) collection_.set_read_snapshot(nullptr);
  }
  SharedSnapshot(const SharedSnapshot&) = delete;
  SharedSnapshot& operator=(const SharedSnapshot&) = delete;

 private:
  Collection& collection_;
  bool owner_ = false;
};

// The stream of a find, and the plan behind it (none for an `_id` lookup).
struct OpenedMatches {
  std::unique_ptr<MatchStream> stream;
  std::optional<PlannedQuery> planned;
};

Result<OpenedMatches, EngineError> open_planned_matches(Collection& collection,
                                                        const Document& filter) {
  const SharedSnapshot snapshot(collection);
  // An `_id` equality reads its few candidate rows whatever the indexes are.
  if (auto ranges = id_lookup_ranges(filter)) {
    return OpenedMatches{id_lookup_stream(collection, std::move(*ranges), filter), std::nullopt};
  }
  IndexSpecList specs = NB_TRY(load_index_specs(collection));
  PlannedQuery planned = plan_query(filter, *specs, nullptr);
  auto stream = NB_TRY(plan_stream(collection, planned.plan, filter));
  return OpenedMatches{std::move(stream), std::move(planned)};
}

Result<std::unique_ptr<MatchStream>, EngineError> open_matches(Collection& collection,
                                                               const Document& filter) {
  return std::move(NB_TRY(open_planned_matches(collection, filter)).stream);
}

class FindCursorStream final : public DocumentStream {
 public:
  explicit FindCursorStream(std::shared_ptr<FindCursor> cursor) : cursor_(std::move(cursor)) {}

  StreamItem next() override {
    auto item = cursor_->next();
    if (!item) return fail(QueryError(std::move(item).error()));
    if (!*item) return std::nullopt;
    return std::move(**item);
  }

 private:
  std::shared_ptr<FindCursor> cursor_;
};

// A covering plan's documents hold only the projected key fields and `_id`; sorting on anything
// else needs the stored documents.
bool covering_serves_sort(const CoveringIndexScan& plan, const Document& sort) {
  for (const auto& entry : sort) {
    const Value* flag = plan.projection.get(entry.key);
    if (entry.key == "_id") {
      if (projection_flag_is_zero(flag, DoubleZero::IsExpression)) return false;
      continue;
    }
    if (!flag || projection_flag_is_zero(*flag, DoubleZero::Excludes)) return false;
  }
  return true;
}

int64_t saturating_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
    return std::numeric_limits<int64_t>::max();
  }
  return a + b;
}

}  // namespace

Result<std::optional<Document>, EngineError> FindCursor::next() {
  auto item = stream_->next();
  if (!item) return fail(EngineError(item.error()));
  return std::move(*item);
}

Result<std::optional<Bytes>, EngineError> FindCursor::next_bytes() {
  auto item = stream_->next_bytes();
  if (!item) return fail(EngineError(item.error()));
  return std::move(*item);
}

size_t FindCursor::held_bytes() const { return stream_ ? stream_->held_bytes() : 0; }

void FindCursor::park() {
  // A buffered transaction's writes are seen only through its own views: its reads stay as
  // they are, as do its snapshots.
  // A stream that cannot reopen keeps reading the snapshot it has.
  if (stream_ && !collection_.backend().in_transaction()) stream_->park();
}

Result<FindCursor, EngineError> open_find_iterator(Collection collection, Document filter) {
  FindCursor cursor(std::move(collection), std::move(filter));
  cursor.stream_ = NB_TRY(open_matches(cursor.collection_, cursor.filter_));
  return cursor;
}

Result<FindCursor, EngineError> open_natural_find_iterator(Collection collection, Document filter,
                                                           tarn::Direction direction) {
  FindCursor cursor(std::move(collection), std::move(filter));
  cursor.stream_ = collection_scan_stream(cursor.collection_, cursor.filter_, direction);
  return cursor;
}

DocumentStreamPtr find_cursor_stream(FindCursor cursor) {
  return find_cursor_stream(std::make_shared<FindCursor>(std::move(cursor)));
}

DocumentStreamPtr find_cursor_stream(std::shared_ptr<FindCursor> cursor) {
  return std::make_unique<FindCursorStream>(std::move(cursor));
}

Result<std::vector<Document>, EngineError> find_matching_documents(Collection& collection,
                                                                   Document filter) {
  auto stream = NB_TRY(open_matches(collection, filter));
  return collect_matches(*stream);
}

Result<FindExplanation, EngineError> explain_find(Collection& collection, const Document& filter) {
  FindExplanation explained;
  const ReadTally tally;
  const auto started = std::chrono::steady_clock::now();
  OpenedMatches opened = NB_TRY(open_planned_matches(collection, filter));
  explained.documents_returned = NB_TRY(count_matches(*opened.stream));
  explained.micros = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count());
  explained.planned = std::move(opened.planned);
  explained.keys_examined = tally.keys();
  explained.documents_examined = tally.documents();
  return explained;
}

Result<std::optional<Document>, EngineError> find_one_document(Collection& collection,
                                                               Document filter) {
  auto stream = NB_TRY(open_matches(collection, filter));
  return stream->next();
}

Result<std::optional<std::vector<Bytes>>, EngineError> find_exact_documents(
    Collection& collection, const Document& filter, std::optional<size_t> limit) {
  if (filter.size() != 1 || id_lookup_ranges(filter)) return std::nullopt;
  const SharedSnapshot snapshot(collection);
  IndexSpecList specs = NB_TRY(load_index_specs(collection));
  std::optional<ExactCountRanges> ranges = NB_TRY(exact_count_ranges(filter, *specs));
  if (!ranges) return std::nullopt;
  // Only where the plan walks that same index are these the plan's documents in its order.
  const PlannedQuery planned = plan_query(filter, *specs, nullptr);
  const std::string* planned_index = nullptr;
  if (const auto* seek = planned.plan.get_if<IndexEqualitySeek>()) {
    planned_index = &seek->index_name;
  } else if (const auto* range = planned.plan.get_if<IndexRangeScan>()) {
    planned_index = &range->index_name;
  }
  if (planned_index == nullptr || *planned_index != ranges->index_name) return std::nullopt;
  return read_by_index_rows(collection, std::move(*ranges), limit);
}

Result<uint64_t, EngineError> count_matching(Collection& collection, const Document& filter) {
  const SharedSnapshot snapshot(collection);
  std::unique_ptr<MatchStream> stream;
  if (auto ranges = id_lookup_ranges(filter)) {
    stream = id_lookup_stream(collection, std::move(*ranges), filter);
  } else {
    IndexSpecList specs = NB_TRY(load_index_specs(collection));
    if (auto counted = NB_TRY(count_by_index_rows(collection, filter, *specs))) return *counted;
    // A count needs no field of the documents: projecting the filter's own fields lets the
    // planner choose an index-only plan when one index holds them all.
    Document projection;
    for (const auto& entry : filter) {
      if (!entry.key.starts_with('$')) projection.set(entry.key, Value(int32_t{1}));
    }
    PlannedQuery planned = plan_query(filter, *specs, &projection);
    stream = NB_TRY(open_plan_stream(collection, planned.plan, filter));
    if (!stream) return NB_TRY(execute_plan(collection, planned.plan, filter)).size();
  }
  return count_matches(*stream);
}

std::optional<std::string> projection_problem(const Document& projection) {
  for (const auto& entry : projection) {
    if (entry.key.ends_with(".$") || entry.key.find(".$.") != std::string::npos) {
      return "the positional projection '" + entry.key + "' is not supported";
    }
    if (const Document* value = entry.value.as_document(); value && !value->empty()) {
      const std::string& name = value->at(0).key;
      if (name == "$slice" || name == "$elemMatch" || name == "$meta") {
        return "the projection operator " + name + " (on '" + entry.key + "') is not supported";
      }
    }
    if (auto problem = expression_problem(entry.value)) return std::move(problem->text);
  }
  return std::nullopt;
}

Result<std::vector<Document>, EngineError> find_with_options(Collection& collection,
                                                             Document filter,
                                                             const FindOptions& options) {
  if (options.projection) {
    // Refused as evaluating it would refuse it at the first document, whatever the documents.
    if (auto problem = projection_problem(*options.projection)) {
      return fail(EngineError(QueryError::invalid_operator(std::move(*problem))));
    }
  }
  const SharedSnapshot snapshot(collection);
  const Document* projection = options.projection ? &*options.projection : nullptr;
  const Document* sort = options.sort ? &*options.sort : nullptr;
  std::optional<std::vector<KeyRange>> id_ranges = id_lookup_ranges(filter);
  PlannedQuery planned;
  if (!id_ranges) {
    IndexSpecList specs = NB_TRY(load_index_specs(collection));
    planned = plan_sort_order(filter, *specs, projection, sort, options.limit);
    if (const auto* covering = planned.plan.get_if<CoveringIndexScan>();
        covering && sort && !covering_serves_sort(*covering, *sort)) {
      planned = plan_sort_order(filter, *specs, nullptr, sort, options.limit);
    }
  }

  const int64_t skip = options.skip && *options.skip > 0 ? *options.skip : 0;
  const int64_t limit = options.limit && *options.limit > 0 ? *options.limit : 0;
  auto* sorted = planned.plan.get_if<SortedIndexScan>();
  if (sorted) sorted->limit = saturating_add(sorted->limit, skip);

  std::vector<Document> docs;
  std::unique_ptr<MatchStream> stream =
      id_ranges ? id_lookup_stream(collection, std::move(*id_ranges), filter)
                : NB_TRY(open_plan_stream(collection, planned.plan, filter));
  if (stream && !sort) {
    // Without a sort the first skip + limit documents of the plan's order are all that is kept.
    std::optional<size_t> wanted;
    if (limit > 0) wanted = static_cast<size_t>(saturating_add(limit, skip));
    docs = NB_TRY(collect_matches(*stream, wanted));
  } else if (stream) {
    docs = NB_TRY(collect_matches(*stream));
  } else {
    docs = NB_TRY(execute_plan(collection, planned.plan, filter));
  }

  if (sort && !sorted) {
    auto ordered = sort_documents(std::move(docs), Value(*sort));
    if (!ordered) return fail(EngineError(ordered.error()));
    docs = std::move(*ordered);
  }
  if (skip > 0) {
    const size_t n = std::min(docs.size(), static_cast<size_t>(skip));
    docs.erase(docs.begin(), docs.begin() + static_cast<ptrdiff_t>(n));
  }
  if (limit > 0 && docs.size() > static_cast<size_t>(limit)) {
    docs.resize(static_cast<size_t>(limit));
  }
  if (projection) {
    for (auto& doc : docs) doc = NB_TRY(project_document(doc, *projection));
  }
  return docs;
}

Result<Document, EngineError> project_document(const Document& doc, const Document& projection) {
  bool exclusion = false;
  for (const auto& entry : projection) {
    if (entry.key != "_id" && projection_flag_is_zero(entry.value, DoubleZero::IsExpression))
      exclusion = true;
  }
  const Value* id_flag = projection.get("_id");
  const bool id_excluded = projection_flag_is_zero(id_flag, DoubleZero::IsExpression);

  if (exclusion) {
    Document out = doc;
    for (const auto& entry : projection) {
      if (entry.key == "_id") continue;
      if (projection_flag_is_zero(entry.value, DoubleZero::IsExpression)) {
        document_shift_remove(out, entry.key);
      } else {
        out.set(entry.key, NB_TRY(evaluate(doc, entry.value)));
      }
    }
    if (id_excluded) document_shift_remove(out, "_id");
    return out;
  }

  Document out;
  if (!id_excluded) {
    if (const Value* id = doc.get("_id")) out.append("_id", *id);
  }
  for (const auto& entry : projection) {
    if (entry.key == "_id") continue;
    if (projection_flag_is_one(entry.value)) {
      if (const Value* v = get_path_value(doc, entry.key)) out.set(entry.key, *v);
    } else {
      out.set(entry.key, NB_TRY(evaluate(doc, entry.value)));
    }
  }
  return out;
}

}  // namespace nimbat::engine

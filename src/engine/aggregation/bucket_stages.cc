// $bucket and $bucketAuto: documents sorted into numeric ranges, one summary document per range.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "engine/aggregation/blocking_stages.h"
#include "engine/aggregation/stage_values.h"
#include "engine/expr/accumulators.h"
#include "engine/expr/expression.h"
#include "engine/expr/value_text.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;

// Appends the "output" accumulators computed over the members, or "count" without them. The
// bucket as a whole is bounded like any value an expression builds; a refusal names `stage`.
// With `held`, the finished bucket counts in it.
Status<QueryError> append_summary(Document& out, const Document* output,
                                  std::span<const Document> members, std::string_view stage,
                                  HeldBytes* held) {
  // The count is an int32, so a bucket with more members reports INT32_MAX instead of wrapping to
  // a negative number.
  if (!output) {
    out.append("count", Value(static_cast<int32_t>(std::min<size_t>(members.size(), INT32_MAX))));
  } else {
    // The fields already in `out` (the `_id`) are counted first, and each value is measured before
    // it is appended, so the bound covers the whole bucket.
    BuiltDocumentSize size(stage);
    NB_CHECK(size.add_fields(out));
    for (const auto& f : *output) {
      Value value = NB_TRY(compute_accumulator(f.value, members));
      NB_CHECK(size.add(f.key, value));
      out.append(f.key, std::move(value));
    }
  }
  if (held != nullptr) NB_CHECK(held->add(out));
  return {};
}

// An `output` that is missing or not a document gives null, and append_summary then falls back to
// `count`.
const Document* output_spec(const Document& spec) {
  const Value* output = spec.get("output");
  return output ? output->as_document() : nullptr;
}

}  // namespace

// Checks the stage's value, moves each document into at most one interval, then summarises the
// intervals in boundary order.
Result<DocumentList, QueryError> run_bucket_stage(DocumentList docs, const bson::Value& value,
                                                  HeldBytes* held) {
  const auto* spec = value.as_document();
  if (!spec) return fail(QueryError::invalid_stage("$bucket requires document"));
  const Value* group_by = spec->get("groupBy");
  if (!group_by) return fail(QueryError::missing_field("$bucket.groupBy required"));
  const Value* boundaries_value = spec->get("boundaries");
  if (!boundaries_value || !boundaries_value->is<bson::Array>()) {
    return fail(QueryError::missing_field("$bucket.boundaries required"));
  }
  std::vector<double> bounds;
  for (const auto& b : boundaries_value->as<bson::Array>()) {
    // Boundaries that are not numbers are skipped, so the minimum of two below applies to the
    // numeric ones.
    if (auto d = number_as_double(b)) bounds.push_back(*d);
  }
  if (bounds.size() < 2) {
    return fail(QueryError::invalid_stage("$bucket requires at least 2 boundaries"));
  }
  const Value* default_id = spec->get("default");
  const Document* output = output_spec(*spec);

  // Intervals whose lower boundaries have the same value share the members of the first of them.
  size_t intervals = bounds.size() - 1;
  // owner[i] is the interval that collects members for i, as try_emplace keeps the first index
  // stored for a text. Boundaries 0, 5, 5, 10 give {0, 1, 1}: a 7 falls in interval 2 but goes to
  // members[1], and the second bucket with `_id` 5 stays empty.
  std::vector<size_t> owner(intervals);
  std::unordered_map<std::string, size_t> by_text;
  for (size_t i = 0; i < intervals; ++i)
    owner[i] = by_text.try_emplace(number_text(bounds[i]), i).first->second;

  std::vector<DocumentList> members(intervals);
  DocumentList default_members;
  for (auto& doc : docs) {
    auto v = number_as_double(NB_TRY(eval_expression(*group_by, doc)));
    if (v) {
      // The interval with bounds[i] <= v < bounds[i + 1]; NaN lands in none.
      auto it = std::upper_bound(bounds.begin(), bounds.end(), *v);
      // With boundaries 0, 10, 20, a 10 gives i = 2 and so interval 1; -1 gives 0 and 20 gives 3,
      // both outside, since the last boundary is exclusive.
      auto i = static_cast<size_t>(it - bounds.begin());
      if (i >= 1 && i - 1 < intervals) {
        members[owner[i - 1]].push_back(std::move(doc));
        continue;
      }
    }
    // Values outside the ranges and values that are not numbers both end here; without a default
    // their documents are dropped.
    if (default_id) default_members.push_back(std::move(doc));
  }
  docs.clear();

  DocumentList out;
  // Empty intervals get a bucket too, while the default bucket below comes last and only when it
  // has members.
  for (size_t i = 0; i < intervals; ++i) {
    Document bucket{{"_id", Value(bounds[i])}};
    std::span<const Document> bucket_members;
    if (owner[i] == i) bucket_members = members[i];
    NB_CHECK(append_summary(bucket, output, bucket_members, "$bucket", held));
    out.push_back(std::move(bucket));
  }
  if (default_id && !default_members.empty()) {
    Document bucket{{"_id", *default_id}};
    NB_CHECK(append_summary(bucket, output, default_members, "$bucket", held));
    out.push_back(std::move(bucket));
  }
  return out;
}

// Ranks the documents by their numeric groupBy value and cuts the ranking into runs of equal
// length, the last possibly shorter; documents without a number are left out.
Result<DocumentList, QueryError> run_bucket_auto_stage(DocumentList docs, const bson::Value& value,
                                                       HeldBytes* held) {
  const auto* spec = value.as_document();
  if (!spec) return fail(QueryError::invalid_stage("$bucketAuto requires document"));
  const Value* group_by = spec->get("groupBy");
  if (!group_by) return fail(QueryError::missing_field("$bucketAuto.groupBy required"));
  const Value* buckets_value = spec->get("buckets");
  auto buckets = buckets_value ? stage_count(*buckets_value) : std::nullopt;
  if (!buckets) return fail(QueryError::missing_field("$bucketAuto.buckets required"));
  const Document* output = output_spec(*spec);

  std::vector<std::pair<double, size_t>> values;  // (value, position in docs)
  for (size_t i = 0; i < docs.size(); ++i) {
    auto v = number_as_double(NB_TRY(eval_expression(*group_by, docs[i])));
    if (v) values.emplace_back(*v, i);
  }
  // Ascending with NaN first, as in the value order; equal values keep their input order.
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) {
    if (std::isnan(a.first)) return !std::isnan(b.first);
    return !std::isnan(b.first) && a.first < b.first;
  });

  size_t n = values.size();
  auto b = static_cast<uint64_t>(*buckets);  // a negative count is a very large one
  // Rounds up: 10 values in 4 buckets make runs of 3, 3, 3 and 1, while 9 values fill only 3
  // buckets. A count of 0 makes one run of everything. When there are values the chunk is at least
  // 1, so the loop advances.
  size_t chunk = b == 0 ? n : static_cast<size_t>(n / b + (n % b != 0 ? 1 : 0));
  DocumentList out;
  for (size_t s = 0; s < n; s += chunk) {
    size_t e = std::min(n, s + chunk);
    // The upper end is the next bucket's min, or for the last bucket its own largest value: 1, 2,
    // 3, 4 in two buckets give 1 to 3 and 3 to 4.
    double max = e < n ? values[e].first : values[n - 1].first;
    Document bucket{{"_id", Value(Document{{"min", Value(values[s].first)}, {"max", Value(max)}})}};
    DocumentList chunk_members;
    chunk_members.reserve(e - s);
    for (size_t i = s; i < e; ++i) chunk_members.push_back(std::move(docs[values[i].second]));
    NB_CHECK(append_summary(bucket, output, chunk_members, "$bucketAuto", held));
    out.push_back(std::move(bucket));
  }
  return out;
}

}  // namespace nimbat::engine

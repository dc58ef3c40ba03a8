// $setWindowFields: optionally sorted and partitioned, each output field computed by its operator
// over a whole partition (there are no sliding windows) and written into the partition's
// documents as a top-level field.
#include <unordered_map>

#include "engine/aggregation/blocking_stages.h"
#include "engine/aggregation/group.h"
#include "engine/aggregation/stage_values.h"
#include "engine/expr/expression.h"
#include "engine/expr/sort_spec.h"
#include "engine/values/document_paths.h"
#include "engine/values/value_order.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;
using Partition = std::vector<size_t>;  // positions in the sorted document list

enum class WindowOp {
  Sum,
  Avg,
  Min,
  Max,
  First,
  Last,
  Count,
  Rank,
  DenseRank,
  DocumentNumber,
  Shift
};

const std::unordered_map<std::string_view, WindowOp>& window_ops() {
  static const std::unordered_map<std::string_view, WindowOp> ops = {
      {"$sum", WindowOp::Sum},
      {"$avg", WindowOp::Avg},
      {"$min", WindowOp::Min},
      {"$max", WindowOp::Max},
      {"$first", WindowOp::First},
      {"$last", WindowOp::Last},
      {"$count", WindowOp::Count},
      {"$rank", WindowOp::Rank},
      {"$denseRank", WindowOp::DenseRank},
      {"$documentNumber", WindowOp::DocumentNumber},
      {"$shift", WindowOp::Shift},
  };
  return ops;
}

struct OutputField {
  const std::string* name = nullptr;
  WindowOp op = WindowOp::Sum;
  const Value* argument = nullptr;
  // $shift's options.
  const Value* shift_output = nullptr;
  int32_t shift_by = 0;
  Value shift_default;
};

Result<OutputField, QueryError> parse_output_field(const bson::Element& field) {
  const auto* spec = field.value.as_document();
  const bson::Element* op = nullptr;
  if (spec) {
    for (const auto& f : *spec) {
      if (!f.key.empty() && f.key.front() == '$') {
        op = &f;
        break;
      }
    }
  }
  if (!op) {
    return fail(
        QueryError::invalid_stage("$setWindowFields.output." + field.key + " needs an operator"));
  }
  auto it = window_ops().find(op->key);
  if (it == window_ops().end()) {
    return fail(QueryError::invalid_operator("Unknown $setWindowFields operator: " + op->key));
  }
  OutputField out;
  out.name = &field.key;
  out.op = it->second;
  out.argument = &op->value;
  if (out.op == WindowOp::Shift) {
    const auto* args = op->value.as_document();
    if (!args) {
      return fail(QueryError::invalid_stage("$shift requires a document with output and by"));
    }
    out.shift_output = args->get("output");
    if (!out.shift_output) return fail(QueryError::missing_field("$shift.output required"));
    if (const Value* by = args->get("by")) {
      if (const auto* i = by->get_if<int32_t>()) out.shift_by = *i;
      if (const auto* l = by->get_if<int64_t>()) out.shift_by = static_cast<int32_t>(*l);
    }
    if (const Value* d = args->get("default")) out.shift_default = *d;
  }
  return out;
}

// Whether two neighbours differ on some field of the sort document (directions play no part).
bool differs(const Document& a, const Document& b, const Document* sort_by) {
  if (!sort_by) return false;
  for (const auto& f : *sort_by) {
    if (cmp_bson_values(read_path_value(a, f.key), read_path_value(b, f.key)) != 0) return true;
  }
  return false;
}

// One value for the whole partition.
Result<Value, QueryError> partition_value(const OutputField& field, const DocumentList& docs,
                                          const Partition& part) {
  switch (field.op) {
    case WindowOp::Sum:
    case WindowOp::Avg: {
      double sum = 0.0;
      size_t count = 0;
      for (size_t p : part) {
        Value v = NB_TRY(eval_expression(*field.argument, docs[p]));
        auto number = number_as_double(v);
        if (!number) continue;
        sum += *number;
        ++count;
      }
      if (field.op == WindowOp::Sum) return Value(sum);
      return count == 0 ? Value(bson::Null{}) : Value(sum / static_cast<double>(count));
    }
    case WindowOp::Min:
    case WindowOp::Max: {
      // Numbers only, compared as doubles with NaN lowest; the first one wins ties.
      int want = field.op == WindowOp::Min ? -1 : 1;
      std::optional<Value> best;
      for (size_t p : part) {
        Value v = NB_TRY(eval_expression(*field.argument, docs[p]));
        if (!number_as_double(v)) continue;
        if (!best || cmp_bson_values(v, *best) == want) best = std::move(v);
      }
      return best ? std::move(*best) : Value(bson::Null{});
    }
    case WindowOp::First:
      return eval_expression(*field.argument, docs[part.front()]);
    case WindowOp::Last:
      return eval_expression(*field.argument, docs[part.back()]);
    case WindowOp::Count:
      return Value(static_cast<int32_t>(std::min<size_t>(part.size(), INT32_MAX)));
    default:
      return Value(bson::Null{});
  }
}

// One value per document of the partition, in partition order.
Result<std::vector<Value>, QueryError> partition_values(const OutputField& field,
                                                        const DocumentList& docs,
                                                        const Partition& part,
                                                        const Document* sort_by) {
  std::vector<Value> out;
  out.reserve(part.size());
  auto int32 = [](size_t v) { return Value(static_cast<int32_t>(std::min<size_t>(v, INT32_MAX))); };
  switch (field.op) {
    case WindowOp::Rank:
    case WindowOp::DenseRank: {
      size_t rank = 1;
      for (size_t i = 0; i < part.size(); ++i) {
        if (i > 0 && differs(docs[part[i - 1]], docs[part[i]], sort_by)) {
          rank = field.op == WindowOp::Rank ? i + 1 : rank + 1;
        }
        out.push_back(int32(rank));
      }
      return out;
    }
    case WindowOp::DocumentNumber:
      for (size_t i = 0; i < part.size(); ++i) out.push_back(int32(i + 1));
      return out;
    case WindowOp::Shift:
      for (size_t i = 0; i < part.size(); ++i) {
        int64_t target = static_cast<int64_t>(i) + field.shift_by;
        if (target < 0 || target >= static_cast<int64_t>(part.size())) {
          out.push_back(field.shift_default);
          continue;
        }
        auto v = eval_expression(*field.shift_output, docs[part[static_cast<size_t>(target)]]);
        if (v) {
          out.push_back(std::move(*v));
        } else {
          out.push_back(field.shift_default);
        }
      }
      return out;
    default: {
      Value v = NB_TRY(partition_value(field, docs, part));
      out.assign(part.size(), v);
      return out;
    }
  }
}

}  // namespace

Result<DocumentList, QueryError> run_set_window_fields_stage(DocumentList docs,
                                                             const bson::Value& value) {
  const auto* spec = value.as_document();
  if (!spec) return fail(QueryError::invalid_stage("$setWindowFields requires document"));
  const Value* output_value = spec->get("output");
  const auto* output = output_value ? output_value->as_document() : nullptr;
  if (!output) return fail(QueryError::missing_field("$setWindowFields.output required"));
  const Value* sort_value = spec->get("sortBy");
  const Document* sort_by = sort_value ? sort_value->as_document() : nullptr;
  if (sort_by) docs = NB_TRY(sort_documents(std::move(docs), *sort_value));

  std::vector<Partition> partitions;
  if (const Value* partition_by = spec->get("partitionBy")) {
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < docs.size(); ++i) {
      Value key = NB_TRY(eval_expression(*partition_by, docs[i]));
      auto [it, inserted] = index.try_emplace(group_key_string(key), partitions.size());
      if (inserted) partitions.emplace_back();
      partitions[it->second].push_back(i);
    }
  } else if (!docs.empty()) {
    Partition all(docs.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    partitions.push_back(std::move(all));
  }

  std::vector<OutputField> fields;
  for (const auto& f : *output) fields.push_back(NB_TRY(parse_output_field(f)));
  // Each field's values are all computed before any is written, so an operator never reads the
  // value it is writing (a $rank written over its own sort field, a $shift of its own output).
  for (const auto& field : fields) {
    for (const auto& part : partitions) {
      auto values = NB_TRY(partition_values(field, docs, part, sort_by));
      for (size_t i = 0; i < part.size(); ++i) docs[part[i]].set(*field.name, std::move(values[i]));
    }
  }
  return docs;
}

}  // namespace nimbat::engine

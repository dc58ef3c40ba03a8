// $setWindowFields: optionally sorted and partitioned, each output field computed by its operator
// and written into the partition's documents as a top-level field.
//
// The accumulating operators ($sum, $avg, $min, $max, $first, $last, $count) read a window of
// the partition around each document: the whole partition by default, "documents" (positions
// relative to the document's own, "current" being 0 and "unbounded" the partition's end on that
// side) or "range" (documents whose single sortBy value lies within the bounds added to the
// document's own, numbers, or dates with a fixed-length "unit"). Bounds count in the sort's
// direction, so [-1, 0] is the document before and the document itself either way. As the
// partition is sorted, every window is a run of positions whose ends never move back from one
// document to the next. A window form the stage cannot compute is refused, never read as the
// whole partition.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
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

// Where a window ends on one side: a position offset ("documents"), a value offset ("range"), or
// the partition's end on that side.
struct WindowBound {
  bool unbounded = true;
  int64_t position = 0;
  Value offset;
};

struct Window {
  enum class Kind { Whole, Documents, Range } kind = Kind::Whole;
  WindowBound lower, upper;
  int64_t unit_millis = 0;  // range over dates: the length of one unit; 0 over numbers
};

struct OutputField {
  const std::string* name = nullptr;
  WindowOp op = WindowOp::Sum;
  const Value* argument = nullptr;
  Window window;
  // $shift's options.
  const Value* shift_output = nullptr;
  int32_t shift_by = 0;
  Value shift_default;
};

bool takes_window(WindowOp op) {
  return op != WindowOp::Rank && op != WindowOp::DenseRank && op != WindowOp::DocumentNumber &&
         op != WindowOp::Shift;
}

std::optional<int64_t> whole_number(const Value& v) {
  if (const auto* i = v.get_if<int32_t>()) return *i;
  if (const auto* l = v.get_if<int64_t>()) return *l;
  if (const auto* d = v.get_if<double>()) {
    if (std::trunc(*d) == *d && std::abs(*d) < 9.2e18) return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<int64_t> unit_millis(std::string_view unit) {
  if (unit == "week") return int64_t{604800000};
  if (unit == "day") return int64_t{86400000};
  if (unit == "hour") return int64_t{3600000};
  if (unit == "minute") return int64_t{60000};
  if (unit == "second") return int64_t{1000};
  if (unit == "millisecond") return int64_t{1};
  return std::nullopt;
}

class WindowParser {
 public:
  explicit WindowParser(const std::string& field)
      : prefix_("$setWindowFields.output." + field + ".window") {}

  Result<Window, QueryError> parse(const Value& value, const Document* sort_by) const {
    const Document* spec = value.as_document();
    if (!spec) return refuse(" must be a document");
    const Value* documents = nullptr;
    const Value* range = nullptr;
    const Value* unit = nullptr;
    for (const auto& f : *spec) {
      if (f.key == "documents") {
        documents = &f.value;
      } else if (f.key == "range") {
        range = &f.value;
      } else if (f.key == "unit") {
        unit = &f.value;
      } else {
        return refuse(" has no option '" + f.key + "'");
      }
    }
    if (documents && range) return refuse(" cannot have both documents and range");
    if (unit && !range) return refuse(".unit needs a range");
    Window window;
    if (documents) {
      window.kind = Window::Kind::Documents;
      const auto bounds = NB_TRY(pair(*documents, ".documents"));
      window.lower = NB_TRY(position_bound(*bounds[0]));
      window.upper = NB_TRY(position_bound(*bounds[1]));
      if (!window.lower.unbounded && !window.upper.unbounded &&
          window.lower.position > window.upper.position) {
        return refuse(".documents lower bound must not be above its upper bound");
      }
    } else if (range) {
      window.kind = Window::Kind::Range;
      if (!sort_by || sort_by->size() != 1) {
        return refuse(".range needs a sortBy of exactly one field");
      }
      if (unit) {
        const std::string* name = unit->as_string();
        if (auto millis = name ? unit_millis(*name) : std::nullopt) {
          window.unit_millis = *millis;
        } else {
          return refuse(
              ".unit must be \"week\", \"day\", \"hour\", \"minute\", \"second\" or "
              "\"millisecond\"");
        }
      }
      const auto bounds = NB_TRY(pair(*range, ".range"));
      window.lower = NB_TRY(value_bound(*bounds[0], window.unit_millis != 0));
      window.upper = NB_TRY(value_bound(*bounds[1], window.unit_millis != 0));
      if (!window.lower.unbounded && !window.upper.unbounded &&
          cmp_bson_values(window.lower.offset, window.upper.offset) > 0) {
        return refuse(".range lower bound must not be above its upper bound");
      }
    }
    return window;
  }

 private:
  QueryError refuse_error(std::string_view what) const {
    return QueryError::invalid_stage(prefix_ + std::string(what));
  }
  std::unexpected<QueryError> refuse(std::string_view what) const {
    return fail(refuse_error(what));
  }

  Result<std::array<const Value*, 2>, QueryError> pair(const Value& v,
                                                       std::string_view name) const {
    const auto* array = v.as_array();
    if (!array || array->size() != 2) {
      return refuse(std::string(name) + " must be an array of a lower and an upper bound");
    }
    return std::array<const Value*, 2>{&(*array)[0], &(*array)[1]};
  }

  static bool word(const Value& v, std::string_view w) {
    const std::string* s = v.as_string();
    return s && *s == w;
  }

  Result<WindowBound, QueryError> position_bound(const Value& v) const {
    WindowBound bound;
    if (word(v, "unbounded")) return bound;
    bound.unbounded = false;
    if (word(v, "current")) return bound;
    auto n = whole_number(v);
    if (!n) {
      return refuse(".documents bounds must be integers, \"current\" or \"unbounded\"");
    }
    bound.position = *n;
    return bound;
  }

  Result<WindowBound, QueryError> value_bound(const Value& v, bool dates) const {
    WindowBound bound;
    if (word(v, "unbounded")) return bound;
    bound.unbounded = false;
    bound.offset = Value(int32_t{0});
    if (word(v, "current")) return bound;
    if (dates) {
      auto n = whole_number(v);
      if (!n) {
        return refuse(".range bounds with a unit must be integers, \"current\" or \"unbounded\"");
      }
      bound.offset = Value(*n);
      return bound;
    }
    if (!v.is<int32_t>() && !v.is<int64_t>() && !v.is<double>()) {
      return refuse(".range bounds must be numbers, \"current\" or \"unbounded\"");
    }
    bound.offset = v;
    return bound;
  }

  std::string prefix_;
};

Result<OutputField, QueryError> parse_output_field(const bson::Element& field,
                                                   const Document* sort_by) {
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
  if (const Value* window = spec->get("window")) {
    if (!takes_window(out.op)) {
      return fail(QueryError::invalid_stage("$setWindowFields.output." + field.key + ": " +
                                            op->key + " does not take a window"));
    }
    out.window = NB_TRY(WindowParser(field.key).parse(*window, sort_by));
  }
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

// The window of one document: positions [start, end) of its partition.
struct Span {
  size_t start = 0;
  size_t end = 0;
};

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

size_t clamp_position(int64_t p, size_t n) {
  if (p <= 0) return 0;
  return static_cast<uint64_t>(p) >= n ? n : static_cast<size_t>(p);
}

// The sortBy value `v` moved by `offset` in the sort's direction: exact for integers (a double
// once the sum leaves the 64-bit range), a double when either is one, and for dates `offset`
// units of `unit_millis`, saturating.
Value shifted(const Value& v, const Value& offset, int direction, int64_t unit_millis) {
  const auto o = whole_number(offset);
  if (const auto* date = v.get_if<bson::DateTime>()) {
    __int128 millis =
        static_cast<__int128>(date->millis) + static_cast<__int128>(direction) * *o * unit_millis;
    millis = std::clamp<__int128>(millis, std::numeric_limits<int64_t>::min(),
                                  std::numeric_limits<int64_t>::max());
    return Value(bson::DateTime{static_cast<int64_t>(millis)});
  }
  if ((v.is<int32_t>() || v.is<int64_t>()) && (offset.is<int32_t>() || offset.is<int64_t>())) {
    const auto base = whole_number(v);
    int64_t step = 0, sum = 0;
    if (!__builtin_mul_overflow(*o, int64_t{direction}, &step) &&
        !__builtin_add_overflow(*base, step, &sum)) {
      return Value(sum);
    }
  }
  return Value(*number_as_double(v) + direction * *number_as_double(offset));
}

// The range window of every document of a partition. Each document's own sortBy value, moved by
// the bounds, gives two values; the window is the run of documents from the first that does not
// sort before the lower one to the last that does not sort after the upper one.
Result<std::vector<Span>, QueryError> range_spans(const Window& window, const DocumentList& docs,
                                                  const Partition& part, const SortKey& key) {
  const bool dates = window.unit_millis != 0;
  std::vector<const Value*> values(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    const Value* v = read_path_value(docs[part[i]], key.path);
    const bool fits = v && (dates ? v->is<bson::DateTime>()
                                  : v->is<int32_t>() || v->is<int64_t>() || v->is<double>());
    if (!fits) {
      return fail(QueryError::type_error(
          std::string("$setWindowFields: a range window needs every sortBy value to be a ") +
          (dates ? "date (the window has a unit)" : "number (dates need a unit)")));
    }
    values[i] = v;
  }
  const int direction = key.descending() ? -1 : 1;
  // Positions ordered along the sort: "sorts before `bound`".
  auto before = [&](const Value& bound) {
    return [&, bound](size_t j) { return direction * cmp_bson_values(*values[j], bound) < 0; };
  };
  auto not_after = [&](const Value& bound) {
    return [&, bound](size_t j) { return direction * cmp_bson_values(*values[j], bound) <= 0; };
  };
  std::vector<size_t> positions(part.size());
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  std::vector<Span> spans(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    Span& span = spans[i];
    span.end = part.size();
    if (!window.lower.unbounded) {
      Value low = shifted(*values[i], window.lower.offset, direction, window.unit_millis);
      span.start = static_cast<size_t>(
          std::partition_point(positions.begin(), positions.end(), before(low)) -
          positions.begin());
    }
    if (!window.upper.unbounded) {
      Value high = shifted(*values[i], window.upper.offset, direction, window.unit_millis);
      span.end = static_cast<size_t>(
          std::partition_point(positions.begin(), positions.end(), not_after(high)) -
          positions.begin());
    }
    span.start = std::min(span.start, span.end);
  }
  return spans;
}

Result<std::vector<Span>, QueryError> window_spans(const Window& window, const DocumentList& docs,
                                                   const Partition& part, const Document* sort_by) {
  const size_t n = part.size();
  std::vector<Span> spans(n, Span{0, n});
  if (window.kind == Window::Kind::Range) {
    return range_spans(window, docs, part, sort_key_list(*sort_by).front());
  }
  if (window.kind == Window::Kind::Documents) {
    for (size_t i = 0; i < n; ++i) {
      const auto at = static_cast<int64_t>(i);
      Span& span = spans[i];
      if (!window.lower.unbounded) {
        span.start = clamp_position(saturating_add(at, window.lower.position), n);
      }
      if (!window.upper.unbounded) {
        span.end = clamp_position(saturating_add(saturating_add(at, window.upper.position), 1), n);
      }
      span.start = std::min(span.start, span.end);
    }
  }
  return spans;
}

// The operator's argument at each position of a partition, evaluated once, when first read.
class ArgumentValues {
 public:
  ArgumentValues(const Value& expression, const DocumentList& docs, const Partition& part)
      : expression_(expression), docs_(docs), part_(part), values_(part.size()) {}

  Result<const Value*, QueryError> at(size_t i) {
    if (!values_[i]) values_[i] = NB_TRY(eval_expression(expression_, docs_[part_[i]]));
    return &*values_[i];
  }

 private:
  const Value& expression_;
  const DocumentList& docs_;
  const Partition& part_;
  std::vector<std::optional<Value>> values_;
};

// $sum, $avg, $min and $max over the values added. $sum and $avg add the numbers as doubles;
// $min and $max keep the number they pick with its own type, the earliest on ties.
class Accumulator {
 public:
  explicit Accumulator(WindowOp op) : op_(op) {}

  // `earlier`: the value comes before all those added so far in partition order.
  void add(const Value& v, bool earlier) {
    auto number = number_as_double(v);
    if (!number) return;
    if (op_ == WindowOp::Sum || op_ == WindowOp::Avg) {
      sum_ += *number;
      ++count_;
      return;
    }
    const int want = op_ == WindowOp::Min ? -1 : 1;
    const int c = best_ ? cmp_bson_values(v, *best_) : want;
    if (c == want || (earlier && c == 0)) best_ = v;
  }

  Value value() const {
    if (op_ == WindowOp::Sum) return Value(sum_);
    if (op_ == WindowOp::Avg) {
      return count_ == 0 ? Value(bson::Null{}) : Value(sum_ / static_cast<double>(count_));
    }
    return best_ ? *best_ : Value(bson::Null{});
  }

 private:
  WindowOp op_;
  double sum_ = 0.0;
  size_t count_ = 0;
  std::optional<Value> best_;
};

// An accumulating operator over each document's window. Windows that share their start (a
// running total, the whole partition) are grown forwards, windows that share their end are grown
// backwards, so those cost one pass; other windows are added up one by one.
Result<std::vector<Value>, QueryError> windowed_values(const OutputField& field,
                                                       const DocumentList& docs,
                                                       const Partition& part,
                                                       const std::vector<Span>& spans) {
  const size_t n = part.size();
  std::vector<Value> out(n);
  ArgumentValues args(*field.argument, docs, part);
  switch (field.op) {
    case WindowOp::Count:
      for (size_t i = 0; i < n; ++i) {
        out[i] =
            Value(static_cast<int32_t>(std::min<size_t>(spans[i].end - spans[i].start, INT32_MAX)));
      }
      return out;
    case WindowOp::First:
    case WindowOp::Last:
      for (size_t i = 0; i < n; ++i) {
        const Span& span = spans[i];
        if (span.start == span.end) {
          out[i] = Value(bson::Null{});
          continue;
        }
        out[i] = *NB_TRY(args.at(field.op == WindowOp::First ? span.start : span.end - 1));
      }
      return out;
    default:
      break;
  }
  auto shared = [&](size_t Span::*side) {
    return std::all_of(spans.begin(), spans.end(),
                       [&](const Span& s) { return s.*side == spans.front().*side; });
  };
  if (shared(&Span::start)) {
    Accumulator acc(field.op);
    size_t next = spans.front().start;
    for (size_t i = 0; i < n; ++i) {
      for (; next < spans[i].end; ++next) acc.add(*NB_TRY(args.at(next)), false);
      out[i] = acc.value();
    }
  } else if (shared(&Span::end)) {
    Accumulator acc(field.op);
    size_t next = spans.back().end;
    for (size_t i = n; i-- > 0;) {
      while (next > spans[i].start) acc.add(*NB_TRY(args.at(--next)), true);
      out[i] = acc.value();
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      Accumulator acc(field.op);
      for (size_t j = spans[i].start; j < spans[i].end; ++j) acc.add(*NB_TRY(args.at(j)), false);
      out[i] = acc.value();
    }
  }
  return out;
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
    default:
      return windowed_values(field, docs, part,
                             NB_TRY(window_spans(field.window, docs, part, sort_by)));
  }
}

}  // namespace

Result<DocumentList, QueryError> run_set_window_fields_stage(DocumentList docs,
                                                             const bson::Value& value,
                                                             HeldBytes* held) {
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
  for (const auto& f : *output) fields.push_back(NB_TRY(parse_output_field(f, sort_by)));
  // Each field's values are all computed before any is written, so an operator never reads the
  // value it is writing (a $rank written over its own sort field, a $shift of its own output).
  for (const auto& field : fields) {
    for (const auto& part : partitions) {
      auto values = NB_TRY(partition_values(field, docs, part, sort_by));
      // Each document gets a value, which may be a copy of another document's ($first of
      // "$$ROOT"): many output fields multiply the input.
      if (held != nullptr) {
        for (const Value& v : values) NB_CHECK(held->add_field(*field.name, v));
      }
      for (size_t i = 0; i < part.size(); ++i) docs[part[i]].set(*field.name, std::move(values[i]));
    }
  }
  return docs;
}

}  // namespace nimbat::engine

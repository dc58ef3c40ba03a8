#include "engine/update/array_operators.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bson/debug.h"
#include "engine/query/matcher.h"
#include "engine/update/update_paths.h"
#include "engine/values/document_paths.h"
#include "engine/values/value_order.h"

namespace nimbat::engine {

namespace {

using bson::Array;
using bson::Value;

// The array at `path` as a working list: a copy of an array, empty when absent; any other value
// is refused with "Cannot apply <op> to non-array field: ...".
Result<Array, std::string> working_list(const bson::Document& target, const std::string& path,
                                        std::string_view op) {
  const Value* current = read_path_value(target, path);
  if (!current) return Array{};
  if (const auto* arr = current->as_array()) return *arr;
  return fail("Cannot apply " + std::string(op) +
              " to non-array field: " + bson::debug_string(*current));
}

// The "$each" list of a modifier document, or null when the operand is a single value.
const Array* each_list(const Value& operand) {
  const auto* doc = operand.as_document();
  if (!doc) return nullptr;
  const Value* each = doc->get("$each");
  return each ? each->as_array() : nullptr;
}

std::optional<int64_t> integer(const Value* v) {
  if (!v) return std::nullopt;
  if (const auto* i = v->get_if<int32_t>()) return *i;
  if (const auto* l = v->get_if<int64_t>()) return *l;
  return std::nullopt;
}

bool holds_equal(const Array& list, const Value& v) {
  return std::any_of(list.begin(), list.end(), [&](const Value& e) { return bson_equals(e, v); });
}

// The working list of $addToSet with "$each": its elements bucketed by bson_equality_hash, so that
// each added value is compared with the few elements that may equal it instead of with the whole
// list, which made adding n values to n elements quadratic. Elements without a hash may equal any
// value and are compared with every one; a value without a hash is compared with every element.
// Comparisons stay bson_equals(element, value), as holds_equal makes them.
class DistinctList {
 public:
  explicit DistinctList(Array list) : list_(std::move(list)) {
    for (size_t i = 0; i < list_.size(); ++i) index(i, bson_equality_hash(list_[i]));
  }

  // Appends `v` unless an element equals it.
  void add(const Value& v) {
    const auto hash = bson_equality_hash(v);
    if (hash ? holds(v, *hash) : holds_equal(list_, v)) return;
    list_.push_back(v);
    index(list_.size() - 1, hash);
  }

  Array take() && { return std::move(list_); }

 private:
  void index(size_t i, std::optional<uint64_t> hash) {
    if (hash) {
      buckets_[*hash].push_back(i);
    } else {
      unhashed_.push_back(i);
    }
  }

  bool holds(const Value& v, uint64_t hash) const {
    auto equal = [&](size_t i) { return bson_equals(list_[i], v); };
    if (auto it = buckets_.find(hash); it != buckets_.end()) {
      if (std::any_of(it->second.begin(), it->second.end(), equal)) return true;
    }
    return std::any_of(unhashed_.begin(), unhashed_.end(), equal);
  }

  Array list_;
  std::unordered_map<uint64_t, std::vector<size_t>> buckets_;
  std::vector<size_t> unhashed_;
};

// Compares two elements by a $push sort document: field by field in the document's
// order, values read at each dotted path of document elements (non-documents and missing paths
// have no value, which sorts first), descending for a negative Int32 or Int64 direction.
int compare_by_spec(const Value& a, const Value& b, const bson::Document& spec) {
  const auto* da = a.as_document();
  const auto* db = b.as_document();
  for (const auto& key : spec) {
    const Value* va = da ? read_path_value(*da, key.key) : nullptr;
    const Value* vb = db ? read_path_value(*db, key.key) : nullptr;
    int c = cmp_bson_values(va, vb);
    if (c == 0) continue;
    auto direction = integer(&key.value);
    return direction && *direction < 0 ? -c : c;
  }
  return 0;
}

Status<std::string> sort_list(Array& list, const Value& sort) {
  if (auto direction = integer(&sort)) {
    bool descending = *direction < 0;
    std::stable_sort(list.begin(), list.end(), [&](const Value& a, const Value& b) {
      int c = cmp_bson_values(a, b);
      return descending ? c > 0 : c < 0;
    });
    return {};
  }
  if (const auto* spec = sort.as_document()) {
    std::stable_sort(list.begin(), list.end(), [&](const Value& a, const Value& b) {
      return compare_by_spec(a, b, *spec) < 0;
    });
    return {};
  }
  return fail(std::string("$sort must be 1, -1, or a document"));
}

}  // namespace

Status<std::string> apply_add_to_set(bson::Document& target, const std::string& path,
                                     const Value& operand, ArrayPadding& padding) {
  Array list = NB_TRY(working_list(target, path, "$addToSet"));
  if (const Array* each = each_list(operand)) {
    DistinctList distinct(std::move(list));
    for (const Value& v : *each) distinct.add(v);
    return write_update_path(target, path, std::move(distinct).take(), padding);
  }
  if (!holds_equal(list, operand)) {
    list.push_back(operand);
  }
  return write_update_path(target, path, std::move(list), padding);
}

Status<std::string> apply_push(bson::Document& target, const std::string& path,
                               const Value& operand, ArrayPadding& padding) {
  Array list = NB_TRY(working_list(target, path, "$push"));
  const Array* each = each_list(operand);
  if (!each) {
    list.push_back(operand);
    return write_update_path(target, path, std::move(list), padding);
  }
  const bson::Document& modifiers = operand.as<bson::Document>();
  size_t at = list.size();
  if (auto p = integer(modifiers.get("$position"))) {
    int64_t n = static_cast<int64_t>(list.size());
    at = static_cast<size_t>(*p < 0 ? std::max<int64_t>(n + *p, 0) : std::min<int64_t>(*p, n));
  }
  list.insert(list.begin() + static_cast<ptrdiff_t>(at), each->begin(), each->end());
  if (const Value* sort = modifiers.get("$sort")) NB_CHECK(sort_list(list, *sort));
  if (const Value* slice = modifiers.get("$slice")) {
    auto k = integer(slice);
    if (!k) return fail(std::string("$slice must be numeric"));
    const uint64_t n = list.size();
    if (*k == 0) {
      list.clear();
    } else if (*k < 0) {
      // The magnitude in unsigned arithmetic: negating the smallest Int64 would overflow.
      const uint64_t keep = 0 - static_cast<uint64_t>(*k);
      if (keep < n) list.erase(list.begin(), list.begin() + static_cast<ptrdiff_t>(n - keep));
    } else if (static_cast<uint64_t>(*k) < n) {
      list.resize(static_cast<size_t>(*k));
    }
  }
  return write_update_path(target, path, std::move(list), padding);
}

Status<std::string> apply_pull(bson::Document& target, const std::string& path,
                               const Value& operand, ArrayPadding& padding) {
  const Value* current = read_path_value(target, path);
  if (!current || !current->as_array()) return {};
  Array kept;
  if (const auto* condition = operand.as_document()) {
    CompiledFilter filter = CompiledFilter::compile(*condition);
    for (const Value& e : current->as<Array>()) {
      const auto* element = e.as_document();
      bool remove = false;
      if (element) {
        auto matched = filter.matches(*element);
        remove = matched && *matched;  // an element that cannot be evaluated is kept
      }
      if (!remove) kept.push_back(e);
    }
  } else {
    for (const Value& e : current->as<Array>()) {
      if (!bson_equals(e, operand)) kept.push_back(e);
    }
  }
  return write_update_path(target, path, std::move(kept), padding);
}

Status<std::string> apply_pop(bson::Document& target, const std::string& path, const Value& operand,
                              ArrayPadding& padding) {
  const Value* current = read_path_value(target, path);
  if (!current || !current->as_array() || current->as_array()->empty()) return {};
  auto direction = integer(&operand);
  if (!direction)
    return fail("$pop direction must be -1 or 1, got: " + bson::debug_string(operand));
  if (*direction != 1 && *direction != -1) {
    return fail("$pop direction must be -1 or 1, got: " + std::to_string(*direction));
  }
  Array list = current->as<Array>();
  if (*direction == 1) {
    list.pop_back();
  } else {
    list.erase(list.begin());
  }
  return write_update_path(target, path, std::move(list), padding);
}

}  // namespace nimbat::engine

/*
 * Orders documents by the paths and directions of a sort specification, where the first key on
 * which two documents differ decides. The full sort reads each key value once into cells and sorts
 * positions, while the top-k selection looks the paths up in each comparison and copies only the
 * documents it returns. Both rest on cmp_bson_values, so the numeric shortcut in compare_cells has
 * to agree with it, or the two would order documents differently.
 */
#include "engine/expr/sort_spec.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "engine/values/document_paths.h"
#include "engine/values/numbers.h"
#include "engine/values/value_order.h"

namespace nimbat::engine {

namespace {

int compare_key(const bson::Document& a, const bson::Document& b, std::string_view path,
                bool descending) {
  int c = cmp_bson_values(read_path_value(a, path), read_path_value(b, path));
  return descending ? -c : c;
}

bool is_descending(const bson::Value& direction) { return sort_direction(direction) < 0; }

}  // namespace

// Only the sign counts: -3 and -0.5 sort descending, while 0, NaN and values other than Int32,
// Int64 or Double sort ascending.
int32_t sort_direction(const bson::Value& direction) {
  if (const auto* i = direction.get_if<int32_t>()) return *i < 0 ? -1 : 1;
  if (const auto* l = direction.get_if<int64_t>()) return *l < 0 ? -1 : 1;
  if (const auto* d = direction.get_if<double>()) return *d < 0 ? -1 : 1;
  return 1;
}

SortKeyList sort_key_list(const bson::Document& spec) {
  SortKeyList keys;
  keys.reserve(spec.size());
  for (const auto& f : spec) keys.push_back(SortKey{f.key, sort_direction(f.value)});
  return keys;
}

int compare_documents(const bson::Document& a, const bson::Document& b, const SortKeyList& keys) {
  for (const auto& key : keys) {
    if (int c = compare_key(a, b, key.path, key.descending())) return c;
  }
  return 0;
}

int compare_documents(const bson::Document& a, const bson::Document& b,
                      const bson::Document& spec) {
  for (const auto& f : spec) {
    if (int c = compare_key(a, b, f.key, is_descending(f.value))) return c;
  }
  return 0;
}

// The cell keeps a pointer to the value and owns nothing, so the document must stay in place and
// unchanged while the cell is in use.
SortKeyCell SortKeyCell::of(const bson::Value* value) {
  SortKeyCell cell;
  cell.value = value;
  if (!value) return cell;
  if (const auto* d = value->get_if<double>()) {
    cell.number = *d;
  } else if (const auto* i = value->get_if<int32_t>()) {
    cell.number = *i;
  } else if (const auto* l = value->get_if<int64_t>()) {
    cell.number = static_cast<double>(*l);
    // An Int64 that no double represents exactly stays out of the numeric shortcut:
    // 9007199254740993 (2^53 + 1) converts to 9007199254740992.0, and comparing by that would make
    // it equal to its neighbour. Such a cell goes through cmp_bson_values instead.
    if (compare_integer_with_double(*l, cell.number) != 0) return cell;
  } else {
    return cell;
  }
  cell.is_number = true;
  return cell;
}

int compare_cells(const SortKeyCell& a, const SortKeyCell& b) {
  if (a.is_number && b.is_number) {
    // Numbers compare as doubles, NaN equal to NaN and below every other number.
    bool an = std::isnan(a.number), bn = std::isnan(b.number);
    // With NaN only in `a` this is 0 - 1 = -1, which puts `a` first; with NaN in both it is 0.
    if (an || bn) return bn - an;
    return (a.number > b.number) - (a.number < b.number);
  }
  return cmp_bson_values(a.value, b.value);
}

void stable_sort_by_keys(std::vector<bson::Document>& docs, const SortKeyList& keys) {
  size_t n = docs.size(), width = keys.size();
  if (n < 2 || width == 0) return;
  // Each document's key values are looked up once, not once per comparison, and laid out side
  // by side.
  std::vector<SortKeyCell> cells(n * width);
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < width; ++k) {
      cells[i * width + k] = SortKeyCell::of(read_path_value(docs[i], keys[k].path));
    }
  }
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    for (size_t k = 0; k < width; ++k) {
      int c = compare_cells(cells[a * width + k], cells[b * width + k]);
      // Descending flips the test for each key instead of reversing the result, so documents equal
      // on all keys keep their input order in both directions.
      if (c != 0) return keys[k].descending() ? c > 0 : c < 0;
    }
    return false;
  });
  std::vector<bson::Document> sorted;
  sorted.reserve(n);
  // The documents are moved only once sorting is done, because the cells point into them.
  for (size_t i : order) sorted.push_back(std::move(docs[i]));
  docs = std::move(sorted);
}

Result<std::vector<bson::Document>, QueryError> sort_documents(std::vector<bson::Document> docs,
                                                               const bson::Value& spec) {
  const auto* spec_doc = spec.as_document();
  if (!spec_doc) return fail(QueryError::invalid_stage("$sort requires document"));
  stable_sort_by_keys(docs, sort_key_list(*spec_doc));
  return docs;
}

std::vector<bson::Document> top_k_documents(const std::vector<bson::Document>& docs,
                                            const SortKeyList& keys, size_t k) {
  k = std::min(k, docs.size());
  std::vector<size_t> positions(docs.size());
  std::iota(positions.begin(), positions.end(), size_t{0});
  auto less = [&](size_t a, size_t b) { return compare_documents(docs[a], docs[b], keys) < 0; };
  if (k > 0 && k < positions.size()) {
    // Brings the k lowest positions to the front without sorting the rest, so only those k are
    // sorted below. It is skipped for k = 0, where k - 1 would be no valid index, and when every
    // document is wanted.
    std::nth_element(positions.begin(), positions.begin() + (k - 1), positions.end(), less);
  }
  std::stable_sort(positions.begin(), positions.begin() + k, less);
  std::vector<bson::Document> out;
  out.reserve(k);
  for (size_t i = 0; i < k; ++i) out.push_back(docs[positions[i]]);
  return out;
}

}  // namespace nimbat::engine

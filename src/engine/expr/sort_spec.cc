#include "engine/expr/sort_spec.h"

#include <algorithm>
#include <numeric>

#include "engine/values/document_paths.h"
#include "engine/values/value_order.h"

namespace nimbat::engine {

namespace {

int compare_key(const bson::Document& a, const bson::Document& b, std::string_view path,
                bool descending) {
  int c = cmp_bson_values(read_path_value(a, path), read_path_value(b, path));
  return descending ? -c : c;
}

bool is_descending(const bson::Value& direction) {
  const auto* i = direction.get_if<int32_t>();
  return i && *i < 0;
}

}  // namespace

SortKeyList sort_key_list(const bson::Document& spec) {
  SortKeyList keys;
  keys.reserve(spec.size());
  for (const auto& f : spec) {
    const auto* i = f.value.get_if<int32_t>();
    keys.push_back(SortKey{f.key, i ? *i : 1});
  }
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

Result<std::vector<bson::Document>, QueryError> sort_documents(std::vector<bson::Document> docs,
                                                               const bson::Value& spec) {
  const auto* spec_doc = spec.as_document();
  if (!spec_doc) return fail(QueryError::invalid_stage("$sort requires document"));
  if (docs.size() < 2 || spec_doc->empty()) return docs;
  std::stable_sort(docs.begin(), docs.end(), [&](const bson::Document& a, const bson::Document& b) {
    return compare_documents(a, b, *spec_doc) < 0;
  });
  return docs;
}

std::vector<bson::Document> top_k_documents(const std::vector<bson::Document>& docs,
                                            const SortKeyList& keys, size_t k) {
  k = std::min(k, docs.size());
  std::vector<size_t> positions(docs.size());
  std::iota(positions.begin(), positions.end(), size_t{0});
  auto less = [&](size_t a, size_t b) { return compare_documents(docs[a], docs[b], keys) < 0; };
  if (k > 0 && k < positions.size()) {
    std::nth_element(positions.begin(), positions.begin() + (k - 1), positions.end(), less);
  }
  std::stable_sort(positions.begin(), positions.begin() + k, less);
  std::vector<bson::Document> out;
  out.reserve(k);
  for (size_t i = 0; i < k; ++i) out.push_back(docs[positions[i]]);
  return out;
}

}  // namespace nimbat::engine

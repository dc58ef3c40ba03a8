// Ordering documents by a sort document.
//
// A sort document is a document of (dotted path, direction) fields in order. A key is descending
// when its direction is a number below zero, whatever its type (Int32, Int64 or Double: drivers
// and JSON-based clients send all three); every other direction (a string, a document ...) is
// ascending. Two documents compare key by key with cmp_bson_values on the values
// at the key's path (a missing value sorts before every present one); the first key that differs
// decides.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/query_error.h"

namespace nimbat::engine {

struct SortKey {
  std::string path;
  int32_t direction = 1;  // -1: descending, 1: ascending
  bool descending() const { return direction < 0; }
};
using SortKeyList = std::vector<SortKey>;

// -1 for a direction that is a negative number (Int32, Int64 or Double), else 1.
int32_t sort_direction(const bson::Value& direction);

SortKeyList sort_key_list(const bson::Document& spec);

// -1, 0 or 1.
int compare_documents(const bson::Document& a, const bson::Document& b, const SortKeyList& keys);
// The same order, reading the keys straight from a sort document.
int compare_documents(const bson::Document& a, const bson::Document& b, const bson::Document& spec);

// One document's value for one sort key, laid out for sorting many documents: a number that a
// double holds exactly carries that double, so two such numbers compare without reaching back
// into their documents. An Int64 no double holds is compared through its value, exactly.
struct SortKeyCell {
  const bson::Value* value = nullptr;  // null: the path is missing
  double number = 0.0;
  bool is_number = false;  // `number` is the value's exact value

  static SortKeyCell of(const bson::Value* value);
};

// The order of cmp_bson_values on the cells' values.
int compare_cells(const SortKeyCell& a, const SortKeyCell& b);

// Sorts stably by the keys (documents that compare equal keep their input order).
void stable_sort_by_keys(std::vector<bson::Document>& docs, const SortKeyList& keys);

// Sorts stably (documents that compare equal keep their input order). Fails with InvalidStage
// "$sort requires document" when `spec` is not a document.
Result<std::vector<bson::Document>, QueryError> sort_documents(std::vector<bson::Document> docs,
                                                               const bson::Value& spec);

// Copies of the first k documents in sort order, in that order. Which of several documents tied
// with the k-th are returned, and the order among equal documents, are not defined.
std::vector<bson::Document> top_k_documents(const std::vector<bson::Document>& docs,
                                            const SortKeyList& keys, size_t k);

// One entry per spilled sorted run in the merge of those runs.
struct SortMergeEntry {
  bson::Document doc;
  size_t run = 0;
  std::shared_ptr<const SortKeyList> keys;
};

// The comparison for std::priority_queue: true when `a` leaves the heap after `b` (so the top is
// the entry that sorts first). The run index takes no part.
struct SortMergeAfter {
  bool operator()(const SortMergeEntry& a, const SortMergeEntry& b) const {
    return compare_documents(a.doc, b.doc, *a.keys) > 0;
  }
};

}  // namespace nimbat::engine

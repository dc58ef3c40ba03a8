// $sort followed by $limit, $sortByCount, $count and $sample.
#include <sys/random.h>

#include <algorithm>
#include <random>
#include <utility>

#include "engine/aggregation/blocking_stages.h"
#include "engine/aggregation/group.h"
#include "engine/aggregation/pipeline.h"
#include "engine/aggregation/stage_values.h"
#include "engine/aggregation/stream_stages.h"
#include "engine/expr/sort_spec.h"
#include "engine/values/document_paths.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;

// A document kept by the sort-with-limit selection, with its key cells (pointing into the
// document, whose fields stay in place when it moves) and its input position: (keys, position)
// is a strict order, so the selection and its final sort are deterministic and keep equal
// documents in input order.
struct Candidate {
  Document doc;
  uint64_t position;
  uint64_t size;  // BSON size, counted only when memory is bounded
  std::vector<SortKeyCell> cells;
};

// The documents of one stream, then those of another.
class ChainStream final : public DocumentStream {
 public:
  ChainStream(DocumentStreamPtr first, DocumentStreamPtr second)
      : first_(std::move(first)), second_(std::move(second)) {}

  StreamItem next() override {
    if (first_) {
      if (auto item = first_->next()) return item;
      first_.reset();
    }
    return second_->next();
  }

 private:
  DocumentStreamPtr first_;
  DocumentStreamPtr second_;
};

void read_cells(const Document& doc, const SortKeyList& keys, std::vector<SortKeyCell>& cells) {
  cells.resize(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    cells[k] = SortKeyCell::of(read_path_value(doc, keys[k].path));
  }
}

// -1, 0 or 1 by the keys.
int compare_cell_rows(const std::vector<SortKeyCell>& a, const std::vector<SortKeyCell>& b,
                      const SortKeyList& keys) {
  for (size_t k = 0; k < keys.size(); ++k) {
    int c = compare_cells(a[k], b[k]);
    if (c != 0) return keys[k].descending() ? -c : c;
  }
  return 0;
}

std::mt19937_64& sample_generator() {
  thread_local std::mt19937_64 gen([] {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      seed = std::random_device{}();
    }
    return seed;
  }());
  return gen;
}

}  // namespace

Result<DocumentStreamPtr, QueryError> run_sort_with_limit(DocumentStreamPtr input,
                                                          const bson::Value& sort,
                                                          const bson::Value& limit,
                                                          std::optional<uint64_t> memory_limit,
                                                          bool allow_disk_use, MemoryPool* pool) {
  const auto* spec = sort.as_document();
  if (!spec) return fail(QueryError::invalid_stage("$sort requires document"));
  auto n = stage_count(limit);
  if (!n) return fail(QueryError::invalid_stage("$limit requires number"));
  // Read as unsigned: a negative limit keeps every document.
  auto k = static_cast<uint64_t>(*n);
  if (k == 0) return empty_document_stream();

  // The selection keeps at most k documents at a time: a max-heap whose top is the kept document
  // that sorts last, replaced whenever a new document sorts before it. Only the kept documents
  // are held, so only they count against the memory limit; a document pushed out can never
  // return, as k documents sort before it.
  const std::optional<uint64_t> bound =
      allow_disk_use ? std::optional<uint64_t>(memory_limit.value_or(DEFAULT_MEMORY_LIMIT_BYTES))
                     : memory_limit;
  SortKeyList keys = sort_key_list(*spec);
  auto before = [&](const Candidate& a, const Candidate& b) {
    int c = compare_cell_rows(a.cells, b.cells, keys);
    return c != 0 ? c < 0 : a.position < b.position;
  };
  std::vector<Candidate> kept;
  PoolShare share(pool, "$sort");
  bool heap = false;
  uint64_t kept_size = 0, position = 0;
  Candidate c;
  while (auto item = input->next()) {
    if (!*item) return fail(std::move(item->error()));
    c.doc = std::move(**item);
    c.position = position++;
    c.size = bound || share.counting() ? document_bson_size(c.doc) : 0;
    read_cells(c.doc, keys, c.cells);
    if (kept.size() < k) {
      kept_size += c.size;
      kept.push_back(std::exchange(c, Candidate{}));  // c is filled afresh on the next pull
    } else {
      if (!heap) {
        std::make_heap(kept.begin(), kept.end(), before);
        heap = true;
      }
      if (!before(c, kept.front())) continue;
      std::pop_heap(kept.begin(), kept.end(), before);
      kept_size -= kept.back().size;
      std::swap(kept.back(), c);
      kept_size += kept.back().size;
      std::push_heap(kept.begin(), kept.end(), before);
    }
    // The pool holds what is kept: taken as it grows, given back as it shrinks.
    bool room = true;
    if (kept_size > share.held()) {
      room = share.try_add(kept_size - share.held());
    } else {
      share.give_back(share.held() - kept_size);
    }
    if (room && (!bound || kept_size <= *bound)) continue;
    if (!room && !allow_disk_use) return fail(share.refusal());
    if (!allow_disk_use) {
      return fail(QueryError::memory_limit_exceeded("$sort", kept_size, *bound));
    }
    share.give_back_all();
    // The k documents themselves pass the limit: the sort goes to disk over them (in input order,
    // which the runs keep among equals) and the rest of the input, and the first k come out.
    std::sort(kept.begin(), kept.end(),
              [](const Candidate& a, const Candidate& b) { return a.position < b.position; });
    DocumentList held;
    held.reserve(kept.size());
    for (auto& candidate : kept) held.push_back(std::move(candidate.doc));
    kept = std::vector<Candidate>();
    auto rest = std::make_unique<ChainStream>(vec_stream(std::move(held)), std::move(input));
    auto sorted = NB_TRY(
        run_spilling_sort(std::move(rest), sort, bound.value_or(DEFAULT_MEMORY_LIMIT_BYTES), pool));
    return limit_stream(std::move(sorted), k);
  }
  input.reset();
  std::sort(kept.begin(), kept.end(), before);
  DocumentList out;
  out.reserve(kept.size());
  for (auto& c : kept) out.push_back(std::move(c.doc));
  share.give_back_all();
  return held_stream(std::move(out), pool, "$sort");
}

Result<DocumentList, QueryError> run_sort_by_count_stage(DocumentList docs,
                                                         const bson::Value& value) {
  Document group{{"_id", value}, {"count", Value(Document{{"$sum", Value(int32_t{1})}})}};
  auto groups = NB_TRY(run_group_stage(std::move(docs), Value(std::move(group))));
  return sort_documents(std::move(groups), Value(Document{{"count", Value(int32_t{-1})}}));
}

Result<DocumentList, QueryError> run_count_stage(DocumentList docs, const bson::Value& value) {
  const auto* name = value.as_string();
  if (!name) return fail(QueryError::invalid_stage("$count requires string"));
  auto count = static_cast<int32_t>(std::min<size_t>(docs.size(), INT32_MAX));
  DocumentList out;
  out.push_back(Document{{*name, Value(count)}});
  return out;
}

Result<DocumentList, QueryError> run_sample_stage(DocumentList docs, const bson::Value& value) {
  const auto* spec = value.as_document();
  if (!spec) return fail(QueryError::invalid_stage("$sample requires document"));
  const Value* size_value = spec->get("size");
  auto size = size_value ? stage_count(*size_value) : std::nullopt;
  if (!size) return fail(QueryError::missing_field("$sample.size required"));
  // Fisher-Yates over the whole list, then the first `size` documents (size read as unsigned).
  auto& gen = sample_generator();
  for (size_t i = docs.size(); i > 1; --i) {
    std::uniform_int_distribution<size_t> pick(0, i - 1);
    std::swap(docs[i - 1], docs[pick(gen)]);
  }
  auto keep = static_cast<uint64_t>(*size);
  if (keep < docs.size()) docs.resize(static_cast<size_t>(keep));
  return docs;
}

}  // namespace nimbat::engine

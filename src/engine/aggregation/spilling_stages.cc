// $sort and $group with allowDiskUse.
//
// $sort buffers its input until the buffered BSON size reaches the limit, then sorts the buffer
// and writes it to a spill file as one sorted run; at the end the runs are merged through a heap
// that holds one document per run. The buffer keeps each document as its BSON bytes (which the
// memory accounting measures anyway) plus its sort key values, so memory stays close to the
// limit. At most MAX_OPEN_RUNS runs of one generation are kept open: that many are merged into
// one run of the next generation, so the number of open files grows only with the logarithm of
// the input. Documents that compare equal may leave the merge in any order.
//
// $group buffers its input the same way; once the limit is reached it scatters every document
// over 64 partition files by the key text of its "_id" value and groups each partition on its
// own. Every document of a group lands in the same partition, so each group is complete there.
#include <algorithm>
#include <deque>

#include "bson/codec.h"
#include "engine/aggregation/blocking_stages.h"
#include "engine/aggregation/group.h"
#include "engine/aggregation/spill.h"
#include "engine/expr/expression.h"
#include "engine/expr/sort_spec.h"
#include "engine/values/document_paths.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;

constexpr size_t MAX_OPEN_RUNS = 32;
constexpr uint64_t MAX_ARENA_RESERVE = 256 * 1024 * 1024;
constexpr size_t MAX_DOCUMENT_BYTES = 16 * 1024 * 1024;
constexpr unsigned GROUP_PARTITIONS = 64;

// ---- $sort ----

class SortBuffer {
 public:
  // The byte arena is reserved at once for the limit plus the one document that crosses it:
  // growing it by doubling would hold the old and the new copy at the same time, twice the limit.
  // Pages that are never written are never resident.
  SortBuffer(const SortKeyList& keys, uint64_t memory_limit) : keys_(keys) {
    bytes_.reserve(static_cast<size_t>(std::min<uint64_t>(memory_limit, MAX_ARENA_RESERVE)) +
                   MAX_DOCUMENT_BYTES);
  }

  // Adds a document; gives its BSON size (256 for a document that cannot be encoded).
  uint64_t add(Document doc) {
    Entry e;
    e.offset = bytes_.size();
    for (const auto& key : keys_) {
      const Value* v = read_path_value(doc, key.path);
      key_values_.push_back(v ? std::optional<Value>(*v) : std::nullopt);
    }
    uint64_t size;
    if (bson::encode(doc, bytes_)) {
      e.length = bytes_.size() - e.offset;
      size = e.length;
    } else {
      // Kept whole; writing it to a run reports why it cannot be encoded.
      e.unencodable = unencodable_.size();
      unencodable_.push_back(std::move(doc));
      size = 256;
    }
    entries_.push_back(e);
    return size;
  }

  bool empty() const { return entries_.empty(); }

  // Sorts stably and writes the buffer as one run; the buffer is emptied.
  Result<SpillReader, QueryError> write_run() {
    auto order = sorted_order();
    SpillFile file = NB_TRY(spill_create_file());
    for (size_t i : order) {
      const Entry& e = entries_[i];
      if (e.unencodable != NONE) {
        NB_CHECK(spill_write_document(file, unencodable_[e.unencodable]));
      } else {
        NB_CHECK(spill_write_encoded(file, {bytes_.data() + e.offset, e.length}));
      }
    }
    clear();
    return spill_finish_writing(std::move(file));
  }

  // The buffer's documents in sort order, without touching the disk.
  Result<DocumentList, QueryError> take_sorted() {
    auto order = sorted_order();
    DocumentList out;
    out.reserve(order.size());
    for (size_t i : order) {
      Entry& e = entries_[i];
      if (e.unencodable != NONE) {
        out.push_back(std::move(unencodable_[e.unencodable]));
        continue;
      }
      auto doc = bson::decode({bytes_.data() + e.offset, e.length});
      if (!doc) return fail(QueryError::other("disk spill: deserialize: " + doc.error().what()));
      out.push_back(std::move(*doc));
    }
    clear();
    return out;
  }

 private:
  static constexpr size_t NONE = SIZE_MAX;
  struct Entry {
    size_t offset = 0;
    size_t length = 0;
    size_t unencodable = NONE;  // index into unencodable_
  };

  std::vector<size_t> sorted_order() const {
    size_t width = keys_.size();
    std::vector<SortKeyCell> cells(key_values_.size());
    for (size_t i = 0; i < cells.size(); ++i) {
      cells[i] = SortKeyCell::of(key_values_[i] ? &*key_values_[i] : nullptr);
    }
    std::vector<size_t> order(entries_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      for (size_t k = 0; k < width; ++k) {
        int c = compare_cells(cells[a * width + k], cells[b * width + k]);
        if (c != 0) return keys_[k].descending() ? c > 0 : c < 0;
      }
      return false;
    });
    return order;
  }

  void clear() {
    entries_.clear();
    bytes_.clear();
    key_values_.clear();
    unencodable_.clear();
  }

  const SortKeyList& keys_;
  // Deques: they grow without copying what they hold.
  std::deque<Entry> entries_;
  std::vector<uint8_t> bytes_;
  std::deque<std::optional<Value>> key_values_;  // entries_.size() rows of keys_.size()
  DocumentList unencodable_;
};

struct Run {
  SpillReader reader;
  unsigned generation = 0;
};

// Hands out the documents of several sorted runs in sort order.
class RunMerger {
 public:
  static Result<RunMerger, QueryError> open(std::vector<Run> runs,
                                            std::shared_ptr<const SortKeyList> keys) {
    RunMerger m(std::move(runs), std::move(keys));
    for (size_t i = 0; i < m.runs_.size(); ++i) NB_CHECK(m.refill(i));
    return m;
  }

  // The next document, nullopt when every run is exhausted.
  Result<std::optional<Document>, QueryError> next() {
    if (heap_.empty()) return std::nullopt;
    std::pop_heap(heap_.begin(), heap_.end(), SortMergeAfter());
    SortMergeEntry top = std::move(heap_.back());
    heap_.pop_back();
    NB_CHECK(refill(top.run));
    return std::optional<Document>(std::move(top.doc));
  }

 private:
  RunMerger(std::vector<Run> runs, std::shared_ptr<const SortKeyList> keys)
      : runs_(std::move(runs)), keys_(std::move(keys)) {}

  Status<QueryError> refill(size_t run) {
    auto doc = NB_TRY(spill_read_document(runs_[run].reader));
    if (doc) {
      heap_.push_back(SortMergeEntry{std::move(*doc), run, keys_});
      std::push_heap(heap_.begin(), heap_.end(), SortMergeAfter());
    }
    return {};
  }

  std::vector<Run> runs_;
  std::shared_ptr<const SortKeyList> keys_;
  std::vector<SortMergeEntry> heap_;  // a heap under SortMergeAfter: the front sorts first
};

// Streams the merge of the final runs; the runs' files go with it.
class MergeStream final : public DocumentStream {
 public:
  explicit MergeStream(RunMerger merger) : merger_(std::move(merger)) {}

  StreamItem next() override {
    if (done_) return std::nullopt;
    auto doc = merger_.next();
    if (!doc) {
      done_ = true;  // a read error ends the stage's output
      return StreamItem(fail(std::move(doc.error())));
    }
    if (!*doc) {
      done_ = true;
      return std::nullopt;
    }
    return StreamItem(std::move(**doc));
  }

 private:
  RunMerger merger_;
  bool done_ = false;
};

// Adds a run, then merges the newest MAX_OPEN_RUNS runs into one while they are of one generation.
Status<QueryError> add_run(std::vector<Run>& runs, SpillReader reader,
                           const std::shared_ptr<const SortKeyList>& keys) {
  runs.push_back(Run{std::move(reader), 0});
  while (runs.size() >= MAX_OPEN_RUNS) {
    unsigned generation = runs.back().generation;
    auto first = runs.end() - MAX_OPEN_RUNS;
    if (!std::all_of(first, runs.end(), [&](const Run& r) { return r.generation == generation; })) {
      break;
    }
    std::vector<Run> batch(std::make_move_iterator(first), std::make_move_iterator(runs.end()));
    runs.erase(first, runs.end());
    RunMerger merger = NB_TRY(RunMerger::open(std::move(batch), keys));
    SpillFile file = NB_TRY(spill_create_file());
    while (auto doc = NB_TRY(merger.next())) NB_CHECK(spill_write_document(file, *doc));
    runs.push_back(Run{NB_TRY(spill_finish_writing(std::move(file))), generation + 1});
  }
  return {};
}

// ---- $group ----

class GroupPartitions {
 public:
  static Result<GroupPartitions, QueryError> create(const Value& id_expr) {
    GroupPartitions p(id_expr);
    p.files_.reserve(GROUP_PARTITIONS);
    for (unsigned i = 0; i < GROUP_PARTITIONS; ++i) p.files_.push_back(NB_TRY(spill_create_file()));
    return p;
  }

  Status<QueryError> write(const Document& doc) {
    Value id = NB_TRY(eval_expression(*id_expr_, doc));
    return spill_write_document(files_[group_partition(group_key_string(id))], doc);
  }

  // Groups every partition on its own, partition 0 first.
  Result<DocumentList, QueryError> group_all(const Value& spec) {
    DocumentList out;
    for (auto& file : files_) {
      SpillFile owned = std::move(file);
      if (owned.count() == 0) continue;
      SpillReader reader = NB_TRY(spill_finish_writing(std::move(owned)));
      DocumentList members;
      while (auto doc = NB_TRY(spill_read_document(reader))) members.push_back(std::move(*doc));
      for (auto& g : NB_TRY(run_group_stage(std::move(members), spec))) out.push_back(std::move(g));
    }
    return out;
  }

 private:
  explicit GroupPartitions(const Value& id_expr) : id_expr_(&id_expr) {}
  const Value* id_expr_;
  std::vector<SpillFile> files_;
};

}  // namespace

Result<DocumentStreamPtr, QueryError> run_spilling_sort(DocumentStreamPtr input,
                                                        const bson::Value& spec,
                                                        uint64_t memory_limit, MemoryPool* pool) {
  const auto* spec_doc = spec.as_document();
  if (!spec_doc) return fail(QueryError::invalid_stage("$sort requires document"));
  auto keys = std::make_shared<const SortKeyList>(sort_key_list(*spec_doc));
  SortBuffer buffer(*keys, memory_limit);
  PoolShare share(pool, "$sort");
  std::vector<Run> runs;
  uint64_t buffered = 0;
  while (auto item = input->next()) {
    if (!*item) return fail(std::move(item->error()));
    const uint64_t size = buffer.add(std::move(**item));
    buffered += size;
    // With no room left in the pool what is buffered goes to disk at once, down to a run of one
    // document when the others hold it all.
    if (!share.try_add(size) || buffered >= memory_limit) {
      NB_CHECK(add_run(runs, NB_TRY(buffer.write_run()), keys));
      buffered = 0;
      share.give_back_all();
    }
  }
  input.reset();
  if (runs.empty()) {
    DocumentList sorted = NB_TRY(buffer.take_sorted());
    share.give_back_all();
    return held_stream(std::move(sorted), pool, "$sort");
  }
  if (!buffer.empty()) NB_CHECK(add_run(runs, NB_TRY(buffer.write_run()), keys));
  share.give_back_all();
  return std::make_unique<MergeStream>(NB_TRY(RunMerger::open(std::move(runs), keys)));
}

Result<DocumentStreamPtr, QueryError> run_spilling_group(DocumentStreamPtr input,
                                                         const bson::Value& spec,
                                                         uint64_t memory_limit, MemoryPool* pool) {
  const Value* id_expr = NB_TRY(group_id_expression(spec));
  DocumentList buffer;
  PoolShare share(pool, "$group");
  uint64_t buffered = 0;
  std::optional<GroupPartitions> partitions;
  while (auto item = input->next()) {
    if (!*item) return fail(std::move(item->error()));
    if (partitions) {
      NB_CHECK(partitions->write(**item));
      continue;
    }
    const uint64_t size = document_bson_size(**item);
    buffered += size;
    buffer.push_back(std::move(**item));
    // With no room left in the pool the partitions take over at once: writing them holds nothing.
    if (!share.try_add(size) || buffered >= memory_limit) {
      partitions = NB_TRY(GroupPartitions::create(*id_expr));
      for (const auto& doc : buffer) NB_CHECK(partitions->write(doc));
      buffer = DocumentList();
      share.give_back_all();
    }
  }
  input.reset();
  DocumentList out;
  if (partitions) {
    out = NB_TRY(partitions->group_all(spec));
  } else {
    out = NB_TRY(run_group_stage(std::move(buffer), spec));
  }
  share.give_back_all();
  return held_stream(std::move(out), pool, "$group");
}

}  // namespace nimbat::engine

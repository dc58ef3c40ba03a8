// The bounded sort keeps each document as its BSON beside its sort values, which are read once
// from the Python document exactly as sort_documents_by_spec reads them, so both sort alike.
// Spilled runs use the disk spill files of the aggregation's $sort (spill.h); a run holds, for
// each document in sort order, one record per sort value ({"": value}, or {} for a missing value
// or None, which sort alike) and then the document itself, so merging never reads a value again.
// Runs are written in input order and each is sorted stably, so a merge that prefers the earlier
// run among equals keeps the input order of equal documents, as the in-memory sort does.
#include "bindings/wire/commands/find_sort.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/client/result_budget.h"
#include "bindings/client/stream_iterator.h"
#include "bindings/values/convert.h"
#include "bindings/values/paths.h"
#include "bindings/wire/commands/command_support.h"
#include "bson/codec.h"
#include "engine/aggregation/spill.h"

namespace nimbat::py {
namespace {

struct SortPair {
  std::string path;
  bool descending = false;
};

// A direction counts by its sign: any non-zero number (Int32, Int64 or Double, as drivers send
// them) sorts descending when negative. A {$meta: ...} document sorts ascending. Anything else
// (zero, NaN, a bool, a string ...) is refused rather than read as some order the sender did not
// ask for.
Fallible<bool> is_descending(PyObject* field, PyObject* direction) {
  if (PyLong_Check(direction) && !PyBool_Check(direction)) {
    auto value = to_i64(direction);
    if (!value) PyErr_Clear();
    if (value && *value != 0) return *value < 0;
  } else if (PyFloat_Check(direction)) {
    const double value = PyFloat_AS_DOUBLE(direction);
    if (value < 0 || value > 0) return value < 0;
  } else if (PyDict_Check(direction) && PyDict_GET_SIZE(direction) == 1 &&
             PyDict_GetItemString(direction, "$meta") != nullptr) {
    return false;
  }
  PyRef name = NB_TRY(checked(PyObject_Str(field)));
  PyRef shown = NB_TRY(checked(PyObject_Repr(direction)));
  return refuse("BadValue", "sort direction of '" + std::string(NB_TRY(to_str(name.get()))) +
                                "' must be 1 (ascending) or -1 (descending), not " +
                                std::string(NB_TRY(to_str(shown.get()))));
}

Fallible<SortPair> sort_pair(PyObject* field, PyObject* direction) {
  const std::string_view path = NB_TRY(to_str(field));
  return SortPair{std::string(path), NB_TRY(is_descending(field, direction))};
}

// The (path, direction) pairs of a sort spec; nullopt for a spec that is neither dict nor list.
Fallible<std::optional<std::vector<SortPair>>> read_sort_spec(PyObject* spec) {
  std::vector<SortPair> pairs;
  if (PyDict_Check(spec)) {
    // A snapshot of the items: converting a direction may run Python code that changes the dict.
    PyRef items = NB_TRY(checked(PyDict_Items(spec)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* item = PyList_GET_ITEM(items.get(), i);
      pairs.push_back(NB_TRY(sort_pair(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1))));
    }
    return std::optional(std::move(pairs));
  }
  if (!PyList_Check(spec)) return std::optional<std::vector<SortPair>>();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(spec); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(spec, i));
    if (!PySequence_Check(item.get()) || PyUnicode_Check(item.get()) ||
        PySequence_Size(item.get()) != 2) {
      PyErr_Clear();
      return refuse("BadValue", "a sort given as a list must hold (field, direction) pairs");
    }
    PyRef field = NB_TRY(checked(PySequence_GetItem(item.get(), 0)));
    PyRef direction = NB_TRY(checked(PySequence_GetItem(item.get(), 1)));
    pairs.push_back(NB_TRY(sort_pair(field.get(), direction.get())));
  }
  return std::optional(std::move(pairs));
}

// The value at `path` as BSON, or nullopt when it is missing or None (a failed lookup counts as
// missing).
Fallible<std::optional<bson::Value>> sort_value(PyObject* doc, const std::string& path) {
  PyRef value = PyRef::steal(get_path(doc, path));
  if (!value) {
    PyErr_Clear();
    return std::optional<bson::Value>();
  }
  if (value.get() == Py_None) return std::optional<bson::Value>();
  return std::optional(NB_TRY(py_to_bson(value.get())));
}

using SortValues = std::vector<std::optional<bson::Value>>;

// Runs of one generation open at once before they are merged into one: each holds a file and a
// read buffer.
constexpr size_t MAX_OPEN_RUNS = 32;

std::unexpected<PyErrorSet> spill_failure(const engine::QueryError& error) {
  return raise(PyExc_RuntimeError, error.to_string());
}

// A document read back from a run, with its sort values.
struct RunDocument {
  SortValues values;
  bson::Document doc;
};

Status<engine::QueryError> write_run_document(engine::SpillFile& file, const SortValues& values,
                                              std::span<const uint8_t> encoded) {
  for (const auto& value : values) {
    bson::Document record;
    if (value) record.append("", *value);
    NB_CHECK(engine::spill_write_document(file, record));
  }
  return engine::spill_write_encoded(file, encoded);
}

// The next document of a run, nullopt at its end.
Result<std::optional<RunDocument>, engine::QueryError> read_run_document(
    engine::SpillReader& reader, size_t width) {
  RunDocument read;
  for (size_t k = 0; k <= width; ++k) {
    auto record = NB_TRY(engine::spill_read_document(reader));
    if (!record) {
      if (k == 0) return std::nullopt;
      return fail(engine::QueryError::other("disk spill: a run ends inside a document"));
    }
    if (k == width) {
      read.doc = std::move(*record);
    } else if (record->empty()) {
      read.values.emplace_back();
    } else {
      read.values.emplace_back(std::move(record->at(0).value));
    }
  }
  return std::optional(std::move(read));
}

// The documents of several sorted runs in order, past `skip` of them and at most `limit` (0: all).
class RunMerge final : public engine::DocumentStream {
 public:
  RunMerge(std::vector<engine::SpillReader> runs, std::vector<SortPair> pairs, uint64_t skip,
           uint64_t limit)
      : runs_(std::move(runs)), pairs_(std::move(pairs)), skip_(skip), limit_(limit) {}

  Status<engine::QueryError> open() {
    for (size_t i = 0; i < runs_.size(); ++i) NB_CHECK(refill(i));
    return {};
  }

  // The next document in order with its values, nullopt when every run is exhausted.
  Result<std::optional<RunDocument>, engine::QueryError> pop() {
    if (heap_.empty()) return std::nullopt;
    std::pop_heap(heap_.begin(), heap_.end(),
                  [this](const Head& a, const Head& b) { return after(a, b); });
    Head top = std::move(heap_.back());
    heap_.pop_back();
    NB_CHECK(refill(top.run));
    return std::optional(std::move(top.read));
  }

  engine::StreamItem next() override {
    if (done_) return std::nullopt;
    for (; skip_ > 0; --skip_) {
      auto skipped = pop();
      if (!skipped || !*skipped) return end(std::move(skipped));
    }
    if (limit_ > 0 && handed_ >= limit_) return end(std::nullopt);
    auto read = pop();
    if (!read || !*read) return end(std::move(read));
    ++handed_;
    return engine::StreamItem(std::move((*read)->doc));
  }

 private:
  struct Head {
    RunDocument read;
    size_t run = 0;
  };

  // The end of the output (an error item ends it too); the runs' files go at once.
  engine::StreamItem end(Result<std::optional<RunDocument>, engine::QueryError> last) {
    done_ = true;
    heap_.clear();
    runs_.clear();
    if (!last) return engine::StreamItem(fail(std::move(last.error())));
    return std::nullopt;
  }

  // Among equal values the earlier run (the earlier input) goes first.
  bool after(const Head& a, const Head& b) const {
    const int c = compare_sort_values(a.read.values.data(), b.read.values.data(), pairs_);
    return c != 0 ? c > 0 : a.run > b.run;
  }

  Status<engine::QueryError> refill(size_t run) {
    auto read = NB_TRY(read_run_document(runs_[run], pairs_.size()));
    if (read) {
      heap_.push_back(Head{std::move(*read), run});
      std::push_heap(heap_.begin(), heap_.end(),
                     [this](const Head& a, const Head& b) { return after(a, b); });
    }
    return {};
  }

  std::vector<engine::SpillReader> runs_;
  std::vector<SortPair> pairs_;
  uint64_t skip_;
  uint64_t limit_;
  uint64_t handed_ = 0;
  bool done_ = false;
  std::vector<Head> heap_;  // a heap under after(): its front sorts first
};

struct HeldDocument {
  SortValues values;
  uint64_t input_position = 0;  // equal values keep the input order
  std::vector<uint8_t> bson;
  uint64_t value_bytes = 0;  // what `values` hold

  uint64_t bytes() const { return bson.size() + value_bytes; }
};

class FindSorter {
 public:
  FindSorter(std::vector<SortPair> pairs, const FindSortOptions& options)
      : pairs_(std::move(pairs)), options_(options), share_(&server_stage_pool(), "Sort") {
    if (options.limit > 0) {
      kept_ = options.skip > UINT64_MAX - options.limit ? UINT64_MAX : options.skip + options.limit;
    }
  }

  FallibleVoid add(PyObject* doc) {
    HeldDocument held;
    held.values.reserve(pairs_.size());
    for (const SortPair& pair : pairs_) {
      held.values.push_back(NB_TRY(sort_value(doc, pair.path)));
      // The values are held beside the document, and count with it.
      const std::optional<bson::Value>& value = held.values.back();
      held.value_bytes +=
          held_sort_value_bytes(value ? bson::encoded_value_size(*value).value_or(0) : 0);
      const uint64_t most = most_sort_value_bytes(options_.memory_limit);
      if (held.value_bytes > most) {
        return refuse("ExceededMemoryLimit", "Sort exceeded memory limit of " +
                                                 std::to_string(most) +
                                                 " bytes: the values one document is sorted by "
                                                 "take more");
      }
    }
    held.input_position = next_position_++;
    const auto before = [this](const HeldDocument& a, const HeldDocument& b) {
      return this->before(a, b);
    };
    if (kept_ > 0 && docs_.size() >= kept_) {
      // Only the best kept_ documents can be in the answer: a later one that does not sort before
      // the worst of them is never even encoded.
      if (!before(held, docs_.front())) return {};
      std::pop_heap(docs_.begin(), docs_.end(), before);
      held_bytes_ -= docs_.back().bytes();
      share_.give_back(docs_.back().bytes());
      docs_.pop_back();
    }
    if (!encode_py_document(doc, held.bson)) return error_set();
    held_bytes_ += held.bytes();
    // What the sorts and pipelines of every client hold at once is bounded too: past it the sort
    // spills early (down to a run of this one document when the others hold it all), and is
    // refused only when it may not spill.
    const bool room = share_.try_add(held.bytes());
    docs_.push_back(std::move(held));
    if (kept_ > 0) std::push_heap(docs_.begin(), docs_.end(), before);
    if (room && held_bytes_ <= options_.memory_limit) return {};
    if (!room && !options_.allow_disk_use) {
      return refuse("ExceededMemoryLimit", share_.refusal().to_string());
    }
    if (!options_.allow_disk_use) {
      return refuse("QueryExceededMemoryLimitNoDiskUseAllowed",
                    "Sort exceeded memory limit of " + std::to_string(options_.memory_limit) +
                        " bytes, but did not opt in to external sorting. Pass allowDiskUse: true "
                        "to let the sort spill to disk, or add a limit.");
    }
    // Sorting and writing a run touch no Python object.
    auto spilled = [&] {
      GilRelease released;
      return spill();
    }();
    if (!spilled) return spill_failure(spilled.error());
    return {};
  }

  Fallible<SortedFindResult> finish() {
    // The answer is copied out of what is held, both at once for a while: the copy needs room of
    // its own in the pool, and a sort that finds none writes what it holds as a run instead (or
    // is refused, when it may not).
    if (runs_.empty() && !share_.try_add(held_bytes_)) {
      if (!options_.allow_disk_use) {
        return refuse("ExceededMemoryLimit", share_.refusal().to_string());
      }
      Status<engine::QueryError> spilled;
      {
        GilRelease released;
        spilled = spill();
      }
      if (!spilled) return spill_failure(spilled.error());
    }
    if (runs_.empty()) {
      auto out = std::make_unique<EncodedDocuments>();
      {
        // The sort and the copy touch no Python object.
        GilRelease released;
        std::sort(docs_.begin(), docs_.end(),
                  [this](const HeldDocument& a, const HeldDocument& b) { return before(a, b); });
        const size_t from = static_cast<size_t>(std::min<uint64_t>(options_.skip, docs_.size()));
        size_t to = docs_.size();
        if (options_.limit > 0) to = std::min<uint64_t>(to, from + options_.limit);
        size_t total = 0;
        for (size_t i = from; i < to; ++i) total += docs_[i].bson.size();
        out->reserve(total);
        for (size_t i = from; i < to; ++i) {
          out->append_encoded(docs_[i].bson);
          std::vector<uint8_t>().swap(docs_[i].bson);
        }
        docs_.clear();
      }
      const size_t held = out->bytes();
      // The room of what was held goes back; the answer's stays until it is sent or kept.
      share_.give_back(share_.held() > held ? share_.held() - held : 0);
      return SortedFindResult{std::move(out), held, std::move(share_)};
    }
    auto merged = [&]() -> Result<engine::DocumentStreamPtr, engine::QueryError> {
      GilRelease released;
      if (!docs_.empty()) NB_CHECK(spill());
      auto merge =
          std::make_unique<RunMerge>(std::move(runs_), pairs_, options_.skip, options_.limit);
      NB_CHECK(merge->open());
      return engine::DocumentStreamPtr(std::move(merge));
    }();
    if (!merged) return spill_failure(merged.error());
    return SortedFindResult{std::move(*merged), 0, std::nullopt};
  }

 private:
  bool before(const HeldDocument& a, const HeldDocument& b) const {
    const int c = compare_sort_values(a.values.data(), b.values.data(), pairs_);
    return c != 0 ? c < 0 : a.input_position < b.input_position;
  }

  // Writes what is held as one sorted run; then the newest MAX_OPEN_RUNS runs are merged into one
  // of the next generation while they are of one generation, so the number of open runs, and the
  // times a document is rewritten, grow only with the logarithm of the input.
  Status<engine::QueryError> spill() {
    std::sort(docs_.begin(), docs_.end(),
              [this](const HeldDocument& a, const HeldDocument& b) { return before(a, b); });
    engine::SpillFile file = NB_TRY(engine::spill_create_file());
    for (const HeldDocument& held : docs_) {
      NB_CHECK(write_run_document(file, held.values, held.bson));
    }
    docs_.clear();
    held_bytes_ = 0;
    share_.give_back_all();
    runs_.push_back(NB_TRY(engine::spill_finish_writing(std::move(file))));
    generations_.push_back(0);
    while (runs_.size() >= MAX_OPEN_RUNS) {
      const size_t first = runs_.size() - MAX_OPEN_RUNS;
      const unsigned generation = generations_.back();
      if (!std::all_of(generations_.begin() + first, generations_.end(),
                       [&](unsigned g) { return g == generation; })) {
        break;
      }
      NB_CHECK(merge_newest(first, generation + 1));
    }
    return {};
  }

  // Merges the runs from `first` on into one run in their place (they follow each other in the
  // input, so the merged run keeps its place in the input order); with a limit, only the best
  // kept_ documents are written.
  Status<engine::QueryError> merge_newest(size_t first, unsigned generation) {
    const auto from = runs_.begin() + static_cast<std::ptrdiff_t>(first);
    std::vector<engine::SpillReader> merged(std::make_move_iterator(from),
                                            std::make_move_iterator(runs_.end()));
    runs_.erase(from, runs_.end());
    generations_.resize(first);
    RunMerge merge(std::move(merged), pairs_, 0, 0);
    NB_CHECK(merge.open());
    engine::SpillFile file = NB_TRY(engine::spill_create_file());
    std::vector<uint8_t> encoded;
    for (uint64_t written = 0; kept_ == 0 || written < kept_; ++written) {
      auto read = NB_TRY(merge.pop());
      if (!read) break;
      encoded.clear();
      if (auto status = bson::encode(read->doc, encoded); !status) {
        return fail(engine::QueryError::other("disk spill: serialize: " + status.error().what()));
      }
      NB_CHECK(write_run_document(file, read->values, encoded));
    }
    runs_.push_back(NB_TRY(engine::spill_finish_writing(std::move(file))));
    generations_.push_back(generation);
    return {};
  }

  std::vector<SortPair> pairs_;
  FindSortOptions options_;
  uint64_t kept_ = 0;  // skip + limit with a limit (a heap whose front sorts last), else 0: all
  std::deque<HeldDocument> docs_;  // grows without moving what it holds
  uint64_t held_bytes_ = 0;        // the BSON size of docs_ and what their values hold
  engine::PoolShare share_;        // what docs_ holds of the server's pool, given back as it goes
  uint64_t next_position_ = 0;
  std::vector<engine::SpillReader> runs_;  // in input order
  std::vector<unsigned> generations_;      // of each run: how many merges made it
};

}  // namespace

Fallible<PyRef> sort_documents_by_spec(PyObject* documents, PyObject* spec) {
  // The sort document is read first, so a direction it refuses is refused whatever the documents.
  auto pairs = NB_TRY(read_sort_spec(spec));
  PyRef docs = NB_TRY(checked(PySequence_List(documents)));
  const Py_ssize_t n = PyList_GET_SIZE(docs.get());
  if (n == 0 || !pairs || pairs->empty()) return docs;

  // Each document's values for every key, read once; keys[doc * width + key].
  const size_t width = pairs->size();
  std::vector<std::optional<bson::Value>> keys;
  keys.reserve(static_cast<size_t>(n) * width);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* doc = PyList_GET_ITEM(docs.get(), i);
    for (const SortPair& pair : *pairs) keys.push_back(NB_TRY(sort_value(doc, pair.path)));
  }
  std::vector<size_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return compare_sort_values(&keys[a * width], &keys[b * width], *pairs) < 0;
  });
  PyRef sorted = NB_TRY(checked(PyList_New(n)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* doc = PyList_GET_ITEM(docs.get(), static_cast<Py_ssize_t>(order[i]));
    PyList_SET_ITEM(sorted.get(), i, Py_NewRef(doc));
  }
  return sorted;
}

FallibleVoid check_sort_spec(PyObject* spec) {
  NB_TRY(read_sort_spec(spec));
  return {};
}

Fallible<std::optional<bson::Document>> sort_document(PyObject* spec) {
  auto pairs = NB_TRY(read_sort_spec(spec));
  if (!pairs) return std::optional<bson::Document>();
  bson::Document doc;
  for (const SortPair& pair : *pairs) doc.set(pair.path, bson::Value(pair.descending ? -1 : 1));
  return std::optional(std::move(doc));
}

Fallible<SortedFindResult> sort_find_results(PyObject* documents, PyObject* spec,
                                             const FindSortOptions& options) {
  auto pairs = NB_TRY(read_sort_spec(spec));
  FindSorter sorter(pairs ? std::move(*pairs) : std::vector<SortPair>(), options);
  PyRef iter = NB_TRY(checked(PyObject_GetIter(documents)));
  // Reading turns each document into sort values and BSON holding the GIL: a long read lets the
  // other threads (the server's other connections) have it now and then, instead of holding
  // every one of them until the whole collection is read.
  constexpr uint64_t DOCUMENTS_BETWEEN_YIELDS = 256;
  uint64_t read = 0;
  while (PyRef doc = PyRef::steal(PyIter_Next(iter.get()))) {
    NB_CHECK(sorter.add(doc.get()));
    if (++read % DOCUMENTS_BETWEEN_YIELDS == 0) {
      GilRelease yield;
    }
  }
  if (PyErr_Occurred()) return error_set();
  return sorter.finish();
}

}  // namespace nimbat::py

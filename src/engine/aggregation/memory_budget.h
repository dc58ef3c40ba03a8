// What the gathering stages of one pipeline hold at once.
//
// A stage that gathers or multiplies documents ($lookup, $graphLookup, $unionWith, $facet, the
// bucketing and window stages) builds its output in memory from its drained input and, for the
// joins, from the documents it read elsewhere; a join of a collection with itself multiplies
// them. Each such stage counts what it holds (its input, what it read, what it built; BSON sizes)
// in the budget of the pipeline's run and gives it back when it is done, and the pipelines run
// inside a stage ($facet's facets, the joins' sub-pipelines) count in the same budget, so nesting
// cannot multiply the bound. Once the total passes the limit the stage fails with
// MemoryLimitExceeded, naming itself, the bytes it would need and the limit.
//
// The budget exists only when the caller gives a memory limit: without one, nothing is counted.
//
// A run's limit bounds one request; a server runs many at once. A caller that serves many can
// also give a pool, shared by every run it starts: what the budget counts, the input each
// blocking stage drains and keeps, the buffers of the stages that spill and the output lists the
// blocking stages hand on are taken from it as well, and given back as they go. A stage the pool
// refuses fails with the pool's MemoryLimitExceeded, except that $sort and $group under
// allowDiskUse move what they buffer to disk instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/query_error.h"
#include "engine/expr/doc_stream.h"

namespace nimbat::engine {

// What the runs sharing it hold together: one count, taken by compare-and-swap and never waited
// for, so any number of threads share it without a lock.
class MemoryPool {
 public:
  explicit MemoryPool(uint64_t capacity) : capacity_(capacity) {}
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  uint64_t capacity() const { return capacity_; }
  uint64_t held() const { return held_.load(std::memory_order_relaxed); }

  // Takes `bytes` when they fit beside what is held; else takes nothing.
  bool take(uint64_t bytes);
  void give_back(uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  const uint64_t capacity_;
  std::atomic<uint64_t> held_{0};
};

// What one stage holds of a pool (none: nothing is counted), given back when it ends.
class PoolShare {
 public:
  PoolShare(MemoryPool* pool, std::string_view stage) : pool_(pool), stage_(stage) {}
  PoolShare(PoolShare&& other) noexcept
      : pool_(other.pool_), stage_(std::move(other.stage_)), held_(other.held_) {
    other.held_ = 0;
  }
  PoolShare(const PoolShare&) = delete;
  PoolShare& operator=(const PoolShare&) = delete;
  PoolShare& operator=(PoolShare&&) = delete;
  ~PoolShare() { give_back_all(); }

  bool counting() const { return pool_ != nullptr; }
  uint64_t held() const { return held_; }
  // Takes `bytes` more; false, with nothing taken, when the pool has no room for them.
  bool try_add(uint64_t bytes);
  // The same, failing with the pool's refusal.
  Status<QueryError> add(uint64_t bytes);
  void give_back(uint64_t bytes);
  void give_back_all() { give_back(held_); }
  QueryError refusal() const;

 private:
  MemoryPool* pool_;
  std::string stage_;
  uint64_t held_ = 0;
};

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit, MemoryPool* pool = nullptr) : limit_(limit), pool_(pool) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;
  ~MemoryBudget() {
    if (pool_ != nullptr) pool_->give_back(held_);
  }

  uint64_t limit() const { return limit_; }
  uint64_t held() const { return held_; }

  // Counts `bytes` more; past the limit, or past what the pool has room for, they are not counted
  // and `stage` fails.
  Status<QueryError> charge(std::string_view stage, uint64_t bytes);
  void release(uint64_t bytes);

 private:
  uint64_t limit_;
  MemoryPool* pool_;
  uint64_t held_ = 0;
};

// What one stage holds: counted in the budget (none: not counted) and given back when it ends.
// Each addition also asks whether the request must stop (common/interrupt.h): the stages add as
// they read or build each document, so that is where their long loops stop.
class HeldBytes {
 public:
  HeldBytes(MemoryBudget* budget, std::string stage) : budget_(budget), stage_(std::move(stage)) {}
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() {
    if (budget_ != nullptr) budget_->release(held_);
  }

  Status<QueryError> add(uint64_t bytes);
  // The document's BSON size, found without encoding it.
  Status<QueryError> add(const bson::Document& doc);
  // The size of a field holding `value`.
  Status<QueryError> add_field(std::string_view key, const bson::Value& value);
  // What no longer needs to be held.
  void give_back(uint64_t bytes);

  uint64_t held() const { return held_; }

 private:
  MemoryBudget* budget_;
  std::string stage_;
  uint64_t held_ = 0;
};

// Drains `stream` into a list, counting each document in `held` as it arrives; the first error
// item, or the first document past the budget, ends it with that error.
Result<std::vector<bson::Document>, QueryError> collect_held(DocumentStreamPtr stream,
                                                             HeldBytes& held);

// `docs` as a stream that holds their BSON sizes of `pool` until it hands each one on: the output
// list of a blocking stage, waiting for the next stage to take it. Without a pool, a plain
// stream. Fails with the pool's refusal when the list does not fit.
Result<DocumentStreamPtr, QueryError> held_stream(std::vector<bson::Document> docs,
                                                  MemoryPool* pool, std::string_view stage);

// The error of a stage stopped by common/interrupt.h.
QueryError interrupted_error();

// Fails with interrupted_error() once the request must stop.
Status<QueryError> check_interrupt();

}  // namespace nimbat::engine

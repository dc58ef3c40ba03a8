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
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/query_error.h"
#include "engine/expr/doc_stream.h"

namespace nimbat::engine {

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  uint64_t limit() const { return limit_; }
  uint64_t held() const { return held_; }

  // Counts `bytes` more; past the limit they are not counted and `stage` fails.
  Status<QueryError> charge(std::string_view stage, uint64_t bytes);
  void release(uint64_t bytes) { held_ -= bytes < held_ ? bytes : held_; }

 private:
  uint64_t limit_;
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

// The error of a stage stopped by common/interrupt.h.
QueryError interrupted_error();

// Fails with interrupted_error() once the request must stop.
Status<QueryError> check_interrupt();

}  // namespace nimbat::engine

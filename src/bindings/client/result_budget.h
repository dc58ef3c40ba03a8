// What results computed whole for a wire reply may take.
//
// A pipeline with a blocking stage runs to its end before its first batch goes out, and what it
// hands on after its last blocking stage ($unwind, $lookup, $unionWith) can multiply without a
// bound of its own. Each request counts its results (BSON sizes) in a budget as they are computed,
// up to what one cursor may keep, and every request's budget draws from one pool for the server,
// so that clients running many such pipelines at once cannot make it hold more than the pool
// beside what its cursors keep. A request refused by either bound stops computing, keeps nothing
// and writes nothing, and its bytes go back at once; an answered one gives them back when its
// results are in its reply or kept by a cursor, whose own table bounds them from then on.
#pragma once

#include <cstddef>
#include <string>

#include "engine/aggregation/memory_budget.h"

namespace nimbat::py {

// The most one request's results may take: what one cursor may keep.
inline constexpr size_t MAX_RESULT_BYTES = size_t{512} << 20;
// The most the results being computed for all requests at once may take: room for a result of
// the largest size beside others.
inline constexpr size_t MAX_RESULT_BYTES_IN_FLIGHT = size_t{1} << 30;

enum class ResultRefusal { NONE, TOO_LARGE, SERVER_FULL };

// The bytes every budget drawing from it holds, at most its capacity.
using ResultPool = engine::MemoryPool;

// The server's pool (MAX_RESULT_BYTES_IN_FLIGHT).
ResultPool& server_result_pool();

// The most the sorted finds and the blocking stages of all the pipelines the server runs at once
// may hold while they run (their input, what they build, their buffers before they spill:
// memory_budget.h), beside each one's own limit.
inline constexpr size_t MAX_STAGE_BYTES_IN_FLIGHT = size_t{1} << 30;

// The server's pool for them (MAX_STAGE_BYTES_IN_FLIGHT); the pipelines of in-process callers
// count nothing in it, the memory they ask for being their application's.
engine::MemoryPool& server_stage_pool();

// One request's results, counted in a pool until the budget is destroyed. Not shared between
// threads; the pool is.
class ResultBudget {
 public:
  explicit ResultBudget(ResultPool& pool = server_result_pool(),
                        size_t max_bytes = MAX_RESULT_BYTES)
      : pool_(&pool), max_bytes_(max_bytes) {}
  ResultBudget(const ResultBudget&) = delete;
  ResultBudget& operator=(const ResultBudget&) = delete;
  ~ResultBudget() { pool_->give_back(bytes_); }

  // Counts `bytes` more of the request's results; false once a bound has refused them (this call
  // or an earlier one), after which nothing is counted: the caller lets go of what it computed.
  bool take(size_t bytes);
  ResultRefusal refusal() const { return refusal_; }
  size_t bytes() const { return bytes_; }
  // What the client is told of the refusal (answered as ExceededMemoryLimit).
  std::string refusal_text() const;

 private:
  void refuse(ResultRefusal refusal);

  ResultPool* pool_;
  size_t max_bytes_;
  size_t bytes_ = 0;
  ResultRefusal refusal_ = ResultRefusal::NONE;
};

}  // namespace nimbat::py

#include "bindings/client/result_budget.h"

namespace nimbat::py {

ResultPool& server_result_pool() {
  static ResultPool pool(MAX_RESULT_BYTES_IN_FLIGHT);
  return pool;
}

engine::MemoryPool& server_stage_pool() {
  static engine::MemoryPool pool(MAX_STAGE_BYTES_IN_FLIGHT);
  return pool;
}

bool ResultBudget::take(size_t bytes) {
  if (refusal_ != ResultRefusal::NONE) return false;
  if (bytes > max_bytes_ || bytes_ > max_bytes_ - bytes) {
    refuse(ResultRefusal::TOO_LARGE);
    return false;
  }
  if (!pool_->take(bytes)) {
    refuse(ResultRefusal::SERVER_FULL);
    return false;
  }
  bytes_ += bytes;
  return true;
}

void ResultBudget::refuse(ResultRefusal refusal) {
  refusal_ = refusal;
  // A refused request keeps nothing: its room goes back at once, not when it has answered, so
  // that the requests computing beside it are not refused in the meantime.
  pool_->give_back(bytes_);
  bytes_ = 0;
}

std::string ResultBudget::refusal_text() const {
  if (refusal_ == ResultRefusal::SERVER_FULL) {
    return "the results being computed for all clients at once would take more than " +
           std::to_string(pool_->capacity() >> 20) +
           " MiB; run the command again once fewer large results are being computed";
  }
  return "this result is too large to keep for a cursor (more than " +
         std::to_string(max_bytes_ >> 20) + " MiB); ask for a smaller result";
}

}  // namespace nimbat::py

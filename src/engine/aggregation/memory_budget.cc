#include "engine/aggregation/memory_budget.h"

#include "bson/codec.h"
#include "common/interrupt.h"

namespace nimbat::engine {

Status<QueryError> MemoryBudget::charge(std::string_view stage, uint64_t bytes) {
  if (bytes > limit_ || held_ > limit_ - bytes) {
    return fail(QueryError::memory_limit_exceeded(std::string(stage), held_ + bytes, limit_));
  }
  held_ += bytes;
  return {};
}

Status<QueryError> HeldBytes::add(uint64_t bytes) {
  NB_CHECK(check_interrupt());
  if (budget_ == nullptr) return {};
  NB_CHECK(budget_->charge(stage_, bytes));
  held_ += bytes;
  return {};
}

Status<QueryError> HeldBytes::add(const bson::Document& doc) {
  if (budget_ == nullptr) return check_interrupt();
  return add(bson::encoded_size(doc).value_or(256));
}

Status<QueryError> HeldBytes::add_field(std::string_view key, const bson::Value& value) {
  if (budget_ == nullptr) return check_interrupt();
  return add(2 + key.size() + bson::encoded_value_size(value).value_or(256));
}

void HeldBytes::give_back(uint64_t bytes) {
  if (bytes > held_) bytes = held_;
  held_ -= bytes;
  if (budget_ != nullptr) budget_->release(bytes);
}

Result<std::vector<bson::Document>, QueryError> collect_held(DocumentStreamPtr stream,
                                                             HeldBytes& held) {
  std::vector<bson::Document> docs;
  while (auto item = stream->next()) {
    if (!*item) return fail(std::move(item->error()));
    NB_CHECK(held.add(**item));
    docs.push_back(std::move(**item));
  }
  return docs;
}

QueryError interrupted_error() { return QueryError::other(std::string(INTERRUPTED_TEXT)); }

Status<QueryError> check_interrupt() {
  if (interrupted()) return fail(interrupted_error());
  return {};
}

}  // namespace nimbat::engine

/*
 * Byte counts pass through two layers: HeldBytes charges a MemoryBudget, which takes the same
 * bytes from its MemoryPool, while PoolShare goes to a pool directly. Each layer keeps its own
 * count, so its destructor can return what is left even after an error. Holders keep raw pointers,
 * so a budget must outlive its HeldBytes and a pool its budgets and shares. Only the pool's count
 * is atomic; the others need one thread at a time.
 */
#include "engine/aggregation/memory_budget.h"

#include "bson/codec.h"
#include "common/interrupt.h"

namespace nimbat::engine {

bool MemoryPool::take(uint64_t bytes) {
  uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    // Comparing with capacity_ - bytes avoids a sum that could wrap, and the first test keeps the
    // subtraction from wrapping. With capacity 100 and 70 held, 40 is refused because 70 > 60. A
    // failed exchange reloads held, so the test runs again.
    if (bytes > capacity_ || held > capacity_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

bool PoolShare::try_add(uint64_t bytes) {
  if (pool_ == nullptr) return true;
  if (!pool_->take(bytes)) return false;
  held_ += bytes;
  return true;
}

Status<QueryError> PoolShare::add(uint64_t bytes) {
  if (!try_add(bytes)) return fail(refusal());
  return {};
}

void PoolShare::give_back(uint64_t bytes) {
  // Without this cap, the pool's unsigned count could lose bytes that other holders took.
  if (bytes > held_) bytes = held_;
  held_ -= bytes;
  if (pool_ != nullptr && bytes != 0) pool_->give_back(bytes);
}

QueryError PoolShare::refusal() const {
  return QueryError::memory_pool_exhausted(stage_, pool_ != nullptr ? pool_->capacity() : 0);
}

Status<QueryError> MemoryBudget::charge(std::string_view stage, uint64_t bytes) {
  if (bytes > limit_ || held_ > limit_ - bytes) {
    return fail(QueryError::memory_limit_exceeded(std::string(stage), held_ + bytes, limit_));
  }
  // The pool comes last, so a charge over the run's limit takes nothing from it.
  if (pool_ != nullptr && !pool_->take(bytes)) {
    return fail(QueryError::memory_pool_exhausted(std::string(stage), pool_->capacity()));
  }
  held_ += bytes;
  return {};
}

void MemoryBudget::release(uint64_t bytes) {
  if (bytes > held_) bytes = held_;
  held_ -= bytes;
  if (pool_ != nullptr) pool_->give_back(bytes);
}

Status<QueryError> HeldBytes::add(uint64_t bytes) {
  // Asked before the budget test, so uncounted runs can be stopped too.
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
  // A three-letter key with an 8-byte value counts 2 + 3 + 8 = 13.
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
    // Measured before the move below empties the document.
    NB_CHECK(held.add(**item));
    docs.push_back(std::move(**item));
  }
  return docs;
}

namespace {

class HeldStream final : public DocumentStream {
 public:
  HeldStream(std::vector<bson::Document> docs, std::vector<uint64_t> sizes, PoolShare share)
      : docs_(std::move(docs)), sizes_(std::move(sizes)), share_(std::move(share)) {}

  StreamItem next() override {
    if (pos_ >= docs_.size()) return std::nullopt;
    // Uses the size recorded up front, so the amounts returned add up to the total taken: sizes
    // 10, 20 and 30 leave 50, 30, then 0.
    share_.give_back(sizes_[pos_]);
    return StreamItem(std::move(docs_[pos_++]));
  }
  SizeHint size_hint() const override {
    const size_t left = docs_.size() - pos_;
    return {left, left};
  }

 private:
  std::vector<bson::Document> docs_;
  std::vector<uint64_t> sizes_;
  PoolShare share_;
  size_t pos_ = 0;
};

}  // namespace

Result<DocumentStreamPtr, QueryError> held_stream(std::vector<bson::Document> docs,
                                                  MemoryPool* pool, std::string_view stage) {
  if (pool == nullptr) return vec_stream(std::move(docs));
  std::vector<uint64_t> sizes;
  sizes.reserve(docs.size());
  uint64_t total = 0;
  for (const bson::Document& doc : docs) {
    sizes.push_back(document_bson_size(doc));
    total += sizes.back();
  }
  PoolShare share(pool, stage);
  // Taken in one step, so a refusal leaves nothing to undo.
  NB_CHECK(share.add(total));
  return DocumentStreamPtr(
      std::make_unique<HeldStream>(std::move(docs), std::move(sizes), std::move(share)));
}

QueryError interrupted_error() { return QueryError::other(std::string(INTERRUPTED_TEXT)); }

Status<QueryError> check_interrupt() {
  if (interrupted()) return fail(interrupted_error());
  return {};
}

}  // namespace nimbat::engine

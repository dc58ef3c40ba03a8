/*
 * Implements the in-memory, empty and interruptible document streams, plus the default skipping
 * that other streams inherit. Consumers pull with next until it gives nullopt;
 * collect_document_stream does so and stops at the first error.
 */
#include "engine/expr/doc_stream.h"

#include "bson/codec.h"
#include "common/interrupt.h"

namespace nimbat::engine {

namespace {

// Documents before pos_ are already moved out or skipped, so pos_ only grows and never passes the
// end.
class VecStream final : public DocumentStream {
 public:
  explicit VecStream(std::vector<bson::Document> docs) : docs_(std::move(docs)) {}

  StreamItem next() override {
    if (pos_ >= docs_.size()) return std::nullopt;
    return StreamItem(std::move(docs_[pos_++]));
  }
  SizeHint size_hint() const override {
    size_t left = docs_.size() - pos_;
    return {left, left};
  }
  // Jumps without touching the documents: with 2 left, a skip of 5 moves by 2 and returns 3.
  size_t advance_by(size_t n) override {
    size_t left = docs_.size() - pos_;
    size_t step = std::min(n, left);
    pos_ += step;
    return n - step;
  }

 private:
  std::vector<bson::Document> docs_;
  size_t pos_ = 0;
};

class EmptyStream final : public DocumentStream {
 public:
  StreamItem next() override { return std::nullopt; }
  SizeHint size_hint() const override { return {0, 0}; }
  size_t advance_by(size_t n) override { return n; }
};

// Asks between documents whether the request must stop (common/interrupt.h); once it must, every
// pull gives that error.
class InterruptibleStream final : public DocumentStream {
 public:
  explicit InterruptibleStream(DocumentStreamPtr inner) : inner_(std::move(inner)) {}

  StreamItem next() override {
    // Asked before the inner pull, so a stopped request takes no further document from the inner
    // stream.
    if (interrupted()) return StreamItem(fail(QueryError::other(std::string(INTERRUPTED_TEXT))));
    return inner_->next();
  }
  SizeHint size_hint() const override { return inner_->size_hint(); }
  size_t advance_by(size_t n) override { return inner_->advance_by(n); }

 private:
  DocumentStreamPtr inner_;
};

}  // namespace

size_t DocumentStream::advance_by(size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Only the end of the stream counts as missing; an error item is discarded like a document. If
    // the third of 5 pulls finds the end, i is 2 and 3 are missing.
    if (!next()) return n - i;
  }
  return 0;
}

StreamItem DocumentStream::nth(size_t n) {
  if (advance_by(n) != 0) return std::nullopt;
  return next();
}

DocumentStreamPtr vec_stream(std::vector<bson::Document> docs) {
  return std::make_unique<VecStream>(std::move(docs));
}

DocumentStreamPtr empty_document_stream() { return std::make_unique<EmptyStream>(); }

DocumentStreamPtr interruptible(DocumentStreamPtr stream) {
  return std::make_unique<InterruptibleStream>(std::move(stream));
}

Result<std::vector<bson::Document>, QueryError> collect_document_stream(DocumentStreamPtr stream) {
  std::vector<bson::Document> out;
  while (auto item = stream->next()) {
    // The loop condition tests for the end, this line for an error inside the item.
    if (!*item) return fail(std::move(item->error()));
    out.push_back(std::move(**item));
  }
  return out;
}

size_t document_bson_size(const bson::Document& doc) {
  // Encodes the whole document just to measure it, so the cost grows with its size.
  auto bytes = bson::encode(doc);
  return bytes ? bytes->size() : 256;
}

}  // namespace nimbat::engine

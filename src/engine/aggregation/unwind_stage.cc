// The $unwind iterator: one output document per element of the array at the path.
//
// Reading the path follows document_ops' read_path_value (a numeric segment selects an array
// element); writing follows set_path_value, which never indexes arrays, so with the path "a.0"
// every output has a replaced by a document holding the field "0".
#include "engine/aggregation/document_ops.h"
#include "engine/aggregation/stream_stages.h"
#include "engine/query/matcher.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;

class UnwindStage final : public DocumentStream {
 public:
  UnwindStage(DocumentStreamPtr input, UnwindOptions options)
      : input_(std::move(input)), options_(std::move(options)) {}

  StreamItem next() override {
    while (pos_ == pending_.size()) {
      if (!input_) return std::nullopt;
      auto item = input_->next();
      if (!item) {
        input_.reset();
        return std::nullopt;
      }
      pending_.clear();
      pos_ = 0;
      expand(std::move(*item));
    }
    return std::move(pending_[pos_++]);
  }

 private:
  void set_index(Document& doc, Value index) const {
    if (options_.include_array_index) doc.set(*options_.include_array_index, std::move(index));
  }

  void emit(Document doc) { pending_.emplace_back(std::move(doc)); }

  void expand(Result<Document, QueryError> item) {
    if (!item) {
      pending_.emplace_back(std::move(item));
      return;
    }
    Document& doc = *item;
    const Value* found = read_path_value(doc, options_.path);
    if (found && found->is<bson::Array>()) {
      // The elements are moved out before the copies are made, so an array of n elements costs n
      // copies of the rest of the document, not n copies of the array. Every output overwrites
      // the path (or a container on it), so the emptied array is never seen.
      bson::Array elements = std::move(const_cast<Value*>(found)->as<bson::Array>());
      const_cast<Value*>(found)->as<bson::Array>().clear();
      if (elements.empty()) {
        if (!options_.preserve_null_and_empty_arrays) return;
        remove_path_value(doc, options_.path);
        set_index(doc, Value(bson::Null{}));
        emit(std::move(doc));
        return;
      }
      pending_.reserve(elements.size());
      for (size_t k = 0; k < elements.size(); ++k) {
        bool last = k + 1 == elements.size();
        Document out = last ? std::move(doc) : doc;
        set_path_value(out, options_.path, std::move(elements[k]));
        set_index(out, Value(static_cast<int64_t>(k)));
        emit(std::move(out));
      }
      return;
    }
    if (!found || found->is<bson::Null>()) {
      if (!options_.preserve_null_and_empty_arrays) return;
      set_index(doc, Value(bson::Null{}));
      emit(std::move(doc));
      return;
    }
    Value scalar = *found;
    set_path_value(doc, options_.path, std::move(scalar));
    set_index(doc, Value(bson::Null{}));
    emit(std::move(doc));
  }

  DocumentStreamPtr input_;  // released once it has reported its end
  UnwindOptions options_;
  std::vector<Result<Document, QueryError>> pending_;
  size_t pos_ = 0;
};

}  // namespace

DocumentStreamPtr unwind_stream(DocumentStreamPtr input, UnwindOptions options) {
  return std::make_unique<UnwindStage>(std::move(input), std::move(options));
}

}  // namespace nimbat::engine

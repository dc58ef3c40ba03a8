// The $unwind iterator: one output document per element of the array at the path.
//
// Reading the path follows document_ops' read_path_value (a numeric segment selects an array
// element); writing follows set_path_value, which never indexes arrays, so with the path "a.0"
// every output has a replaced by a document holding the field "0".
//
// The outputs of one input document are made one per pull: the stage holds the input document
// (its array moved out) and the elements, never n copies at once.
#include "engine/aggregation/stream_stages.h"
#include "engine/query/matcher.h"
#include "engine/values/document_paths.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;

class UnwindStage final : public DocumentStream {
 public:
  UnwindStage(DocumentStreamPtr input, UnwindOptions options)
      : input_(std::move(input)), options_(std::move(options)) {}

  StreamItem next() override {
    while (next_element_ == elements_.size()) {
      if (!input_) return std::nullopt;
      auto item = input_->next();
      if (!item) {
        input_.reset();
        return std::nullopt;
      }
      if (!*item) return item;
      if (auto single = expand(std::move(**item))) return StreamItem(std::move(*single));
    }
    size_t k = next_element_++;
    // The last output reuses the input document itself.
    Document out = next_element_ == elements_.size() ? std::move(current_) : current_;
    set_path_value(out, options_.path, std::move(elements_[k]));
    set_index(out, Value(static_cast<int64_t>(k)));
    if (next_element_ == elements_.size()) {
      elements_.clear();
      next_element_ = 0;
    }
    return StreamItem(std::move(out));
  }

 private:
  void set_index(Document& doc, Value index) const {
    if (options_.include_array_index) doc.set(*options_.include_array_index, std::move(index));
  }

  // A document whose value at the path is a non-empty array becomes the current document, its
  // elements handed out by next. Otherwise gives the one output, or nullopt when the document
  // yields none.
  std::optional<Document> expand(Document doc) {
    const Value* found = read_path_value(doc, options_.path);
    if (found && found->is<bson::Array>()) {
      // Every output overwrites the path (or a container on it), so the emptied array is never
      // seen.
      auto& array = const_cast<Value*>(found)->as<bson::Array>();
      if (array.empty()) {
        if (!options_.preserve_null_and_empty_arrays) return std::nullopt;
        remove_path_value(doc, options_.path);
        set_index(doc, Value(bson::Null{}));
        return doc;
      }
      elements_ = std::move(array);
      array.clear();
      next_element_ = 0;
      current_ = std::move(doc);
      return std::nullopt;
    }
    if (!found || found->is<bson::Null>()) {
      if (!options_.preserve_null_and_empty_arrays) return std::nullopt;
      set_index(doc, Value(bson::Null{}));
      return doc;
    }
    Value scalar = *found;
    set_path_value(doc, options_.path, std::move(scalar));
    set_index(doc, Value(bson::Null{}));
    return doc;
  }

  DocumentStreamPtr input_;  // released once it has reported its end
  UnwindOptions options_;
  Document current_;
  bson::Array elements_;  // of the current document; elements_[next_element_] comes next
  size_t next_element_ = 0;
};

}  // namespace

DocumentStreamPtr unwind_stream(DocumentStreamPtr input, UnwindOptions options) {
  return std::make_unique<UnwindStage>(std::move(input), std::move(options));
}

}  // namespace nimbat::engine

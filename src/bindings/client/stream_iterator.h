// StreamIterator: a Python iterator over an engine document stream, for results a wire cursor
// hands out as its getMores ask for them. Each __next__ pulls one document with the GIL released
// (a pull may read far through a collection before a document passes a $match) and converts it;
// an error item of the stream is raised as RuntimeError with its text and ends the iterator. The
// iterator owns what the stream reads through (`keep`: a database, a pipeline's context),
// released after the stream.
//
// EncodedDocuments is the compact form of a result a cursor holds between batches: each
// document's BSON, back to back in one buffer, decoded only when it is handed out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "bindings/kit/kit.h"
#include "engine/expr/doc_stream.h"

namespace nimbat::py {

// A new iterator over `stream` (new reference), or nullptr with an exception set.
// `park`, when given, lets the stream's source drop its storage snapshot between pulls (see
// park_stream_iterator).
PyObject* new_stream_iterator(engine::DocumentStreamPtr stream, std::shared_ptr<void> keep = {},
                              std::function<void()> park = {});

// Calls the park hook of a StreamIterator whose stream has not ended; nothing for any other
// object. Needs the GIL; raises nothing.
void park_stream_iterator(PyObject* iter);

// Makes a StreamIterator hand out RawDocuments (convert.h) instead of dicts; false when `iter`
// is not one.
bool stream_iterator_hands_out_raw(PyObject* iter);

class EncodedDocuments final : public engine::DocumentStream {
 public:
  // Appends a document: false when it cannot be encoded (nothing is appended then).
  bool append(const bson::Document& doc);
  void append_encoded(std::span<const uint8_t> bytes);
  // Room for `bytes` more, so that a result of known size is kept without a doubling's slack.
  void reserve(size_t bytes) { bytes_.reserve(bytes_.size() + bytes); }
  // The bytes the documents not yet handed out take.
  size_t bytes() const { return bytes_.size() - position_; }
  bool empty() const { return position_ >= bytes_.size(); }

  engine::StreamItem next() override;

 private:
  std::vector<uint8_t> bytes_;
  size_t position_ = 0;
};

}  // namespace nimbat::py

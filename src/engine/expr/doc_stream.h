// Pull-based document streams: the find cursors produce them, every pipeline stage wraps one, and
// the pipeline's caller drains the last.
//
// Each pull gives the end (nullopt), a document, or an error item. A stream never ends itself
// because of an error: the consumer stops at the first error item it cares about.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/query_error.h"

namespace nimbat::engine {

using StreamItem = std::optional<Result<bson::Document, QueryError>>;

struct SizeHint {
  size_t lower = 0;
  std::optional<size_t> upper;  // none: unknown
};

class DocumentStream {
 public:
  virtual ~DocumentStream() = default;

  virtual StreamItem next() = 0;
  virtual SizeHint size_hint() const { return {}; }
  // Pulls and discards up to n items exactly as n calls of next would; returns how many were
  // missing when the stream ended early.
  virtual size_t advance_by(size_t n);
  // advance_by(n), then next().
  StreamItem nth(size_t n);
};

using DocumentStreamPtr = std::unique_ptr<DocumentStream>;

// A stream over documents held in memory, handed out in order.
DocumentStreamPtr vec_stream(std::vector<bson::Document> docs);

// A stream that yields nothing.
DocumentStreamPtr empty_document_stream();

// `stream`, asking before each document whether the request must stop (common/interrupt.h): once
// it must, each pull gives an error item with INTERRUPTED_TEXT.
DocumentStreamPtr interruptible(DocumentStreamPtr stream);

// Drains the stream into a list, or returns its first error item (discarding the documents
// collected so far). The stream is released either way.
Result<std::vector<bson::Document>, QueryError> collect_document_stream(DocumentStreamPtr stream);

// The length of the document's BSON encoding (an empty document is 5 bytes); 256 when the
// document cannot be encoded.
size_t document_bson_size(const bson::Document& doc);

}  // namespace nimbat::engine

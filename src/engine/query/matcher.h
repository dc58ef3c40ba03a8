// The filter matcher: whether a document satisfies a query filter written with the MongoDB query
// operators.
//
// A filter is prepared once (CompiledFilter::compile: regexes compiled, $in operands bucketed,
// $text tokens and geometry parsed) and then tested against any number of documents from any
// number of threads. Preparing never fails: a malformed part is kept as an error that is reported
// only when matching reaches it, because entries are evaluated in order and the first false entry
// ends the evaluation (so {$or: [{a: 1}, 5]} is true for a = 1 and an error for a = 2).
//
// Field paths step into arrays only by position ("items.0.price"); nothing walks arrays
// implicitly, and comparisons take an array field as one value. Values compare with
// compare_query_values. Matching returns true, false or an error text, which callers wrap in
// their own error kinds.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/values/document_bytes.h"

namespace nimbat::engine {

namespace matcher_internal {
struct FilterNode;
}

class CompiledFilter {
 public:
  // An empty filter, which matches every document.
  CompiledFilter();
  static CompiledFilter compile(const bson::Document& filter);

  Result<bool, std::string> matches(const bson::Document& doc) const;

 private:
  explicit CompiledFilter(std::shared_ptr<const matcher_internal::FilterNode> root)
      : root_(std::move(root)) {}
  std::shared_ptr<const matcher_internal::FilterNode> root_;
};

// Prepares `filter` and matches one document: for one-off checks. Code that tests many documents
// against one filter keeps a CompiledFilter instead.
Result<bool, std::string> matches_filter(const bson::Document& doc, const bson::Document& filter);

// The first error the prepared `filter` holds (an unknown operator, a malformed operand, a
// pattern that does not compile, a nesting past the limit), or none. Matching raises such an
// error only for the documents that reach it, so a caller that refuses a malformed filter before
// it runs checks here: the filter then fails on an empty collection as on a full one. A top-level
// condition holding $vector is left out: a vector index plan answers it, not the matcher.
std::optional<std::string> filter_error(const bson::Document& filter);

// The top-level fields whose values alone decide what matching `filter` gives (the first part of
// each field path, through $and, $or and $nor), or none when any field may ($expr, $text, another
// "$" name, or a logical operator not given an array of documents). A document holding only those
// of its fields matches exactly as the whole document does.
std::optional<std::vector<std::string>> fields_deciding_match(const bson::Document& filter);

// A filter tested against stored documents from their bytes: most documents of a scan fail it, so
// each is decoded only as far as the filter reads (fields_deciding_match) to be tested, and whole
// only once it matches. Bytes that do not decode are Deserialization, matcher failures Query.
class StoredDocumentFilter {
 public:
  explicit StoredDocumentFilter(const bson::Document& filter);

  Result<bool, EngineError> test(std::span<const uint8_t> bytes) const;
  // The whole document when it matches, else none.
  Result<std::optional<bson::Document>, EngineError> match(std::span<const uint8_t> bytes) const;
  // Whether the document matches, for a caller that hands its bytes on as stored: they are
  // checked as a whole as match's decoding checks them (with its error), but decoded only as far
  // as the filter needs.
  Result<bool, EngineError> accepts(std::span<const uint8_t> bytes) const;

 private:
  Result<bool, EngineError> matches(const bson::Document& doc) const;

  CompiledFilter filter_;
  std::optional<FieldSelection> deciding_;
};

}  // namespace nimbat::engine

// Text index search: the documents whose text fields hold every token of a $text search.
//
// The search reads the documents themselves, not the text index's token rows: one pass over the
// collection in `_id` key-text order tokenizes each document's text fields (text_tokenize: lower
// case, runs of word characters) and keeps a document when every search token is one of its
// tokens and it matches the rest of the filter. Tokens are whole tokens, never substrings; only
// String values of the text fields count (an array of strings gives no tokens). No relevance score
// is attached and the order is the collection's.
#pragma once

#include <string>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/storage/collection.h"

namespace nimbat::engine {

// The search text is the filter's "$text" when it is a String, or its "$search" String. Any other
// "$text" (or none) leaves the whole filter to a collection scan, whose matcher reports a
// malformed $text. Only documents whose `_id` is an ObjectId, String, Int32 or Int64 can be found.
Result<std::vector<bson::Document>, EngineError> search_text_index(
    const Collection& collection, const bson::Document& filter,
    const std::vector<std::string>& text_fields);

}  // namespace nimbat::engine

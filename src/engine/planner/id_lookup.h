// Finding the documents of a top-level `_id` equality by their row keys instead of a scan.
//
// A collection table is keyed by the key text of each document's `_id` (document_keys.h), and
// one value has one key text. The matcher's equality is wider than that: Int32 5, Int64 5,
// Double 5.0 and every Decimal128 cohort of 5 ("5", "5.0", "5.00" ...) are equal; Null equals
// Undefined; a Symbol equals the String of its text; documents, arrays and code scopes equal to
// one another may hold such values in other kinds. So an `_id` equality selects the rows under a
// small set of key texts and key ranges: the texts of every value equal to the operand, and,
// where the equal values' texts cannot be listed, the range of keys they begin with. Every
// candidate row is still tested against the whole filter, so the documents found, and their
// order (key-text order), are those of a scan. Every other kind (Binary, Timestamp, ObjectId ...)
// is equal only to itself and is one point lookup.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "bson/value.h"
#include "engine/index/key_ranges.h"
#include "engine/planner/plan_streams.h"
#include "engine/storage/collection.h"

namespace nimbat::engine {

// The operand of the filter's top-level `_id` equality ({_id: v} with v not a document, or
// {_id: {$eq: v}}), or null.
const bson::Value* id_equality_operand(const bson::Document& filter);

// The collection-table key ranges (ascending, disjoint) that hold every document whose `_id` is
// equal to `id` under the matcher.
std::vector<KeyRange> id_equality_key_ranges(const bson::Value& id);

// The same for the filter's top-level `_id` equality; nullopt when it has none.
std::optional<std::vector<KeyRange>> id_lookup_ranges(const bson::Document& filter);

// The documents under `ranges` of the collection table that match `filter`, in key order: read
// in the collection's read snapshot when it has one, else through a cursor of its backend (whose
// views show the open buffered transaction's writes).
std::unique_ptr<MatchStream> id_lookup_stream(const Collection& collection,
                                              std::vector<KeyRange> ranges,
                                              const bson::Document& filter);

// The same over any table reached through `backend` (a wire transaction's table).
std::unique_ptr<MatchStream> id_lookup_stream(const TarnBackend& backend, std::string_view table,
                                              std::vector<KeyRange> ranges,
                                              const bson::Document& filter);

}  // namespace nimbat::engine

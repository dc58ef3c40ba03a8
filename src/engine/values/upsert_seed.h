// The document an upsert starts from when its filter matched nothing.
#pragma once

#include <string>

#include "bson/value.h"
#include "common/result.h"

namespace nimbat::engine {

// The plain equality fields of a filter: fields not starting with "$" whose value is not an
// operator document. Dotted names are copied as one field name.
bson::Document upsert_seed_from_query(const bson::Document& filter);

// The document an upsert inserts before its update applies: the plain equality fields above, a
// dotted name written as the path it names ({"a.b": 1} gives {a: {b: 1}}, "a.0" a field "0"), so
// that the new document matches the filter it was made from; a field holding "a.b" would not, and
// every repeat of the upsert would insert another document. Two names of which one names the other
// or a part of it ("a" and "a.b") would both have to be written at one place: that fails with the
// text "cannot infer query fields to set, path 'a' is matched twice" (or "..., both paths 'a' and
// 'a.b' are matched").
Result<bson::Document, std::string> upsert_seed_document(const bson::Document& filter);

}  // namespace nimbat::engine

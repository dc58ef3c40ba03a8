// The document an upsert starts from when its filter matched nothing.
#pragma once

#include "bson/value.h"

namespace nimbat::engine {

// The plain equality fields of a filter: fields not starting with "$" whose value is not an
// operator document. Dotted names are copied as one field name.
bson::Document upsert_seed_from_query(const bson::Document& filter);

}  // namespace nimbat::engine

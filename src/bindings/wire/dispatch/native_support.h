// What the requests answered without the GIL (native_dispatch.h) share: documents read as the
// dispatcher would read them, the connection's own handles, and the reply of a whole first batch.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/client/client_objects.h"
#include "bindings/wire/sessions/context.h"
#include "bson/value.h"

namespace nimbat::py {

// Whether `test` holds for `doc` or for any document nested in it (in fields, arrays, and the
// scopes of code).
bool any_document(const bson::Document& doc,
                  const std::function<bool(const bson::Document&)>& test);

// Whether a key repeats in one document. The dispatcher reads a request into dicts, which keep
// one value of a repeated key: a request served natively must not keep both.
bool has_repeated_key(const bson::Document& doc);

// The collection `coll` of `db` as the connection's handle of it holds it, or nullopt when the
// connection has not opened it yet (the dispatcher opens it). Its fields are copied under the
// handle cache's lock, which keeps the handle while it is held.
std::optional<CollectionData> opened_collection(ContextData& data, const std::string& db,
                                                std::string_view coll);

// {cursor: {id: 0, ns, firstBatch: batch}, ok: 1.0}: a whole result, no cursor left open.
bson::Document first_batch_reply(const std::string& ns, bson::Array batch);

}  // namespace nimbat::py

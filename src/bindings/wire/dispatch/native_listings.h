// listCollections and listIndexes answered on the connection's thread without the GIL
// (native_dispatch.h), when the whole listing fits the first batch so that no cursor is left open.
//
// The reply is the dispatcher's, entry for entry and byte for byte:
//   listCollections: the database's collections in name order, each
//     {name, type: "collection", options, info: {readOnly: false, uuid}} ({name, type} with
//     nameOnly), options as the stored options show them (collection_validation.h), uuid the
//     name-based (SHA-1) UUID of "{db}.{coll}"; a `filter` is matched against each entry by the
//     engine's matcher, as the dispatcher matches it;
//   listIndexes: the `_id` index, then the catalogue's definitions in catalogue order, each
//     {v: 2, key, name, ns, unique/sparse when set, expireAfterSeconds, partialFilterExpression,
//     collation, type when given};
// under {cursor: {id: 0, ns: "{db}.$cmd.listCollections" or "{db}.$cmd.listIndexes.{coll}",
// firstBatch}, ok: 1.0}. Both read the last commit, as the dispatcher does while no transaction
// is open on the client.
//
// What goes the dispatcher's way, with nothing done: a database the connection holds no handle
// of yet, a transaction open on the client or the connection, a closed client; a listing that
// does not fit the first batch (more entries than batchSize, or more than a batch's bytes), a
// batchSize that is not a positive Int32 or Int64, a `cursor` with other fields; a filter that is
// not a document, null or empty, that repeats a key, names $where or that the matcher refuses, or
// whose match of an entry fails; a nameOnly that is not a boolean, a number or null; for
// listIndexes, a name that is not a text, a namespace the rules refuse and a collection that is
// not there; any entry that repeats a key, a name that is not UTF-8, and every failure to read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bson/raw.h"
#include "bson/value.h"

namespace nimbat::py {

struct ContextData;

enum class NativeListingKind { COLLECTIONS, INDEXES };

// A listing command as its request gives it.
struct NativeListingRequest {
  NativeListingKind kind = NativeListingKind::COLLECTIONS;
  std::string_view collection;  // listIndexes
  std::optional<bson::RawDocument> filter;
  bool name_only = false;
  int64_t batch_size = 101;  // the dispatcher's when the request gives none
  bool seen_filter = false;
  bool seen_name_only = false;
  bool seen_authorized = false;
  bool seen_cursor = false;
};

// The listing command a request's first field `name` (with value `command`) names, or nullopt
// when it names none served here.
std::optional<NativeListingRequest> native_listing_command(std::string_view name,
                                                           const bson::RawElement& command);

// Reads one of the listing command's own fields into `request`; false for a field or a value the
// dispatcher must read.
bool read_listing_field(const bson::RawElement& field, NativeListingRequest& request);

// The reply to `request` on database `db` before it is stamped, or nullopt for the dispatcher's
// way. Reads only, and counts nothing.
std::optional<bson::Document> native_listing_reply(ContextData& data, const std::string& db,
                                                   const NativeListingRequest& request);

}  // namespace nimbat::py

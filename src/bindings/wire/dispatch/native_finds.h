// find and getMore answered on the connection's thread without the GIL (native_dispatch.h).
//
// The find reads the last commit, as the dispatcher's does for a command that takes part in no
// transaction, through the same engine steps: the collection's find iterator (its plan chosen as
// for every find, an `_id` equality read by its keys), sorted when it asks for it, skip and limit
// taken off its stream, and each document handed out as its stored BSON. The first batch is cut as
// the dispatcher's cursor registry cuts it:
//   - a plain find: at most batchSize documents (101 when it gives none); the cursor closes only
//     when the result ends before the batch is full, so a result of batchSize documents or more
//     leaves a cursor open;
//   - singleBatch, or a negative limit (one batch of at most |limit| documents): everything up to
//     the limit, and no cursor;
//   - either way, at most MAX_BATCH_BYTES of documents (a single batch that would pass them is
//     left to the dispatcher).
// A result that goes on past its first batch leaves a cursor in the connection's cursor registry
// as the dispatcher's find leaves one (its namespace, batch size, owner, session; it is listed,
// killed and expired as any other), whose source is the parked engine iterator itself
// (registries.h: open_native_cursor), with nothing of Python in it. The reply is the
// dispatcher's byte for byte: {cursor: {id, ns, firstBatch}, ok: 1.0}, stamped.
//
// getMore of such a cursor is answered here too, by the same rules as the dispatcher's: the batch
// holds at most batchSize documents (without one, as many as fit 16 MiB), the cursor ends when
// its result does, and the reply is {cursor: {id, ns, nextBatch}, ok: 1.0}. The dispatcher keeps
// every getMore of a cursor it made (its source is Python), every field but collection and
// batchSize (maxTimeMS, comment, ...), an id or a batchSize that is not an Int32 or Int64 (or not
// positive), a namespace other than the cursor's, a cursor another getMore is working on, and a
// read that fails, whose documents the cursor keeps for the dispatcher's getMore, which continues
// natively made cursors too (cursor_registry.cc) and answers the failure as it answers its own.
//
// The dispatcher keeps:
//   - every find field but filter, skip, limit, batchSize, singleBatch, projection and sort
//     (hint, collation, min, max, let, comment, maxTimeMS, readConcern, allowDiskUse, tailable,
//     ...), a field given twice, and a value it reads otherwise or refuses (a negative skip, a
//     batchSize of 0, a limit that is not a whole number, ...); null is read as absent, as there;
//   - a projection that does more than keep or drop whole top-level fields (raw_projection.h);
//     one that does only that is applied to each document's stored bytes, the first batch's and
//     its cursor's;
//   - a sort that is not a non-empty document of at most 32 {path: non-zero number} ({$meta:
//     ...}, $natural, a list, a path given twice), and a sort whose documents would pass the
//     server's limit for blocking sorts (internalQueryExecMaxBlockingSortBytes) or the room of the
//     server's pool: the dispatcher's sort spills them to disk, or refuses. A sort served here
//     reads every match, holds only the best skip + limit with a limit, and orders them as the
//     dispatcher's sort does (each path read as its path reading reads the decoded document: an
//     array is one value, null counts as missing; ties keep the plan's order); the cursor holds the
//     rest;
//   - a collection whose handle the connection has not opened yet, a reserved or `system.` name
//     (system.profile is the profiler's), and every read while a transaction is open on the
//     client or on the connection (the read could belong to it);
//   - filters the engine refuses, that name $where, or whose keys repeat at any level;
//   - every failure to read but a stop (killOp, its client gone), which is answered by why as the
//     dispatcher answers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/wire/codec/message.h"
#include "bindings/wire/dispatch/native_support.h"
#include "bindings/wire/sessions/native_cursor_source.h"
#include "bindings/wire/sessions/raw_projection.h"
#include "bson/raw.h"
#include "engine/aggregation/memory_budget.h"

namespace nimbat::py {

// One key of a find's sort: the dotted path read from each document, and its direction.
struct NativeSortKey {
  std::string_view path;
  bool descending = false;
};

// A find as its request gives it.
struct NativeFindRequest {
  std::string_view collection;
  std::optional<bson::RawDocument> filter;  // none: every document
  int64_t skip = 0;
  int64_t limit = 0;  // 0: none; below 0: one batch of at most |limit|
  std::optional<int64_t> batch_size;
  bool single_batch = false;
  // Whole top-level fields kept or dropped (raw_projection.h); none: every field.
  std::shared_ptr<const RawProjection> projection;
  std::vector<NativeSortKey> sort;  // none: the plan's order
  uint32_t fields_read = 0;         // the command's own fields met so far, one bit each
};

// The find a request's first field `name` (with value `command`) names, or nullopt when it is not
// a find served here.
std::optional<NativeFindRequest> native_find_command(std::string_view name,
                                                     const bson::RawElement& command);

// Reads one of find's own fields into `request`; false for a field or a value the dispatcher must
// read.
bool read_native_find_field(const bson::RawElement& field, NativeFindRequest& request);

// The stamped reply to `request` on database `db`, with the dispatcher's bookkeeping done (the
// session `session_key` touched and held while it runs, the operation listed as a query, the
// opcounters, top, the slow-operation log); or nullopt with nothing counted, for the dispatcher's
// way. `msg` is the request, as the operation list shows it.
std::optional<std::vector<uint8_t>> native_find_reply(ContextData& data, const std::string& db,
                                                      const std::optional<std::string>& session_key,
                                                      const NativeFindRequest& request,
                                                      const wire::OpMsg& msg);

// A first batch read without the GIL: the documents' BSON, and, when the result goes on past it,
// what its cursor continues from and the bytes that keeps in memory until it ends.
struct NativeFirstBatch {
  std::vector<std::vector<uint8_t>> docs;
  std::unique_ptr<cursors::NativeCursorSource> rest;  // none: the result ends in this batch
  size_t held_bytes = 0;
  // An error reply answered instead of the batch: the command is refused.
  std::optional<bson::Document> refusal;
  // A sort's room in the server's pool for the documents it answers, kept until the reply is made
  // and the cursor (whose own table bounds what it keeps) has the rest.
  std::optional<engine::PoolShare> room;
};

// The stamped reply {cursor: {id, ns, firstBatch}, ok: 1.0} to a command of namespace `ns` whose
// first batch `read` gives (nullopt: the dispatcher's way), run and counted as run_natively runs
// it (stopped reads answered by why). A result that goes on leaves a cursor of `batch_size` in
// the connection's registry (open_native_cursor), killed at once when no client hears of it.
std::optional<std::vector<uint8_t>> native_first_batch_reply(
    ContextData& data, const std::optional<std::string>& session_key, const std::string& ns,
    const wire::OpMsg& msg, const NativeFiling& filing, uint64_t batch_size,
    const std::function<std::optional<NativeFirstBatch>()>& read);

// A getMore as its request gives it.
struct NativeGetMoreRequest {
  uint64_t id = 0;
  std::string_view collection;
  std::optional<uint64_t> batch_size;  // none: what fits a reply
  uint32_t fields_read = 0;            // the command's own fields met so far, one bit each
};

// The getMore a request's first field `name` (with value `command`) names, or nullopt when it is
// not one served here.
std::optional<NativeGetMoreRequest> native_get_more_command(std::string_view name,
                                                            const bson::RawElement& command);

// Reads one of getMore's own fields into `request`; false for a field or a value the dispatcher
// must read.
bool read_native_get_more_field(const bson::RawElement& field, NativeGetMoreRequest& request);

// The stamped reply to `request` on database `db`, with the dispatcher's bookkeeping done (as
// native_find_reply's, filed as a getMore); or nullopt with nothing counted, for the dispatcher's
// way.
std::optional<std::vector<uint8_t>> native_get_more_reply(
    ContextData& data, const std::string& db, const std::optional<std::string>& session_key,
    const NativeGetMoreRequest& request, const wire::OpMsg& msg);

}  // namespace nimbat::py

// aggregate answered on the connection's thread without the GIL (native_dispatch.h).
//
// The pipeline runs in the engine's executor as the dispatcher's engine path runs it, on the last
// commit: its leading $match stages become the filter of the find it reads (so an index can serve
// them), the rest run over that find's documents under internalQueryExecMaxBlockingSortBytes and
// allowDiskUse (true when not given), and each result goes out as its BSON. A pipeline of
// streaming stages only is read as its cursor's batches ask; any other is run to its end at once
// and its results kept as BSON. The first batch is cut as the dispatcher's cursor registry cuts
// it (cursor.batchSize documents, 101 when it gives none, and at most 16 MiB of them); results
// that go on past it leave a cursor in the connection's registry whose source is the stream or
// the kept results (registries.h: open_native_cursor), continued by getMore without the GIL
// (native_finds.h). The reply is the dispatcher's byte for byte.
//
// Served: {aggregate: <collection>, pipeline, cursor: {batchSize}, allowDiskUse} with the generic
// fields the other native commands take, over a collection that exists and that the connection
// has opened, outside transactions, with stages the dispatcher runs as they stand: $match (a
// filter the engine takes, with no $where), $project, $addFields, $set, $unset, $unwind,
// $replaceRoot, $replaceWith, $redact, $skip and $limit (whole numbers), $sort (keys of direction
// 1 or -1), $group, $count, $sortByCount, $bucket, $bucketAuto, $facet, $sample, $lookup,
// $graphLookup, $unionWith and $setWindowFields, the nested pipelines by the same rules.
//
// The dispatcher keeps every other field (explain, hint, let, collation, comment, maxTimeMS,
// readConcern, writeConcern, bypassDocumentValidation, ...), a batchSize of 0 or of another kind,
// an aggregate over a whole database, every other stage ($out and $merge, which write; the stages
// its handler answers itself, such as $collStats and $changeStream; $geoNear, $documents, ...),
// a key repeated at any level of a stage, a collection that does not exist (the dispatcher runs
// the stages over no documents without making it) or is a view, and a pipeline whose run fails or
// is refused, or whose results are more than a cursor may keep or hold a document larger than a
// result may be: the dispatcher runs it again and answers it as it does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/wire/codec/message.h"
#include "bson/raw.h"

namespace nimbat::py {

struct ContextData;

// An aggregate as its request gives it.
struct NativeAggregateRequest {
  std::string_view collection;
  std::optional<bson::RawDocument> pipeline;  // none: no stages
  std::optional<int64_t> batch_size;
  bool allow_disk_use = true;
  uint32_t fields_read = 0;  // the command's own fields met so far, one bit each
};

// The aggregate a request's first field `name` (with value `command`) names, or nullopt when it
// is not one served here.
std::optional<NativeAggregateRequest> native_aggregate_command(std::string_view name,
                                                               const bson::RawElement& command);

// Reads one of aggregate's own fields into `request`; false for a field or a value the dispatcher
// must read.
bool read_native_aggregate_field(const bson::RawElement& field, NativeAggregateRequest& request);

// The stamped reply to `request` on database `db`, with the dispatcher's bookkeeping done (as
// native_find_reply's, filed as an aggregate); or nullopt with nothing counted, for the
// dispatcher's way.
std::optional<std::vector<uint8_t>> native_aggregate_reply(
    ContextData& data, const std::string& db, const std::optional<std::string>& session_key,
    const NativeAggregateRequest& request, const wire::OpMsg& msg);

}  // namespace nimbat::py

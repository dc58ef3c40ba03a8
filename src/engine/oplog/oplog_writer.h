// The single writer of oplog rows.
//
// Every write the engine makes to a collection opened with an oplog leaves one record in that
// collection's oplog table (record layout: oplog_entry.h; key layout: oplog_key.h): one per
// inserted, updated or deleted document and one per index created or dropped. The row is written
// through a cursor of the collection's backend, so it joins the buffered transaction the write
// runs in and commits or vanishes with the document's own rows.
//
// The record's change event goes to the collection's listeners only once the write is durable:
// inside a buffered transaction it waits for that transaction's commit (an abort drops it);
// outside one the row commits at once and the event follows it. The listeners registered when the
// write commits get it. A write made while nobody listens keeps nothing for its event but its key's
// time; should a listener come before the commit, the committed row is read back for it. From
// before its first key is drawn until its events are out (or it was given up), the transaction is
// announced as pending once per oplog table, so that listeners hand out the events of later keys
// only after its own (change_events.h).
//
// `doc_id` and the payload are stored as they come back from their JSON form (see json_bridge.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/storage/collection.h"

namespace nimbat::engine {

// Writes one record for `op` ("insert", "update", "delete", "index_create", "index_drop").
// Nothing happens for an internal write or a collection without oplog settings. Failures are
// EngineError Other carrying the OplogError's text ("Oplog storage error: ...", "Oplog
// serialization error: ..."); then no event is published.
Status<EngineError> append_oplog_record(const Collection& collection, std::string_view op,
                                        const bson::Value& doc_id,
                                        const std::optional<bson::Document>& payload, bool internal,
                                        std::optional<std::vector<std::string>> changed_fields);
// The same with the payload borrowed; `payload_bytes`, when not empty, must be the encoding of
// `*payload` (a caller that has just stored the document passes it so it is not encoded again).
Status<EngineError> append_oplog_record(const Collection& collection, std::string_view op,
                                        const bson::Value& doc_id, const bson::Document* payload,
                                        std::span<const uint8_t> payload_bytes, bool internal,
                                        std::optional<std::vector<std::string>> changed_fields);

}  // namespace nimbat::engine

#include "engine/oplog/oplog_writer.h"

#include <chrono>
#include <memory>

#include "bson/codec.h"
#include "engine/oplog/change_events.h"
#include "engine/oplog/json_bridge.h"
#include "engine/oplog/oplog_entry.h"
#include "engine/oplog/oplog_key.h"
#include "engine/values/clock.h"

namespace nimbat::engine {
namespace {

EngineError oplog_failure(const OplogError& error) {
  if (const BackendError* cause = error.backend()) {
    return EngineError::other_caused_by(error.to_string(), *cause);
  }
  return EngineError::other(error.to_string());
}

}  // namespace

Status<EngineError> append_oplog_record(const Collection& collection, std::string_view op,
                                        const bson::Value& doc_id, const bson::Document* payload,
                                        std::span<const uint8_t> payload_bytes, bool internal,
                                        std::optional<std::vector<std::string>> changed_fields) {
  const std::optional<OplogSettings>& settings = collection.oplog();
  if (internal || !settings) return {};

  // A payload nested past the encoder's limit cannot be stored; refuse it before converting it.
  if (payload && payload_bytes.empty()) {
    if (auto size = bson::encoded_size(*payload); !size) {
      return fail(oplog_failure(OplogError::serialization(size.error().message)));
    }
  }

  const TarnBackend& backend = collection.backend();
  const std::shared_ptr<ChangeListenerRegistry>& registry = settings->listeners;
  // A write nobody watches keeps nothing for an event (a bulk insert would otherwise hold a second
  // copy of every record until its commit).
  const bool listening = registry && registry->size() > 0;
  auto key = next_oplog_key(backend, settings->table_name);
  if (!key) return fail(oplog_failure(key.error()));
  // From the draw of its key until the write has published or was given up (the action below
  // runs or is dropped), listeners hold back the events of later keys: this write may still
  // commit before them.
  std::shared_ptr<const void> pending;
  if (registry) pending = ChangeListenerRegistry::pending_write(registry, settings->ns, *key);

  OplogRecordParts parts;
  parts.ts = now_seconds();
  parts.ns = settings->ns;
  parts.op = op;
  parts.doc_id = &doc_id;
  parts.payload = payload;
  parts.payload_bytes = payload_bytes;
  parts.changed_fields = changed_fields ? &*changed_fields : nullptr;
  parts.node_id = settings->node_id ? &*settings->node_id : nullptr;
  auto bytes = encode_oplog_record(parts);
  if (!bytes) return fail(oplog_failure(OplogError::serialization(bytes.error().message)));

  // The event is made only if someone listens when the write has committed. When doc_id and the
  // payload are stored as they are, the record itself reads back as the entry; otherwise the
  // entry is made now, from the values as they went in.
  std::optional<OplogEntry> entry;
  if (listening &&
      !(survives_json_round_trip(doc_id) && (!payload || survives_json_round_trip(*payload)))) {
    entry.emplace();
    entry->ts = parts.ts;
    entry->ns = settings->ns;
    entry->op = std::string(op);
    entry->doc_id = bson_to_json(doc_id);
    if (payload) entry->payload = bson_to_json(*payload);
    entry->internal = false;
    entry->changed_fields = std::move(changed_fields);
    entry->node_id = settings->node_id;
  }

  // Straight to the backend, the record moved in unless a listener still needs it: a cursor
  // would copy it twice more.
  ByteView key_bytes = as_bytes(*key);
  Bytes stored = std::move(*bytes);
  // Listeners read the record after the commit: they get a copy, the table takes the bytes.
  std::optional<Bytes> published;
  if (listening) published = stored;
  if (auto inserted =
          backend.apply(settings->table_name,
                        TxnOp::put(Bytes(key_bytes.begin(), key_bytes.end()), std::move(stored)));
      !inserted) {
    return fail(oplog_failure(OplogError(inserted.error())));
  }

  if (registry) {
    backend.after_commit([registry, pending = std::move(pending), entry = std::move(entry),
                          record = std::move(published), key = std::move(*key),
                          storage = backend.database(), table = settings->table_name] {
      if (entry) return publish_change_event(*registry, *entry, key);
      if (registry->size() == 0) return;
      if (record) {
        if (auto stored = decode_oplog_entry(*record))
          publish_change_event(*registry, *stored, key);
        return;
      }
      // A listener came after the write began: the committed row is the event.
      auto row = TarnBackend(storage).get(table, as_bytes(key));
      if (!row || !*row) return;
      if (auto stored = decode_oplog_entry((*row)->value())) {
        publish_change_event(*registry, *stored, key);
      }
    });
  }
  return {};
}

Status<EngineError> append_oplog_record(const Collection& collection, std::string_view op,
                                        const bson::Value& doc_id,
                                        const std::optional<bson::Document>& payload, bool internal,
                                        std::optional<std::vector<std::string>> changed_fields) {
  return append_oplog_record(collection, op, doc_id, payload ? &*payload : nullptr, {}, internal,
                             std::move(changed_fields));
}

}  // namespace nimbat::engine

#include "engine/oplog/oplog_writer.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <utility>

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

// The change events of one transaction's oplog writes: per oplog table it writes (one, mostly),
// the announcement that holds later keys back until the transaction settles, and the writes
// nobody listened to when they were made. Those cost one number each (a key's time names its row,
// as no two keys of a table share a time) and publish nothing unless a listener has come by the
// commit; then their committed rows are read back. Writes made while someone listened published
// through after-commit actions of their own, which run before `committed`, so every event of the
// transaction is out before it settles.
class TransactionEvents final : public TransactionCompanion {
 public:
  struct Stream {
    std::shared_ptr<ChangeListenerRegistry> registry;
    std::string table;
    PendingWrite pending;
    bool drew = false;                    // whether `pending` knows the first key
    std::vector<uint64_t> unheard_times;  // rising
  };

  explicit TransactionEvents(std::shared_ptr<tarn::Database> storage)
      : storage_(std::move(storage)) {}

  // The stream of `settings`' oplog table, announced when this is its first write.
  Stream& stream(const OplogSettings& settings) {
    for (Stream& stream : streams_) {
      if (stream.registry == settings.listeners && stream.table == settings.table_name) {
        return stream;
      }
    }
    return streams_.emplace_back(Stream{settings.listeners,
                                        settings.table_name,
                                        PendingWrite(settings.listeners, settings.ns),
                                        false,
                                        {}});
  }

  void committed() override {
    for (Stream& stream : streams_) {
      if (!stream.unheard_times.empty() && stream.registry->size() > 0) publish_unheard(stream);
      stream.pending.settle();
    }
  }

 private:
  // A listener came after some writes began: their committed rows are their events. Rows of
  // other transactions between them are skipped; they publish on their own.
  void publish_unheard(const Stream& stream) const {
    const std::vector<uint64_t>& times = stream.unheard_times;
    const std::string from = oplog_time_prefix(times.front());
    tarn::Bound end = tarn::Bound::unbounded();
    std::string to;
    if (times.back() != std::numeric_limits<uint64_t>::max()) {
      to = oplog_time_prefix(times.back() + 1);
      end = tarn::Bound::excluded(as_bytes(to));
    }
    TarnCursor cursor = TarnBackend(storage_).open_cursor(stream.table);
    if (!cursor.seek(tarn::Bound::included(as_bytes(from)), end)) return;
    auto wanted = times.begin();
    while (wanted != times.end()) {
      auto row = cursor.next_view();
      if (!row || !*row) return;
      const std::string_view key = as_text((*row)->key);
      const std::optional<uint64_t> time = oplog_key_time(key);
      if (!time) continue;
      wanted = std::lower_bound(wanted, times.end(), *time);
      if (wanted == times.end() || *wanted != *time) continue;
      if (auto entry = decode_oplog_entry((*row)->value)) {
        publish_change_event(*stream.registry, *entry, key);
      }
    }
  }

  std::shared_ptr<tarn::Database> storage_;
  std::vector<Stream> streams_;
};

// The address names the oplog's companion of a buffered transaction.
constexpr char EVENTS_TAG = 0;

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

  // The write's transaction is announced before it draws its first key, and settles once its
  // events are out (the companion's `committed`) or it was given up (the companion dropped).
  // Outside a buffered transaction the write is a transaction of its own.
  TransactionEvents::Stream* stream = nullptr;
  std::optional<TransactionEvents> alone;
  if (registry) {
    auto* events = static_cast<TransactionEvents*>(backend.companion(&EVENTS_TAG));
    if (!events && backend.in_transaction()) {
      events = static_cast<TransactionEvents*>(backend.attach_companion(
          &EVENTS_TAG, std::make_unique<TransactionEvents>(backend.database())));
    }
    if (!events) events = &alone.emplace(backend.database());
    stream = &events->stream(*settings);
  }

  auto time = next_oplog_time(backend, settings->table_name);
  if (!time) return fail(oplog_failure(time.error()));
  auto random = random_bytes_16();
  if (!random) return fail(oplog_failure(random.error()));
  std::string key = format_oplog_key(*time, *random);
  if (stream && !stream->drew) {
    stream->pending.drew(key);
    stream->drew = true;
  }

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

  // The event is made only if someone listens when the write is made. When doc_id and the payload
  // are stored as they are, the record itself reads back as the entry; otherwise the entry is made
  // now, from the values as they went in.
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
  ByteView key_bytes = as_bytes(key);
  Bytes stored = std::move(*bytes);
  // Listeners read the record after the commit: they get a copy, the table takes the bytes.
  std::optional<Bytes> published;
  if (listening && !entry) published = stored;
  if (auto inserted =
          backend.apply(settings->table_name,
                        TxnOp::put(Bytes(key_bytes.begin(), key_bytes.end()), std::move(stored)));
      !inserted) {
    return fail(oplog_failure(OplogError(inserted.error())));
  }

  if (listening) {
    backend.after_commit(
        [registry, entry = std::move(entry), record = std::move(published), key = std::move(key)] {
          if (entry) return publish_change_event(*registry, *entry, key);
          if (auto stored = decode_oplog_entry(*record))
            publish_change_event(*registry, *stored, key);
        });
  } else if (stream) {
    stream->unheard_times.push_back(*time);
  }
  if (alone) alone->committed();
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

/*
 * Lets a request be answered straight from C++ or, by an empty or null result, be left to the
 * dispatcher. A read goes through native_read_target, which checks the namespace and filter,
 * copies the connection's collection handle and then looks for open transactions, since that check
 * needs the handle's transaction slot. run_natively wraps the work itself with session, listing,
 * counters and timing, and first_batch_reply and stamped turn a result into reply bytes. The
 * shared state is in ContextData and the handles it keeps; its locks are taken one at a time, and
 * what is needed is copied out before each is released.
 */
#include "bindings/wire/dispatch/native_support.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "bindings/client/client_objects.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/dispatch/command_replies.h"
#include "bindings/wire/dispatch/instrumentation.h"
#include "bindings/wire/protocol/namespace_rules.h"
#include "bindings/wire/services/logical_clock.h"
#include "bindings/wire/services/opcounters.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/registries.h"
#include "bindings/wire/sessions/session_key.h"
#include "bson/codec.h"
#include "engine/query/matcher.h"
#include "engine/storage/collection.h"

namespace nimbat::py {

// The result is a view that owns nothing, so it is good only while the text it was read from stays
// in place.
std::optional<std::string_view> name_text(const bson::RawElement& element) {
  if (element.kind != bson::Kind::String) return std::nullopt;
  auto text = element.as_string();
  if (!text) return std::nullopt;
  return *text;
}

std::optional<std::string> uuid_session_key(const bson::RawElement& lsid) {
  if (lsid.kind != bson::Kind::Document) return std::nullopt;
  const std::optional<bson::RawDocument> doc = lsid.as_document();
  if (!doc) return std::nullopt;
  std::optional<bson::RawBinary> id;
  // Kept apart from `id`, which stays empty when the first id is not binary: {id: 1, id: <uuid>}
  // must still be refused as a repeat.
  bool seen = false;
  auto it = doc->iter();
  while (true) {
    auto field = it.next();
    // Two layers: an empty outer result means the bytes could not be read, an empty inner one
    // means the document has ended. The loop runs to the end even after id is found, so a broken
    // or repeated field behind it is still noticed.
    if (!field) return std::nullopt;
    if (!*field) break;
    if ((*field)->key != "id") continue;
    if (seen) return std::nullopt;
    seen = true;
    id = (*field)->as_binary();
  }
  // uuid_text gets a bare pointer with no length, so the 16 bytes must be established before the
  // call.
  if (!id || id->subtype != 4 || id->bytes.size() != 16) return std::nullopt;
  return uuid_text(id->bytes.data());
}

namespace {

// Recurses together with any_document. An array is not itself given to `test`, only the documents
// inside it: for {a: [[{b: 1}]]} the test sees the outer document and {b: 1}. Other values hold no
// documents and give false.
bool any_value(const bson::Value& value, const std::function<bool(const bson::Document&)>& test) {
  if (const bson::Document* doc = value.as_document()) return any_document(*doc, test);
  if (const bson::Array* array = value.as_array()) {
    for (const bson::Value& item : *array) {
      if (any_value(item, test)) return true;
    }
    return false;
  }
  if (const auto* code = value.get_if<bson::JavaScriptCodeWithScope>()) {
    return any_document(code->scope, test);
  }
  return false;
}

}  // namespace

bool any_document(const bson::Document& doc,
                  const std::function<bool(const bson::Document&)>& test) {
  // The outer document is tested before its fields, and the first hit ends the walk.
  if (test(doc)) return true;
  for (const bson::Element& field : doc.fields()) {
    if (any_value(field.value, test)) return true;
  }
  return false;
}

bool has_repeated_key(const bson::Document& doc) {
  const auto& fields = doc.fields();
  // Up to 16 fields are compared pairwise, at most 16 * 15 / 2 = 120 comparisons with no
  // allocation; larger documents use a hash set to avoid quadratic cost. Only this document's own
  // keys are looked at, so callers that care about nested ones pass this function to any_document.
  if (fields.size() <= 16) {
    for (size_t i = 0; i < fields.size(); ++i) {
      for (size_t j = i + 1; j < fields.size(); ++j) {
        if (fields[i].key == fields[j].key) return true;
      }
    }
    return false;
  }
  // Holds views into the document's keys, so `doc` must not change while the set is in use.
  std::unordered_set<std::string_view> seen;
  for (const bson::Element& field : fields) {
    if (!seen.insert(field.key).second) return true;
  }
  return false;
}

bool runs_as_it_stands(const bson::Document& filter) {
  // The tests run in this order and stop at the first failure, so the engine is asked only about a
  // filter without repeated keys or $where. A $where key counts at any depth, not just at the top.
  return !any_document(filter, has_repeated_key) &&
         !any_document(filter, [](const bson::Document& doc) { return doc.contains("$where"); }) &&
         !engine::filter_error(filter);
}

namespace {

// The fields of database handle `handle` (one the context keeps), or null when it is not a
// TarnLocalDB.
DbData* tarn_db_data(PyObject* handle) {
  PyTypeObject* type = tarn_local_db_type();
  // The exact type is required, so an instance of a subclass is refused too. This has to come
  // before DbObject::of, which reads the handle as a DbObject.
  if (type == nullptr || Py_TYPE(handle) != type) return nullptr;
  return &DbObject::of(handle)->data;
}

}  // namespace

DbData* opened_database(ContextData& data, const std::string& db) {
  PyObject* handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(data.dbs_mutex);
    auto it = data.dbs.find(db);
    if (it == data.dbs.end()) return nullptr;
    // Only the pointer leaves the lock, with no reference taken; it stays valid because the
    // context keeps its handles. A change that lets handles be dropped from the map would break
    // this.
    handle = it->second.get();
  }
  return tarn_db_data(handle);
}

std::shared_ptr<engine::Database> opened_client_database(ContextData& data) {
  PyObject* handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(data.dbs_mutex);
    if (data.dbs.empty()) return nullptr;
    // Only the first handle is tried: if it is not a TarnLocalDB the result is null, whatever the
    // others are.
    handle = data.dbs.begin()->second.get();
  }
  DbData* db = tarn_db_data(handle);
  if (db == nullptr || !db->txn_slot || db->txn_slot->client_closed.load()) return nullptr;
  // Returned as a shared_ptr, so the caller shares ownership of the database while it works, even
  // if the client is closed just after the check above.
  return db->database;
}

bool outside_transactions(ContextData& data, const WireTransactionSlot& slot) {
  {
    std::lock_guard<std::mutex> lock(data.transactions_mutex);
    if (!data.session_transactions.empty()) return false;
  }
  // The answer holds only for the moment it is taken, as no lock outlives the call. Writes
  // therefore look at the slot again in commit_batch, with its mutex held.
  return !slot.client_closed.load() && !slot.has_open.load();
}

std::optional<CollectionData> opened_collection(ContextData& data, const std::string& db,
                                                std::string_view coll) {
  DbData* db_data = opened_database(data, db);
  PyTypeObject* coll_type = tarn_local_collection_type();
  if (db_data == nullptr || coll_type == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> lock(db_data->cache_mutex);
  auto it = db_data->collection_cache.find(coll);
  if (it == db_data->collection_cache.end() || Py_TYPE(it->second.get()) != coll_type) {
    return std::nullopt;
  }
  const CollectionData& held = CollectionObject::of(it->second.get())->data;
  // Callers dereference txn_slot and node_id without a test of their own, so a handle lacking
  // either must be turned away here.
  if (!held.database || !held.txn_slot || !held.node_id) return std::nullopt;
  // node_id is copied as a pointer to state shared with the handle, so its value must still be
  // read under node_id's own mutex.
  return CollectionData(held.db_name, held.name, held.database, held.listeners, held.txn_slot,
                        held.node_id, held.options);
}

std::optional<NativeReadTarget> native_read_target(ContextData& data, const std::string& db,
                                                   std::string_view coll,
                                                   const std::optional<bson::RawDocument>& query) {
  if (!wire::check_namespace(db, coll) || engine::is_reserved_collection_name(coll) ||
      coll.starts_with("system.")) {
    return std::nullopt;
  }
  // Stays empty when there is no query, and an empty filter matches every document.
  bson::Document filter;
  if (query) {
    auto read = query->to_document();
    if (!read || !runs_as_it_stands(*read)) return std::nullopt;
    filter = std::move(*read);
  }
  std::optional<CollectionData> held = opened_collection(data, db, coll);
  if (!held || !outside_transactions(data, *held->txn_slot)) return std::nullopt;
  // node_id starts empty and is filled in below, where its mutex can be held for just the copy.
  NativeReadTarget target{std::move(*held), std::nullopt, std::move(filter)};
  {
    std::lock_guard<std::mutex> lock(target.coll.node_id->mutex);
    target.node_id = target.coll.node_id->value;
  }
  return target;
}

bson::Document first_batch_reply(const std::string& ns, bson::Array batch) {
  bson::Document cursor;
  cursor.append("id", int64_t{0});
  cursor.append("ns", ns);
  cursor.append("firstBatch", std::move(batch));
  bson::Document reply;
  reply.append("cursor", std::move(cursor));
  reply.append("ok", 1.0);
  return reply;
}

bson::Document reply_stamp() {
  const ClusterTime now = next_cluster_time();
  // Seconds and increment are each cut to 32 bits, the width of the two halves of a BSON
  // timestamp.
  const bson::Timestamp time{static_cast<uint32_t>(now.seconds),
                             static_cast<uint32_t>(now.increment)};
  bson::Document signature;
  signature.append("hash", bson::Binary{0, std::vector<uint8_t>(20, 0)});
  signature.append("keyId", int64_t{0});
  bson::Document cluster_time;
  cluster_time.append("clusterTime", time);
  cluster_time.append("signature", std::move(signature));
  bson::Document stamp;
  stamp.append("operationTime", time);
  stamp.append("$clusterTime", std::move(cluster_time));
  return stamp;
}

std::optional<std::vector<uint8_t>> stamped(bson::Document reply) {
  bson::Document stamp = reply_stamp();
  // Appending keeps the reply's own fields in front: a first batch goes out as cursor, ok,
  // operationTime, $clusterTime.
  for (bson::Element& field : stamp.fields()) {
    reply.append(std::move(field.key), std::move(field.value));
  }
  auto bytes = bson::encode(reply);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bson::Value python_int(int64_t n) {
  // 2147483647 becomes an Int32 and 2147483648 an Int64.
  return n >= INT32_MIN && n <= INT32_MAX ? bson::Value(static_cast<int32_t>(n)) : bson::Value(n);
}

std::optional<bson::Document> run_natively(
    ContextData& data, const std::optional<std::string>& session_key, const std::string& ns,
    const wire::OpMsg& msg, const NativeFiling& filing,
    const std::function<std::optional<bson::Document>(OperationContext&)>& work) {
  OperationContext operation(current_operation(), std::nullopt);
  const OperationScope operating(operation);
  std::unique_ptr<CommandSession> session;  // held until the reply is made
  // Without a session key nothing is touched and the work runs with no session held.
  if (session_key && touch_session_natively(data.session_registry.get(), *session_key, session) !=
                         NativeTouch::HELD) {
    return std::nullopt;
  }
  PyObject* tracker = data.op_tracker.get();
  const std::optional<NativeOp> op =
      start_native_op(tracker, std::string(filing.op_type), ns,
                      std::vector<uint8_t>(msg.body->begin(), msg.body->end()), data.connection_id);
  // Ties the listed operation's kill flag to this run's context. When the operation could not be
  // listed there is no flag, and the work still runs.
  operation.set_limits(op ? op->killed : nullptr, std::nullopt);
  const auto started = SteadyClock::now();
  std::optional<bson::Document> reply;
  {
    // Listed until the work ends, however it ends (a failed allocation ends the connection).
    struct Unlist {
      PyObject* tracker;
      const std::optional<NativeOp>& op;
      ~Unlist() {
        if (op) finish_native_op(tracker, op->id);
      }
    } unlist{tracker, op};
    reply = work(operation);
  }
  const OperationContext::Reason stopped = operation.reason();
  // No reply and no stop reason means `work` declined, so this returns before any counter, top
  // entry or log line. With a stop reason the run goes on to be counted, and the reason's reply
  // replaces whatever `work` returned.
  if (!reply && stopped == OperationContext::Reason::NONE) return std::nullopt;
  if (stopped != OperationContext::Reason::NONE) {
    auto why = bson::decode(stopped_reply_bson(stopped));
    if (!why) return std::nullopt;
    reply = std::move(*why);
  }
  inc_opcounter("command");
  if (filing.counter != nullptr) inc_opcounter(filing.counter);
  // Measured from just after the operation was listed and cut to whole microseconds: 1500900 ns
  // gives 1500. The same figure goes to top and to the slow-operation log.
  const int64_t micros =
      std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - started).count();
  record_top_native(data.top_stats.get(), ns, filing.top_category, micros);
  log_slow_operation(data, filing.name, ns, micros);
  return reply;
}

}  // namespace nimbat::py

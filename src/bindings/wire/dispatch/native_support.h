// What the requests answered without the GIL (native_dispatch.h) share: documents read as the
// dispatcher would read them, the connection's own handles, and the reply of a whole first batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/client/client_objects.h"
#include "bindings/wire/base/operation_context.h"
#include "bindings/wire/codec/message.h"
#include "bindings/wire/sessions/context.h"
#include "bson/raw.h"
#include "bson/value.h"

namespace nimbat::py {

// The text of a String element, or nullopt for any other kind. Symbol and Code elements read as
// text too, but the dispatcher reads them as other values, not as names: a database or collection
// named by one is its to answer.
std::optional<std::string_view> name_text(const bson::RawElement& element);

// The session key of an lsid: a document (not an array, which the dispatcher reads as a list)
// whose `id` is a UUID, Binary subtype 4 of 16 bytes; nullopt for any other value. The document
// may hold other fields, as drivers add some, but only one `id`: the dispatcher's dict keeps the
// last of a repeated key, and which one names the session is its to decide.
std::optional<std::string> uuid_session_key(const bson::RawElement& lsid);

// Marks the command's own field of `bit` met in `met` (one bit a field); whether it is met for the
// first time. A field given twice is the dispatcher's, whose dict keeps the last of its values.
inline bool first_time(uint32_t& met, uint32_t bit) {
  const bool first = (met & bit) == 0;
  met |= bit;
  return first;
}

// Whether `test` holds for `doc` or for any document nested in it (in fields, arrays, and the
// scopes of code).
bool any_document(const bson::Document& doc,
                  const std::function<bool(const bson::Document&)>& test);

// Whether a key repeats in one document. The dispatcher reads a request into dicts, which keep
// one value of a repeated key: a request served natively must not keep both.
bool has_repeated_key(const bson::Document& doc);

// Whether the dispatcher runs `filter` as it stands: no key repeats at any level (its dicts keep
// one), nothing names $where (JavaScript, which it refuses), and the engine takes it.
bool runs_as_it_stands(const bson::Document& filter);

// The connection's handle of database `db`, or null when it holds none yet (the dispatcher makes
// it). The context keeps its handles while it lives, and their fields are never replaced.
DbData* opened_database(ContextData& data, const std::string& db);

// The engine database of the connection's client as a handle the connection opened holds it (every
// handle the context keeps is of that one client, whatever database it names), or null when the
// connection has opened none yet or the client is closed: the dispatcher then reaches the client
// itself.
std::shared_ptr<engine::Database> opened_client_database(ContextData& data);

// Whether no transaction is open on the connection or on the still open client of `slot`: none
// can take a request in, which then reads and makes the last commit as the dispatcher's would.
bool outside_transactions(ContextData& data, const WireTransactionSlot& slot);

// The collection `coll` of `db` as the connection's handle of it holds it, or nullopt when the
// connection has not opened it yet (the dispatcher opens it). Its fields are copied under the
// handle cache's lock, which keeps the handle while it is held.
std::optional<CollectionData> opened_collection(ContextData& data, const std::string& db,
                                                std::string_view coll);

// What a read answered here runs on: the collection as the connection's handle holds it, the node
// id its engine collection is opened with, and the filter as the dispatcher would run it.
struct NativeReadTarget {
  CollectionData coll;
  std::optional<std::string> node_id;
  bson::Document filter;
};

// The target of a read of `coll` in `db` with `query` (none: every document), or nullopt for the
// dispatcher's way: a namespace the rules refuse, a reserved or `system.` name, a filter that does
// not run as it stands, a collection the connection has not opened, a transaction open on the
// client or the connection. Each lock is taken for one step.
std::optional<NativeReadTarget> native_read_target(ContextData& data, const std::string& db,
                                                   std::string_view coll,
                                                   const std::optional<bson::RawDocument>& query);

// A batch stops before a document that would take it past this many bytes of BSON
// (cursor_batches.h): a result that fits under it goes out whole in its first batch.
inline constexpr size_t MAX_BATCH_BYTES = size_t{16} << 20;

// {cursor: {id: 0, ns, firstBatch: batch}, ok: 1.0}: a whole result, no cursor left open.
bson::Document first_batch_reply(const std::string& ns, bson::Array batch);

// The fields every reply ends with: operationTime, then $clusterTime with the same time and the
// unsigned signature, of a cluster time taken now.
bson::Document reply_stamp();

// `reply` stamped (reply_stamp) and encoded; nullopt when it cannot be encoded, which leaves the
// request to the dispatcher.
std::optional<std::vector<uint8_t>> stamped(bson::Document reply);

// A whole number as the dispatcher's replies give a Python int: an Int32 when it fits.
bson::Value python_int(int64_t n);

// How the dispatcher files a command: its type in currentOp, the opcounter counted beside
// "command" (null: none), its category in top, and its name in the slow-operation log.
struct NativeFiling {
  std::string_view op_type;
  const char* counter;
  std::string_view top_category;
  std::string_view name;
};

// Runs `work` as the dispatcher runs a command of namespace `ns`: the session of `session_key`
// touched and held until the reply is made, the operation listed for currentOp and killOp while
// it runs, then counted, timed in top and logged when slow. `work` gives the reply, or nullopt to
// leave the request to the dispatcher with nothing counted; a run its operation stopped (killOp,
// a client gone) is answered by why, as the dispatcher answers it. nullopt as well when the
// session cannot be held here.
std::optional<bson::Document> run_natively(
    ContextData& data, const std::optional<std::string>& session_key, const std::string& ns,
    const wire::OpMsg& msg, const NativeFiling& filing,
    const std::function<std::optional<bson::Document>(OperationContext&)>& work);

}  // namespace nimbat::py

// What the requests answered without the GIL (native_dispatch.h) share: documents read as the
// dispatcher would read them, the connection's own handles, and the reply of a whole first batch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// Whether no transaction is open on the connection or on the still open client of `slot`: none
// can take a request in, which then reads and makes the last commit as the dispatcher's would.
bool outside_transactions(ContextData& data, const WireTransactionSlot& slot);

// The collection `coll` of `db` as the connection's handle of it holds it, or nullopt when the
// connection has not opened it yet (the dispatcher opens it). Its fields are copied under the
// handle cache's lock, which keeps the handle while it is held.
std::optional<CollectionData> opened_collection(ContextData& data, const std::string& db,
                                                std::string_view coll);

// {cursor: {id: 0, ns, firstBatch: batch}, ok: 1.0}: a whole result, no cursor left open.
bson::Document first_batch_reply(const std::string& ns, bson::Array batch);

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

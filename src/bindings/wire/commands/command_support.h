// What the command handlers share beyond helpers.h and the field readers (request_fields.h):
// opening the collection a command names, calling methods of the client objects, and answering
// with a cursor reply whose rest waits in the connection's cursor registry.
//
// All of them need the GIL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/kit/kit.h"
#include "bindings/wire/base/refusals.h"
#include "bindings/wire/commands/helpers.h"

namespace nimbat::py {

// The command's `$db`, "test" when absent or not a str.
Fallible<std::string> command_db(PyObject* command);

// The collection a command names: `$db` (default "test"), the name under `key` (required_name with
// `missing_message`) and the handle from ConnectionContext.get_collection (namespace rules apply).
struct CommandTarget {
  std::string db;
  std::string coll;
  PyRef handle;
};
Fallible<CommandTarget> open_command_target(PyObject* ctx, PyObject* command, const char* key,
                                            std::string_view missing_message);
// As open_command_target with required_field's message.
Fallible<CommandTarget> open_command_target(PyObject* ctx, PyObject* command, const char* key);

// Refuses a filter that asks for server-side JavaScript (`$where`, at the top or inside
// $and/$or/$nor) as BadValue: the server runs none. `filter` may be any object.
FallibleVoid refuse_javascript_filter(PyObject* filter);

// The context's cursor registry; TypeError unless it is a CursorRegistry.
Fallible<PyRef> context_cursor_registry(PyObject* ctx);

// map(callable, iter): the callable applied lazily as the iterator is pulled.
Fallible<PyRef> map_over(PyObject* callable, PyObject* iter);

// {cursor: {id: Int64, ns, <batch_key>: batch}, ok: 1.0}; a change stream's batch also carries
// its position (`post_batch_token`) as postBatchResumeToken.
Fallible<PyRef> cursor_reply(int64_t cursor_id, std::string_view ns, PyObject* batch,
                             const char* batch_key = "firstBatch",
                             PyObject* post_batch_token = nullptr);
// Stores `docs` (a list) with CursorRegistry.create under `ns` and answers with the returned id and
// first batch. A negative batch size reaches the registry as the unsigned number of its bits, so
// the whole result comes at once.
Fallible<PyRef> list_cursor_reply(PyObject* ctx, std::string_view ns, PyObject* docs,
                                  int64_t batch_size);

// A cursor over `iter` (which holds `held_bytes` until it ends) answered with an empty first
// batch, as a batchSize of 0 asks: every document waits for getMore, whose batches without a
// batch size of their own take the find default (101). `source`, the engine iterator under
// `iter`'s wrappers when there is one, is parked after each batch.
Fallible<PyRef> deferred_cursor_reply(PyObject* ctx, const std::string& ns, PyObject* iter,
                                      size_t held_bytes, PyObject* source = nullptr);

// obj.name(), obj.name(arg) and obj.name(a, b, c) as new references.
Fallible<PyRef> call_method(PyObject* obj, const char* name);
Fallible<PyRef> call_method(PyObject* obj, const char* name, PyObject* arg);
Fallible<PyRef> call_method(PyObject* obj, const char* name, PyObject* a, PyObject* b, PyObject* c);

// An index description's `keys` as a new dict {field: value} in key order: a dict is copied, a
// list of [field, value] pairs is read (a field that is not a str is a TypeError), anything else
// gives an empty dict.
Fallible<PyRef> key_document(PyObject* keys);

// The integer under `key` of a statistics dict: 0 when absent, nullopt (no exception set) when
// the value does not convert to an integer.
Fallible<std::optional<int64_t>> stat_int(PyObject* stats, const char* key);

// The reply of an explain: {queryPlanner: `explained` (a collection's explain()), stages: `stages`
// (the stages after the find of an aggregate; left out when null), executionStats: the figures of
// the run under the names drivers show (nReturned, executionTimeMillis, totalKeysExamined,
// totalDocsExamined; left out when `explained` holds none), ok: 1.0}.
Fallible<PyRef> explain_reply(PyObject* explained, PyObject* stages);

// `scale` of a statistics request (dbStats, collStats, $collStats' storageStats; `holder` may be
// any value): every size is divided by it, truncating (averages are not). 1 when absent. A number
// below 1 would divide by zero or blow sizes up, and is refused (BadValue) as the drivers' servers
// refuse it; a value that is no number is refused (TypeMismatch) rather than read as 1.
Fallible<int64_t> stats_scale(PyObject* holder);
// A size as a reply gives it at `scale`, a new int.
PyObject* scaled(int64_t size, int64_t scale);
// A statistic divided by `scale` when it is an int; any other value unchanged.
Fallible<PyRef> scaled_stat(PyObject* value, int64_t scale);
// The index sizes {name: bytes} at `scale` (a value that is no dict unchanged).
Fallible<PyRef> scaled_sizes(PyObject* sizes, int64_t scale);

}  // namespace nimbat::py

// A registry handler over `Fallible<PyRef> body(ctx, command)`, for commands that read no document
// sequences.
#define NB_HANDLER(handler, body)                                                \
  PyObject* handler(PyObject* ctx, PyObject* command, PyObject* /*sequences*/) { \
    return NB_TRY_PY(body(ctx, command)).release();                              \
  }

// Registry entries: The wire protocol: message codec, server, service classes, sessions and
// transactions.
//
// Each name keeps its exact Python surface (signature, docstring, argument binding) and raises
// NotImplementedError until its implementation lands: replace `not_available` in its entry by the
// body, or a class's placeholder getter by the class's own type getter.
#include "bindings/registry/registry.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/python_codec.h"
#include "bindings/wire/commands/registry.h"
#include "bindings/wire/dispatch/dispatch.h"
#include "bindings/wire/server/server.h"
#include "bindings/wire/services/logical_clock.h"
#include "bindings/wire/services/opcounters.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/registries.h"
#include "bindings/wire/sessions/transactions.h"

namespace nimbat::py {
namespace {

// --- functions ---------------------------------------------------------------------------------
NB_DOC(kDecodeHeaderDoc, "decode_header", "decode_header(data)\n--\n\n");
// CPython splits such text at the `--` line: what stands before it becomes `__text_signature__`,
// what follows the blank line becomes `__doc__`. Nothing follows here, so only the signature is
// visible from Python.
NB_DOC(kDecodeMsgDoc, "decode_msg", "decode_msg(data)\n--\n\n");
// The default belongs to the public signature: encode_msg(7, 3, doc) is the same call as
// encode_msg(7, 3, doc, False).
NB_DOC(kEncodeMsgDoc, "encode_msg",
       "encode_msg(request_id, response_to, doc, include_checksum=False)\n--\n\n");
NB_DOC(kDecodeQueryDoc, "decode_query", "decode_query(data)\n--\n\n");
// Adjacent literals join into one string, so the space after `starting_from=0,` is part of the
// signature. The last three parameters may be left out: encode_reply(7, 3, docs) means cursor 0,
// start 0 and flags 0.
NB_DOC(kEncodeReplyDoc, "encode_reply",
       "encode_reply(request_id, response_to, docs, cursor_id=0, starting_from=0, "
       "response_flags=0)\n--\n\n");
NB_DOC(kDecodeCompressedDoc, "decode_compressed", "decode_compressed(data)\n--\n\n");
// Unlike decode_compressed, which takes the data alone, this direction needs the compressor named
// by the caller.
NB_DOC(kEncodeCompressedDoc, "encode_compressed", "encode_compressed(data, compressor_id)\n--\n\n");
NB_DOC(kAvailableCompressorsDoc, "available_compressors", "available_compressors()\n--\n\n");
NB_DOC(kErrorResponseDoc, "error_response", "error_response(code, code_name, message)\n--\n\n");
NB_DOC(kMakeErrorDoc, "make_error", "make_error(name, message)\n--\n\n");
// Commit takes a client ahead of the transaction while abort takes the transaction alone, so the
// two cannot be called with the same argument list.
NB_DOC(kCommitActiveTransactionDoc, "commit_active_transaction",
       "commit_active_transaction(_local_client, txn)\n--\n\n");
NB_DOC(kAbortActiveTransactionDoc, "abort_active_transaction",
       "abort_active_transaction(txn)\n--\n\n");
NB_DOC(kValidateNamespaceDoc, "validate_namespace",
       "validate_namespace(db_name, coll_name)\n--\n\n");
NB_DOC(kIncCounterDoc, "inc_counter", "inc_counter(name)\n--\n\n");
NB_DOC(kGetOpcountersDoc, "get_opcounters", "get_opcounters()\n--\n\n");
NB_DOC(kNextTimestampDoc, "next_timestamp", "next_timestamp()\n--\n\n");
// All eight parameters are required. In the signature make_error_fn comes before
// error_response_fn, the reverse of the order in which the text below mentions them, so positional
// callers must follow the signature.
NB_DOC(kRsDispatchDoc, "rs_dispatch",
       "rs_dispatch(ctx, handlers, command_doc, doc_sequences, make_error_fn, error_response_fn, "
       "exception_types, audit_mod)\n--\n\n"
       "Route a command document to the appropriate handler, with full\n"
       "timing, opcounter and exception-mapping infrastructure.\n"
       "\n"
       "`handlers` is the Python `_HANDLERS` dict mapping command names to callables.\n"
       "`error_response_fn` and `make_error_fn` are the wire error helpers.\n"
       "\n"
       "**Warning:** `command_doc` is mutated in-place (e.g. `$db` injected if\n"
       "absent).  Callers must not assume the dict is unchanged after return.");
NB_DOC(kNativeHandlerNamesDoc, "native_handler_names",
       "native_handler_names()\n--\n\n"
       "Return the set of command names handled by the native command handlers.\n"
       "\n"
       "Lets callers check that the native registry and the Python handler table agree\n"
       "without parsing source text.");

// Ties each signature to the body that serves it. The four names with empty parameter lists use
// NB_NOARGS and the rest NB_FASTCALL, so giving one of those four a parameter means changing both
// its signature text and its macro. CPython function objects point at their PyMethodDef instead of
// copying it, which is why the table needs static storage.
PyMethodDef g_functions[] = {
    NB_FASTCALL(kDecodeHeaderDoc, decode_header_body),
    NB_FASTCALL(kDecodeMsgDoc, decode_msg_body),
    NB_FASTCALL(kEncodeMsgDoc, encode_msg_body),
    NB_FASTCALL(kDecodeQueryDoc, decode_query_body),
    NB_FASTCALL(kEncodeReplyDoc, encode_reply_body),
    NB_FASTCALL(kDecodeCompressedDoc, decode_compressed_body),
    NB_FASTCALL(kEncodeCompressedDoc, encode_compressed_body),
    NB_NOARGS(kAvailableCompressorsDoc, available_compressors_body),
    NB_FASTCALL(kErrorResponseDoc, error_response_body),
    NB_FASTCALL(kMakeErrorDoc, make_error_body),
    NB_FASTCALL(kCommitActiveTransactionDoc, commit_active_transaction_body),
    NB_FASTCALL(kAbortActiveTransactionDoc, abort_active_transaction_body),
    NB_FASTCALL(kValidateNamespaceDoc, validate_namespace_body),
    NB_FASTCALL(kIncCounterDoc, inc_counter_body),
    NB_NOARGS(kGetOpcountersDoc, get_opcounters_body),
    NB_NOARGS(kNextTimestampDoc, next_timestamp_body),
    NB_FASTCALL(kRsDispatchDoc, rs_dispatch_body),
    NB_NOARGS(kNativeHandlerNamesDoc, native_handler_names_body),
};

// Pairs the name of a class with a getter that is stored here, not called, so building this table
// creates no type. The string and the getter are matched by hand: a wrong pairing of two getters
// still compiles, since they share one signature.
const ClassEntry g_classes[] = {
    {"MsgHeader", msg_header_type},
    {"CursorRegistry", cursor_registry_type},
    {"SessionRegistry", session_registry_type},
    {"OpEntry", op_entry_type},
    {"OperationTracker", operation_tracker_type},
    {"TopStats", top_stats_type},
    {"Profiler", profiler_type},
    {"SessionTransaction", session_transaction_type},
    {"LastWriteResult", last_write_result_type},
    {"ParameterStore", parameter_store_type},
    {"ConnectionCounter", connection_counter_type},
    {"FreeMonitoringState", free_monitoring_state_type},
    {"ConnectionContext", connection_context_type},
    {"NativeWireServer", native_wire_server_type},
};

}  // namespace

AreaTable wire_area() { return {g_functions, g_classes}; }

}  // namespace nimbat::py

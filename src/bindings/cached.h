// Python objects the module uses but does not define: modules of the standard library, of
// PyMongo's `bson` and of the host package `nimbat`, and attributes of those modules. Each has
// exactly one process-wide cell (kit/once_cell.h), filled on first use and kept for the life of
// the process, so identity checks (isinstance against bson.Int64, ...) hold across calls.
//
// Every accessor needs the GIL and returns a BORROWED reference that never dies, or nullptr with
// the Python error of the failed fill (ModuleNotFoundError, AttributeError, ...); the next call
// tries again. Attributes that a module later replaces keep their first value here.
#pragma once

#include <string_view>

#include "bindings/kit/args.h"

namespace nimbat::py {

// Standard library modules.
PyObject* cached_json_module();
PyObject* cached_re_module();
PyObject* cached_uuid_module();
PyObject* cached_time_module();
PyObject* cached_os_module();
PyObject* cached_copy_module();
PyObject* cached_random_module();
PyObject* cached_platform_module();
PyObject* cached_logging_module();

// PyMongo's bson.
PyObject* cached_bson_module();
PyObject* cached_json_util_module();  // bson.json_util
PyObject* cached_bson_int64();
PyObject* cached_bson_regex();
PyObject* cached_bson_timestamp();
PyObject* cached_bson_binary();
PyObject* cached_bson_objectid();
PyObject* cached_bson_decimal128();

// Attributes of standard modules.
PyObject* cached_uuid_class();      // uuid.UUID
PyObject* cached_datetime_class();  // datetime.datetime
PyObject* cached_timezone_utc();    // datetime.timezone.utc
PyObject* cached_int_type();        // builtins.int
PyObject* cached_float_type();      // builtins.float
PyObject* cached_round_function();  // builtins.round

// The host package.
PyObject* cached_objectid_module();            // nimbat.objectid
PyObject* cached_wire_context_module();        // nimbat.wire.context
PyObject* cached_audit_module();               // nimbat.audit
PyObject* cached_aggregation_stages_module();  // nimbat.aggregation.stages
PyObject* cached_aggregation_joins_module();   // nimbat.aggregation.joins
PyObject* cached_transaction_module();         // nimbat.storage.transaction

// Calls into the package's audit module (`audit` is the module or the audit object in use).
// New reference to its answer, or nullptr with the Python error set.
PyObject* audit_is_enabled(PyObject* audit);
// log_auth_event(event, user, db, remote, success, detail) with six positional arguments.
// Texts are passed whole (a user name from a client may hold a NUL).
PyObject* audit_log_auth_event(PyObject* audit, std::string_view event, std::string_view user,
                               std::string_view db, std::string_view remote, bool success,
                               std::string_view detail);

// logging.getLogger(logger).warning(text). A failure of the logging is dropped: a warning never
// fails its caller. Python's last-resort handler prints it on stderr when the program configured
// no logging.
void log_warning(const char* logger, std::string_view text);

// Module function get_active_txn_session(): the package's active transaction session, or None.
PyObject* get_active_txn_session_body(PyObject* module, Args& args);

}  // namespace nimbat::py

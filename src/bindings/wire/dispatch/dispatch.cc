#include "bindings/wire/dispatch/dispatch.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bindings/cached.h"
#include "bindings/client/collection_access.h"
#include "bindings/wire/admission/transaction_gate.h"
#include "bindings/wire/auth/auth_connection.h"
#include "bindings/wire/auth/auth_gate.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/generic_args.h"
#include "bindings/wire/base/operation_context.h"
#include "bindings/wire/base/refusals.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/commands/registry.h"
#include "bindings/wire/commands/request_checks.h"
#include "bindings/wire/dispatch/command_replies.h"
#include "bindings/wire/dispatch/instrumentation.h"
#include "bindings/wire/dispatch/python_calls.h"
#include "bindings/wire/services/logical_clock.h"
#include "bindings/wire/services/opcounters.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/registries.h"
#include "bindings/wire/sessions/retryable_writes.h"
#include "bindings/wire/sessions/session_key.h"

namespace nimbat::py {
namespace {

// ---- the login ---------------------------------------------------------------------------------

// The login the command acts for (auth_connection.h): none unless the server requires
// authentication, so that without it nothing a command leaves behind has an owner.
std::optional<std::string> command_login(PyObject* ctx) {
  if (!context_data(ctx).auth_required) return std::nullopt;
  std::optional<std::string> user = context_authenticated_user(ctx);
  std::optional<std::string> db = context_authenticated_db(ctx);
  if (!user || !db) return std::nullopt;
  return *db + "." + *user;
}

// ---- the operation's limits ---------------------------------------------------------------------

// The deadline of a command's maxTimeMS (`args`), none for 0 or no field. A getMore's maxTimeMS
// is how long a tailable cursor waits for results, not a limit on its work.
std::optional<OperationContext::Clock::time_point> command_deadline(const wire::CommandSpec* spec,
                                                                    const GenericArgs& args) {
  if (!args.max_time_ms || wire::has_flag(spec, wire::MAX_TIME_IS_AWAIT)) return std::nullopt;
  return deadline_after(*args.max_time_ms);
}

// ---- authorization ------------------------------------------------------------------------------

// The cursor a getMore names, looked up once for every check that needs it: the authorization
// gate (the cursor's database) and the transaction gate (the transaction that made it).
struct NamedCursor {
  uint64_t id = 0;
  CursorFacts facts;
};

// The cursor of a getMore (`command`) whose id is a positive integer, else nullopt.
std::optional<NamedCursor> get_more_cursor(PyObject* ctx, PyObject* command) {
  PyObject* key = NB_INTERNED("getMore");
  PyObject* value = key != nullptr ? PyDict_GetItemWithError(command, key) : nullptr;
  if (value == nullptr || !PyLong_Check(value)) {
    PyErr_Clear();
    return std::nullopt;
  }
  const long long id = PyLong_AsLongLong(value);
  if (id == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (id <= 0) return std::nullopt;
  NamedCursor cursor{static_cast<uint64_t>(id), {}};
  cursor.facts = cursor_facts(context_data(ctx).cursor_registry.get(), cursor.id);
  return cursor;
}

// The refusal (Unauthorized) of a command the connection's login may not run, else an empty
// reference.
Fallible<PyRef> authorization_refusal(PyObject* ctx, const wire::CommandSpec* spec,
                                      std::string_view name, const GenericArgs& args,
                                      PyObject* command, PyObject* sequences,
                                      const std::optional<NamedCursor>& get_more) {
  PyObject* registry = context_data(ctx).cursor_registry.get();
  const CursorNamespace cursors = [&](uint64_t id) -> std::optional<std::string> {
    if (get_more && get_more->id == id) return get_more->facts.ns;
    return cursor_namespace(registry, id);
  };
  const CommandUses uses =
      command_uses(spec, std::string(name), args.db_name, command, sequences, cursors);
  const std::optional<std::string> refusal = gate_refusal(context_data(ctx).auth, uses, command);
  if (!refusal) return PyRef();
  return checked(error_reply(wire::code::UNAUTHORIZED, *refusal));
}

// ---- the handler call -------------------------------------------------------------------------

// The Python fallback: logs at debug level, looks the name up again and calls the callable. An
// error before the call is returned as `Err`; the handler's own outcome as the inner result.
struct HandlerOutcome {
  PyRef reply;  // empty: the handler raised, `raised` holds the exception
  PyRef raised;
};

Fallible<HandlerOutcome> call_python_fallback(PyObject* ctx, PyObject* handlers, PyObject* key,
                                              std::string_view name, PyObject* command,
                                              PyObject* sequences) {
  PyObject* logging = cached_logging_module();
  if (logging == nullptr) return error_set();
  PyRef logger =
      NB_TRY(checked(PyObject_CallMethod(logging, "getLogger", "s", "nimbat.wire.commands")));
  const std::string line =
      "command '" + std::string(name) + "' handled by Python fallback (no Native handler)";
  PyRef text = NB_TRY(checked(new_str(line)));
  NB_TRY(call_method(logger.get(), NB_INTERNED("debug"), {text.get()}));
  PyObject* handler = PyDict_GetItemWithError(handlers, key);
  if (handler == nullptr) {
    if (PyErr_Occurred()) return error_set();
    return raise(PyExc_RuntimeError, "command handler missing for '" + std::string(name) +
                                         "' (registry inconsistency)");
  }
  PyRef held = PyRef::borrow(handler);
  PyObject* args[] = {ctx, command, sequences};
  HandlerOutcome outcome;
  outcome.reply = PyRef::steal(PyObject_Vectorcall(held.get(), args, 3, nullptr));
  if (!outcome.reply) outcome.raised = take_pending_exception();
  return outcome;
}

}  // namespace

// ---- dispatch ---------------------------------------------------------------------------------

Fallible<PyRef> dispatch_command(PyObject* ctx, const DispatchSetup& setup, PyObject* command,
                                 PyObject* sequences) {
  if (!is_connection_context(ctx)) return not_instance_error(ctx, "ConnectionContext");
  // What native killCursors and the reaper removed from the cursor table waits for the GIL.
  release_removed_cursors(context_data(ctx).cursor_registry.get());
  bool has_imports = false;
  {
    SharedBorrow borrow(ContextObject::of(ctx)->borrow);
    if (!borrow) return error_set();
    has_imports = context_data(ctx).cached_imports != nullptr;
  }
  if (!has_imports) NB_CHECK(set_context_cached_imports(ctx, NB_TRY(CachedImports::load())));
  OperationContext operation(current_operation(), command_login(ctx));
  const OperationScope operating(operation);

  // An empty document has no command to name; it is answered before `$db` would give it a key.
  if (PyDict_GET_SIZE(command) == 0) {
    return checked(error_reply(wire::code::COMMAND_NOT_FOUND, "empty command document"));
  }
  GenericArgs args = NB_TRY(parse_generic_args(command));
  if (!args.db) {
    args.db = NB_TRY(checked(new_str("test")));
    PyObject* db_key = NB_INTERNED("$db");
    if (db_key == nullptr || PyDict_SetItem(command, db_key, args.db.get()) < 0) return error_set();
  }
  operation.set_generic_args(&args, command);
  Py_ssize_t pos = 0;
  PyObject* first_key = nullptr;
  PyObject* first_value = nullptr;
  PyDict_Next(command, &pos, &first_key, &first_value);
  PyRef key = PyRef::borrow(first_key);
  PyRef key_value = PyRef::borrow(first_value);
  const std::string_view name = NB_TRY(to_str(key.get()));
  const wire::CommandSpec* spec = find_command(name);
  std::optional<NamedCursor> get_more;
  if (name == "getMore") get_more = get_more_cursor(ctx, command);

  if (setup.authorize && context_data(ctx).auth_required) {
    PyRef refusal =
        NB_TRY(authorization_refusal(ctx, spec, name, args, command, sequences, get_more));
    if (refusal) return refusal;
  }
  if (args.session_refusal) return std::move(args.session_refusal);
  std::unique_ptr<CommandSession> session;  // held until the reply is made
  if (args.lsid) {
    // A connection that has yet to log in may send only commands that need no session, and
    // whatever it names is kept for no one: the registry's places are for logged-in users.
    const bool anonymous = context_data(ctx).auth_required && !current_command_login();
    if (!anonymous) {
      PyRef registry = NB_TRY(context_service(ctx, &ContextData::session_registry));
      SessionAdmission admitted =
          NB_TRY(touch_command_session(registry.get(), args.lsid.get(), spec));
      if (admitted.refusal) return std::move(admitted.refusal);
      session = std::move(admitted.session);
    }
  }

  const CommandHandler native = spec != nullptr ? spec->handler : nullptr;
  if (native == nullptr) {
    const int in_table = PyDict_Contains(setup.handlers, key.get());
    if (in_table < 0) return error_set();
    if (in_table == 0) {
      const std::string message = "no such command: '" + std::string(name) + "'";
      return checked(error_reply(wire::code::COMMAND_NOT_FOUND, message));
    }
  }
  inc_opcounter("command");
  if (args.max_time_refusal) return std::move(args.max_time_refusal);

  std::string ns = args.db_name;
  if (PyUnicode_Check(key_value.get()) && PyUnicode_GET_LENGTH(key_value.get()) > 0) {
    ns += ".";
    ns += NB_TRY(to_str(key_value.get()));
  }
  PyRef ns_obj = NB_TRY(checked(new_str(ns)));

  Instrumented services{};
  PyRef op_tracker, top_stats, profiler, audit;
  int64_t connection_id = 0;
  {
    SharedBorrow borrow(ContextObject::of(ctx)->borrow);
    if (!borrow) return error_set();
    ContextData& d = context_data(ctx);
    op_tracker = d.op_tracker;
    top_stats = d.top_stats;
    profiler = d.profiler;
    connection_id = d.connection_id;
  }
  services = {op_tracker.get(), top_stats.get(), profiler.get()};
  const CommandClass kind = classify_command(spec);
  PyRef op_type_obj = NB_TRY(checked(new_str(kind.op_type)));
  PyRef conn_id_obj = NB_TRY(checked(new_int(connection_id)));
  PyRef shown = NB_TRY(shown_command(spec, command));
  PyRef op_id =
      NB_TRY(call_method(op_tracker.get(), NB_INTERNED("start_op"),
                         {op_type_obj.get(), ns_obj.get(), shown.get(), conn_id_obj.get()}));
  // What may stop the handler's work: killOp of this operation, maxTimeMS, the client going.
  std::shared_ptr<const std::atomic<bool>> kill_flag;
  if (PyLong_Check(op_id.get())) {
    const long long id = PyLong_AsLongLong(op_id.get());
    if (id == -1 && PyErr_Occurred()) PyErr_Clear();
    kill_flag = operation_kill_flag(op_tracker.get(), id);
  }
  operation.set_limits(std::move(kill_flag), command_deadline(spec, args));

  const auto started = SteadyClock::now();
  PyRef seqs = sequences != nullptr ? PyRef::borrow(sequences) : NB_TRY(checked(PyDict_New()));

  // The transaction gate admits the command (or answers it with a refusal) before the handler
  // runs, and is left as soon as the handler is done, whatever its outcome. A retryable write's
  // claim on its txnNumber is settled with the reply (mapped from the exception when the handler
  // raised) before the reply is stamped: a retry gets it back as the first attempt got it. The
  // settlement commits the write's last writes together with its reply (session_records.h), so
  // nothing of it is durable, nor answered, before the reply is.
  HandlerOutcome outcome;
  RetryableWriteClaim write;
  // What the server would accept and then not apply is refused before the command can start.
  const FallibleVoid applicable = refuse_unapplied_options(command, args);
  GateCursor gate_cursor;
  if (get_more) gate_cursor = {get_more->id, get_more->facts.txn.get()};
  Fallible<GateEntry> entered =
      applicable ? gate_enter(ctx, spec, name, command, args, get_more ? &gate_cursor : nullptr)
                 : Fallible<GateEntry>(error_set());
  if (!entered) {
    outcome.raised = take_pending_exception();
  } else if (entered->refusal) {
    outcome.reply = std::move(entered->refusal);
  } else {
    GateTicket ticket = std::move(entered->ticket);
    write = std::move(ticket.write);
    InterruptScope interruptible(&operation);
    if (native != nullptr) {
      outcome.reply = PyRef::steal(native(ctx, command, seqs.get()));
      if (!outcome.reply) outcome.raised = take_pending_exception();
    } else {
      auto called = call_python_fallback(ctx, setup.handlers, key.get(), name, command, seqs.get());
      if (!called) {
        PyRef error = take_pending_exception();
        gate_leave(ctx, ticket);
        keep_retryable_write_reply(ctx, write, PyRef());
        return restore_exception(std::move(error));
      }
      outcome = std::move(*called);
    }
    gate_leave(ctx, ticket);
  }
  // A command whose work was stopped is answered by why, whatever its handler made of it.
  if (operation.reason() != OperationContext::Reason::NONE) {
    outcome.raised = PyRef();
    outcome.reply = NB_TRY(stopped_reply(operation.reason()));
  }
  PyRef reply = std::move(outcome.reply);
  PyRef pass_on;  // an exception no mapping turned into a reply
  if (outcome.raised) {
    auto mapped = map_command_exception(std::move(outcome.raised), name, setup);
    if (mapped) {
      reply = std::move(*mapped);
    } else {
      pass_on = take_pending_exception();
    }
  }
  reply = keep_retryable_write_reply(ctx, write, std::move(reply));

  const auto elapsed = SteadyClock::now() - started;
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  run_instrumentation(ctx, services, op_id.get(), kind.op_type, kind.category, ns_obj.get(),
                      shown.get(), micros);
  log_slow_command(ctx, name, ns, micros);
  NB_CHECK(set_context_last_plan_summary(ctx, std::string()));
  if (pass_on) return restore_exception(std::move(pass_on));

  if (setup.audit_mod != nullptr) {
    audit = PyRef::borrow(setup.audit_mod);
  } else {
    PyObject* module = cached_audit_module();
    if (module == nullptr) return error_set();
    audit = PyRef::borrow(module);
  }
  NB_CHECK(audit_command(ctx, audit.get(), args.db.get(), name, ns_obj.get(), reply.get(), micros));
  NB_CHECK(label_transient_error(args, reply.get()));
  NB_CHECK(stamp_reply(reply.get()));
  return reply;
}

// ---- module functions -------------------------------------------------------------------------

PyObject* rs_dispatch_body(PyObject*, Args& args) {
  DispatchSetup setup;
  setup.handlers = NB_TRY_PY(args.dict(1));
  PyObject* command = NB_TRY_PY(args.dict(2));
  PyObject* sequences = args[3] == Py_None ? nullptr : args[3];
  // Arguments 4 and 5 are the Python error-reply builders `make_error` and `error_response`;
  // the dispatcher builds the same replies itself, so they are accepted and not called.
  setup.exception_types = NB_TRY_PY(args.dict(6));
  setup.audit_mod = args[7] == Py_None ? nullptr : args[7];
  // The server does this before its gate; a command dispatched from Python sees the same login.
  if (is_connection_context(args[0])) NB_TRY_PY(refresh_context_login(args[0]));
  return NB_TRY_PY(dispatch_command(args[0], setup, command, sequences)).release();
}

}  // namespace nimbat::py

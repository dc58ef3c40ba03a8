// NativeWireServer: the MongoDB wire protocol server as a Python class.
//
// start() binds the listening socket (so a port that cannot be had raises there), then starts the
// server's runtime (runtime.h): a thread that accepts connections and a thread for each
// connection, which takes the GIL only to handle a message (connection.h, requests.h).
// The runtime also owns the server's background upkeep of the data file (upkeep.h: the oplog
// bound, TTL expiry), which shutting it down stops first.
//
// Shutting a runtime down happens with the GIL held by the caller; the runtime waits for its
// threads with the GIL released (a connection thread may be waiting for it to finish a message).
// An exit hook registered with Python's atexit does the same for every runtime still running, so
// no thread touches the interpreter once it finalizes.
#include "bindings/wire/server/server.h"

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "bindings/cached.h"
#include "bindings/client/oplog_upkeep.h"
#include "bindings/exceptions.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/server/python_records.h"
#include "bindings/wire/server/runtime.h"
#include "bindings/wire/server/server_state.h"
#include "bindings/wire/server/tls_config.h"
#include "bindings/wire/server/upkeep.h"
#include "bindings/wire/services/audit_switch.h"

namespace nimbat::py {
namespace {

// ---- worker threads and the GIL ---------------------------------------------------------------

thread_local PyInterpreterState* t_interp = nullptr;
thread_local PyThreadState* t_state = nullptr;

// ---- the exit hook ------------------------------------------------------------------------------

// Stops the servers still running, then gives their logs a few seconds to reach stderr: the last
// lines (the stop) are written just before the process ends.
PyObject* stop_servers_at_exit(PyObject*, PyObject*) {
  ServerRuntime::shutdown_all();
  const auto logs = ServerLog::attached();
  GilRelease released;
  for (const auto& log : logs) (void)log->flush(std::chrono::seconds(5));
  Py_RETURN_NONE;
}

PyMethodDef g_exit_hook_def = {"_stop_wire_servers", stop_servers_at_exit, METH_NOARGS, nullptr};

// Registers the hook with atexit once per process.
bool register_exit_hook() {
  static bool registered = false;
  if (registered) return true;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef hook = PyRef::steal(PyCFunction_New(&g_exit_hook_def, nullptr));
  if (!hook) return false;
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return false;
  registered = true;
  return true;
}

// ---- the Python class --------------------------------------------------------------------------

struct ServerData {
  std::string host;
  uint16_t port = 0;
  std::shared_ptr<ServerState> shared;
  std::unique_ptr<ServerRuntime> runtime;
  bool owns_sync_mgr = false;
  bool owns_local_client = false;
  uint64_t oplog_max_bytes = 0;

  // A server dropped while running is stopped first; the shared block goes after the runtime.
  // Dropped by a command running on one of its own threads, the runtime cannot wait for itself:
  // it is told to stop and left behind (the exit hook waits for its threads).
  ~ServerData() {
    if (runtime && runtime->runs_on_current_thread()) {
      runtime->signal_stop();
      (void)runtime.release();
    }
    runtime.reset();
  }
};
using ServerObject = Instance<ServerData>;

ServerData& server_of(PyObject* self) { return ServerObject::of(self)->data; }

NB_DOC(kNativeWireServerDoc, "NativeWireServer",
       "NativeWireServer(host, port, local_client, cursor_registry, session_registry, op_tracker, "
       "param_store, top_stats, profiler, log_buffer, conn_counter, free_monitoring, sync_mgr, "
       "max_connections=1024, owns_sync_mgr=False, owns_local_client=False, tls_cert_file=None, "
       "tls_key_file=None, auth_required=False, oplog_size_mb=1024, log_to_stderr=False)\n--\n\n"
       "TCP server that frames MongoDB wire messages natively and dispatches commands into "
       "Python, serving each connection on its own thread.");
NB_DOC(kStartDoc, "start", "start($self)\n--\n\n");
NB_DOC(kStopDoc, "stop", "stop($self)\n--\n\n");
NB_DOC(kServeForeverDoc, "serve_forever", "serve_forever($self)\n--\n\n");
NB_DOC(kEnterDoc, "__enter__", "__enter__($self)\n--\n\n");
NB_DOC(kExitDoc, "__exit__", "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n");

Fallible<uint16_t> port_number(PyObject* value) {
  const int64_t port = NB_TRY(to_i64(value));
  if (port < 0 || port > 65535) {
    return raise(PyExc_OverflowError, "port must be between 0 and 65535");
  }
  return static_cast<uint16_t>(port);
}

// The table the dispatcher maps raised exceptions with: this module's classes, and the host
// package's StorageError when it can be loaded.
Fallible<PyRef> exception_types_table() {
  PyRef table = NB_TRY(checked(PyDict_New()));
  for (ExceptionKind kind : {ExceptionKind::NAMESPACE_ERROR, ExceptionKind::TOO_MANY_SESSIONS,
                             ExceptionKind::TRANSACTION_ERROR, ExceptionKind::DUPLICATE_KEY_ERROR,
                             ExceptionKind::VALIDATION_ERROR}) {
    PyObject* cls = exception_type(kind);
    if (cls == nullptr || PyDict_SetItemString(table.get(), exception_name(kind), cls) < 0) {
      return error_set();
    }
  }
  PyRef compat = PyRef::steal(PyImport_ImportModule("nimbat._compat"));
  PyRef storage_error =
      compat ? PyRef::steal(PyObject_GetAttrString(compat.get(), "StorageError")) : PyRef();
  if (storage_error) {
    if (PyDict_SetItemString(table.get(), "StorageError", storage_error.get()) < 0) {
      return error_set();
    }
  } else {
    PyErr_Clear();
  }
  return table;
}

PyObject* new_server(PyTypeObject* type, Args& args) {
  const std::string_view host = NB_TRY_PY(args.str(0));
  const uint16_t port = NB_TRY_PY(args.convert(1, port_number));
  const uint64_t max_connections = NB_TRY_PY(args.u64(13, 1024));
  const bool owns_sync_mgr = NB_TRY_PY(args.boolean(14, false));
  const bool owns_local_client = NB_TRY_PY(args.boolean(15, false));
  const auto cert_file = NB_TRY_PY(args.optional_str(16));
  const auto key_file = NB_TRY_PY(args.optional_str(17));
  const bool auth_required = NB_TRY_PY(args.boolean(18, false));
  const uint64_t oplog_size_mb = NB_TRY_PY(args.u64(19, DEFAULT_OPLOG_SIZE_MB));
  const bool log_to_stderr = NB_TRY_PY(args.boolean(20, false));
  if (oplog_size_mb == 0 || oplog_size_mb > MAX_OPLOG_SIZE_MB) {
    raise(PyExc_ValueError,
          "oplog_size_mb must be between 1 and " + std::to_string(MAX_OPLOG_SIZE_MB));
    return nullptr;
  }

  // The log first, so that what the server warns of from here on is in it.
  ServerLog::Options log_options;
  log_options.output_fd = log_to_stderr ? STDERR_FILENO : -1;
  auto log = std::make_shared<ServerLog>(log_options, parameter_numbers(args[6]));
  if (!forward_python_records()) return nullptr;
  ServerLog::attach(log);

  if (cert_file.has_value() != key_file.has_value()) {
    raise(PyExc_RuntimeError, "both tls_cert_file and tls_key_file are required for TLS");
    return nullptr;
  }
  std::shared_ptr<asio::ssl::context> tls;
  if (cert_file) {
    auto loaded = load_tls_config(std::string(*cert_file), std::string(*key_file));
    if (!loaded) {
      (void)raise(PyExc_RuntimeError, loaded.error());
      return nullptr;
    }
    for (const std::string& warning : loaded->warnings) log_warning("nimbat.wire.tls", warning);
    tls = std::move(loaded->context);
  }

  auto shared = std::make_shared<ServerState>(max_connections, parameter_numbers(args[6]));
  shared->tls = std::move(tls);
  shared->exception_types = NB_TRY_PY(exception_types_table());
  // The host package's handler table and audit module, loaded once with the rest of its imports.
  shared->cached_imports = NB_TRY_PY(CachedImports::load());
  shared->handlers = shared->cached_imports->handlers;
  shared->audit_mod = shared->cached_imports->audit_mod;
  // Requests answered without the GIL need to know at once when auditing is turned on.
  NB_TRY_PY(watch_audit_switch(shared->audit_mod.get()));
  shared->auth_required = auth_required;
  shared->log = log;

  PyRef* fields[] = {&shared->local_client,    &shared->cursor_registry, &shared->session_registry,
                     &shared->op_tracker,      &shared->param_store,     &shared->top_stats,
                     &shared->profiler,        &shared->log_buffer,      &shared->conn_counter,
                     &shared->free_monitoring, &shared->sync_mgr};
  for (size_t i = 0; i < 11; ++i) *fields[i] = PyRef::borrow(args[2 + i]);
  shared->services = {shared->local_client.get(),
                      shared->cursor_registry.get(),
                      shared->sync_mgr.get(),
                      shared->session_registry.get(),
                      shared->op_tracker.get(),
                      shared->param_store.get(),
                      shared->top_stats.get(),
                      shared->profiler.get(),
                      shared->log_buffer.get(),
                      shared->conn_counter.get(),
                      shared->free_monitoring.get(),
                      auth_required,
                      log};

  PyObject* self = new_instance<ServerData>(type);
  if (self == nullptr) return nullptr;
  ServerData& server = server_of(self);
  server.host = std::string(host);
  server.port = port;
  server.shared = std::move(shared);
  server.owns_sync_mgr = owns_sync_mgr;
  server.owns_local_client = owns_local_client;
  server.oplog_max_bytes = oplog_size_mb << 20;
  return self;
}

bool owned_sync_mgr(const ServerData& server) {
  return server.owns_sync_mgr && server.shared->sync_mgr.get() != Py_None;
}

FallibleVoid call_no_args(PyObject* obj, const char* method) {
  PyRef result = NB_TRY(checked(PyObject_CallMethod(obj, method, nullptr)));
  return {};
}

PyObject* start(PyObject* self, Args&) {
  ServerData& server = server_of(self);
  // Already running: nothing to do (serve_forever() after start() serves on).
  if (server.runtime) Py_RETURN_NONE;
  ServerState& shared = *server.shared;
  shared.set_stop(false);
  if (!register_exit_hook()) return nullptr;

  // The listening socket first, so that a server which cannot listen raises with nothing started.
  Result<std::unique_ptr<ServerRuntime>, std::string> runtime = fail(std::string());
  {
    GilRelease released;
    runtime = ServerRuntime::listen(server.shared, server.host, server.port);
  }
  if (!runtime) {
    const std::string message = "cannot listen on " + server.host + ":" +
                                std::to_string(server.port) + ": " + runtime.error();
    PyErr_SetString(PyExc_OSError, message.c_str());
    return nullptr;
  }

  if (!call_no_args(shared.cursor_registry.get(), "start_reaper") ||
      !call_no_args(shared.session_registry.get(), "start_reaper") ||
      !call_no_args(shared.log_buffer.get(), "install") ||
      (owned_sync_mgr(server) && !call_no_args(shared.sync_mgr.get(), "start"))) {
    return nullptr;
  }

  (*runtime)->keep_up(NB_TRY_PY(ServerUpkeep::start(
      shared.local_client.get(), shared.param_store.get(), server.oplog_max_bytes, shared.log)));
  if (!(*runtime)->start(PyInterpreterState_Get())) return nullptr;
  server.runtime = std::move(*runtime);
  Py_RETURN_NONE;
}

PyObject* stop(PyObject* self, Args&) {
  ServerData& server = server_of(self);
  ServerState& shared = *server.shared;
  shared.set_stop(true);
  if (!call_no_args(shared.cursor_registry.get(), "stop_reaper") ||
      !call_no_args(shared.session_registry.get(), "stop_reaper")) {
    return nullptr;
  }
  if (owned_sync_mgr(server) && !call_no_args(shared.sync_mgr.get(), "stop")) PyErr_Clear();
  // Called by a command on one of the server's own threads, stop() cannot wait for that thread:
  // the runtime is told to stop, and serve_forever() (or the next stop() from another thread)
  // waits for its threads.
  if (server.runtime && server.runtime->runs_on_current_thread()) {
    server.runtime->signal_stop();
    Py_RETURN_NONE;
  }
  // Taken out first: another thread calling stop() meanwhile finds nothing left to shut down.
  std::unique_ptr<ServerRuntime> runtime = std::move(server.runtime);
  runtime.reset();
  Py_RETURN_NONE;
}

PyObject* serve_forever(PyObject* self, Args& args) {
  if (PyRef started = PyRef::steal(start(self, args)); !started) return nullptr;
  std::shared_ptr<ServerState> shared = server_of(self).shared;
  for (;;) {
    if (PyErr_CheckSignals() < 0) return nullptr;
    {
      GilRelease released;
      std::unique_lock<std::mutex> lock(shared->stop_mutex);
      shared->stop_changed.wait_for(lock, std::chrono::milliseconds(100),
                                    [&] { return shared->stop.load(); });
    }
    if (shared->stop.load()) return stop(self, args);
  }
}

PyObject* enter(PyObject* self, Args& args) {
  if (PyRef started = PyRef::steal(start(self, args)); !started) return nullptr;
  return Py_NewRef(self);
}

PyObject* exit_method(PyObject* self, Args& args) {
  if (PyRef stopped = PyRef::steal(stop(self, args)); !stopped) return nullptr;
  Py_RETURN_FALSE;
}

// The port clients connect to: once started, the one the listening socket is bound to (the one the
// system chose when the server was given port 0); before, the one it was given.
PyObject* get_port(PyObject* self, void*) {
  const ServerData& server = server_of(self);
  const uint16_t bound = server.runtime ? server.runtime->bound_port() : 0;
  return new_int(bound != 0 ? bound : server.port);
}

PyMethodDef g_server_methods[] = {
    NB_NOARGS(kStartDoc, start),
    NB_NOARGS(kStopDoc, stop),
    NB_NOARGS(kServeForeverDoc, serve_forever),
    NB_NOARGS(kEnterDoc, enter),
    NB_FASTCALL(kExitDoc, exit_method),
    NB_METHODS_END,
};
PyGetSetDef g_server_getset[] = {
    NB_GETTER("port", get_port, nullptr),
    NB_GETSET_END,
};
PyType_Slot g_server_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kNativeWireServerDoc, new_server>)},
    {Py_tp_methods, g_server_methods},
    {Py_tp_getset, g_server_getset},
    {0, nullptr},
};
LazyType g_server_type({"nimbat._nimbat_core.NativeWireServer", kNativeWireServerDoc.text,
                        sizeof(ServerObject), g_server_slots, instance_dealloc<ServerData>});

}  // namespace

PyTypeObject* native_wire_server_type() { return g_server_type.get(); }

// ---- WorkerGil ----------------------------------------------------------------------------------

WorkerGil::WorkerGil() {
  if (t_interp == nullptr || _Py_IsFinalizing()) return;
  if (t_state == nullptr) {
    t_state = PyThreadState_New(t_interp);
    if (t_state == nullptr) return;
  }
  take_gil_in_turn(t_state);
  held_ = true;
}

WorkerGil::~WorkerGil() {
  if (held_) PyEval_SaveThread();
}

void WorkerGil::end_thread_state() {
  if (!held_) return;
  PyThreadState_Clear(t_state);
  PyThreadState_DeleteCurrent();
  t_state = nullptr;
  held_ = false;
}

void WorkerGil::enter_worker(PyInterpreterState* interp) { t_interp = interp; }

void WorkerGil::leave_worker() {
  if (t_state != nullptr && !_Py_IsFinalizing()) {
    take_gil_in_turn(t_state);
    PyThreadState_Clear(t_state);
    PyThreadState_DeleteCurrent();
  }
  t_state = nullptr;
  t_interp = nullptr;
}

}  // namespace nimbat::py

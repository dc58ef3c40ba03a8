// ConnectionContext and CachedImports.
#include "bindings/wire/sessions/context.h"

#include "bindings/cached.h"
#include "bindings/client/client_methods.h"
#include "bindings/client/client_objects.h"
#include "bindings/wire/auth/auth_commands.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/registries.h"
#include "bindings/wire/sessions/transactions.h"

namespace nimbat::py {
namespace {

// A connection's address as the log shows it: "host:port" for the (host, port) pair the server
// gives its contexts, else the empty text. Raises nothing.
std::string peer_text(PyObject* address) {
  // Anything but a two-item tuple gives the empty text. That includes null, which log_login passes
  // when it could not read the context's address.
  if (address == nullptr || !PyTuple_Check(address) || PyTuple_GET_SIZE(address) != 2) return {};
  PyObject* host = PyTuple_GET_ITEM(address, 0);
  // A port that is no integer becomes -1, and so does one too large for a long, which also leaves
  // an exception set until the clear below. The `port < 0` test then turns both down.
  const long port =
      PyLong_Check(PyTuple_GET_ITEM(address, 1)) ? PyLong_AsLong(PyTuple_GET_ITEM(address, 1)) : -1;
  const char* host_text = PyUnicode_Check(host) ? PyUnicode_AsUTF8(host) : nullptr;
  // Either conversion may have failed with an exception. The text is only for a log line, so the
  // error is dropped and must not leak into the caller.
  PyErr_Clear();
  if (host_text == nullptr || port < 0) return {};
  const std::string_view shown(host_text);
  const bool v6 = shown.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(shown) + "]" : std::string(shown)) + ":" + std::to_string(port);
}

// new_context reads its arguments by their position in this list, from local_client at 0 to
// free_monitoring at 12, so the order here and the indexes there must change together.
NB_DOC(kConnectionContextDoc, "ConnectionContext",
       "ConnectionContext(local_client, connection_id, address, cursor_registry, sync_mgr=None, "
       "session_registry=None, op_tracker=None, param_store=None, top_stats=None, profiler=None, "
       "log_buffer=None, conn_counter=None, free_monitoring=None)\n--\n\n"
       "Per-TCP-connection context: DB cache, transaction, registries, and shared services.");
NB_DOC(kIsAuthenticatedDoc, "is_authenticated", "is_authenticated($self)\n--\n\n");
NB_DOC(kGetDbDoc, "get_db", "get_db($self, db_name)\n--\n\n");
NB_DOC(kGetCollectionDoc, "get_collection", "get_collection($self, db_name, coll_name)\n--\n\n");
NB_DOC(kListKnownDbsDoc, "list_known_dbs", "list_known_dbs($self)\n--\n\n");
NB_DOC(kStartTransactionDoc, "start_transaction", "start_transaction($self, lsid)\n--\n\n");
NB_DOC(kGetTransactionDoc, "get_transaction", "get_transaction($self, lsid)\n--\n\n");
NB_DOC(kCommitTransactionDoc, "commit_transaction", "commit_transaction($self, lsid)\n--\n\n");
NB_DOC(kAbortTransactionDoc, "abort_transaction", "abort_transaction($self, lsid)\n--\n\n");

// Raised by context_cached_imports while a context has no imports. One built through the Python
// constructor starts that way and stays so until set_context_cached_imports is called.
constexpr const char* kNoCachedImports =
    "CachedImports not initialized -- dispatch() has not run on this context yet (lazy init "
    "happens on first rs_dispatch call)";

// The qualified name of obj's type, or "<unknown>" when it cannot be read.
std::string type_qualname(PyObject* obj) {
  // The name only goes into the error messages of resolve_db and context_tarn_client. A failure
  // here is cleared and replaced by the placeholder, so that it does not hide the error being
  // reported.
  PyRef name = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  if (name && PyUnicode_Check(name.get())) {
    if (const char* text = PyUnicode_AsUTF8(name.get())) return text;
  }
  PyErr_Clear();
  return "<unknown>";
}

// A new default service object: `type()` called without arguments.
Fallible<PyRef> make_default(PyTypeObject* (*type)()) {
  // A type object is built on first use, which can fail. Null then means that the exception is
  // already set, so it is passed on as it is.
  PyTypeObject* t = type();
  if (t == nullptr) return error_set();
  return checked(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(t)));
}

// LogBuffer is looked up by name in a Python module, whereas the other defaults come from native
// type functions. It therefore has a maker of its own instead of going through make_default.
Fallible<PyRef> make_default_log_buffer() {
  PyObject* module = cached_wire_context_module();
  if (module == nullptr) return error_set();
  PyRef cls = NB_TRY(checked(PyObject_GetAttrString(module, "LogBuffer")));
  return checked(PyObject_CallNoArgs(cls.get()));
}

// The argument, or a default made by `make` when it is omitted or None.
template <class Make>
Fallible<PyRef> service_or_default(Args& args, size_t i, Make make) {
  // An explicit None counts as omitted, so a Python caller cannot switch a service off by passing
  // None. `make` runs only when a default is needed, and its failure ends the construction.
  if (args.given(i) && args[i] != Py_None) return PyRef::borrow(args[i]);
  return make();
}

// The two required services and the address are taken as they come. sync_mgr may be None, and each
// of the other eight services is replaced by a fresh default private to this context when not
// given.
PyObject* new_context(PyTypeObject*, Args& args) {
  const int64_t connection_id = NB_TRY_PY(args.i64(1));
  PyRef session_registry =
      NB_TRY_PY(service_or_default(args, 5, [] { return make_default(session_registry_type); }));
  PyRef op_tracker =
      NB_TRY_PY(service_or_default(args, 6, [] { return make_default(operation_tracker_type); }));
  PyRef param_store =
      NB_TRY_PY(service_or_default(args, 7, [] { return make_default(parameter_store_type); }));
  PyRef top_stats =
      NB_TRY_PY(service_or_default(args, 8, [] { return make_default(top_stats_type); }));
  PyRef profiler =
      NB_TRY_PY(service_or_default(args, 9, [] { return make_default(profiler_type); }));
  PyRef log_buffer = NB_TRY_PY(service_or_default(args, 10, make_default_log_buffer));
  PyRef conn_counter =
      NB_TRY_PY(service_or_default(args, 11, [] { return make_default(connection_counter_type); }));
  PyRef free_monitoring = NB_TRY_PY(
      service_or_default(args, 12, [] { return make_default(free_monitoring_state_type); }));

  // The struct carries plain pointers without owning them. The PyRefs above keep the defaults
  // alive until new_connection_context has taken its own references, so they must not go out of
  // scope before that call.
  const ContextServices services{
      .local_client = args[0],
      .cursor_registry = args[3],
      .sync_mgr = args.or_none(4),
      .session_registry = session_registry.get(),
      .op_tracker = op_tracker.get(),
      .param_store = param_store.get(),
      .top_stats = top_stats.get(),
      .profiler = profiler.get(),
      .log_buffer = log_buffer.get(),
      .conn_counter = conn_counter.get(),
      .free_monitoring = free_monitoring.get(),
      .auth_required = false,
      .log = nullptr,
  };
  // No imports are passed, and with `log` null and `auth_required` false, a context made from
  // Python writes no login lines and reports authorization as not enforced.
  return NB_TRY_PY(new_connection_context(services, connection_id, args[2], nullptr)).release();
}

// ---- handles ----------------------------------------------------------------------------------

bool is_tarn_client(PyObject* obj) { return is_instance_of(obj, tarn_local_client_type); }

bool is_tarn_db(PyObject* obj) { return is_instance_of(obj, tarn_local_db_type); }

// A TarnLocalDB for `name` from the local client, as get_db resolves it on a cache miss.
Fallible<PyRef> resolve_db(PyObject* local_client, std::string_view name) {
  // A native client is called directly, under shared access to the client for the length of the
  // call. Any other object goes through its Python `get_db` method below.
  if (is_tarn_client(local_client)) {
    SharedBorrow borrow(ClientObject::of(local_client)->borrow);
    if (!borrow) return error_set();
    return checked(get_db_body(local_client, name));
  }
  PyRef py_name = NB_TRY(checked(new_str(name)));
  PyRef result = NB_TRY(checked(PyObject_CallMethod(local_client, "get_db", "O", py_name.get())));
  // A client written in Python may return the native handle itself or a wrapper holding it in
  // `_native_db`. Both end as a TarnLocalDB, which context_get_collection relies on when it treats
  // the cached object as a DbObject.
  if (is_tarn_db(result.get())) return result;
  PyRef native = PyRef::steal(PyObject_GetAttrString(result.get(), "_native_db"));
  if (!native) {
    // Whatever the attribute lookup raised is replaced by an error naming the type that came back,
    // which tells more about a misfit client than a missing attribute would.
    PyErr_Clear();
    return raise(PyExc_RuntimeError,
                 "get_db returned " + type_qualname(result.get()) +
                     ": which is neither TarnLocalDB nor has a _native_db attribute");
  }
  if (!is_tarn_db(native.get())) {
    return raise(PyExc_RuntimeError, "get_db(...)._native_db is " + type_qualname(native.get()) +
                                         " -- expected TarnLocalDB");
  }
  return native;
}

// ---- Python methods ---------------------------------------------------------------------------

PyObject* is_authenticated(PyObject* self, Args&) {
  // Having a user name in the login state is the whole test. The database and the roles are not
  // looked at.
  return new_bool(context_authenticated_user(self).has_value());
}

PyObject* get_db_method(PyObject* self, Args& args) {
  const std::string_view name = NB_TRY_PY(args.str(0));
  return NB_TRY_PY(context_get_db(self, name)).release();
}

PyObject* get_collection_method(PyObject* self, Args& args) {
  const std::string_view db_name = NB_TRY_PY(args.str(0));
  const std::string_view coll_name = NB_TRY_PY(args.str(1));
  return NB_TRY_PY(context_get_collection(self, db_name, coll_name)).release();
}

// Lists the databases this context has resolved so far, in the order of the cache map, and not
// those that exist in storage. A new context gives an empty list.
PyObject* list_known_dbs(PyObject* self, Args&) {
  ContextData& d = context_data(self);
  std::vector<std::string> names;
  {
    // Only C++ strings are copied under the mutex. Making Python objects can start a garbage
    // collection that runs other code, and that code might need this same mutex.
    auto lock = lock_gil_safe(d.dbs_mutex);
    for (const auto& [name, db] : d.dbs) names.push_back(name);
  }
  PyRef list = NB_TRY_PY(checked(PyList_New(0)));
  for (const std::string& name : names) {
    PyRef item = NB_TRY_PY(checked(new_str(name)));
    if (PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// ---- attributes -------------------------------------------------------------------------------

template <PyRef ContextData::*Field>
PyObject* get_ref(PyObject* self, void*) {
  // The caller gets a reference of its own, so the object stays valid even if the field is
  // replaced right afterwards.
  return read_attribute<ContextData>(self, [](ContextData& d) { return (d.*Field).new_ref(); });
}

Fallible<PyRef> any_object(PyObject* value) { return PyRef::borrow(value); }

// A write the dispatcher recorded is the latest: a native one noted before it is older.
void replace_last_write(ContextData& d, PyRef& value) {
  // Swapping puts the old object into `value`, which the caller still owns, so it is not released
  // here. Releasing it could run Python code in the middle of the update.
  std::swap(d.last_write, value);
  std::lock_guard<std::mutex> lock(d.native_last_write_mutex);
  d.native_last_write.reset();
}

// This does not use read_attribute, because the read may itself have to write: context_last_write
// first stores a native write that is still pending, and needs exclusive access for that.
PyObject* get_last_write(PyObject* self, void*) {
  return NB_TRY_PY(context_last_write(self)).release();
}

int set_last_write(PyObject* self, PyObject* value, void*) {
  return write_attribute<ContextData>(self, value, "last_write", any_object, replace_last_write);
}

PyObject* get_connection_id(PyObject* self, void*) {
  return read_attribute<ContextData>(self, [](ContextData& d) { return new_int(d.connection_id); });
}

template <PyRef ContextData::*Field>
int set_ref(PyObject* self, PyObject* value, void* closure) {
  return write_attribute<ContextData>(self, value, static_cast<const char*>(closure), any_object,
                                      [](ContextData& d, PyRef& v) { std::swap(d.*Field, v); });
}

// The compressor as a number beside the object: -1 for none (or a value that is no int32).
int32_t compressor_number(PyObject* value) {
  // Examples: 0 gives 0, 2 gives 2 and 2147483647 gives itself, while 2147483648, -5, None and a
  // str all give -1.
  if (value == nullptr || value == Py_None || !PyLong_Check(value)) return -1;
  const long long id = PyLong_AsLongLong(value);
  // -1 is both the error mark and a possible value, so only PyErr_Occurred tells them apart. The
  // overflow of a huge integer is cleared, since the attribute accepts any object and the number
  // is only a companion to it.
  if (id == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return -1;
  }
  return id < 0 || id > INT32_MAX ? -1 : static_cast<int32_t>(id);
}

// The object and its number are stored within the same access, so they change together. Reading
// the attribute gives back the object as it was set, even when its number is -1.
int set_compressor_id(PyObject* self, PyObject* value, void*) {
  const int32_t number = compressor_number(value);
  return write_attribute<ContextData>(self, value, "compressor_id", any_object,
                                      [number](ContextData& d, PyRef& v) {
                                        std::swap(d.compressor_id, v);
                                        d.compressor.store(number);
                                      });
}

PyObject* get_last_plan_summary(PyObject* self, void*) {
  return read_attribute<ContextData>(self,
                                     [](ContextData& d) { return new_str(d.last_plan_summary); });
}

// Makes a copy, because the stored text must outlive the Python string it was read from.
Fallible<std::string> to_text(PyObject* value) { return std::string(NB_TRY(to_str(value))); }

int set_last_plan_summary(PyObject* self, PyObject* value, void*) {
  return write_attribute<ContextData>(
      self, value, "last_plan_summary", to_text,
      [](ContextData& d, std::string& v) { d.last_plan_summary.swap(v); });
}

PyObject* optional_text(const std::optional<std::string>& text) {
  return text ? new_str(*text) : none();
}

// None means no value, which is different from an empty str: that one is kept as an empty text.
// Anything else must convert as a str or the error is passed on.
Fallible<std::optional<std::string>> to_optional_text(PyObject* value) {
  if (value == Py_None) return std::optional<std::string>();
  return std::optional<std::string>(NB_TRY(to_text(value)));
}

template <std::optional<std::string> (AuthState::*Get)() const>
PyObject* get_login_field(PyObject* self, void*) {
  return optional_text((context_data(self).auth.*Get)());
}

// Setting either field, even to None or to the value it already has, also drops the stored login.
// Deleting the attribute is refused; None is the way to empty it.
template <void (AuthState::*Set)(std::optional<std::string>)>
int set_login_field(PyObject* self, PyObject* value, void* closure) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  // The conversion comes before any change to the login state, so a value of the wrong type leaves
  // the user, the database and the stored login as they were.
  auto converted = to_optional_text(value);
  if (!converted) {
    prefix_type_error(static_cast<const char*>(closure));
    return -1;
  }
  AuthState& auth = context_data(self).auth;
  // A login made by hand is not the stored user's any more.
  auth.set_stored_login(std::nullopt);
  (auth.*Set)(std::move(*converted));
  return 0;
}

// Gives (role, db) tuples. The roles are copied out first, so a login or logout during the loop
// cannot change what is being walked.
PyObject* get_authenticated_roles(PyObject* self, void*) {
  const std::vector<wire::RoleGrant> roles = context_authenticated_roles(self);
  PyRef list = NB_TRY_PY(checked(PyList_New(static_cast<Py_ssize_t>(roles.size()))));
  for (size_t i = 0; i < roles.size(); ++i) {
    PyRef role = NB_TRY_PY(checked(new_str(roles[i].role)));
    PyRef db = NB_TRY_PY(checked(new_str(roles[i].db)));
    PyObject* pair = PyTuple_Pack(2, role.get(), db.get());
    if (pair == nullptr) return nullptr;
    // The list was made at its full size with empty slots, and this call fills one and takes over
    // the reference to `pair`. An early return above is fine, as a list with slots still empty can
    // be released.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

// Builds a new dict on each read, so changing it does not touch the cache. The handles in it are
// the cached ones themselves.
PyObject* get_dbs(PyObject* self, void*) {
  ContextData& d = context_data(self);
  std::vector<std::pair<std::string, PyRef>> entries;
  {
    // Each copied PyRef holds its own reference, so the handles stay alive after the mutex is
    // released and the dict can be built without it.
    auto lock = lock_gil_safe(d.dbs_mutex);
    for (const auto& [name, db] : d.dbs) entries.emplace_back(name, db);
  }
  PyRef dict = NB_TRY_PY(checked(PyDict_New()));
  for (const auto& [name, db] : entries) {
    if (PyDict_SetItemString(dict.get(), name.c_str(), db.get()) < 0) return nullptr;
  }
  return dict.release();
}

// The result is empty at each read, because the context keeps no collection handles:
// context_get_collection opens one per call.
PyObject* get_collections(PyObject*, void*) { return PyDict_New(); }

// One name serves as both the ContextData field and the Python attribute, so renaming the field
// also renames what Python code sees.
#define NB_CONTEXT_REF(name) NB_GETTER(#name, &get_ref<&ContextData::name>, nullptr)
#define NB_CONTEXT_REF_RW(name)                                                     \
  PyGetSetDef {                                                                     \
#name, &get_ref < &ContextData::name>, &set_ref < &ContextData::name>, nullptr, \
        const_cast < char*>(#name)                                                  \
  }
#define NB_LOGIN_FIELD(name, get, set)                                                        \
  PyGetSetDef {                                                                               \
#name, &get_login_field < &AuthState::get>, &set_login_field < &AuthState::set>, nullptr, \
        const_cast < char*>(#name)                                                            \
  }

PyMethodDef g_context_methods[] = {
    NB_NOARGS(kIsAuthenticatedDoc, is_authenticated),
    NB_FASTCALL(kGetDbDoc, get_db_method),
    NB_FASTCALL(kGetCollectionDoc, get_collection_method),
    NB_NOARGS(kListKnownDbsDoc, list_known_dbs),
    NB_FASTCALL(kStartTransactionDoc, context_start_transaction_method),
    NB_FASTCALL(kGetTransactionDoc, context_get_transaction_method),
    NB_FASTCALL(kCommitTransactionDoc, context_commit_transaction_method),
    NB_FASTCALL(kAbortTransactionDoc, context_abort_transaction_method),
    NB_METHODS_END,
};

// The client, the address and the services have getters only, as they are set once in
// new_connection_context. compressor_id and last_write have setters of their own because each has
// a native companion, the compressor number and the pending native write, that a plain replacement
// of the object would leave out of date.
PyGetSetDef g_context_getset[] = {
    NB_CONTEXT_REF(local_client),
    NB_GETTER("connection_id", get_connection_id, nullptr),
    NB_CONTEXT_REF(address),
    NB_CONTEXT_REF(cursor_registry),
    NB_CONTEXT_REF(sync_mgr),
    NB_GETSET("compressor_id", get_ref<&ContextData::compressor_id>, set_compressor_id, nullptr),
    NB_CONTEXT_REF(session_registry),
    NB_CONTEXT_REF(op_tracker),
    NB_CONTEXT_REF(param_store),
    NB_CONTEXT_REF(top_stats),
    NB_CONTEXT_REF(profiler),
    NB_CONTEXT_REF(log_buffer),
    NB_CONTEXT_REF(conn_counter),
    NB_CONTEXT_REF(free_monitoring),
    NB_GETSET("last_write", get_last_write, set_last_write, nullptr),
    NB_GETSET("last_plan_summary", get_last_plan_summary, set_last_plan_summary, nullptr),
    NB_LOGIN_FIELD(authenticated_user, user, set_user),
    NB_LOGIN_FIELD(authenticated_db, db, set_db),
    NB_GETTER("authenticated_roles", get_authenticated_roles, nullptr),
    NB_GETTER("_dbs", get_dbs, nullptr),
    NB_GETTER("_collections", get_collections, nullptr),
    NB_GETSET_END,
};

PyType_Slot g_context_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kConnectionContextDoc, new_context>)},
    {Py_tp_methods, g_context_methods},
    {Py_tp_getset, g_context_getset},
    {0, nullptr},
};
LazyType g_context_type({"nimbat._nimbat_core.ConnectionContext", kConnectionContextDoc.text,
                         sizeof(ContextObject), g_context_slots, instance_dealloc<ContextData>});

// Replaces a field under exclusive access to the context; the old value goes after the access.
template <class T, class Store>
FallibleVoid replace_exclusive(PyObject* ctx, T value, Store store) {
  // `borrow` is a local and `value` a parameter, so the access ends before `value` is destroyed. A
  // `store` function must therefore swap the old value into it; an assignment would release the
  // old object while the context is still held exclusively.
  ExclusiveBorrow borrow(ContextObject::of(ctx)->borrow);
  if (!borrow) return error_set();
  store(context_data(ctx), value);
  return {};
}

}  // namespace

ContextData::~ContextData() {
  // The body runs before the members are destroyed, so the transaction records and cursor_registry
  // can still be used. A connection that closes in mid-transaction has it aborted here, and
  // transactions_ended is called only when the abort reports at least one.
  if (abort_active_records(*this) > 0) transactions_ended();
  // A connection's native killCursors leave their entries for a thread with the GIL.
  release_removed_cursors(cursor_registry.get());
}

PyTypeObject* connection_context_type() { return g_context_type.get(); }

bool is_connection_context(PyObject* obj) { return is_instance_of(obj, connection_context_type); }

// Takes references to the module's objects as they are at this moment. A name bound to another
// object later is not seen, while changes made inside the same object are. One missing name fails
// the whole load, so no half-filled set is ever returned.
Fallible<std::shared_ptr<const CachedImports>> CachedImports::load() {
  PyRef module = NB_TRY(checked(PyImport_ImportModule("nimbat._ffi_manifest")));
  auto imports = std::make_shared<CachedImports>();
  auto attr = [&](const char* name) { return checked(PyObject_GetAttrString(module.get(), name)); };
  imports->user_store = NB_TRY(attr("_USER_STORE"));
  imports->user_store_lock = NB_TRY(attr("_USER_STORE_LOCK"));
  imports->audit_mod = NB_TRY(attr("audit_mod"));
  imports->topology_process_id = NB_TRY(attr("_TOPOLOGY_PROCESS_ID"));
  imports->git_version = NB_TRY(attr("_GIT_VERSION"));
  PyRef start = NB_TRY(attr("_SERVER_START"));
  imports->server_start = PyFloat_AsDouble(start.get());
  // -1.0 could also be a real value, so it counts as a failure only when an exception is set.
  if (imports->server_start == -1.0 && PyErr_Occurred()) return error_set();
  imports->help = NB_TRY(attr("_HELP"));
  imports->handlers = NB_TRY(attr("_HANDLERS"));
  // Checked once at load time, so that a wrong object is reported here instead of at a later
  // handler lookup.
  if (!PyDict_Check(imports->handlers.get())) {
    return not_instance_error(imports->handlers.get(), "dict");
  }
  return std::shared_ptr<const CachedImports>(std::move(imports));
}

// The context takes its own reference to the address and to each service, so the caller may drop
// its own once this returns. `imports` may be null and be supplied later.
Fallible<PyRef> new_connection_context(const ContextServices& services, int64_t connection_id,
                                       PyObject* address,
                                       std::shared_ptr<const CachedImports> imports) {
  PyTypeObject* type = connection_context_type();
  if (type == nullptr) return error_set();
  PyRef self = NB_TRY(checked(new_instance<ContextData>(type)));
  // The fields are filled without borrowing the context, because no other code has seen the new
  // object yet.
  ContextData& d = context_data(self.get());
  d.local_client = PyRef::borrow(services.local_client);
  d.connection_id = connection_id;
  d.address = PyRef::borrow(address);
  d.cursor_registry = PyRef::borrow(services.cursor_registry);
  d.sync_mgr = PyRef::borrow(services.sync_mgr);
  d.session_registry = PyRef::borrow(services.session_registry);
  d.op_tracker = PyRef::borrow(services.op_tracker);
  d.param_store = PyRef::borrow(services.param_store);
  // Kept beside the Python object so that whole-number and flag parameters can be read without the
  // GIL. It is null when the store is not a ParameterStore, and readers must allow for that.
  if (services.param_store != nullptr) d.parameters = parameter_numbers(services.param_store);
  d.top_stats = PyRef::borrow(services.top_stats);
  d.profiler = PyRef::borrow(services.profiler);
  d.log_buffer = PyRef::borrow(services.log_buffer);
  d.conn_counter = PyRef::borrow(services.conn_counter);
  d.free_monitoring = PyRef::borrow(services.free_monitoring);
  d.auth_required = services.auth_required;
  d.log = services.log;
  // These two start as None instead of null, so that reading the attributes before the first write
  // gives a proper Python value.
  d.compressor_id = PyRef::borrow(Py_None);
  d.last_write = PyRef::borrow(Py_None);
  d.cached_imports = std::move(imports);
  return self;
}

// The caller gets a shared pointer of its own, so the imports it works with stay alive even if the
// context is given others meanwhile.
Fallible<std::shared_ptr<const CachedImports>> context_cached_imports(PyObject* ctx) {
  SharedBorrow borrow(ContextObject::of(ctx)->borrow);
  if (!borrow) return error_set();
  const auto& imports = context_data(ctx).cached_imports;
  if (!imports) return raise(PyExc_RuntimeError, kNoCachedImports);
  return imports;
}

FallibleVoid set_context_cached_imports(PyObject* ctx,
                                        std::shared_ptr<const CachedImports> imports) {
  return replace_exclusive(ctx, std::move(imports),
                           [](ContextData& d, std::shared_ptr<const CachedImports>& v) {
                             std::swap(d.cached_imports, v);
                           });
}

// Returns a new reference, so the service can be used after the shared access has ended, including
// for calls that run Python code.
Fallible<PyRef> context_service(PyObject* ctx, PyRef ContextData::*field) {
  SharedBorrow borrow(ContextObject::of(ctx)->borrow);
  if (!borrow) return error_set();
  return context_data(ctx).*field;
}

// Raises nothing: a failed borrow, a failing `get`, a value that is no integer or one out of range
// all give `dflt`, with the exception cleared.
int64_t context_int_parameter(PyObject* ctx, const char* name, int64_t dflt) {
  auto store = context_service(ctx, &ContextData::param_store);
  if (!store) {
    PyErr_Clear();
    return dflt;
  }
  // A whole number the store keeps aside is the value its `get` would give: read it without the
  // call, which the transaction gate would otherwise make for every command of a session.
  if (std::shared_ptr<const ParameterNumbers> numbers = parameter_numbers(store->get())) {
    if (std::optional<int64_t> number = numbers->get(name)) return *number;
  }
  // Reached for a store of another type and for a parameter that has no whole number on record. A
  // float is turned down even when it is whole, so 60.0 gives `dflt` where 60 would be used.
  PyRef value = PyRef::steal(PyObject_CallMethod(store->get(), "get", "s", name));
  if (!value || PyFloat_Check(value.get()) || value.get() == Py_None) {
    PyErr_Clear();
    return dflt;
  }
  auto number = to_i64(value.get());
  if (!number) {
    PyErr_Clear();
    return dflt;
  }
  return *number;
}

// A failed resolution stores nothing, so the next call for that name tries again.
Fallible<PyRef> context_get_db(PyObject* ctx, std::string_view db_name) {
  SharedBorrow borrow(ContextObject::of(ctx)->borrow);
  if (!borrow) return error_set();
  ContextData& d = context_data(ctx);
  {
    auto lock = lock_gil_safe(d.dbs_mutex);
    if (auto it = d.dbs.find(db_name); it != d.dbs.end()) return it->second;
  }
  // Resolved without the cache mutex: the local client may run Python code. Should another
  // thread resolve the same name meanwhile, the first handle stored is the one every caller gets.
  PyRef db = NB_TRY(resolve_db(d.local_client.get(), db_name));
  auto lock = lock_gil_safe(d.dbs_mutex);
  // try_emplace leaves an existing entry alone. `db` is declared before `lock`, so a handle that
  // lost the race is released after the mutex, where its cleanup may run other code.
  auto [it, inserted] = d.dbs.try_emplace(std::string(db_name), std::move(db));
  return it->second;
}

Fallible<PyRef> context_get_collection(PyObject* ctx, std::string_view db_name,
                                       std::string_view coll_name) {
  // The names are checked first, so a bad collection name fails before its database is resolved
  // and cached.
  if (!check_namespace_or_raise(db_name, coll_name)) return error_set();
  PyRef db = NB_TRY(context_get_db(ctx, db_name));
  // The access to the context ended when context_get_db returned. From here only the database
  // handle is borrowed, for as long as the collection takes to open.
  SharedBorrow borrow(DbObject::of(db.get())->borrow);
  if (!borrow) return error_set();
  return checked(open_collection_with_oplog(db.get(), coll_name));
}

Fallible<PyRef> context_tarn_client(PyObject* ctx) {
  SharedBorrow borrow(ContextObject::of(ctx)->borrow);
  if (!borrow) return error_set();
  PyObject* local_client = context_data(ctx).local_client.get();
  // Mirrors resolve_db: the client is either native or a wrapper holding the native one, here in
  // `_native_client`, and any other shape is a RuntimeError that names the type found.
  if (is_tarn_client(local_client)) return PyRef::borrow(local_client);
  PyRef native = PyRef::steal(PyObject_GetAttrString(local_client, "_native_client"));
  if (!native) {
    PyErr_Clear();
    return raise(PyExc_RuntimeError, "local_client is " + type_qualname(local_client) +
                                         " which is neither TarnLocalClient nor has a "
                                         "_native_client attribute");
  }
  if (!is_tarn_client(native.get())) {
    return raise(PyExc_RuntimeError, "local_client._native_client is " +
                                         type_qualname(native.get()) +
                                         " -- expected TarnLocalClient");
  }
  return native;
}

// The C++ counterpart of setting the compressor_id attribute. The number is worked out before the
// exclusive access is taken, and both forms are then stored together.
FallibleVoid set_context_compressor_id(PyObject* ctx, PyObject* value) {
  const int32_t number = compressor_number(value);
  return replace_exclusive(ctx, PyRef::borrow(value), [number](ContextData& d, PyRef& v) {
    std::swap(d.compressor_id, v);
    d.compressor.store(number);
  });
}

FallibleVoid set_context_last_write(PyObject* ctx, PyObject* value) {
  return replace_exclusive(ctx, PyRef::borrow(value), replace_last_write);
}

// Stores plain values and makes no Python object, so it needs no GIL. Only the latest write is
// held: of two noted before anyone reads last_write, the second replaces the first.
void note_native_last_write(ContextData& data, NativeLastWrite write) {
  std::lock_guard<std::mutex> lock(data.native_last_write_mutex);
  data.native_last_write = write;
}

Fallible<PyRef> context_last_write(PyObject* ctx) {
  ContextData& d = context_data(ctx);
  std::optional<NativeLastWrite> pending;
  {
    // The pending write is taken out and the mutex released before anything else happens.
    // set_context_last_write below ends in replace_last_write, which locks the same mutex, and a
    // std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> lock(d.native_last_write_mutex);
    pending = d.native_last_write;
    d.native_last_write.reset();
  }
  // A native update with n 3 and n_modified 2 becomes a LastWriteResult with those numbers, no
  // error and an empty error list. It is stored as last_write, so the next read returns the same
  // object without building it again.
  if (pending) {
    PyRef no_errors = NB_TRY(checked(PyList_New(0)));
    PyRef result = NB_TRY(checked(new_last_write_result(
        pending->op, pending->n, pending->n_modified, std::nullopt, no_errors.get())));
    NB_CHECK(set_context_last_write(ctx, result.get()));
  }
  // Taken only now, because storing the pending write needed exclusive access, which cannot be had
  // while shared access is held.
  SharedBorrow borrow(ContextObject::of(ctx)->borrow);
  if (!borrow) return error_set();
  return d.last_write;
}

FallibleVoid set_context_last_plan_summary(PyObject* ctx, std::string summary) {
  return replace_exclusive(ctx, std::move(summary),
                           [](ContextData& d, std::string& v) { d.last_plan_summary.swap(v); });
}

// The login readers go straight to the AuthState without borrowing the context, so unlike most
// accessors here they have no failure to report.
std::optional<std::string> context_authenticated_user(PyObject* ctx) {
  return context_data(ctx).auth.user();
}

std::optional<std::string> context_authenticated_db(PyObject* ctx) {
  return context_data(ctx).auth.db();
}

std::vector<wire::RoleGrant> context_authenticated_roles(PyObject* ctx) {
  return context_data(ctx).auth.roles();
}

void clear_context_login(PyObject* ctx) { context_data(ctx).auth.clear(); }

// The adapter shows this context to the authentication code as a connection, and lives only for
// this call.
FallibleVoid refresh_context_login(PyObject* ctx) {
  ContextAuthConnection connection(ctx);
  return refresh_login(connection);
}

// ---- ContextAuthConnection ----------------------------------------------------------------------

AuthState& ContextAuthConnection::auth_state() { return context_data(ctx_).auth; }

// The cached imports stay with the context, so what they hold outlives every handler's call.
Fallible<PyObject*> ContextAuthConnection::user_store() {
  return NB_TRY(context_cached_imports(ctx_))->user_store.get();
}

Fallible<PyObject*> ContextAuthConnection::user_store_lock() {
  return NB_TRY(context_cached_imports(ctx_))->user_store_lock.get();
}

Fallible<PyObject*> ContextAuthConnection::audit_object() {
  {
    // Missing imports are no error here, unlike in user_store: the audit module is then fetched
    // directly, so auditing does not depend on a dispatch having run. The access ends with this
    // block, before that lookup.
    SharedBorrow borrow(ContextObject::of(ctx_)->borrow);
    if (!borrow) return error_set();
    const auto& imports = context_data(ctx_).cached_imports;
    if (imports) return imports->audit_mod.get();
  }
  PyObject* module = cached_audit_module();
  if (module == nullptr) return error_set();
  return module;
}

void ContextAuthConnection::log_login(bool succeeded, std::string_view user, std::string_view db,
                                      std::string_view detail) {
  ContextData& d = context_data(ctx_);
  const LogSeverity severity = succeeded ? LogSeverity::INFO : LogSeverity::WARNING;
  // Tested before the message is put together, so a severity that is switched off costs no text
  // building.
  if (!d.log || !d.log->enabled(severity)) return;
  std::string message = succeeded ? "Successful login" : "Failed login";
  message += " user=";
  message += user;
  message += " db=";
  message += db;
  PyRef address;
  {
    SharedBorrow borrow(ContextObject::of(ctx_)->borrow);
    // When the context cannot be borrowed, `address` stays empty and the line is still written,
    // with nothing after "remote=". The exception of the failed borrow is cleared below.
    if (borrow) address = d.address;
  }
  PyErr_Clear();
  message += " remote=" + peer_text(address.get());
  if (!succeeded) {
    message += ": ";
    message += detail;
  }
  d.log->write(severity, "ACCESS", "conn" + std::to_string(d.connection_id), message);
}

std::string ContextAuthConnection::remote_address() {
  PyRef address;
  {
    SharedBorrow borrow(ContextObject::of(ctx_)->borrow);
    if (!borrow) {
      PyErr_Clear();
      return std::string();
    }
    // The reference is copied so that str(), which may run Python code, is called after the access
    // has ended.
    address = context_data(ctx_).address;
  }
  std::string text;
  PyRef str = PyRef::steal(PyObject_Str(address.get()));
  if (str && PyUnicode_Check(str.get())) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(str.get(), &size)) {
      // The length comes from Python instead of a search for the terminator, so a NUL inside the
      // text does not cut it short.
      text.assign(utf8, static_cast<size_t>(size));
    }
  }
  PyErr_Clear();
  return text;
}

Fallible<PyRef> ContextAuthConnection::tarn_client() { return context_tarn_client(ctx_); }

// Read without a borrow, as new_connection_context sets the flag before the context is handed out.
bool ContextAuthConnection::authorization_enforced() { return context_data(ctx_).auth_required; }

}  // namespace nimbat::py

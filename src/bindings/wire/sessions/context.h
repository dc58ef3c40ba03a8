// ConnectionContext: the state of one wire connection (its services, identity, negotiated
// compressor, login, last write, database handles), and CachedImports, the host package's
// objects that every dispatch reads.
//
// The context is a Python class, so Python code and the native handlers see the same object.
// Handlers reach it through the functions below. Everything here runs with the GIL held; the
// per-field mutexes (database cache, login fields, session transactions) are never held while
// Python code runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/kit/kit.h"
#include "bindings/wire/auth/auth_connection.h"

namespace nimbat::py {

class ParameterNumbers;

// The host package's objects of `nimbat._ffi_manifest`, read once and shared read-only by the
// server and its contexts. Holds Python references: the last owner drops it with the GIL held.
struct CachedImports {
  PyRef user_store;           // _USER_STORE
  PyRef user_store_lock;      // _USER_STORE_LOCK
  PyRef audit_mod;            // audit_mod
  PyRef topology_process_id;  // _TOPOLOGY_PROCESS_ID
  PyRef git_version;          // _GIT_VERSION
  double server_start = 0.0;  // _SERVER_START, as float()
  PyRef help;                 // _HELP
  PyRef handlers;             // _HANDLERS (a dict)

  // Imports nimbat._ffi_manifest and reads its attributes in the order above.
  static Fallible<std::shared_ptr<const CachedImports>> load();
};

// The service objects a context holds (new references are taken by the constructor).
struct ContextServices {
  PyObject* local_client = nullptr;
  PyObject* cursor_registry = nullptr;
  PyObject* sync_mgr = nullptr;  // None allowed
  PyObject* session_registry = nullptr;
  PyObject* op_tracker = nullptr;
  PyObject* param_store = nullptr;
  PyObject* top_stats = nullptr;
  PyObject* profiler = nullptr;
  PyObject* log_buffer = nullptr;
  PyObject* conn_counter = nullptr;
  PyObject* free_monitoring = nullptr;
  // Whether the server puts the authorization gate in front of every command.
  bool auth_required = false;
  // The server's log (none for a context made from Python).
  std::shared_ptr<ServerLog> log;
};

// What getLastError reports of a write answered without the GIL: it went in whole, with no
// write error.
struct NativeLastWrite {
  const char* op = "";  // "insert", "update" or "delete"
  int64_t n = 0;
  int64_t n_modified = 0;
};

struct ContextData {
  ContextData() = default;
  ContextData(const ContextData&) = delete;
  ContextData& operator=(const ContextData&) = delete;
  // Aborts the transactions still open (a context that goes leaves none behind); runs with the
  // GIL held, as every instance's destruction does.
  ~ContextData();

  PyRef local_client;
  int64_t connection_id = 0;
  PyRef address;
  PyRef cursor_registry;
  PyRef sync_mgr;
  PyRef session_registry;
  PyRef op_tracker;
  PyRef param_store;
  PyRef top_stats;
  PyRef profiler;
  PyRef log_buffer;
  PyRef conn_counter;
  PyRef free_monitoring;
  // The whole numbers param_store keeps aside, for the connection's thread to read without the
  // GIL; null when the store is not a ParameterStore.
  std::shared_ptr<const ParameterNumbers> parameters;

  // Replaced under exclusive access to the context object.
  PyRef compressor_id;  // None until a hello negotiates; then an int
  // The same as a number, -1 for none, for the connection's thread to read without the GIL.
  std::atomic<int32_t> compressor{-1};
  PyRef last_write;  // None, or the latest LastWriteResult
  // A write answered without the GIL after last_write was set: it is the latest until a GIL holder
  // takes it into last_write (context_last_write) or a later write replaces last_write.
  std::mutex native_last_write_mutex;
  std::optional<NativeLastWrite> native_last_write;  // guarded by native_last_write_mutex
  std::string last_plan_summary;
  std::shared_ptr<const CachedImports> cached_imports;

  std::mutex dbs_mutex;
  std::map<std::string, PyRef, std::less<>> dbs;  // guarded by dbs_mutex

  // Wire transactions by session key (SessionTransaction objects).
  std::mutex transactions_mutex;
  std::map<std::string, PyRef, std::less<>> session_transactions;  // guarded by
                                                                   // transactions_mutex

  // The login and the SCRAM conversation in progress; each field under its own mutex.
  AuthState auth;
  bool auth_required = false;
  // The server's log, or none; set when the context is made and never changed, so it is read
  // without the context's borrow.
  std::shared_ptr<ServerLog> log;
};
using ContextObject = Instance<ContextData>;

PyTypeObject* connection_context_type();

// Whether `obj` is a ConnectionContext; false with no exception when the type cannot be built.
bool is_connection_context(PyObject* obj);
inline ContextData& context_data(PyObject* ctx) { return ContextObject::of(ctx)->data; }

// A new context for an accepted connection, holding the server's services and cached imports.
Fallible<PyRef> new_connection_context(const ContextServices& services, int64_t connection_id,
                                       PyObject* address,
                                       std::shared_ptr<const CachedImports> imports);

// The context's CachedImports, or RuntimeError "CachedImports not initialized -- ..." when no
// dispatch has loaded them yet.
Fallible<std::shared_ptr<const CachedImports>> context_cached_imports(PyObject* ctx);
// Stores the record under exclusive access to the context.
FallibleVoid set_context_cached_imports(PyObject* ctx,
                                        std::shared_ptr<const CachedImports> imports);

// One service object of the context (a new reference), read under shared access.
Fallible<PyRef> context_service(PyObject* ctx, PyRef ContextData::*field);
// The server parameter `name` as an integer, or `dflt` when it is missing or not an integer;
// raises nothing.
int64_t context_int_parameter(PyObject* ctx, const char* name, int64_t dflt);

// Database and collection handles (TarnLocalDB / TarnLocalCollection), as the Python methods.
Fallible<PyRef> context_get_db(PyObject* ctx, std::string_view db_name);
Fallible<PyRef> context_get_collection(PyObject* ctx, std::string_view db_name,
                                       std::string_view coll_name);
// The TarnLocalClient behind `local_client`.
Fallible<PyRef> context_tarn_client(PyObject* ctx);

// Field replacement under exclusive access to the context.
FallibleVoid set_context_compressor_id(PyObject* ctx, PyObject* value);
FallibleVoid set_context_last_write(PyObject* ctx, PyObject* value);
// The latest write's LastWriteResult (or None), a write answered without the GIL taken in first.
Fallible<PyRef> context_last_write(PyObject* ctx);
// Records a write answered without the GIL as the latest; needs no GIL.
void note_native_last_write(ContextData& data, NativeLastWrite write);
FallibleVoid set_context_last_plan_summary(PyObject* ctx, std::string summary);

// The login, each field under its own mutex (never two at once).
std::optional<std::string> context_authenticated_user(PyObject* ctx);
std::optional<std::string> context_authenticated_db(PyObject* ctx);
std::vector<wire::RoleGrant> context_authenticated_roles(PyObject* ctx);
void clear_context_login(PyObject* ctx);
// refresh_login (auth_commands.h) of the context's connection.
FallibleVoid refresh_context_login(PyObject* ctx);

// The context as the authentication and user commands see it (auth_connection.h). Lives no
// longer than the context it is made over; every call needs the GIL.
class ContextAuthConnection final : public AuthConnection {
 public:
  explicit ContextAuthConnection(PyObject* ctx) : ctx_(ctx) {}

  AuthState& auth_state() override;
  Fallible<PyObject*> user_store() override;
  Fallible<PyObject*> user_store_lock() override;
  Fallible<PyObject*> audit_object() override;
  std::string remote_address() override;
  Fallible<PyRef> tarn_client() override;
  bool authorization_enforced() override;
  void log_login(bool succeeded, std::string_view user, std::string_view db,
                 std::string_view detail) override;

 private:
  PyObject* ctx_;
};

}  // namespace nimbat::py

// TarnLocalClient: opening a database directory, get_db, close and the context-manager protocol.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "bindings/client/client_methods.h"
#include "bindings/client/client_objects.h"
#include "bindings/client/collection_access.h"
#include "bindings/client/collection_validation.h"
#include "bindings/client/oplog_upkeep.h"
#include "bindings/client/session_records.h"
#include "bindings/exceptions.h"
#include "engine/error/error.h"
#include "engine/index/api.h"
#include "kvstore/db.h"
#include "kvstore/tarn.h"

namespace nimbat::py {
namespace {

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined counts as no directory.
bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `path` with every missing parent (mode 0777 less the umask). An existing directory is
// fine; anything else in the way is the operating system's error.
Result<void, engine::DatabaseError> create_directories(std::string_view path) {
  if (path.empty()) return {};
  // mkdir takes a C string and would stop at the NUL, creating a shorter path than the one asked
  // for.
  if (path.find('\0') != std::string_view::npos) {
    return fail(engine::DatabaseError::io(
        tarn::IoError::invalid_input("file name contained an unexpected NUL byte")));
  }
  std::string prefix;
  size_t pos = 0;
  // Each pass cuts the path at the next slash and makes that prefix, so parents come before
  // children: "/x//y" gives "" (skipped), "/x", "/x/" (skipped) and "/x//y". The last pass takes
  // the whole path and leaves pos one past its size, which ends the loop; a trailing slash costs
  // one more skipped prefix.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    prefix.assign(path.substr(0, slash));
    pos = slash + 1;
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0777) != 0) {
      // Saved at once, because the stat call inside is_directory may overwrite errno.
      int error_number = errno;
      // The test is on what stands there, not on EEXIST: mkdir may report another error for a
      // directory that exists, for instance on a read-only file system, and a directory made
      // meanwhile by another process is as good.
      if (is_directory(prefix)) continue;
      return fail(engine::DatabaseError::io(tarn::IoError::from_errno(error_number)));
    }
  }
  return {};
}

// "db" and "db/" both give "db/data.tarn"; an empty path gives the bare file name, relative to the
// current directory.
std::string database_file_path(std::string_view db_path) {
  if (db_path.empty()) return "data.tarn";
  std::string path(db_path);
  if (path.back() != '/') path.push_back('/');
  path += "data.tarn";
  return path;
}

// Sets the Python exception and returns null, so that a caller can return the result directly.
PyObject* open_failure(const engine::DatabaseError& error) {
  raise(PyExc_RuntimeError, "Failed to open tarn: " + error.to_string());
  return nullptr;
}

// The pointer lives no longer than the client object, and no borrow is taken here: the entry
// points hold theirs while the bodies use it.
ClientData* borrowed_client(PyObject* self) { return &ClientObject::of(self)->data; }

}  // namespace

// A null database, as a closed client has, passes: the caller then goes on to its own handling of
// a closed client instead of reporting a wrong process.
FallibleVoid require_opening_process(const engine::Database* database) {
  if (database == nullptr || tarn::opened_in_this_process(*database->storage())) return {};
  return raise(PyExc_RuntimeError, tarn::OPENED_IN_ANOTHER_PROCESS_TEXT);
}

// For objects that keep the process id they were made under, such as a change stream, rather than
// a database to ask.
FallibleVoid require_opening_process(pid_t opened_by) {
  if (opened_by == tarn::current_process_id()) return {};
  return raise(PyExc_RuntimeError, tarn::OPENED_IN_ANOTHER_PROCESS_TEXT);
}

// Reads the flag that close and exit set in the slot. Database handles share that slot, so they
// can learn of the close although their own reference keeps the database open.
FallibleVoid require_open_client(const WireTransactionSlot& slot) {
  if (!slot.client_closed.load()) return {};
  return raise(PyExc_RuntimeError, CLIENT_CLOSED_TEXT);
}

namespace {

// The directory argument: a str, or an os.PathLike (pathlib.Path ...) that gives one (a bytes
// path is decoded as the file system encodes names). Anything else keeps the argument's TypeError.
// An empty path is refused: read as the current directory, it would put the database wherever the
// program happens to run.
Fallible<std::string> path_text(Args& args) {
  PyObject* given = args[0];
  if (PyUnicode_Check(given)) return std::string(NB_TRY(args.str(0)));
  PyRef fs_path = PyRef::steal(PyOS_FSPath(given));
  if (!fs_path) {
    // An exception of another type, raised by the object's own __fspath__, reaches the caller
    // unchanged; a TypeError is replaced by the one args.str gives.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return error_set();
    PyErr_Clear();
    return std::string(NB_TRY(args.str(0)));  // the argument's own TypeError
  }
  if (PyBytes_Check(fs_path.get())) {
    fs_path = PyRef::steal(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(fs_path.get()),
                                                            PyBytes_GET_SIZE(fs_path.get())));
    if (!fs_path) return error_set();
  }
  return std::string(NB_TRY(to_str(fs_path.get())));
}

Fallible<std::string> directory_argument(Args& args) {
  std::string path = NB_TRY(path_text(args));
  if (path.empty()) {
    return raise(PyExc_ValueError, "TarnLocalClient needs a directory path, not an empty one");
  }
  return path;
}

}  // namespace

PyObject* tarn_local_client_new(PyTypeObject* type, Args& args) {
  const std::string db_path = NB_TRY_PY(directory_argument(args));
  const uint64_t oplog_size_mb = NB_TRY_PY(args.u64(1, DEFAULT_OPLOG_SIZE_MB));
  if (oplog_size_mb == 0 || oplog_size_mb > MAX_OPLOG_SIZE_MB) {
    raise(PyExc_ValueError,
          "oplog_size_mb must be between 1 and " + std::to_string(MAX_OPLOG_SIZE_MB));
    return nullptr;
  }
  if (auto made = create_directories(db_path); !made) return open_failure(made.error());
  auto storage = tarn::open_database(database_file_path(db_path));
  if (!storage) {
    return open_failure(
        engine::DatabaseError(engine::backend_error_from_open_error(storage.error())));
  }
  // Nobody else can reach the file yet: the work needs no GIL, and may be long once.
  auto shared = without_gil(
      [&]() -> Result<std::shared_ptr<engine::SharedCollectionTables>, engine::DatabaseError> {
        // A temporary handle for the steps below, which run in this order before the client's own
        // Database exists. A failure in one of them makes the constructor fail through
        // open_failure. The tables that the namespace step returns go into that later Database.
        const engine::Database root(*storage);
        NB_CHECK(engine::bring_index_keys_to_current_form(root));
        auto moved = NB_TRY(engine::bring_namespaces_to_current_form(root));
        if (auto clock = continue_clock_from_file(root); !clock) {
          return fail(engine::DatabaseError(std::move(clock).error()));
        }
        return moved;
      });
  if (!shared) return open_failure(std::move(shared).error());
  // Loaded after the steps above, so the cache reads the file as they left it.
  auto options =
      without_gil([&] { return CollectionOptionsCache::load(engine::TarnBackend(*storage)); });
  if (!options) return open_failure(engine::DatabaseError(std::move(options).error()));
  // The storage handle is moved away here, so anything that needs it from now on takes it from the
  // database.
  auto database =
      std::make_shared<engine::Database>(std::move(*storage), std::nullopt, std::move(*shared));
  auto listeners = std::make_shared<engine::ChangeListenerRegistry>();
  // The shift turns megabytes into bytes: 1 becomes 1048576. The upkeep gets the same listener
  // registry as the client, which is why the registry is moved into the client afterwards.
  std::unique_ptr<OplogUpkeep> upkeep =
      NB_TRY_PY(OplogUpkeep::start(database->storage(), oplog_size_mb << 20, listeners));
  return new_instance<ClientData>(
      type, std::move(listeners), std::make_shared<WireTransactionSlot>(), std::move(database),
      std::move(*options), std::shared_ptr<OplogUpkeep>(std::move(upkeep)));
}

PyObject* tarn_local_client_close(PyObject* self, Args&) {
  auto* inst = ClientObject::of(self);
  ExclusiveBorrow borrow(inst->borrow);
  if (!borrow) return nullptr;
  // Handles made earlier keep their own references: the file closes when the last one goes. In a
  // forked child this only lets go of the child's copy (nothing of the file is touched).
  inst->data.database.reset();
  // Resetting an empty pointer does nothing, so closing twice, or leaving a with block after an
  // explicit close, succeeds.
  inst->data.oplog_upkeep.reset();
  inst->data.txn_slot->client_closed.store(true);
  return none();
}

PyObject* tarn_local_client_enter(PyObject* self, Args&) {
  SharedBorrow borrow(ClientObject::of(self)->borrow);
  if (!borrow) return nullptr;
  // A closed client passes this check, so entering one succeeds; the closed error comes later,
  // when a database is asked for.
  NB_TRY_PY(require_opening_process(ClientObject::of(self)->data.database.get()));
  return Py_NewRef(self);
}

// Does the same steps as close and ignores the exception details it is given.
PyObject* tarn_local_client_exit(PyObject* self, Args&) {
  auto* inst = ClientObject::of(self);
  ExclusiveBorrow borrow(inst->borrow);
  if (!borrow) return nullptr;
  inst->data.database.reset();
  inst->data.oplog_upkeep.reset();
  inst->data.txn_slot->client_closed.store(true);
  // False tells Python not to swallow an exception raised in the with block.
  return new_bool(false);
}

// Looks at neither the database nor the process, so it also answers on a closed client and in a
// forked child.
PyObject* tarn_local_client_connection_stats(PyObject* self, Args&) {
  SharedBorrow borrow(ClientObject::of(self)->borrow);
  if (!borrow) return nullptr;
  return engine_info_dict();
}

PyObject* engine_info_dict() {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyRef uri = PyRef::steal(new_str("tarn:"));
  PyRef engine = PyRef::steal(new_str("nimbat-engine/tarn"));
  // A failed allocation has already set the exception, so both strings can be tested together.
  if (!uri || !engine) return nullptr;
  if (PyDict_SetItemString(dict.get(), "uri", uri.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "engine", engine.get()) != 0) {
    return nullptr;
  }
  // The dict took its own references to the strings; the ones held here are dropped on return.
  return dict.release();
}

// Checks for a closed client first, then the name, so a bad name on a closed client reports the
// close. The process check is left to the callers.
Fallible<std::shared_ptr<engine::Database>> database_named(PyObject* client,
                                                           std::string_view name) {
  ClientData* data = borrowed_client(client);
  if (!data->database) return raise(PyExc_RuntimeError, CLIENT_CLOSED_TEXT);
  if (!engine::database_name_fits_tables(name)) {
    raise_exception(ExceptionKind::NAMESPACE_ERROR, engine::invalid_database_name_text(name));
    return error_set();
  }
  return std::make_shared<engine::Database>(data->database->of_name(name));
}

PyObject* get_db_body(PyObject* client, std::string_view name) {
  std::shared_ptr<engine::Database> database = NB_TRY_PY(database_named(client, name));
  PyTypeObject* type = tarn_local_db_type();
  if (type == nullptr) return nullptr;
  ClientData* data = borrowed_client(client);
  // The handle gets the client's own listener registry and transaction slot, so its streams and
  // transactions meet those of other handles of this client.
  return new_instance<DbData>(type, std::string(name), std::move(database), data->listeners,
                              data->txn_slot, data->options);
}

PyObject* tarn_local_client_drop_database(PyObject* self, Args& args) {
  SharedBorrow borrow(ClientObject::of(self)->borrow);
  if (!borrow) return nullptr;
  // Comes before the name is read, so a forked child gets the process error even when the argument
  // is wrong too.
  NB_TRY_PY(require_opening_process(borrowed_client(self)->database.get()));
  std::string_view name = NB_TRY_PY(args.str(0));
  return drop_database_body(self, name);
}

PyObject* tarn_local_client_get_db(PyObject* self, Args& args) {
  SharedBorrow borrow(ClientObject::of(self)->borrow);
  if (!borrow) return nullptr;
  // After a close the database is null and passes here; database_named then raises the closed
  // error.
  NB_TRY_PY(require_opening_process(borrowed_client(self)->database.get()));
  std::string_view name = NB_TRY_PY(args.str(0));
  return get_db_body(self, name);
}

}  // namespace nimbat::py

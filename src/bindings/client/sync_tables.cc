// TarnLocalClient's synchronisation key-value methods and the atomic checkpoint-and-truncate.
//
// Keys and values are stored as their UTF-8 bytes; rows are kept in byte order of the keys. A
// stored key or value that is not UTF-8 (only another writer of the table can put one there) is
// an error when read.
#include "bindings/client/sync_tables.h"

#include <string>
#include <vector>

#include "bindings/client/client_methods.h"
#include "bindings/client/client_objects.h"
#include "engine/oplog/oplog_trim.h"
#include "engine/storage/table_names.h"

namespace nimbat::py {
namespace {

using engine::BackendError;
using engine::TarnBackend;
using engine::TarnCursor;

// Matched exactly and case-sensitively by table_name_from_uri, which strips it at most once.
constexpr std::string_view TABLE_URI_PREFIX = "table:";

// Sets the Python exception and returns nullptr, so that a body can end with "return
// storage_failure(...)". The error is taken by value and moved into a DatabaseError, whose text
// becomes the message.
PyObject* storage_failure(BackendError error) {
  raise(PyExc_RuntimeError, engine::DatabaseError(std::move(error)).to_string());
  return nullptr;
}

// The client's storage database, or RuntimeError "client closed".
Fallible<std::shared_ptr<engine::Database>> open_database(PyObject* client) {
  const std::shared_ptr<engine::Database>& database = ClientObject::of(client)->data.database;
  if (!database) return raise(PyExc_RuntimeError, "client closed");
  // Returns a copy of the shared pointer, not the reference: the caller's share keeps the database
  // object alive until its body ends, even if the client drops its own pointer in the meantime.
  return database;
}

// Rows of `table` in key order until `keep_going(key)` says stop; a missing table has none. Only
// "absent" answers end the walk; other failures are returned.
template <class Visit>
Status<BackendError> walk_rows(const TarnBackend& backend, std::string_view table, Visit visit) {
  // The cursor is reset first so that the first next() lands on the first row of the table.
  TarnCursor cursor = backend.open_cursor(table);
  cursor.reset();
  Status<BackendError> step = cursor.next();
  for (; step; step = cursor.next()) {
    // An error from `visit` leaves through NB_TRY, but false ends the walk as a success. A visitor
    // that stops because of a failure of its own must therefore record it where its caller can see
    // it, as sync_kv_scan_body does.
    if (!NB_TRY(visit(cursor))) return {};
  }
  // The loop is left only with a failed step. Not-found covers both the end of the rows and a
  // missing table, so it counts as a completed walk.
  if (step.error().is_not_found()) return {};
  return step;
}

}  // namespace

std::string_view table_name_from_uri(std::string_view uri) {
  // "table:sync" gives "sync", "sync" stays as it is, and "table:table:x" gives "table:x". The
  // result is a view into the caller's text and must not outlive it.
  if (uri.starts_with(TABLE_URI_PREFIX)) uri.remove_prefix(TABLE_URI_PREFIX.size());
  return uri;
}

Status<BackendError> checkpoint_and_truncate_oplog(const TarnBackend& backend,
                                                   std::string_view checkpoint_table,
                                                   std::string_view key, std::string_view value,
                                                   std::string_view oplog_table,
                                                   std::string_view safe_key) {
  // The checkpoint, the removals and the record of the cut (so that a change stream resumed from
  // before it is refused) commit in one storage write transaction.
  auto checkpoint = [&](tarn::WriteTransaction& txn) -> Status<BackendError> {
    auto table = txn.open_table(engine::intern_table_name(checkpoint_table));
    // Opening the table and inserting into it fail with different error types, so each has its own
    // conversion to BackendError before it leaves the callback.
    if (!table) return fail(engine::backend_error_from_table_error(table.error()));
    if (auto put = table->insert(engine::as_bytes(key), engine::as_bytes(value)); !put) {
      return fail(engine::backend_error_from_storage_error(put.error()));
    }
    return {};
  };
  // The removal is given the storage database itself, not the backend, and gets the checkpoint
  // write as a callback to run in its own transaction. Splitting the two into separate commits
  // could leave a checkpoint without its cut, or a cut without its checkpoint, after a crash.
  NB_TRY(engine::remove_oldest_oplog_rows(
      *backend.database(), oplog_table,
      [&](std::string_view row_key, uint64_t, uint64_t) {
        // The comparison is strict, so the row at safe_key itself stays: with safe_key "0005",
        // "0004" goes and "0005" remains. Order is by bytes, not by number: "10" sorts before "9",
        // so keys holding numbers need a fixed width.
        return engine::compare_keys(engine::as_bytes(row_key), engine::as_bytes(safe_key)) < 0;
      },
      checkpoint));
  return {};
}

// ---- bodies ----------------------------------------------------------------------------------

PyObject* sync_kv_get_body(PyObject* client, std::string_view table_uri, std::string_view key) {
  std::shared_ptr<engine::Database> database = NB_TRY_PY(open_database(client));
  const std::string_view table = table_name_from_uri(table_uri);
  TarnBackend backend(database->storage());
  (void)backend.create_table(table);  // a reader makes the table, as a writer would
  TarnCursor cursor = backend.open_cursor(table);
  cursor.set_key(key);
  if (auto found = cursor.search(); !found) {
    // An absent key is an ordinary answer and becomes None, which a caller can tell from a stored
    // empty string. Any other failure raises.
    if (found.error().is_not_found()) return none();
    return storage_failure(std::move(found).error());
  }
  auto text = cursor.get_value_str();
  if (!text) return storage_failure(std::move(text).error());
  return new_str(*text);
}

PyObject* sync_kv_put_body(PyObject* client, std::string_view table_uri, std::string_view key,
                           std::string_view value) {
  std::shared_ptr<engine::Database> database = NB_TRY_PY(open_database(client));
  const std::string_view table = table_name_from_uri(table_uri);
  TarnBackend backend(database->storage());
  // Unlike in sync_kv_get_body, a failure to make the table is reported here, before anything is
  // written.
  if (auto made = backend.create_table(table); !made)
    return storage_failure(std::move(made).error());
  TarnCursor cursor = backend.open_cursor(table);
  cursor.set_key(key);
  cursor.set_value(value);
  if (auto put = cursor.insert(); !put) return storage_failure(std::move(put).error());
  return none();
}

PyObject* sync_kv_remove_body(PyObject* client, std::string_view table_uri, std::string_view key) {
  std::shared_ptr<engine::Database> database = NB_TRY_PY(open_database(client));
  TarnBackend backend(database->storage());
  // The table is not made first, as get and put do.
  TarnCursor cursor = backend.open_cursor(table_name_from_uri(table_uri));
  cursor.set_key(key);
  (void)cursor.remove();  // removing what is not there is no error; nothing here is reported
  return none();
}

// Builds the whole list in memory, as (key, value) tuples in key order. A missing table gives an
// empty list, since walk_rows treats it as having no rows.
PyObject* sync_kv_scan_body(PyObject* client, std::string_view table_uri) {
  std::shared_ptr<engine::Database> database = NB_TRY_PY(open_database(client));
  TarnBackend backend(database->storage());
  PyRef rows = PyRef::steal(PyList_New(0));
  if (!rows) return nullptr;
  // The visitor can return only a BackendError, which cannot carry a Python exception. This flag
  // records that one is pending while the visitor stops the walk with false.
  bool python_failed = false;
  auto walked = walk_rows(backend, table_name_from_uri(table_uri),
                          [&](TarnCursor& cursor) -> Result<bool, BackendError> {
                            std::string key = NB_TRY(cursor.get_key_str());
                            std::string value = NB_TRY(cursor.get_value_str());
                            // "N" hands the new string references over to the tuple, so they are
                            // not released here. If either string could not be made, Py_BuildValue
                            // returns null and the check below catches it.
                            PyRef row =
                                PyRef::steal(Py_BuildValue("(NN)", new_str(key), new_str(value)));
                            if (!row || PyList_Append(rows.get(), row.get()) != 0) {
                              python_failed = true;
                              return false;
                            }
                            return true;
                          });
  // Must come before the use of `walked`, which reports success when the visitor stopped the walk.
  // Without this check a partial list would be returned with an exception still set.
  if (python_failed) return nullptr;
  if (!walked) return storage_failure(std::move(walked).error());
  return rows.release();
}

PyObject* sync_atomic_checkpoint_truncate_body(
    PyObject* client, std::string_view checkpoint_table_uri, std::string_view checkpoint_key,
    std::string_view checkpoint_val, std::string_view oplog_uri, std::string_view safe_key) {
  std::shared_ptr<engine::Database> database = NB_TRY_PY(open_database(client));
  TarnBackend backend(database->storage());
  // Both table URIs are reduced to names here, because checkpoint_and_truncate_oplog takes plain
  // table names.
  auto done = checkpoint_and_truncate_oplog(backend, table_name_from_uri(checkpoint_table_uri),
                                            checkpoint_key, checkpoint_val,
                                            table_name_from_uri(oplog_uri), safe_key);
  if (!done) return storage_failure(std::move(done).error());
  return none();
}

// ---- entry points ----------------------------------------------------------------------------

#define NB_CLIENT_ENTRY(self)                                     \
  SharedBorrow nb_client_borrow_(ClientObject::of(self)->borrow); \
  if (!nb_client_borrow_) return nullptr;                         \
  NB_TRY_PY(require_opening_process(ClientObject::of(self)->data.database.get()))

PyObject* tarn_local_client_sync_kv_get(PyObject* self, Args& args) {
  // The macro declares a local borrow that lasts until this function returns, so it covers the
  // body as well. The process check also runs before any argument is read.
  NB_CLIENT_ENTRY(self);
  std::string_view table_uri = NB_TRY_PY(args.str(0));
  std::string_view key = NB_TRY_PY(args.str(1));
  return sync_kv_get_body(self, table_uri, key);
}

PyObject* tarn_local_client_sync_kv_put(PyObject* self, Args& args) {
  NB_CLIENT_ENTRY(self);
  std::string_view table_uri = NB_TRY_PY(args.str(0));
  std::string_view key = NB_TRY_PY(args.str(1));
  std::string_view value = NB_TRY_PY(args.str(2));
  return sync_kv_put_body(self, table_uri, key, value);
}

PyObject* tarn_local_client_sync_kv_remove(PyObject* self, Args& args) {
  NB_CLIENT_ENTRY(self);
  std::string_view table_uri = NB_TRY_PY(args.str(0));
  std::string_view key = NB_TRY_PY(args.str(1));
  return sync_kv_remove_body(self, table_uri, key);
}

PyObject* tarn_local_client_sync_kv_scan(PyObject* self, Args& args) {
  NB_CLIENT_ENTRY(self);
  std::string_view table_uri = NB_TRY_PY(args.str(0));
  return sync_kv_scan_body(self, table_uri);
}

PyObject* tarn_local_client_sync_atomic_checkpoint_truncate(PyObject* self, Args& args) {
  NB_CLIENT_ENTRY(self);
  std::string_view checkpoint_table_uri = NB_TRY_PY(args.str(0));
  std::string_view checkpoint_key = NB_TRY_PY(args.str(1));
  std::string_view checkpoint_val = NB_TRY_PY(args.str(2));
  std::string_view oplog_uri = NB_TRY_PY(args.str(3));
  std::string_view safe_key = NB_TRY_PY(args.str(4));
  // All five arguments are string views, so the compiler would not notice two of them swapped.
  // Their order must match the body's: checkpoint table, key, value, then oplog table and safe
  // key.
  return sync_atomic_checkpoint_truncate_body(self, checkpoint_table_uri, checkpoint_key,
                                              checkpoint_val, oplog_uri, safe_key);
}

}  // namespace nimbat::py

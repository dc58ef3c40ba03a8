// Storage statistics commands: dbStats, collStats, validate and compact. Every figure comes from
// a collection's storage_stats() or verify(); these handlers only add them up.
#include <string>

#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/commands/command_support.h"
#include "bindings/wire/commands/handlers.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/sessions/context.h"

namespace nimbat::py {
namespace {

// Whole-number average, rounded down: 1000 bytes over 3 documents give 333. An empty collection
// gives 0 instead of a division by zero.
PyObject* avg(int64_t size, int64_t count) { return new_int(count >= 1 ? size / count : 0); }

// A statistic read leniently: 0 when missing or not an integer.
Fallible<int64_t> lenient_stat(PyObject* stats, const char* key) {
  // stat_int has three outcomes: an error, which is passed on, no value, which becomes 0 here, and
  // a number.
  return NB_TRY(stat_int(stats, key)).value_or(0);
}

// The statistic's value unchanged, or `fallback` (a new reference) when missing.
Fallible<PyRef> stat_value(PyObject* stats, const char* key, PyObject* fallback) {
  // The fallback is taken over before the lookup, so its reference is released when it is not
  // needed, and a fallback that could not be made (null) is reported as an error even if the
  // statistic is there.
  PyRef dflt = NB_TRY(checked(fallback));
  PyObject* value = NB_TRY(command_field(stats, key));
  return value != nullptr ? PyRef::borrow(value) : dflt;
}

// Refuses a command about a collection that is not there (NamespaceNotFound): "valid" or "nothing
// to free" would tell its caller that the data it looks for is there and sound.
FallibleVoid require_existing(PyObject* ctx, const std::string& db_name, const std::string& name,
                              const char* doing) {
  // Existence is decided by the database's list of collection names. Callers do this before
  // verify() or compact() is called on the handle they have opened.
  PyRef db = NB_TRY(context_get_db(ctx, db_name));
  PyRef names = NB_TRY(call_method(db.get(), "list_collection_names"));
  PyRef py_name = NB_TRY(checked(new_str(name)));
  const int exists = PySequence_Contains(names.get(), py_name.get());
  // PySequence_Contains gives -1 for an error, which must not be read as either answer.
  if (exists < 0) return error_set();
  if (exists == 1) return {};
  // `doing` completes the sentence, as in "Collection 'shop.items' does not exist to compact."
  return refuse("NamespaceNotFound",
                "Collection '" + db_name + "." + name + "' does not exist to " + doing + ".");
}

// Returns a new reference, or null with the Python error set, which is the form stat_value expects
// of its fallback.
PyObject* tarn_engine_doc() {
  PyRef doc = PyRef::steal(PyDict_New());
  if (!doc || !put(doc.get(), "name", new_str("tarn"))) return nullptr;
  return doc.release();
}

// Running sums over the collections of one database, sizes in bytes. The scale is applied only
// when db_stats builds the reply, so the average can be taken from the unscaled sums.
struct DbTotals {
  int64_t collections = 0;
  int64_t objects = 0;
  int64_t data_size = 0;
  int64_t storage_size = 0;
  int64_t indexes = 0;
  int64_t index_size = 0;
};

// Adds one collection's statistics; a collection that cannot be read, or one of whose values is
// not an integer, is left out.
void add_collection(PyObject* db, PyObject* name, DbTotals& totals) {
  auto coll = call_method(db, "collection", name);
  // Errors are cleared here instead of passed on, so that one unreadable collection does not fail
  // dbStats and no exception is left pending for the next one.
  if (!coll) return PyErr_Clear();
  auto stats = call_method(coll->get(), "storage_stats");
  if (!stats || !PyDict_Check(stats->get())) return PyErr_Clear();
  // All five values are read before any total changes, so a collection counts wholly or not at
  // all. One that lacks only `nindexes` adds nothing to `objects` either.
  int64_t values[5] = {};
  const char* keys[5] = {"count", "dataSize", "storageSize", "nindexes", "totalIndexSize"};
  for (int i = 0; i < 5; ++i) {
    auto value = stat_int(stats->get(), keys[i]);
    // The first test is a failed read, the second a value that is missing or no integer. Clearing
    // is harmless when no error is set, so both can leave the same way.
    if (!value || !*value) return PyErr_Clear();
    values[i] = **value;
  }
  ++totals.collections;
  totals.objects += values[0];
  totals.data_size += values[1];
  totals.storage_size += values[2];
  totals.indexes += values[3];
  totals.index_size += values[4];
}

Fallible<PyRef> db_stats(PyObject* ctx, PyObject* command) {
  const std::string db_name = NB_TRY(command_db(command));
  const int64_t scale = NB_TRY(stats_scale(command));
  PyRef db = NB_TRY(context_get_db(ctx, db_name));
  PyRef names = NB_TRY(call_method(db.get(), "list_collection_names"));
  PyRef listed = NB_TRY(checked(PySequence_List(names.get())));
  DbTotals totals;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) {
    add_collection(db.get(), PyList_GET_ITEM(listed.get(), i), totals);
  }
  PyRef reply = NB_TRY(checked(PyDict_New()));
  // The average is weighted by documents and stays in bytes whatever the scale: 10 documents of
  // 1000 bytes in all and 30 of 5000 give 6000 / 40 = 150. Counts are not scaled either.
  if (!put(reply.get(), "db", new_str(db_name)) ||
      !put(reply.get(), "collections", new_int(totals.collections)) ||
      !put(reply.get(), "objects", new_int(totals.objects)) ||
      !put(reply.get(), "avgObjSize", avg(totals.data_size, totals.objects)) ||
      !put(reply.get(), "dataSize", scaled(totals.data_size, scale)) ||
      !put(reply.get(), "storageSize", scaled(totals.storage_size, scale)) ||
      !put(reply.get(), "indexes", new_int(totals.indexes)) ||
      !put(reply.get(), "indexSize", scaled(totals.index_size, scale)) ||
      !put(reply.get(), "scaleFactor", new_int(scale)) ||
      !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) {
    return error_set();
  }
  return reply;
}

// Unlike validate and compact, this does not ask whether the collection exists; it reports
// whatever storage_stats() gives for the handle.
Fallible<PyRef> coll_stats(PyObject* ctx, PyObject* command) {
  const auto [db_name, name, coll] = NB_TRY(open_command_target(ctx, command, "collStats"));
  const int64_t scale = NB_TRY(stats_scale(command));
  PyRef stats = NB_TRY(call_method(coll.get(), "storage_stats"));
  NB_TRY(expect_dict(stats.get()));
  // The count and size are needed as numbers for the average, so a missing one is taken as 0,
  // while the statistics copied further down fall back to None.
  const int64_t count = NB_TRY(lenient_stat(stats.get(), "count"));
  const int64_t size = NB_TRY(lenient_stat(stats.get(), "dataSize"));
  PyRef reply = NB_TRY(checked(PyDict_New()));
  if (!put(reply.get(), "ns", new_str(db_name + "." + name)) ||
      !put(reply.get(), "count", new_int(count)) ||
      !put(reply.get(), "size", scaled(size, scale)) ||
      !put(reply.get(), "avgObjSize", avg(size, count))) {
    return error_set();
  }
  // These are copied under their own names, but not alike: `indexSizes` is scaled through
  // scaled_sizes, `nindexes` is a count and stays as it is, and the other two are single sizes.
  for (const char* key : {"storageSize", "nindexes", "totalIndexSize", "indexSizes"}) {
    PyRef value = NB_TRY(stat_value(stats.get(), key, none()));
    if (std::string_view(key) == "indexSizes") {
      value = NB_TRY(scaled_sizes(value.get(), scale));
    } else if (std::string_view(key) != "nindexes") {
      value = NB_TRY(scaled_stat(value.get(), scale));
    }
    if (PyDict_SetItemString(reply.get(), key, value.get()) < 0) return error_set();
  }
  // The engine document comes from the statistics when they hold one, otherwise it is {name:
  // "tarn"}.
  PyRef engine = NB_TRY(stat_value(stats.get(), "storageEngine", tarn_engine_doc()));
  if (PyDict_SetItemString(reply.get(), "storageEngine", engine.get()) < 0 ||
      !put(reply.get(), "scaleFactor", new_int(scale)) ||
      !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) {
    return error_set();
  }
  return reply;
}

Fallible<PyRef> validate(PyObject* ctx, PyObject* command) {
  const auto [db_name, name, coll] = NB_TRY(open_command_target(ctx, command, "validate"));
  NB_CHECK(require_existing(ctx, db_name, name, "validate"));
  PyRef result = NB_TRY(call_method(coll.get(), "verify"));
  PyRef reply = NB_TRY(checked(PyDict_New()));
  if (!put(reply.get(), "ns", new_str(db_name + "." + name))) return error_set();
  for (const char* key : {"nrecords", "nIndexes", "valid", "errors", "warnings"}) {
    PyRef py_key = NB_TRY(checked(new_str(key)));
    // A key that verify() did not return raises and fails the command, so a reply never lacks part
    // of the verdict; collStats, by contrast, fills gaps with None.
    PyRef value = NB_TRY(checked(PyObject_GetItem(result.get(), py_key.get())));
    if (PyDict_SetItem(reply.get(), py_key.get(), value.get()) < 0) return error_set();
  }
  if (!put(reply.get(), "ok", PyFloat_FromDouble(1.0))) return error_set();
  return reply;
}

// Statistics that are no dict, or have no integer `storageSize`, count as 0 bytes; a failing
// storage_stats() call is passed on and stops compact.
Fallible<int64_t> storage_size(PyObject* coll) {
  PyRef stats = NB_TRY(call_method(coll, "storage_stats"));
  if (!PyDict_Check(stats.get())) return int64_t{0};
  return lenient_stat(stats.get(), "storageSize");
}

Fallible<PyRef> compact(PyObject* ctx, PyObject* command) {
  const auto [db_name, name, coll] = NB_TRY(open_command_target(ctx, command, "compact"));
  NB_CHECK(require_existing(ctx, db_name, name, "compact"));
  // The size has to be read before compacting, since the freed bytes are the difference of two
  // readings: 5000 before and 3200 after give 1800. If the collection has grown meanwhile, the
  // reply says 0 and not a negative number.
  const int64_t before = NB_TRY(storage_size(coll.get()));
  NB_TRY(call_method(coll.get(), "compact"));
  const int64_t after = NB_TRY(storage_size(coll.get()));
  PyRef reply = NB_TRY(checked(PyDict_New()));
  if (!put(reply.get(), "bytesFreed", new_int(before > after ? before - after : 0)) ||
      !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) {
    return error_set();
  }
  return reply;
}

}  // namespace

NB_HANDLER(handle_db_stats, db_stats)
NB_HANDLER(handle_coll_stats, coll_stats)
NB_HANDLER(handle_validate, validate)
NB_HANDLER(handle_compact, compact)

}  // namespace nimbat::py

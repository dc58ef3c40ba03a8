// Registry entries of the module's spine: result classes, ReadWriteLock, TransactionState and
// the module-information functions.
#include "bindings/cached.h"
#include "bindings/registry/registry.h"
#include "bindings/results.h"
#include "bindings/rwlock.h"
#include "bindings/transaction_state.h"

namespace nimbat::py {
namespace {

// Builds the core area's table: two functions that take no arguments and five class getters,
// looked up by name at start-up, so each string must match a registered name exactly.
NB_DOC(kGetActiveTxnSessionDoc, "get_active_txn_session", "get_active_txn_session()\n--\n\n");
NB_DOC(kBuildVersionDoc, "__build_version__", "__build_version__()\n--\n\n");

// Returns a new reference, or nullptr with the exception set when the string cannot be allocated.
// The version is a literal, so changing it means editing this line.
PyObject* build_version(PyObject*, Args&) { return PyUnicode_FromString("1.2.8"); }

PyMethodDef g_functions[] = {
    NB_NOARGS(kGetActiveTxnSessionDoc, get_active_txn_session_body),
    NB_NOARGS(kBuildVersionDoc, build_version),
};

const ClassEntry g_classes[] = {
    {"ReadWriteLock", read_write_lock_type},      {"InsertResult", insert_result_type},
    {"UpdateResult", update_result_type},         {"DeleteResult", delete_result_type},
    {"TransactionState", transaction_state_type},
};

}  // namespace

AreaTable core_area() { return {g_functions, g_classes}; }

}  // namespace nimbat::py

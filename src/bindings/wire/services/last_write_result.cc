// LastWriteResult: the summary of a connection's most recent write, as getLastError reports it.
#include <optional>
#include <string>

#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/services/service_types.h"

namespace nimbat::py {
namespace {

// The default refs are empty, and the getters call new_ref on them without a test. Both builders
// below therefore fill upserted_id and write_errors before the data is moved into an object, and
// code that adds another way to build one must do the same.
struct LastWriteData {
  std::string op = "unknown";
  int64_t n = 0;
  int64_t n_modified = 0;
  // Empty means no error and reads as None in Python. An empty string is a different value and
  // reads back as an empty string.
  std::optional<std::string> err;
  PyRef upserted_id;   // any object; None when nothing was upserted
  PyRef write_errors;  // the list object itself
};
using LastWriteObject = Instance<LastWriteData>;

NB_DOC(kLastWriteResultDoc, "LastWriteResult",
       "LastWriteResult(*, op=..., n=0, n_modified=0, err=None, upserted_id=None, "
       "write_errors=None)\n--\n\n"
       "Last write operation summary: counts, errors, upserted id, and writeErrors list.");

// Makes an owned copy, so the stored text does not depend on the Python string staying alive.
Fallible<std::string> to_text(PyObject* value) { return std::string(NB_TRY(to_str(value))); }

// None becomes an empty optional. Anything else goes through to_text, whose failure is passed on
// to the caller.
Fallible<std::optional<std::string>> to_optional_text(PyObject* value) {
  if (value == Py_None) return std::optional<std::string>();
  return std::optional<std::string>(NB_TRY(to_text(value)));
}

// Takes a reference and copies nothing, so items the caller later appends to its list show up in
// the result too.
Fallible<PyRef> to_list_ref(PyObject* value) { return PyRef::borrow(NB_TRY(expect_list(value))); }

PyObject* new_last_write(PyTypeObject* type, Args& args) {
  // Everything is converted into this local first. A bad argument returns early, and the local
  // releases whatever it had already collected.
  LastWriteData data;
  // Without an `op` argument the field keeps its default, "unknown".
  if (args.given(0)) data.op = NB_TRY_PY(args.convert(0, to_text));
  data.n = NB_TRY_PY(args.i64(1, 0));
  data.n_modified = NB_TRY_PY(args.i64(2, 0));
  if (args.given(3)) data.err = NB_TRY_PY(args.convert(3, to_optional_text));
  data.upserted_id = PyRef::borrow(args.or_none(4));
  // An omitted argument and an explicit None both give a new empty list, one per object, so
  // write_errors never starts out as None. The setter has no such case and passes None to
  // to_list_ref like any other value.
  if (args.given(5) && args[5] != Py_None) {
    data.write_errors = NB_TRY_PY(args.convert(5, to_list_ref));
  } else {
    data.write_errors = NB_TRY_PY(checked(PyList_New(0)));
  }
  return new_instance<LastWriteData>(type, std::move(data));
}

PyObject* get_op(PyObject* self, void*) {
  return read_attribute<LastWriteData>(self, [](LastWriteData& d) { return new_str(d.op); });
}
int set_op(PyObject* self, PyObject* value, void*) {
  // Swapping leaves the old text in `v` instead of freeing it inside the callback.
  return write_attribute<LastWriteData>(self, value, "op", to_text,
                                        [](LastWriteData& d, std::string& v) { d.op.swap(v); });
}
PyObject* get_n(PyObject* self, void*) {
  return read_attribute<LastWriteData>(self, [](LastWriteData& d) { return new_int(d.n); });
}
int set_n(PyObject* self, PyObject* value, void*) {
  return write_attribute<LastWriteData>(self, value, "n", to_i64,
                                        [](LastWriteData& d, int64_t& v) { d.n = v; });
}
PyObject* get_n_modified(PyObject* self, void*) {
  return read_attribute<LastWriteData>(self,
                                       [](LastWriteData& d) { return new_int(d.n_modified); });
}
int set_n_modified(PyObject* self, PyObject* value, void*) {
  return write_attribute<LastWriteData>(self, value, "n_modified", to_i64,
                                        [](LastWriteData& d, int64_t& v) { d.n_modified = v; });
}
PyObject* get_err(PyObject* self, void*) {
  // The test is whether a value is present, not whether the text is empty.
  return read_attribute<LastWriteData>(
      self, [](LastWriteData& d) { return d.err ? new_str(*d.err) : none(); });
}
int set_err(PyObject* self, PyObject* value, void*) {
  return write_attribute<LastWriteData>(
      self, value, "err", to_optional_text,
      [](LastWriteData& d, std::optional<std::string>& v) { d.err.swap(v); });
}
PyObject* get_upserted_id(PyObject* self, void*) {
  return read_attribute<LastWriteData>(self,
                                       [](LastWriteData& d) { return d.upserted_id.new_ref(); });
}
int set_upserted_id(PyObject* self, PyObject* value, void*) {
  // The replaced object is released when `v` goes, after the new one is in place.
  return write_attribute<LastWriteData>(
      self, value, "upserted_id", [](PyObject* v) -> Fallible<PyRef> { return PyRef::borrow(v); },
      [](LastWriteData& d, PyRef& v) { std::swap(d.upserted_id, v); });
}
PyObject* get_write_errors(PyObject* self, void*) {
  // Returns the stored list itself with a new reference, so a caller that appends to it changes
  // this object.
  return read_attribute<LastWriteData>(self,
                                       [](LastWriteData& d) { return d.write_errors.new_ref(); });
}
int set_write_errors(PyObject* self, PyObject* value, void*) {
  // Uses the same converter as the constructor, which keeps the field a list for its readers.
  return write_attribute<LastWriteData>(
      self, value, "write_errors", to_list_ref,
      [](LastWriteData& d, PyRef& v) { std::swap(d.write_errors, v); });
}

PyGetSetDef g_last_write_getset[] = {
    NB_GETSET("op", get_op, set_op, nullptr),
    NB_GETSET("n", get_n, set_n, nullptr),
    NB_GETSET("n_modified", get_n_modified, set_n_modified, nullptr),
    NB_GETSET("err", get_err, set_err, nullptr),
    NB_GETSET("upserted_id", get_upserted_id, set_upserted_id, nullptr),
    NB_GETSET("write_errors", get_write_errors, set_write_errors, nullptr),
    NB_GETSET_END,
};
PyType_Slot g_last_write_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kLastWriteResultDoc, new_last_write>)},
    {Py_tp_getset, g_last_write_getset},
    {0, nullptr},
};
LazyType g_last_write_type({"nimbat._nimbat_core.LastWriteResult", kLastWriteResultDoc.text,
                            sizeof(LastWriteObject), g_last_write_slots,
                            instance_dealloc<LastWriteData>});

}  // namespace

PyTypeObject* last_write_result_type() { return g_last_write_type.get(); }

// Builds the same object from C++ without argument parsing. It touches Python reference counts, so
// the caller must hold the GIL. On failure it returns null.
PyObject* new_last_write_result(std::string_view op, int64_t n, int64_t n_modified,
                                const std::optional<std::string>& err, PyObject* write_errors) {
  PyTypeObject* type = last_write_result_type();
  // Building the type can fail, so it is checked before any data is gathered.
  if (type == nullptr) return nullptr;
  LastWriteData data;
  data.op = std::string(op);
  data.n = n;
  data.n_modified = n_modified;
  data.err = err;
  // This path has no parameter for an upserted id, so it stores None; a caller that has one must
  // set the attribute afterwards.
  data.upserted_id = PyRef::borrow(Py_None);
  // Unlike the constructor, this does not replace None with an empty list: write_errors has to be
  // a list already. The object then shares that list with the caller.
  data.write_errors = PyRef::borrow(NB_TRY_PY(expect_list(write_errors)));
  return new_instance<LastWriteData>(type, std::move(data));
}

}  // namespace nimbat::py

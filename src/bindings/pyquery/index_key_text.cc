// Index-key text for the host package's own document store: ASCII keys whose plain byte order
// follows the order of the indexed values.
//
// Format of one value (lower-case hex digits, two per byte, high nibble first):
//   None        "00"
//   ObjectId    "15" + its 12 bytes                          (26 characters)
//   False/True  "30" / "31"
//   number      "1"  + 8 bytes of the number transform        (17 characters)
//   str         "2"  + its UTF-8 bytes
//   other       "2"  + the UTF-8 bytes of json.dumps(value, sort_keys=True)
// Number transform: the IEEE 754 binary64 bytes, big-endian; a clear sign bit is set, a set sign
// bit inverts all 64 bits. Byte order of the transform is then the IEEE total order (negative
// NaNs < -inf < ... < -0.0 < +0.0 < ... < +inf < positive NaNs).
// Descending form: every hex digit d becomes 15 - d (tag included), anything else stays.
// Entry key: the parts joined with "|", then "|" and the document id as given; key prefix: the
// parts joined with "|" followed by one "|".
#include <bit>
#include <string>

#include "bindings/cached.h"
#include "bindings/pyquery/functions.h"
#include "bindings/pyquery/py_values.h"
#include "bindings/values/objectid.h"

namespace nimbat::py {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_hex(std::string& out, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    out += HEX[bytes[i] >> 4];
    out += HEX[bytes[i] & 0xF];
  }
}

std::string number_key(double value) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  bits = (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  std::string key = "1";
  append_hex(key, bytes, 8);
  return key;
}

std::string text_key(std::string_view utf8) {
  std::string key = "2";
  key.reserve(1 + 2 * utf8.size());
  append_hex(key, reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
  return key;
}

// json.dumps(value, sort_keys=True); its exceptions propagate.
Fallible<PyRef> json_text(PyObject* value) {
  PyObject* json = cached_json_module();
  if (json == nullptr) return error_set();
  PyRef dumps = NB_TRY(checked(PyObject_GetAttrString(json, "dumps")));
  PyRef args = NB_TRY(checked(PyTuple_Pack(1, value)));
  PyRef kwargs = NB_TRY(checked(Py_BuildValue("{s:O}", "sort_keys", Py_True)));
  return checked(PyObject_Call(dumps.get(), args.get(), kwargs.get()));
}

Fallible<std::string> sortable_key(PyObject* value) {
  if (value == Py_None) return std::string("00");
  if (is_object_id(value)) {
    std::string key = "15";
    append_hex(key, object_id_bytes(value), 12);
    return key;
  }
  if (PyBool_Check(value) || is_numpy_bool(value)) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return error_set();
    return std::string(truth ? "31" : "30");
  }
  // Conversions that fail fall through to the next form without a trace.
  const double d = PyFloat_AsDouble(value);
  if (!(d == -1.0 && PyErr_Occurred())) return number_key(d);
  PyErr_Clear();
  const long long i = PyLong_AsLongLong(value);
  if (!(i == -1 && PyErr_Occurred())) return number_key(static_cast<double>(i));
  PyErr_Clear();
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (utf8 != nullptr) return text_key(std::string_view(utf8, static_cast<size_t>(size)));
    PyErr_Clear();
  }
  PyRef text = NB_TRY(json_text(value));
  std::string_view utf8 = NB_TRY(to_str(text.get()));
  return text_key(utf8);
}

char inverted(char c) {
  if (c >= '0' && c <= '9') return HEX[15 - (c - '0')];
  if (c >= 'a' && c <= 'f') return HEX[15 - (c - 'a' + 10)];
  return c;
}

void invert(std::string& s) {
  for (char& c : s) c = inverted(c);
}

// A direction as a signed 32-bit integer: exactly -1 means descending. Non-integers raise
// TypeError; values outside 32 bits one OverflowError text, however large they are.
Fallible<int32_t> direction_of(PyObject* obj) {
  PyRef index = NB_TRY(checked(PyNumber_Index(obj)));
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return error_set();
  if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
    return raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<int32_t>(value);
}

// The encoded parts of an index key. The lists may change while values are encoded (a
// __float__ can run any code), so each step re-reads the lengths and never goes past the
// shorter list's length at the start.
Fallible<std::vector<std::string>> encoded_parts(PyObject* values, PyObject* directions) {
  const Py_ssize_t limit = std::min(PyList_GET_SIZE(values), PyList_GET_SIZE(directions));
  std::vector<std::string> parts;
  for (Py_ssize_t i = 0;
       i < limit && i < PyList_GET_SIZE(values) && i < PyList_GET_SIZE(directions); ++i) {
    PyRef direction = PyRef::borrow(PyList_GET_ITEM(directions, i));
    const int32_t dir = NB_TRY(direction_of(direction.get()));
    if (i >= PyList_GET_SIZE(values)) break;
    PyRef value = PyRef::borrow(PyList_GET_ITEM(values, i));
    std::string part = NB_TRY(sortable_key(value.get()));
    if (dir == -1) invert(part);
    parts.push_back(std::move(part));
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '|';
    out += parts[i];
  }
  return out;
}

}  // namespace

PyObject* sortable_encode_body(PyObject*, Args& args) {
  auto key = sortable_key(args[0]);
  if (!key) return nullptr;
  return new_str(*key);
}

// Only the sixteen lower-case hex digits change; every other character, non-ASCII ones
// included, is kept whole.
PyObject* invert_encoded_body(PyObject*, Args& args) {
  auto s = args.convert(0, [](PyObject* o) -> Fallible<PyObject*> {
    if (!PyUnicode_Check(o)) return not_instance_error(o, "str");
    return o;
  });
  if (!s) return nullptr;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(*s);
  PyRef out = PyRef::steal(PyUnicode_New(n, PyUnicode_MAX_CHAR_VALUE(*s)));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ_CHAR(*s, i);
    if (c < 0x80) c = static_cast<unsigned char>(inverted(static_cast<char>(c)));
    PyUnicode_WRITE(PyUnicode_KIND(out.get()), PyUnicode_DATA(out.get()), i, c);
  }
  return out.release();
}

PyObject* encode_index_key_body(PyObject*, Args& args) {
  auto values = args.list(0);
  if (!values) return nullptr;
  auto doc_id = args.str(1);
  if (!doc_id) return nullptr;
  auto directions = args.list(2);
  if (!directions) return nullptr;
  auto parts = encoded_parts(*values, *directions);
  if (!parts) return nullptr;
  parts->emplace_back(*doc_id);
  return new_str(joined(*parts));
}

PyObject* encode_index_key_prefix_body(PyObject*, Args& args) {
  auto values = args.list(0);
  if (!values) return nullptr;
  auto directions = args.list(1);
  if (!directions) return nullptr;
  auto parts = encoded_parts(*values, *directions);
  if (!parts) return nullptr;
  return new_str(joined(*parts) + "|");
}

}  // namespace nimbat::py

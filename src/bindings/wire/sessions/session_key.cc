#include "bindings/wire/sessions/session_key.h"

#include "bindings/cached.h"
#include "bindings/values/hex.h"
#include "bindings/values/optional_classes.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/refusals.h"

namespace nimbat::py {
namespace {

std::string uuid_text(const uint8_t* bytes) {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex_detail::LOWER[bytes[i] >> 4];
    out += hex_detail::LOWER[bytes[i] & 0xF];
  }
  return out;
}

Fallible<std::string> str_of(PyObject* value) {
  return take_py_string(NB_TRY(checked(PyObject_Str(value))).release());
}

Fallible<PyRef> refusal(std::string_view code_name, const std::string& message) {
  return checked(error_reply_for_code_name(code_name, message));
}

// The refusal of an `id` that is BSON Binary but not a UUID, or an empty PyRef for a UUID.
Fallible<PyRef> binary_id_refusal(PyObject* id) {
  const Py_ssize_t size = PyBytes_GET_SIZE(id);
  long subtype = 0;
  PyObject* binary_class = optional_classes().bson_binary;
  if (binary_class == nullptr) {
    subtype = 4;  // the decoder kept no subtype to check
  } else if (PyObject_TypeCheck(id, reinterpret_cast<PyTypeObject*>(binary_class))) {
    PyRef kind = NB_TRY(checked(PyObject_GetAttrString(id, "subtype")));
    subtype = PyLong_AsLong(kind.get());
    if (subtype == -1 && PyErr_Occurred()) return error_set();
  }
  if (subtype == 4 && size == 16) return PyRef();
  return refusal("BadValue",
                 "lsid.id must be a UUID (binData of subtype 4 and 16 bytes), not binData of "
                 "subtype " +
                     std::to_string(subtype) + " and " + std::to_string(size) + " bytes");
}

}  // namespace

std::optional<std::string> canonical_uuid_text(std::string_view text) {
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  uint8_t bytes[16];
  size_t digit = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const uint8_t v = hex_detail::DIGITS.v[static_cast<unsigned char>(text[i])];
    if (v == 0xff) return std::nullopt;
    if (digit % 2 == 0) {
      bytes[digit / 2] = static_cast<uint8_t>(v << 4);
    } else {
      bytes[digit / 2] |= v;
    }
    ++digit;
  }
  return uuid_text(bytes);
}

Fallible<std::string> session_key(PyObject* lsid) {
  PyRef id = PyRef::borrow(lsid);
  if (PyDict_Check(lsid)) {
    PyRef key = NB_TRY(checked(PyUnicode_FromString("id")));
    id = PyRef::borrow(PyDict_GetItemWithError(lsid, key.get()));
    if (!id) {
      if (PyErr_Occurred()) return error_set();
      return std::string();
    }
  }
  PyObject* value = id.get();
  if (PyBytes_Check(value) && PyBytes_GET_SIZE(value) == 16) {
    return uuid_text(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(value)));
  }
  if (PyByteArray_Check(value) && PyByteArray_GET_SIZE(value) == 16) {
    return uuid_text(reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(value)));
  }
  if (PyUnicode_Check(value)) {
    const std::string_view text = NB_TRY(to_str(value));
    if (auto canonical = canonical_uuid_text(text)) return *std::move(canonical);
    if (PyUnicode_CheckExact(value)) return std::string(text);
  }
  PyObject* uuid_class = cached_uuid_class();
  if (uuid_class == nullptr) return error_set();
  const int is_uuid = PyObject_IsInstance(value, uuid_class);
  if (is_uuid < 0) return error_set();
  if (is_uuid) {
    // uuid.UUID.bytes: the 16 bytes in the order its text shows them.
    PyRef bytes = NB_TRY(checked(PyObject_GetAttrString(value, "bytes")));
    if (PyBytes_Check(bytes.get()) && PyBytes_GET_SIZE(bytes.get()) == 16) {
      return uuid_text(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes.get())));
    }
  }
  return str_of(value);
}

Fallible<PyRef> lsid_refusal(PyObject* lsid) {
  if (!PyDict_Check(lsid)) {
    return refusal("TypeMismatch", "lsid must be an object, not " + wire_type_name(lsid));
  }
  PyRef id_key = NB_TRY(checked(PyUnicode_FromString("id")));
  PyObject* id = PyDict_GetItemWithError(lsid, id_key.get());
  if (id == nullptr) {
    if (PyErr_Occurred()) return error_set();
    // The code drivers know for a required field left out.
    return checked(error_reply(wire::code::LSID_WITHOUT_ID, "missing required field 'lsid.id'"));
  }
  if (!PyBytes_Check(id)) {
    return refusal("TypeMismatch",
                   "lsid.id must be a UUID (binData of subtype 4), not " + wire_type_name(id));
  }
  PyRef held = PyRef::borrow(id);
  return binary_id_refusal(held.get());
}

Fallible<PyRef> txn_number_refusal(PyObject* txn_number) {
  if (!PyLong_Check(txn_number) || PyBool_Check(txn_number)) {
    return refusal("TypeMismatch",
                   "txnNumber must be an integer (int or long), not " + wire_type_name(txn_number));
  }
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(txn_number, &overflow);
  if (number == -1 && PyErr_Occurred()) return error_set();
  if (overflow == 0 && number >= 0) return PyRef();
  return refusal("BadValue",
                 "txnNumber must be between 0 and 2^63-1, not " + NB_TRY(str_of(txn_number)));
}

}  // namespace nimbat::py

/*
 * Reduces the different forms of a session id to one string. session_key unwraps a dict, then
 * tries 16 raw bytes, text and uuid.UUID in turn, and falls back to str(). Text is parsed to bytes
 * by canonical_uuid_text and written out again by uuid_text, so each UUID form ends in the same
 * writer. Python errors are passed on through Fallible.
 */
#include "bindings/wire/sessions/session_key.h"

#include "bindings/cached.h"
#include "bindings/values/hex.h"

namespace nimbat::py {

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

namespace {

Fallible<std::string> str_of(PyObject* value) {
  return take_py_string(NB_TRY(checked(PyObject_Str(value))).release());
}

}  // namespace

std::optional<std::string> canonical_uuid_text(std::string_view text) {
  const bool hyphenated = text.size() == 36;
  // Either length leaves exactly 32 digits once the four hyphens are taken out, so a successful
  // parse fills all 16 bytes.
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
    // digit counts hexadecimal digits only, apart from i. The even one assigns the high half and
    // the odd one adds the low half: "4f" gives 0x40, then 0x4f.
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
      // A null result means either a missing "id" or a failed lookup; only the pending exception
      // tells them apart.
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
    // A str subclass may define its own __str__, so it goes on to str_of instead.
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

}  // namespace nimbat::py

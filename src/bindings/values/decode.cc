// BSON -> Python: the byte reader (the hot path: one pass straight from the standard BSON layout
// of bson/codec.h into dicts and lists) and the bson::Value converter.
//
// The reader checks framing as it goes with the same rules as the BSON library's reader (lengths
// within their parents, terminators, UTF-8 keys and strings, booleans 0 or 1, known kinds,
// MAX_NESTING_DEPTH). When it meets a fault, or when a conversion raises, the library's
// validator is run over the whole document: a framing fault anywhere is reported as
// "BSON decode error: {}" with the library's description, whichever came first in the walk.
//
// Under the wire values mode (convert.h) the kinds the module's own conversion loses are made
// into the objects that mode names; the BsonValue class is defined here.
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "bindings/cached.h"
#include "bindings/kit/convert.h"
#include "bindings/kit/kit.h"
#include "bindings/values/convert.h"
#include "bindings/values/hex.h"
#include "bindings/values/objectid.h"
#include "bindings/values/optional_classes.h"
#include "bindings/values/py_datetime.h"
#include "bson/codec.h"
#include "bson/raw.h"
#include "bson/utf8.h"

namespace nimbat::py {

namespace {

// Values in a BSON buffer sit at arbitrary addresses, so they are copied out rather than read
// through a cast pointer. The bytes are taken in the machine's own order, which agrees with BSON's
// little-endian numbers on a little-endian host. The caller must have checked that sizeof(T) bytes
// are there.
template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Returns a borrowed reference. A failed lookup leaves the static null, so the next call tries
// again.
PyObject* re_compile_function() {
  static PyObject* compile = nullptr;  // kept for the life of the process
  if (compile == nullptr) {
    PyObject* re = cached_re_module();
    if (re == nullptr) return nullptr;
    compile = PyObject_GetAttrString(re, "compile");
  }
  return compile;
}

// The bits are those of Python's re flags: IGNORECASE 2, MULTILINE 8, DOTALL 16 and VERBOSE 64.
// Options "im" give 10; a repeated letter changes nothing and an unknown one is ignored.
int re_flags_of(const char* options, size_t n) {
  int flags = 0;
  for (size_t i = 0; i < n; ++i) {
    switch (options[i]) {
      case 'i':
        flags |= 2;
        break;
      case 'm':
        flags |= 8;
        break;
      case 's':
        flags |= 16;
        break;
      case 'x':
        flags |= 64;
        break;
      default:
        break;
    }
  }
  return flags;
}

// ---- scalars shared by both readers ----

PyObject* new_regex(const char* pattern, size_t pn, const char* options, size_t on) {
  // The pattern is really compiled here, so one that Python's re does not accept raises, and that
  // exception reaches the caller as a conversion error rather than a framing fault.
  PyObject* compile = re_compile_function();
  if (compile == nullptr) return nullptr;
  PyRef p = PyRef::steal(PyUnicode_DecodeUTF8(pattern, static_cast<Py_ssize_t>(pn), nullptr));
  if (!p) return nullptr;
  PyRef f = PyRef::steal(PyLong_FromLong(re_flags_of(options, on)));
  if (!f) return nullptr;
  return PyObject_CallFunctionObjArgs(compile, p.get(), f.get(), nullptr);
}

PyObject* new_timestamp(uint32_t time, uint32_t increment) {
  PyRef t = PyRef::steal(PyLong_FromUnsignedLong(time));
  PyRef i = PyRef::steal(PyLong_FromUnsignedLong(increment));
  if (!t || !i) return nullptr;
  PyRef d = PyRef::steal(PyDict_New());
  // PyDict_SetItemString takes its own references, so the two numbers are still released by their
  // PyRefs on every path.
  if (!d || PyDict_SetItemString(d.get(), "t", t.get()) < 0 ||
      PyDict_SetItemString(d.get(), "i", i.get()) < 0) {
    return nullptr;
  }
  return d.release();
}

PyObject* new_symbol(const char* s, size_t n) {
  std::string text = "Symbol(\"";
  text.append(s, n);
  text += "\")";
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

PyObject* new_db_pointer(const char* ns, size_t n, const uint8_t* oid) {
  std::string text = "DbPointer(";
  text.append(ns, n);
  text += ", ";
  // Twelve bytes make 24 digits and leave no room for a terminator, which is why the append gives
  // the length.
  char hex[24];
  object_id_bytes_to_hex(oid, hex);
  text.append(hex, 24);
  text += ")";
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

PyObject* new_decimal_text(const uint8_t* bytes) {
  bson::Decimal128 d;
  std::memcpy(d.bytes.data(), bytes, 16);
  const std::string text = d.to_string();
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// ---- wire values ----

thread_local bool t_wire_values = false;

struct BsonValueData {
  bson::Value value;  // a Symbol, Undefined or DbPointer
};
using BsonValueObject = Instance<BsonValueData>;

PyObject* bson_value_repr(PyObject* self) {
  const bson::Value& v = BsonValueObject::of(self)->data.value;
  // The %R formats below quote and escape the text as Python's repr does. A value that is neither
  // a Symbol nor a DbPointer can only be Undefined, since the callers of new_bson_value pass no
  // other kind.
  if (const auto* symbol = v.get_if<bson::Symbol>()) {
    PyRef text = PyRef::steal(new_str(symbol->value));
    return text ? PyUnicode_FromFormat("Symbol(%R)", text.get()) : nullptr;
  }
  if (const auto* pointer = v.get_if<bson::DbPointer>()) {
    PyRef ns = PyRef::steal(new_str(pointer->ns));
    PyRef id = PyRef::steal(object_id_hex_str(pointer->id.bytes.data()));
    if (!ns || !id) return nullptr;
    return PyUnicode_FromFormat("DbPointer(%R, ObjectId(%R))", ns.get(), id.get());
  }
  return PyUnicode_FromString("Undefined()");
}

Py_hash_t bson_value_hash(PyObject* self) {
  const bson::Value& v = BsonValueObject::of(self)->data.value;
  // The key starts with the kind, so a Symbol and a DbPointer do not share a key even when the
  // bytes after it agree. The id has a fixed length and goes before the namespace, so the two
  // parts cannot run into each other.
  std::string key(1, static_cast<char>(v.kind()));
  if (const auto* symbol = v.get_if<bson::Symbol>()) key += symbol->value;
  if (const auto* pointer = v.get_if<bson::DbPointer>()) {
    key.append(reinterpret_cast<const char*>(pointer->id.bytes.data()), 12);
    key += pointer->ns;
  }
  const auto h = static_cast<Py_hash_t>(std::hash<std::string>{}(key));
  // CPython reserves -1 from a hash slot for "an exception is set", so a real hash of -1 is moved
  // to -2.
  return h == -1 ? -2 : h;
}

PyObject* bson_value_richcompare(PyObject* self, PyObject* other, int op) {
  const bson::Value* theirs = bson_value_of(other);
  // NotImplemented lets Python ask the other operand, and == between unrelated objects then ends
  // as False instead of an error.
  if (theirs == nullptr || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  const bool equal = BsonValueObject::of(self)->data.value == *theirs;
  // One comparison serves both operators: equal values under != compare true with false and give
  // False, unequal ones compare false with false and give True.
  return PyBool_FromLong(equal == (op == Py_EQ));
}

NB_DOC(kBsonValueDoc, "BsonValue",
       "A BSON Symbol, Undefined or DbPointer value, kept as it was read from a wire message.");

PyType_Slot g_bson_value_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&bson_value_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(&bson_value_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&bson_value_richcompare)},
    {0, nullptr},
};
LazyType g_bson_value_type({"nimbat._nimbat_core.BsonValue", kBsonValueDoc.text,
                            sizeof(BsonValueObject), g_bson_value_slots,
                            instance_dealloc<BsonValueData>});

PyTypeObject* g_bson_value_built = nullptr;  // set once the type exists; read with the GIL

PyObject* new_bson_value(bson::Value value) {
  PyTypeObject* type = g_bson_value_type.get();
  if (type == nullptr) return nullptr;
  // Recorded before the first instance exists, so bson_value_of can recognise instances by a
  // pointer comparison without building the class.
  g_bson_value_built = type;
  return new_instance<BsonValueData>(type, std::move(value));
}

// An instance of one of `bson`'s classes (found by the caller) built from `args`. Where a class
// cannot be had, the callers fall back to the module's own conversion.
template <class... A>
PyObject* bson_instance(PyObject* cls, A*... args) {
  return PyObject_CallFunctionObjArgs(cls, args..., nullptr);
}

PyObject* wire_int64(int64_t v) {
  PyRef n = PyRef::steal(PyLong_FromLongLong(v));
  if (!n) return nullptr;
  PyObject* cls = optional_classes().bson_int64;
  // Without the class the int itself is handed over. Otherwise the new object is built from it and
  // the PyRef drops the temporary int.
  return cls != nullptr ? bson_instance(cls, n.get()) : n.release();
}

PyObject* wire_decimal(const uint8_t* bytes) {
  PyObject* cls = optional_classes().bson_decimal128;
  if (cls == nullptr) return new_decimal_text(bytes);
  // The "y#" format reads its length from the variable arguments as a Py_ssize_t, and no
  // conversion happens there, so the 16 must already have that type.
  return PyObject_CallMethod(cls, "from_bid", "y#", reinterpret_cast<const char*>(bytes),
                             Py_ssize_t{16});
}

PyObject* wire_timestamp(uint32_t time, uint32_t increment) {
  PyObject* cls = optional_classes().bson_timestamp;
  if (cls == nullptr) return new_timestamp(time, increment);
  // The "k" format reads an unsigned long, so the 32-bit values are widened explicitly; passing
  // them as they are would give the format an argument of the wrong width.
  return PyObject_CallFunction(cls, "kk", static_cast<unsigned long>(time),
                               static_cast<unsigned long>(increment));
}

// Binary of subtype 0 stays bytes, which the ladder writes back as subtype 0.
PyObject* wire_binary(uint8_t subtype, const uint8_t* data, size_t n) {
  PyRef bytes = PyRef::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(n)));
  PyObject* cls = optional_classes().bson_binary;
  // One exit serves three cases: a failed allocation, where release() gives nullptr with the
  // exception still set, subtype 0, and a missing class, where the subtype is lost.
  if (!bytes || subtype == 0 || cls == nullptr) return bytes.release();
  PyRef kind = PyRef::steal(PyLong_FromLong(subtype));
  if (!kind) return nullptr;
  return bson_instance(cls, bytes.get(), kind.get());
}

// bson.Code of the text, with `scope` (a dict) when the code has one.
PyObject* wire_code(const char* s, size_t n, PyObject* scope) {
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n), nullptr));
  PyObject* cls = optional_classes().bson_code;
  // A text that failed to decode leaves as nullptr with its exception set; without the class the
  // plain str is the result and any scope is dropped.
  if (!text || cls == nullptr) return text.release();
  if (scope == nullptr) return bson_instance(cls, text.get());
  return bson_instance(cls, text.get(), scope);
}

// bson.Regex with the options text as its flags: the ladder writes a str flags value back as it
// is, where bson.Regex's own parsing of the letters would drop those it does not know.
PyObject* wire_regex(const char* pattern, size_t pn, const char* options, size_t on) {
  PyObject* cls = optional_classes().bson_regex;
  if (cls == nullptr) return new_regex(pattern, pn, options, on);
  PyRef p = PyRef::steal(PyUnicode_DecodeUTF8(pattern, static_cast<Py_ssize_t>(pn), nullptr));
  PyRef o = PyRef::steal(PyUnicode_DecodeUTF8(options, static_cast<Py_ssize_t>(on), nullptr));
  if (!p || !o) return nullptr;
  // The object is made from the pattern alone and its flags attribute is overwritten afterwards,
  // so the constructor never sees the option letters.
  PyRef regex = PyRef::steal(bson_instance(cls, p.get()));
  if (!regex || PyObject_SetAttrString(regex.get(), "flags", o.get()) < 0) return nullptr;
  return regex.release();
}

PyObject* wire_datetime(int64_t millis) {
  PyObject* dt = datetime_from_millis(millis);
  PyObject* cls = optional_classes().bson_datetime_ms;
  // The exception test comes last because it is meaningful only once the conversion has failed.
  // Just a ValueError, a date outside datetime's range, is replaced by the millisecond class; any
  // other error, or a missing class, returns the nullptr with its exception.
  if (dt != nullptr || cls == nullptr || !PyErr_ExceptionMatches(PyExc_ValueError)) return dt;
  PyErr_Clear();
  PyRef n = PyRef::steal(PyLong_FromLongLong(millis));
  if (!n) return nullptr;
  return bson_instance(cls, n.get());
}

PyObject* wire_bound(bool min) {
  const OptionalClasses& classes = optional_classes();
  PyObject* cls = min ? classes.bson_min_key : classes.bson_max_key;
  if (cls == nullptr) return PyUnicode_FromString(min ? "MinKey" : "MaxKey");
  return PyObject_CallNoArgs(cls);
}

bson::DbPointer db_pointer_of(const char* ns, size_t n, const uint8_t* oid) {
  // Both parts are copied, so the result does not depend on the input buffer staying alive.
  bson::DbPointer pointer;
  pointer.ns.assign(ns, n);
  std::memcpy(pointer.id.bytes.data(), oid, 12);
  return pointer;
}

// ---- keys ----

// Field names repeat across the documents of a collection and the elements of an array of
// documents. Short ASCII keys are kept in a small direct-mapped table of str objects, so a
// repeated key costs no allocation and its hash, cached in the str, is computed once.
class KeyCache {
 public:
  // Returns a new reference, or nullptr with the decoding error set. Keys over 32 bytes bypass the
  // table.
  PyObject* get(const char* key, size_t n) {
    if (n > MAX_KEY_LEN) return PyUnicode_DecodeUTF8(key, static_cast<Py_ssize_t>(n), nullptr);
    // This is the 32-bit FNV-1a hash. Its high half is folded into the low half before the mask,
    // so all the bits affect the slot; the mask works because SLOTS is a power of two.
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(key[i])) * 16777619u;
    PyObject*& slot = slots_[(h ^ (h >> 16)) & (SLOTS - 1)];
    // A slot holds an ASCII str, so its length in characters can be compared with the byte count
    // and its data with the raw key. A key with invalid or non-ASCII bytes therefore never matches
    // and goes on to the decoder.
    if (slot != nullptr && static_cast<size_t>(PyUnicode_GET_LENGTH(slot)) == n &&
        std::memcmp(PyUnicode_DATA(slot), key, n) == 0) {
      return Py_NewRef(slot);
    }
    // On a miss the new key takes the slot and evicts whatever other key hashed there. The table
    // holds its own reference, so the object handed to the caller outlives a later eviction.
    PyObject* s = PyUnicode_DecodeUTF8(key, static_cast<Py_ssize_t>(n), nullptr);
    // Only ASCII keys are kept: their length in characters is their length in bytes.
    if (s != nullptr && PyUnicode_IS_COMPACT_ASCII(s)) Py_XSETREF(slot, Py_NewRef(s));
    return s;
  }

 private:
  static constexpr size_t SLOTS = 1024;
  static constexpr size_t MAX_KEY_LEN = 32;
  PyObject* slots_[SLOTS] = {};  // strong references, kept for the life of the process
};

KeyCache key_cache;  // used with the GIL held

// ---- the byte reader ----

// Reads one document (already framed by its caller) into a dict or list. Returns nullptr either
// with a Python error set or, for a framing fault, with `malformed_` set and no error.
class Reader {
 public:
  // The mode is read once, so one document is decoded in a single mode from start to end.
  Reader() : wire_(t_wire_values) {}

  bool malformed() const { return malformed_; }

  // The caller guarantees at least 5 bytes with a zero as the last. An empty document is exactly
  // that: end is 4, the loop does not run and the new dict or list is returned empty.
  PyObject* container(const uint8_t* doc, size_t len, int depth, bool as_list) {
    PyRef out = PyRef::steal(as_list ? PyList_New(0) : PyDict_New());
    if (!out) return nullptr;
    const size_t end = len - 1;  // the terminating zero byte
    size_t pos = 4;
    while (pos < end) {
      const uint8_t type = doc[pos];
      const uint8_t* key = doc + pos + 1;
      // The search stops short of the document's terminator, so an unfinished key cannot borrow
      // that byte as its own end.
      const void* nul = std::memchr(key, 0, end - pos - 1);
      if (nul == nullptr) return fault();
      const size_t key_len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - key);
      // Skips the type byte, the key and its zero. For {"a": 1} as Int32, 12 bytes long, pos is 4,
      // key_len 1 and vpos 7; the value has 4 bytes left and uses them all, so pos becomes 11,
      // which is end.
      const size_t vpos = pos + 2 + key_len;
      PyRef key_obj;
      if (as_list) {
        // An array's keys are checked but not used: elements are appended in stored order,
        // whatever index their key spells.
        if (!bson::is_valid_utf8({reinterpret_cast<const char*>(key), key_len})) return fault();
      } else {
        key_obj = PyRef::steal(key_cache.get(reinterpret_cast<const char*>(key), key_len));
        if (!key_obj) return python_fault();
      }
      size_t used = 0;
      PyRef value = PyRef::steal(element(type, doc + vpos, end - vpos, depth, &used));
      // No fault() here: element() has already either set a Python error or marked the document
      // malformed, and decode_bson_at tells the two apart.
      if (!value) return nullptr;
      // A repeated key keeps its first position in the dict and takes the later value. Both calls
      // add their own references, so the PyRefs can let go of theirs.
      if (as_list ? PyList_Append(out.get(), value.get()) < 0
                  : PyDict_SetItem(out.get(), key_obj.get(), value.get()) < 0) {
        return nullptr;
      }
      pos = vpos + used;
    }
    return out.release();
  }

 private:
  PyObject* fault() {
    malformed_ = true;
    return nullptr;
  }
  // A Python decoding error that means bad bytes (invalid UTF-8): a framing fault.
  PyObject* python_fault() {
    PyErr_Clear();
    return fault();
  }

  // The value of one element at p with `rest` bytes before its document's terminator.
  PyObject* element(uint8_t type, const uint8_t* p, size_t rest, int depth, size_t* used) {
    // Each case checks `rest` before it reads, and sets *used before it converts, so container()
    // can step to the next element. A type byte outside the known kinds matches no case and
    // reaches the fault at the end.
    switch (static_cast<bson::Kind>(type)) {
      case bson::Kind::Double:
        if (rest < 8) return fault();
        *used = 8;
        return PyFloat_FromDouble(load<double>(p));
      case bson::Kind::String: {
        size_t n;
        // The 5 added to n below are the length field and the terminator: "hi" is stored with
        // length 3, so n is 2 and 7 bytes are used.
        if (!string_span(p, rest, &n)) return fault();
        *used = n + 5;
        PyObject* s = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(p + 4),
                                           static_cast<Py_ssize_t>(n), nullptr);
        // The decoder doubles as the UTF-8 check here, so its error is turned into a framing
        // fault.
        return s != nullptr ? s : python_fault();
      }
      case bson::Kind::Document:
      case bson::Kind::Array: {
        size_t n;
        // The outermost document has depth 1 and each level adds one. The limit is tested before
        // the recursion, so input nested too deeply is a framing fault, while the guard below
        // reports the interpreter's own limit as a Python error.
        if (!document_span(p, rest, &n) || depth >= bson::MAX_NESTING_DEPTH) return fault();
        *used = n;
        RecursionGuard guard(" while decoding a BSON document");
        if (!guard.ok()) return nullptr;
        return container(p, n, depth + 1, type == static_cast<uint8_t>(bson::Kind::Array));
      }
      case bson::Kind::Binary: {
        if (rest < 5) return fault();
        const int32_t n = load<int32_t>(p);
        // The sign is tested first because a negative length would become a huge size_t; rest - 5
        // cannot wrap after the check above.
        if (n < 0 || static_cast<size_t>(n) > rest - 5) return fault();
        *used = 5 + static_cast<size_t>(n);
        const uint8_t* data = p + 5;
        size_t size = static_cast<size_t>(n);
        // Subtype 2 repeats the length inside its payload. With n = 7 the inner length must be 3,
        // and the data is the last 3 bytes; *used still covers the whole payload.
        if (p[4] == 2) {
          if (n < 4 || load<int32_t>(p + 5) != n - 4) return fault();
          data += 4;
          size -= 4;
        }
        if (wire_) return wire_binary(p[4], data, size);
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data),
                                         static_cast<Py_ssize_t>(size));
      }
      case bson::Kind::Undefined:
        *used = 0;
        if (wire_) return new_bson_value(bson::Undefined{});
        return PyUnicode_FromString("undefined");
      case bson::Kind::ObjectId:
        if (rest < 12) return fault();
        *used = 12;
        return object_id_new(p);
      case bson::Kind::Boolean:
        if (rest < 1 || p[0] > 1) return fault();
        *used = 1;
        return Py_NewRef(p[0] ? Py_True : Py_False);
      case bson::Kind::DateTime:
        if (rest < 8) return fault();
        *used = 8;
        if (wire_) return wire_datetime(load<int64_t>(p));
        return datetime_from_millis(load<int64_t>(p));
      case bson::Kind::Null:
        *used = 0;
        return Py_NewRef(Py_None);
      case bson::Kind::RegularExpression: {
        const auto* pattern = static_cast<const uint8_t*>(std::memchr(p, 0, rest));
        if (pattern == nullptr) return fault();
        const size_t pn = static_cast<size_t>(pattern - p);
        // The options start after the pattern's zero byte. That zero was found within `rest`, so
        // the remaining count cannot go below 0. Pattern "a.c" with options "i" has pn 3 and on 1
        // and uses 6 bytes.
        const auto* options =
            static_cast<const uint8_t*>(std::memchr(p + pn + 1, 0, rest - pn - 1));
        if (options == nullptr) return fault();
        const size_t on = static_cast<size_t>(options - (p + pn + 1));
        const char* ps = reinterpret_cast<const char*>(p);
        const char* os = ps + pn + 1;
        if (!bson::is_valid_utf8({ps, pn}) || !bson::is_valid_utf8({os, on})) return fault();
        *used = pn + on + 2;
        if (wire_) return wire_regex(ps, pn, os, on);
        return new_regex(ps, pn, os, on);
      }
      case bson::Kind::DbPointer: {
        size_t n;
        // The 12 id bytes follow the string directly, at p + n + 5, so both must fit in `rest`.
        if (!string_span(p, rest, &n) || rest < n + 5 + 12) return fault();
        const char* ns = reinterpret_cast<const char*>(p + 4);
        if (!bson::is_valid_utf8({ns, n})) return fault();
        *used = n + 5 + 12;
        if (wire_) return new_bson_value(db_pointer_of(ns, n, p + n + 5));
        return new_db_pointer(ns, n, p + n + 5);
      }
      case bson::Kind::JavaScriptCode:
      case bson::Kind::Symbol: {
        size_t n;
        if (!string_span(p, rest, &n)) return fault();
        const char* s = reinterpret_cast<const char*>(p + 4);
        // Checked here, not left to the decoder, because the Symbol holder of the wire mode stores
        // the bytes without decoding them.
        if (!bson::is_valid_utf8({s, n})) return fault();
        *used = n + 5;
        const bool symbol = type == static_cast<uint8_t>(bson::Kind::Symbol);
        if (wire_ && symbol) return new_bson_value(bson::Symbol{std::string(s, n)});
        if (wire_) return wire_code(s, n, nullptr);
        if (symbol) return new_symbol(s, n);
        return PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n), nullptr);
      }
      case bson::Kind::JavaScriptCodeWithScope: {
        if (rest < 4) return fault();
        const int32_t total = load<int32_t>(p);
        // The total counts its own 4 bytes; the least possible is 14: those 4, an empty string of
        // 5 and an empty document of 5.
        if (total < 14 || static_cast<size_t>(total) > rest) return fault();
        size_t code;
        if (!string_span(p + 4, static_cast<size_t>(total) - 4, &code)) return fault();
        const uint8_t* scope = p + 4 + code + 5;
        size_t scope_len;
        // The code and the scope must fill the declared total exactly, so bytes left over between
        // or after them are a fault. The scope counts as one more nesting level.
        if (!document_span(scope, static_cast<size_t>(total) - 4 - code - 5, &scope_len) ||
            4 + code + 5 + scope_len != static_cast<size_t>(total) ||
            depth >= bson::MAX_NESTING_DEPTH) {
          return fault();
        }
        const char* s = reinterpret_cast<const char*>(p + 8);
        if (!bson::is_valid_utf8({s, code})) return fault();
        *used = static_cast<size_t>(total);
        // With the mode on, container() checks the scope while it builds the dict, so the separate
        // validation below is not needed on this path.
        if (wire_) {
          RecursionGuard guard(" while decoding a BSON document");
          if (!guard.ok()) return nullptr;
          PyRef scope_dict = PyRef::steal(container(scope, scope_len, depth + 1, false));
          if (!scope_dict) return nullptr;
          return wire_code(s, code, scope_dict.get());
        }
        // The scope is dropped, but it must still be a well-formed document.
        auto raw = bson::RawDocument::parse({scope, scope_len});
        if (!raw || !raw->validate()) return fault();
        return PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(code), nullptr);
      }
      case bson::Kind::Int32:
        if (rest < 4) return fault();
        *used = 4;
        return PyLong_FromLong(load<int32_t>(p));
      case bson::Kind::Timestamp:
        if (rest < 8) return fault();
        *used = 8;
        // BSON stores the increment in the first four bytes and the time in the last four, the
        // reverse of the argument order.
        if (wire_) return wire_timestamp(load<uint32_t>(p + 4), load<uint32_t>(p));
        return new_timestamp(load<uint32_t>(p + 4), load<uint32_t>(p));
      case bson::Kind::Int64:
        if (rest < 8) return fault();
        *used = 8;
        if (wire_) return wire_int64(load<int64_t>(p));
        return PyLong_FromLongLong(load<int64_t>(p));
      case bson::Kind::Decimal128:
        if (rest < 16) return fault();
        *used = 16;
        if (wire_) return wire_decimal(p);
        return new_decimal_text(p);
      case bson::Kind::MinKey:
      case bson::Kind::MaxKey: {
        *used = 0;
        const bool min = type == static_cast<uint8_t>(bson::Kind::MinKey);
        if (wire_) return wire_bound(min);
        return PyUnicode_FromString(min ? "MinKey" : "MaxKey");
      }
    }
    return fault();
  }

  // A string: int32 length n+1, n bytes, a zero byte; *n excludes the terminator.
  static bool string_span(const uint8_t* p, size_t rest, size_t* n) {
    if (rest < 4) return false;
    const int32_t len = load<int32_t>(p);
    // The length counts the terminator, so it is at least 1 and the last counted byte must be
    // zero. Zero bytes inside the text are accepted, because the size comes from the length and
    // not from a search.
    if (len < 1 || static_cast<size_t>(len) > rest - 4 || p[4 + len - 1] != 0) return false;
    *n = static_cast<size_t>(len) - 1;
    return true;
  }

  static bool document_span(const uint8_t* p, size_t rest, size_t* n) {
    if (rest < 4) return false;
    const int32_t len = load<int32_t>(p);
    // Five bytes is the smallest document: the length field and the terminator. The length counts
    // the whole document, itself included, so it is compared with `rest` directly.
    if (len < 5 || static_cast<size_t>(len) > rest || p[len - 1] != 0) return false;
    *n = static_cast<size_t>(len);
    return true;
  }

  const bool wire_;
  bool malformed_ = false;
};

PyObject* decode_error(std::string_view description) {
  // Built here: the interpreter's formatter has no precision-from-argument form.
  raise(PyExc_ValueError, "BSON decode error: " + std::string(description));
  return nullptr;
}

}  // namespace

PyObject* decode_bson_at(const uint8_t* data, size_t n, size_t* offset) {
  const size_t p = *offset;
  // The offset is compared first; with p beyond n the unsigned subtraction would wrap to a large
  // number and pass.
  if (p > n || n - p < 4) {
    PyErr_Format(PyExc_ValueError, "BSON truncated: need 4 bytes at offset %zu, have %zu", p, n);
    return nullptr;
  }
  const int32_t declared = load<int32_t>(data + p);
  if (declared < 5) {
    PyErr_Format(PyExc_ValueError, "BSON document length %d is too small", declared);
    return nullptr;
  }
  if (static_cast<size_t>(declared) > n - p) {
    PyErr_Format(PyExc_ValueError, "BSON truncated: document says %d bytes at offset %zu, have %zu",
                 declared, p, n);
    return nullptr;
  }
  const uint8_t* doc = data + p;
  const size_t len = static_cast<size_t>(declared);
  *offset = p + len;
  // The offset has already moved past the document, so a failure from here on still leaves it
  // advanced, while the length errors above leave it where it was. The datetime API has to be
  // ready before the reader meets a DateTime.
  if (!ensure_datetime_api()) return nullptr;

  Reader reader;
  PyObject* result = nullptr;
  // A missing terminator skips the reader, whose precondition it would break. The result then
  // stays null with no exception set, and the validator below supplies the description.
  if (doc[len - 1] == 0) result = reader.container(doc, len, 1, false);
  if (result != nullptr) return result;

  // Bad bytes anywhere in the document outrank a conversion error met before them.
  const bson::Status valid = bson::validate({doc, len});
  if (!valid) {
    PyErr_Clear();
    return decode_error(valid.error().message);
  }
  // The validator found nothing, yet the reader reported a fault or no exception is set. A generic
  // ValueError is raised, since returning nullptr without an exception would itself be an error to
  // the interpreter.
  if (reader.malformed() || !PyErr_Occurred()) {
    PyErr_Clear();
    return decode_error("malformed document");
  }
  // What remains is a conversion error in a well-formed document, such as a date out of range; it
  // is already set and passes through.
  return nullptr;
}

// ---- bson::Value -> Python ----

PyObject* document_to_py_dict(const bson::Document& doc) {
  // Works in mutual recursion with bson_to_py, which holds the recursion guard for nested
  // documents. A repeated key keeps its first place and takes the later value.
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  for (const bson::Element& e : doc) {
    PyRef key = PyRef::steal(
        PyUnicode_DecodeUTF8(e.key.data(), static_cast<Py_ssize_t>(e.key.size()), nullptr));
    if (!key) return nullptr;
    PyRef value = PyRef::steal(bson_to_py(e.value));
    if (!value || PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* documents_to_py_list(const std::vector<bson::Document>& docs) {
  // The list starts with null slots, filled by PyList_SET_ITEM, which takes over the reference of
  // each item. If a conversion fails midway, releasing the list copes with the slots still empty.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(docs.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < docs.size(); ++i) {
    PyObject* item = document_to_py_dict(docs[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

namespace {

// bson_to_py under the wire values mode, for the kinds it converts differently; nullopt for the
// others.
std::optional<PyObject*> wire_value_to_py(const bson::Value& value) {
  using namespace bson;
  // nullopt and a held nullptr differ: the first means the ordinary conversion applies, the second
  // that this one failed with an exception set. Documents and arrays fall to nullopt, and their
  // elements come back here through bson_to_py.
  switch (value.kind()) {
    case Kind::Binary: {
      const Binary& b = value.as<Binary>();
      return wire_binary(b.subtype, b.bytes.data(), b.bytes.size());
    }
    case Kind::Undefined:
    case Kind::Symbol:
    case Kind::DbPointer:
      return new_bson_value(value);
    case Kind::DateTime:
      return wire_datetime(value.as<DateTime>().millis);
    case Kind::RegularExpression: {
      const Regex& r = value.as<Regex>();
      return wire_regex(r.pattern.data(), r.pattern.size(), r.options.data(), r.options.size());
    }
    case Kind::JavaScriptCode: {
      const std::string& code = value.as<JavaScriptCode>().code;
      return wire_code(code.data(), code.size(), nullptr);
    }
    case Kind::JavaScriptCodeWithScope: {
      const JavaScriptCodeWithScope& c = value.as<JavaScriptCodeWithScope>();
      // The scope is converted by document_to_py_dict, which takes no guard itself, so the nesting
      // level is counted here.
      RecursionGuard guard(" while converting a BSON document");
      if (!guard.ok()) return nullptr;
      PyRef scope = PyRef::steal(document_to_py_dict(c.scope));
      if (!scope) return nullptr;
      return wire_code(c.code.data(), c.code.size(), scope.get());
    }
    case Kind::Timestamp: {
      const Timestamp& t = value.as<Timestamp>();
      return wire_timestamp(t.time, t.increment);
    }
    case Kind::Int64:
      return wire_int64(value.as<int64_t>());
    case Kind::Decimal128:
      return wire_decimal(value.as<Decimal128>().bytes.data());
    case Kind::MinKey:
      return wire_bound(true);
    case Kind::MaxKey:
      return wire_bound(false);
    default:
      return std::nullopt;
  }
}

}  // namespace

PyObject* bson_to_py(const bson::Value& value) {
  using namespace bson;
  if (t_wire_values) {
    // A failed conversion is returned as well; falling through to the switch would convert the
    // value again with an exception pending.
    if (auto converted = wire_value_to_py(value)) return *converted;
  }
  auto text = [](const std::string& s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
  };
  switch (value.kind()) {
    case Kind::Double:
      return PyFloat_FromDouble(value.as<double>());
    case Kind::String:
      return text(value.as<std::string>());
    case Kind::Document: {
      RecursionGuard guard(" while converting a BSON document");
      if (!guard.ok()) return nullptr;
      return document_to_py_dict(value.as<Document>());
    }
    case Kind::Array: {
      RecursionGuard guard(" while converting a BSON document");
      if (!guard.ok()) return nullptr;
      const Array& arr = value.as<Array>();
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(arr.size())));
      if (!list) return nullptr;
      // Each item is a new reference that the list takes over; an early return frees the list
      // together with the items stored so far.
      for (size_t i = 0; i < arr.size(); ++i) {
        PyObject* item = bson_to_py(arr[i]);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
      }
      return list.release();
    }
    case Kind::Binary: {
      const Binary& b = value.as<Binary>();
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.bytes.data()),
                                       static_cast<Py_ssize_t>(b.bytes.size()));
    }
    case Kind::Undefined:
      return PyUnicode_FromString("undefined");
    case Kind::ObjectId:
      return object_id_new(value.as<ObjectId>().bytes.data());
    case Kind::Boolean:
      return PyBool_FromLong(value.as<bool>());
    case Kind::DateTime:
      return datetime_from_millis(value.as<DateTime>().millis);
    case Kind::Null:
      return Py_NewRef(Py_None);
    case Kind::RegularExpression: {
      const Regex& r = value.as<Regex>();
      return new_regex(r.pattern.data(), r.pattern.size(), r.options.data(), r.options.size());
    }
    case Kind::DbPointer: {
      const DbPointer& d = value.as<DbPointer>();
      return new_db_pointer(d.ns.data(), d.ns.size(), d.id.bytes.data());
    }
    case Kind::JavaScriptCode:
      return text(value.as<JavaScriptCode>().code);
    case Kind::Symbol: {
      const std::string& s = value.as<Symbol>().value;
      return new_symbol(s.data(), s.size());
    }
    case Kind::JavaScriptCodeWithScope:
      // Outside the wire mode just the code text survives; the scope is not converted.
      return text(value.as<JavaScriptCodeWithScope>().code);
    case Kind::Int32:
      return PyLong_FromLong(value.as<int32_t>());
    case Kind::Timestamp: {
      const Timestamp& t = value.as<Timestamp>();
      return new_timestamp(t.time, t.increment);
    }
    case Kind::Int64:
      return PyLong_FromLongLong(value.as<int64_t>());
    case Kind::Decimal128:
      return new_decimal_text(value.as<Decimal128>().bytes.data());
    case Kind::MinKey:
      return PyUnicode_FromString("MinKey");
    case Kind::MaxKey:
      return PyUnicode_FromString("MaxKey");
  }
  // Reached only by a kind the switch does not list; the exception is needed because nullptr must
  // come with one.
  PyErr_SetString(PyExc_SystemError, "unknown BSON kind");
  return nullptr;
}

// ---- wire values ----

WireValues::WireValues() : previous_(t_wire_values) { t_wire_values = true; }
// Puts back the earlier value instead of false, so the end of an inner scope leaves an enclosing
// one in force.
WireValues::~WireValues() { t_wire_values = previous_; }

bool wire_values_active() { return t_wire_values; }

PyTypeObject* bson_value_type() { return g_bson_value_type.get(); }

const bson::Value* bson_value_of(PyObject* obj) {
  // No instance exists before the first one is made, which records the type.
  if (g_bson_value_built == nullptr || !Py_IS_TYPE(obj, g_bson_value_built)) return nullptr;
  // The pointer leads into the object itself, so it is valid only while the caller keeps `obj`
  // alive.
  return &BsonValueObject::of(obj)->data.value;
}

}  // namespace nimbat::py

// Python -> BSON: the byte writer (the hot path, straight into the standard BSON layout described
// in bson/codec.h) and the bson::Value builder, both driven by the one ladder of encoder.h.
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/values/convert.h"
#include "bindings/values/encoder.h"
#include "bson/codec.h"
#include "bson/debug.h"

namespace nimbat::py {

namespace encoding {

// Sets a Python ValueError and returns false, so a bool writer can fail in one statement with
// `return encode_error(...)`. Writers with another return type call it first and then return their
// own failure value.
bool encode_error(const char* message) {
  PyErr_Format(PyExc_ValueError, "BSON encode error: %s", message);
  return false;
}

}  // namespace encoding

namespace {

using encoding::encode_error;
using encoding::Encoder;

// Writes elements into a byte vector whose size is used as capacity: bytes are reserved in
// place and the vector is cut to the written length by the caller. Growing zero-fills only the
// new room, so a reused vector costs nothing after its first use.
class ByteSink {
 public:
  // Writing begins at `start`, and the bytes before it stay as they are. From here on `len_`, not
  // `out.size()`, says how much has been written: a reused vector can be longer and still hold
  // bytes of an earlier document past `len_`.
  ByteSink(std::vector<uint8_t>& out, size_t start) : out_(out), len_(start) {}

  size_t size() const { return len_; }

  // Leaves four bytes for the int32 length, which isn't known until the contents are written. The
  // returned offset is the mark that `end_container` needs to fill them in; until then they hold
  // whatever the buffer held.
  size_t begin_root() {
    const size_t at = len_;
    reserve(4);
    return at;
  }
  // The count is of elements, which says nothing about their size in bytes, so it is ignored here.
  // `ValueSink::expect` does use it.
  void expect(size_t) {}

  // Writes an element's header before its type is known: a placeholder type byte, the key, a zero
  // byte. The value writer that follows fills in the type through `kind`. With `len_` 4 and the
  // key "a", `reserve` moves `len_` to 7 and `type_pos_` becomes 7 - 1 - 2 = 4.
  bool begin_key(const char* key, size_t n) {
    // Keys are stored zero-terminated with no length, so a NUL inside one would end it early and
    // the rest would be read as the value.
    if (std::memchr(key, 0, n) != nullptr) return encode_error("a key contains a NUL byte");
    uint8_t* p = reserve(n + 2);
    type_pos_ = len_ - n - 2;
    p[0] = 0;
    std::memcpy(p + 1, key, n);
    p[n + 1] = 0;
    return true;
  }

  bool begin_index(size_t i) {
    // The largest 64-bit index has 20 digits, so `to_chars` can't run out of room and `ec` needs
    // no check. Array elements are keyed by their decimal index: 12 becomes "12".
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, i);
    const size_t n = static_cast<size_t>(end - digits);
    uint8_t* p = reserve(n + 2);
    type_pos_ = len_ - n - 2;
    p[0] = 0;
    std::memcpy(p + 1, digits, n);
    p[n + 1] = 0;
    return true;
  }

  bool null() { return kind(bson::Kind::Null); }
  bool min_key() { return kind(bson::Kind::MinKey); }
  bool max_key() { return kind(bson::Kind::MaxKey); }
  bool boolean(bool b) {
    kind(bson::Kind::Boolean);
    *reserve(1) = b ? 1 : 0;
    return true;
  }
  bool int32(int32_t v) {
    kind(bson::Kind::Int32);
    put(v);
    return true;
  }
  bool int64(int64_t v) {
    kind(bson::Kind::Int64);
    put(v);
    return true;
  }
  bool dbl(double v) {
    kind(bson::Kind::Double);
    put(v);
    return true;
  }
  bool datetime(int64_t millis) {
    kind(bson::Kind::DateTime);
    put(millis);
    return true;
  }
  bool timestamp(uint32_t time, uint32_t increment) {
    kind(bson::Kind::Timestamp);
    // The increment goes first: BSON stores a timestamp as one little-endian 64-bit number with
    // the increment in its low half and the time in its high half.
    put(increment);
    put(time);
    return true;
  }
  bool object_id(const uint8_t* oid) {
    kind(bson::Kind::ObjectId);
    std::memcpy(reserve(12), oid, 12);
    return true;
  }
  bool decimal128(const uint8_t* bytes) {
    kind(bson::Kind::Decimal128);
    std::memcpy(reserve(16), bytes, 16);
    return true;
  }
  bool string(const char* s, size_t n) { return text_kind(bson::Kind::String, s, n); }
  bool code(const char* s, size_t n) { return text_kind(bson::Kind::JavaScriptCode, s, n); }
  bool symbol(const char* s, size_t n) { return text_kind(bson::Kind::Symbol, s, n); }
  bool undefined() { return kind(bson::Kind::Undefined); }
  bool db_pointer(const char* ns, size_t n, const uint8_t* oid) {
    if (!text_kind(bson::Kind::DbPointer, ns, n)) return false;
    std::memcpy(reserve(12), oid, 12);
    return true;
  }
  // A whole document already encoded (a RawDocument's bytes).
  bool document_bytes(const std::vector<uint8_t>& bytes) {
    // The bytes are copied as they are, with no length added, because an encoded document already
    // starts with its own length and ends with its zero byte.
    kind(bson::Kind::Document);
    std::memcpy(reserve(bytes.size()), bytes.data(), bytes.size());
    return true;
  }

  // Code with scope: int32 total length, the code as a string, the scope document.
  struct CodeScopeMark {
    // Offsets of the two lengths still to be filled in, that of the whole value and that of the
    // scope document. They are offsets and not pointers because the vector may move as it grows.
    size_t total;
    size_t scope;
  };
  std::optional<CodeScopeMark> begin_code_scope(const char* s, size_t n) {
    // Same limit as in `text_kind`, tested before the type byte is set since `put_string` checks
    // nothing itself.
    if (n >= INT32_MAX) {
      encode_error("a string is too long");
      return std::nullopt;
    }
    kind(bson::Kind::JavaScriptCodeWithScope);
    const size_t total = len_;
    reserve(4);
    put_string(s, n);
    return CodeScopeMark{total, begin_root()};
  }
  bool end_code_scope(CodeScopeMark mark) {
    // The scope has to be closed first, as its zero byte counts towards the total. The total also
    // includes its own four bytes: for the code "x" and an empty scope it is 4 + 6 + 5 = 15.
    if (!end_container(mark.scope)) return false;
    const size_t n = len_ - mark.total;
    if (n > INT32_MAX) return encode_error("a document is larger than 2 GiB");
    const int32_t len = static_cast<int32_t>(n);
    std::memcpy(out_.data() + mark.total, &len, 4);
    return true;
  }
  bool binary(uint8_t subtype, const char* data, Py_ssize_t size) {
    const size_t n = static_cast<size_t>(size);
    // Subtype 2 repeats the length of the bytes inside the payload.
    const size_t payload = subtype == 2 ? n + 4 : n;
    if (payload >= INT32_MAX) return encode_error("a binary value is too long");
    kind(bson::Kind::Binary);
    uint8_t* p = reserve(payload + 5);
    const int32_t len = static_cast<int32_t>(payload);
    std::memcpy(p, &len, 4);
    p[4] = subtype;
    p += 5;
    if (subtype == 2) {
      const int32_t inner = static_cast<int32_t>(n);
      std::memcpy(p, &inner, 4);
      p += 4;
    }
    std::memcpy(p, data, n);
    return true;
  }
  bool regex(const char* pattern, size_t pn, const char* options, size_t on) {
    // Pattern and options are written as two zero-terminated strings one after the other, so a NUL
    // in either would shift where the reader splits them.
    if (std::memchr(pattern, 0, pn) != nullptr || std::memchr(options, 0, on) != nullptr) {
      return encode_error("a regular expression contains a NUL byte");
    }
    kind(bson::Kind::RegularExpression);
    uint8_t* p = reserve(pn + on + 2);
    std::memcpy(p, pattern, pn);
    p[pn] = 0;
    std::memcpy(p + pn + 1, options, on);
    p[pn + 1 + on] = 0;
    return true;
  }

  // The type byte must be set before any child is written, because the first child's `begin_key`
  // or `begin_index` moves `type_pos_` to its own header.
  size_t begin_container(bson::Kind k) {
    kind(k);
    return begin_root();
  }
  // Adds the closing zero byte, then writes the length at the mark. The length counts itself and
  // the closing byte, so an empty document comes to 4 + 1 = 5. Containers must be closed innermost
  // first.
  bool end_container(size_t at) {
    *reserve(1) = 0;
    const size_t n = len_ - at;
    if (n > INT32_MAX) return encode_error("a document is larger than 2 GiB");
    const int32_t len = static_cast<int32_t>(n);
    // The address is taken afresh from `out_.data()`, since the vector may have been reallocated
    // since the mark was made.
    std::memcpy(out_.data() + at, &len, 4);
    return true;
  }

 private:
  // The vector grows by what is written next only: its capacity grows geometrically as it must,
  // and room reserved ahead (a reply whose size is known) is never zero-filled as a whole, which
  // for a reply of megabytes cost more than writing it.
  uint8_t* reserve(size_t n) {
    // The returned pointer holds until the next `reserve`, which may move the buffer. Bytes
    // already within the vector's size are not cleared, so callers must write each byte they
    // reserve.
    if (len_ + n > out_.size()) out_.resize(len_ + n);
    uint8_t* p = out_.data() + len_;
    len_ += n;
    return p;
  }
  template <class T>
  void put(T v) {
    // Copies the value in the machine's byte order, which matches BSON's little-endian layout on a
    // little-endian host.
    std::memcpy(reserve(sizeof v), &v, sizeof v);
  }
  // int32 length n+1, the bytes, a zero byte.
  void put_string(const char* s, size_t n) {
    uint8_t* p = reserve(n + 5);
    const int32_t len = static_cast<int32_t>(n + 1);
    std::memcpy(p, &len, 4);
    std::memcpy(p + 4, s, n);
    p[4 + n] = 0;
  }
  bool text_kind(bson::Kind k, const char* s, size_t n) {
    // The stored length is n + 1 and must fit an int32, so the longest text accepted is INT32_MAX
    // - 1 bytes.
    if (n >= INT32_MAX) return encode_error("a string is too long");
    kind(k);
    put_string(s, n);
    return true;
  }
  bool kind(bson::Kind k) {
    // Fills in the placeholder left by the last `begin_key` or `begin_index`, so one of them must
    // come before each value. A root document has no type byte, which is why `begin_root` doesn't
    // call this.
    out_[type_pos_] = static_cast<uint8_t>(k);
    return true;
  }

  std::vector<uint8_t>& out_;
  size_t len_;
  // Offset of the current element's type byte.
  size_t type_pos_ = 0;
};

// Builds a bson::Value tree for the engine's in-memory paths.
class ValueSink {
 public:
  // Moves the finished tree out, so it is to be called once, after the last container is closed.
  bson::Value take() { return std::move(root_); }

  size_t begin_root() { return begin_container(bson::Kind::Document); }
  // Room for the container's elements at once, instead of growing it element by element; a
  // top-level document also for the `_id` an insert may still add.
  void expect(size_t n) {
    if (stack_.empty()) return;
    if (auto* doc = stack_.back().container.get_if<bson::Document>()) {
      doc->fields().reserve(stack_.size() == 1 ? n + 1 : n);
    } else {
      stack_.back().container.as<bson::Array>().reserve(n);
    }
  }
  bool begin_key(const char* key, size_t n) {
    key_.assign(key, n);
    return true;
  }
  // The index isn't needed: `put` appends to the open array, so elements keep the order in which
  // they arrive.
  bool begin_index(size_t) { return true; }

  bool null() { return put(bson::Null{}); }
  bool min_key() { return put(bson::MinKey{}); }
  bool max_key() { return put(bson::MaxKey{}); }
  bool boolean(bool b) { return put(b); }
  bool int32(int32_t v) { return put(v); }
  bool int64(int64_t v) { return put(v); }
  bool dbl(double v) { return put(v); }
  bool datetime(int64_t millis) { return put(bson::DateTime{millis}); }
  bool timestamp(uint32_t time, uint32_t increment) {
    return put(bson::Timestamp{time, increment});
  }
  bool object_id(const uint8_t* oid) {
    bson::ObjectId id;
    std::memcpy(id.bytes.data(), oid, 12);
    return put(id);
  }
  bool decimal128(const uint8_t* bytes) {
    bson::Decimal128 d;
    std::memcpy(d.bytes.data(), bytes, 16);
    return put(d);
  }
  bool string(const char* s, size_t n) { return put(std::string(s, n)); }
  bool code(const char* s, size_t n) { return put(bson::JavaScriptCode{std::string(s, n)}); }
  bool symbol(const char* s, size_t n) { return put(bson::Symbol{std::string(s, n)}); }
  bool undefined() { return put(bson::Undefined{}); }
  bool document_bytes(const std::vector<uint8_t>& bytes) {
    // The tree needs real values, so the bytes are decoded here, and malformed ones turn into a
    // Python error where `ByteSink` would copy them.
    auto doc = bson::decode(bytes);
    if (!doc) return encode_error(doc.error().what().c_str());
    return put(bson::Value(std::move(*doc)));
  }
  bool db_pointer(const char* ns, size_t n, const uint8_t* oid) {
    bson::DbPointer pointer;
    pointer.ns.assign(ns, n);
    std::memcpy(pointer.id.bytes.data(), oid, 12);
    return put(std::move(pointer));
  }
  // The scope is built as a document frame that carries the code.
  std::optional<size_t> begin_code_scope(const char* s, size_t n) {
    stack_.push_back(Frame{std::move(key_), bson::Value(bson::Document{}), std::string(s, n)});
    // The mark has no use in this sink, as the open container is the top of `stack_`; 0 just
    // satisfies the shared interface.
    return 0;
  }
  bool end_code_scope(size_t) {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    // Restores the key under which the value began, since the scope's own fields have overwritten
    // `key_`. `put` then files the value in the parent under it.
    key_ = std::move(frame.key);
    return put(bson::JavaScriptCodeWithScope{std::move(*frame.code),
                                             std::move(frame.container.as<bson::Document>())});
  }
  bool binary(uint8_t subtype, const char* data, Py_ssize_t size) {
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    return put(bson::Binary{subtype, std::vector<uint8_t>(p, p + size)});
  }
  bool regex(const char* pattern, size_t pn, const char* options, size_t on) {
    return put(bson::Regex{std::string(pattern, pn), std::string(options, on)});
  }

  size_t begin_container(bson::Kind k) {
    // The key moves into the frame because the children reuse `key_`. For {"a": {"b": 1}} the
    // inner frame keeps "a" while `key_` becomes "b".
    stack_.push_back(Frame{std::move(key_), k == bson::Kind::Document
                                                ? bson::Value(bson::Document{})
                                                : bson::Value(bson::Array{})});
    return 0;
  }
  bool end_container(size_t) {
    // The frame is popped before `put`, so that the finished container lands in its parent, or in
    // `root_` if it was the outermost.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(frame.key);
    return put(std::move(frame.container));
  }

 private:
  struct Frame {
    std::string key;
    bson::Value container;
    std::optional<std::string> code = std::nullopt;  // set for the scope of code with scope
  };

  // Files a value where the stack says it belongs: with nothing open it becomes the root, in a
  // document it takes `key_`, in an array it goes at the end.
  bool put(bson::Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (auto* doc = stack_.back().container.get_if<bson::Document>()) {
      doc->append(std::move(key_), std::move(v));
    } else {
      stack_.back().container.as<bson::Array>().push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
  std::string key_;
  bson::Value root_;
};

// The buffer to_bson encodes into, kept between calls. A call that starts while another is
// still using it (Python code run by a conversion may encode too) takes a buffer of its own.
struct Scratch {
  // Its size is not cut back after a call, so it stays at the longest document written since the
  // memory was last released.
  std::vector<uint8_t> bytes;
  bool in_use = false;
};
Scratch scratch;

// 16 MiB. A scratch buffer that has grown beyond this is freed after the call, so one huge
// document doesn't hold its memory for good.
constexpr size_t SCRATCH_KEEP_LIMIT = size_t{16} << 20;

// Used while building an error message, so a failure to get the name is cleared and replaced by a
// fixed text. The returned string is a copy made before `name` lets go of the object owning the
// characters.
std::string qualname_or_unknown(PyObject* obj) {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "<unknown>";
  }
  return text;
}

}  // namespace

// Appends one encoded document to `out`. On failure a Python exception is set and `out` is cut
// back to the length it came with, so earlier documents in it survive.
bool encode_py_document(PyObject* dict, std::vector<uint8_t>& out) {
  if (!ensure_datetime_api()) return false;
  const size_t start = out.size();
  ByteSink sink(out, start);
  Encoder<ByteSink> encoder(sink);
  const size_t mark = sink.begin_root();
  const bool ok = encoder.dict_fields(dict, 1) && sink.end_container(mark);
  out.resize(ok ? sink.size() : start);
  return ok;
}

PyObject* encode_bson_document(PyObject* dict) {
  if (!ensure_datetime_api()) return nullptr;
  std::vector<uint8_t> own;
  // Must be read before `in_use` is set below: a nested call sees true, works in `own`, and at its
  // end leaves the flag to the outer call.
  const bool shared = !scratch.in_use;
  std::vector<uint8_t>& buf = shared ? scratch.bytes : own;
  if (shared) scratch.in_use = true;
  ByteSink sink(buf, 0);
  Encoder<ByteSink> encoder(sink);
  const size_t mark = sink.begin_root();
  PyObject* result = nullptr;
  if (encoder.dict_fields(dict, 1) && sink.end_container(mark)) {
    // The length comes from the sink, as `buf.size()` may still include the tail of a longer,
    // earlier document.
    result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buf.data()),
                                       static_cast<Py_ssize_t>(sink.size()));
  }
  if (shared) {
    // Swapping with an empty vector gives the memory back, whereas `clear()` would keep the
    // capacity.
    if (buf.size() > SCRATCH_KEEP_LIMIT) std::vector<uint8_t>().swap(buf);
    scratch.in_use = false;
  }
  return result;
}

Fallible<bson::Value> py_to_bson(PyObject* value) {
  if (!ensure_datetime_api()) return error_set();
  ValueSink sink;
  Encoder<ValueSink> encoder(sink);
  // A value on its own: a dict here is the outermost document.
  if (!encoder.value(value, 0)) return error_set();
  return sink.take();
}

Fallible<bson::Document> py_dict_to_document(PyObject* dict) {
  if (!ensure_datetime_api()) return error_set();
  ValueSink sink;
  Encoder<ValueSink> encoder(sink);
  // Opens the root frame by hand because `dict_fields` is given the fields' dict directly.
  // `end_container` must follow to move the document into `root_`, where `take` finds it.
  sink.begin_root();
  if (!encoder.dict_fields(dict, 1)) return error_set();
  sink.end_container(0);
  return std::move(sink.take().as<bson::Document>());
}

Fallible<bson::Array> py_list_to_bson_array(PyObject* list) {
  // Checked first because the result is taken as an array below, which holds only for a list.
  NB_TRY(expect_list(list));
  bson::Value v = NB_TRY(py_to_bson(list));
  return std::move(v.as<bson::Array>());
}

Fallible<bson::Document> py_mapping_to_document(PyObject* obj) {
  // A dict, or an instance of a subclass, skips the `items()` call and is read directly.
  if (PyDict_Check(obj)) return py_dict_to_document(obj);
  PyRef items = PyRef::steal(PyObject_CallMethod(obj, "items", nullptr));
  if (!items) {
    // Whatever `items` raised is dropped in favour of the TypeError below.
    PyErr_Clear();
    const std::string name = qualname_or_unknown(obj);
    PyErr_Format(PyExc_TypeError, "Expected a dict-like object with .items(), got %s",
                 name.c_str());
    return error_set();
  }
  PyRef iter = NB_TRY(checked(PyObject_GetIter(items.get())));
  PyRef zero = NB_TRY(checked(PyLong_FromLong(0)));
  PyRef one = NB_TRY(checked(PyLong_FromLong(1)));
  bson::Document doc;
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
    // Key and value are fetched by index 0 and 1 through the general item protocol, so a pair may
    // be a list or another indexable object and need not be a tuple.
    PyRef key = NB_TRY(checked(PyObject_GetItem(item.get(), zero.get())));
    if (!PyUnicode_Check(key.get())) {
      PyErr_Format(PyExc_TypeError, "documents must have only str keys, key was of type '%s'",
                   Py_TYPE(key.get())->tp_name);
      return error_set();
    }
    // `k` is a view, so `key` has to stay alive until `doc.set` has run.
    const std::string_view k = NB_TRY(to_str(key.get()));
    PyRef value = NB_TRY(checked(PyObject_GetItem(item.get(), one.get())));
    doc.set(k, NB_TRY(py_to_bson(value.get())));
  }
  // `PyIter_Next` returns null both at the end and on an error, and the pending exception is what
  // tells them apart.
  if (PyErr_Occurred()) return error_set();
  return doc;
}

// `list` must already be known to be a list, as the `PyList_GET_` macros don't check. The size is
// read again on each pass because a stage's `items()` can run Python code that shortens the list.
Fallible<std::vector<bson::Document>> pipeline_from_py_list(PyObject* list) {
  std::vector<bson::Document> stages;
  for (Py_ssize_t n = 0; n < PyList_GET_SIZE(list); ++n) {
    PyRef stage = PyRef::borrow(PyList_GET_ITEM(list, n));
    bson::Document doc = NB_TRY(py_mapping_to_document(stage.get()));
    if (doc.empty()) {
      PyErr_Format(PyExc_ValueError, "Pipeline stage %zd is an empty document", n);
      return error_set();
    }
    const std::string& first = doc.at(0).key;
    // Just the first key is tested for the `$`; the others are gathered for the message alone.
    if (first.empty() || first[0] != '$') {
      std::string all = "[";
      for (size_t i = 0; i < doc.size(); ++i) {
        if (i > 0) all += ", ";
        all += bson::quote_text(doc.at(i).key);
      }
      all += "]";
      const std::string quoted = bson::quote_text(first);
      PyErr_Format(PyExc_ValueError,
                   "Pipeline stage %zd has invalid operator key %s (expected a $-prefixed "
                   "operator like $match, $group, etc.). All keys: %s",
                   n, quoted.c_str(), all.c_str());
      return error_set();
    }
    stages.push_back(std::move(doc));
  }
  return stages;
}

// Makes a shallow copy: the result is a new plain dict, even for a subclass, whose keys and values
// are the same objects as in the source. On failure it returns null with the exception set, and
// the partial copy is released.
PyObject* copy_py_dict(PyObject* dict) {
  PyRef copy = PyRef::steal(PyDict_New());
  if (!copy) return nullptr;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (PyDict_SetItem(copy.get(), key, value) < 0) return nullptr;
  }
  return copy.release();
}

}  // namespace nimbat::py

// Python values <-> BSON: the conversions every Python-facing path of the module goes through.
//
// Python to BSON is a fixed ladder of type tests; the first that matches decides:
//   None -> Null; bool -> Boolean; bson.Int64 -> Int64; int -> Int32 when it fits, else Int64
//   (else OverflowError); float -> Double; str -> "$MinKey"/"$MaxKey" give MinKey/MaxKey, other
//   texts String; ObjectId -> ObjectId; bson.Decimal128 (16-byte `bid`) -> Decimal128;
//   bson.Regex -> Regex (str flags only); uuid.UUID -> Binary subtype 4; bson.Binary -> Binary
//   with its subtype; bytes -> Binary subtype 0; re.Pattern -> Regex with "imsx" options;
//   dict -> Document; list, tuple -> Array; bson.Timestamp -> Timestamp; datetime -> DateTime
//   (aware: moved to UTC; naive: local time; truncated to milliseconds); a class named
//   "ObjectId" whose str() is 24 hex digits -> ObjectId; anything else -> one UserWarning and
//   String of str(value).
// Under the key "_id" a str of 24 hexadecimal digits (either case) becomes an ObjectId and any
// other str stays a String, at every nesting level. Dict keys must be str.
//
// BSON to Python: Double float, String str, Document dict, Array list, Boolean bool, Null None,
// Regex re.compile(pattern, flags), Int32/Int64 int, Timestamp {"t": time, "i": increment},
// Binary bytes (subtype dropped), ObjectId ObjectId, DateTime aware UTC datetime, code str,
// Symbol 'Symbol("...")', Decimal128 its text, Undefined "undefined", MinKey "MinKey", MaxKey
// "MaxKey", DbPointer "DbPointer(ns, <hex id>)".
//
// Wire values. A MongoDB driver reads back what it wrote, so the wire server cannot use the
// conversions above, which lose kinds. While a WireValues scope is open on a thread, that
// thread's BSON to Python conversions (both readers) give objects that the Python to BSON ladder
// turns back into the same BSON: Int64 bson.Int64 (a stored Int64 is answered as one, whatever
// its value); Decimal128 bson.Decimal128; Timestamp
// bson.Timestamp; Binary of a subtype other than 0 bson.Binary with that subtype; code bson.Code,
// with its scope as a dict when it has one; MinKey, MaxKey bson.MinKey, bson.MaxKey;
// RegularExpression bson.Regex whose flags are the options text (never compiled, so any pattern
// the server's regex engine takes is kept); DateTime an aware UTC datetime, or bson.DatetimeMS
// outside datetime's years 1..9999; Symbol, Undefined and DbPointer a BsonValue holding the value.
// The ladder, in turn, keeps every str a String (the "$MinKey"/"$MaxKey" texts and 24-hex `_id`
// texts are not turned into other kinds) and writes bson.Code, bson.MinKey, bson.MaxKey,
// bson.DatetimeMS and BsonValue as their kinds. Without `bson` a kind falls back to the
// conversion above. Outside a scope nothing changes.
//
// The byte paths go straight between Python objects and BSON bytes without a Value tree. All
// functions need the GIL; failures are Python exceptions (nullptr / false / PyErrorSet).
// Nesting is limited to bson::MAX_NESTING_DEPTH levels and by the interpreter's recursion limit.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <vector>

#include "bindings/kit/ref.h"
#include "bson/value.h"

namespace nimbat::py {

// ---- wire values --------------------------------------------------------------------------------

// Opens one scope of the wire values mode on this thread for its lifetime (scopes nest): the
// handling of one wire command, or a decoding of wire documents outside one.
class WireValues {
 public:
  WireValues();
  ~WireValues();
  WireValues(const WireValues&) = delete;
  WireValues& operator=(const WireValues&) = delete;

 private:
  bool previous_;
};

bool wire_values_active();

// BsonValue: an immutable holder of a Symbol, Undefined or DbPointer value, which Python has no
// class for. Instances compare equal and hash alike when their values are the same.
PyTypeObject* bson_value_type();
// The value an instance holds, or null when `obj` is not a BsonValue.
const bson::Value* bson_value_of(PyObject* obj);

// ---- documents kept as their encoding -----------------------------------------------------------

// RawDocument: one document kept as its BSON, for a wire reply that hands out stored documents as
// they are. The encoder writes its bytes in place of a document, so such a reply costs no Python
// object per field; nothing else reads it. Only the command handlers of the wire server make
// them, inside a RawReplies scope, where the reply is encoded as soon as the command returns.
PyTypeObject* raw_document_type();
// A new RawDocument holding `bytes` (one whole document), or nullptr with an exception set.
PyObject* new_raw_document(std::vector<uint8_t> bytes);
// The bytes an instance holds, or null when `obj` is not a RawDocument.
const std::vector<uint8_t>* raw_document_bytes(PyObject* obj);

// A RawDocument as the normalised dict a reply would have held instead (new reference); any
// other object as it is.
PyObject* raw_document_as_dict(PyObject* obj);

// `doc` as a RawDocument when `raw` (and it can be encoded), else as a new dict.
PyObject* reply_document(const bson::Document& doc, bool raw);

// Opens one scope on this thread for its lifetime (scopes nest) in which a command's reply goes
// straight to the wire encoder: its result documents may be RawDocuments. A command run from
// Python (whose caller reads the reply's documents) has none.
class RawReplies {
 public:
  RawReplies();
  ~RawReplies();
  RawReplies(const RawReplies&) = delete;
  RawReplies& operator=(const RawReplies&) = delete;

  // The bytes of the RawDocuments made in this scope (and not in an inner one): room the reply's
  // encoding is given at once, instead of growing through copies of what it holds so far.
  size_t document_bytes() const { return bytes_; }

 private:
  friend PyObject* new_raw_document(std::vector<uint8_t> bytes);
  RawReplies* previous_;
  size_t bytes_ = 0;
};

bool raw_replies_active();

// ---- Python <-> BSON bytes --------------------------------------------------------------------

// Appends the encoding of a dict (or subclass) to `out`; on failure `out` is left as it was.
// Errors: the conversion's own (TypeError for a non-str key, OverflowError, ...) or ValueError
// "BSON encode error: {}".
bool encode_py_document(PyObject* dict, std::vector<uint8_t>& out);

// The encoding of a dict as a new bytes object.
PyObject* encode_bson_document(PyObject* dict);

// Reads the document starting at *offset in data[0..len) into a new dict and advances *offset
// past it. ValueError "BSON truncated: ...", "BSON document length {} is too small" or
// "BSON decode error: {}"; conversion errors (re.compile, dates out of range) pass through.
PyObject* decode_bson_at(const uint8_t* data, size_t len, size_t* offset);

// A new dict from bytes that start with one document (bytes after it are ignored).
inline PyObject* decode_bson_document(std::span<const uint8_t> bytes) {
  size_t offset = 0;
  return decode_bson_at(bytes.data(), bytes.size(), &offset);
}

// ---- Python <-> bson::Value -------------------------------------------------------------------

Fallible<bson::Value> py_to_bson(PyObject* value);
Fallible<bson::Document> py_dict_to_document(PyObject* dict);
Fallible<bson::Array> py_list_to_bson_array(PyObject* list);
// A dict as py_dict_to_document; any other object through its items() (no _id rule there), a
// repeated key replacing the earlier value in place. TypeError "Expected a dict-like object
// with .items(), got {}" when items() cannot be called.
Fallible<bson::Document> py_mapping_to_document(PyObject* obj);

PyObject* bson_to_py(const bson::Value& value);
PyObject* document_to_py_dict(const bson::Document& doc);
// A new list of new dicts, in order.
PyObject* documents_to_py_list(const std::vector<bson::Document>& docs);

// A list of aggregation stages: each through py_mapping_to_document, non-empty, its first key
// beginning with "$" (ValueError "Pipeline stage {} is an empty document" / "... has invalid
// operator key ...").
Fallible<std::vector<bson::Document>> pipeline_from_py_list(PyObject* list);

// A new dict holding the same key and value objects in the same order.
PyObject* copy_py_dict(PyObject* dict);

}  // namespace nimbat::py

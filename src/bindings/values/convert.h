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

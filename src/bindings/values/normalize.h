// Swapping identifier and value classes with PyMongo's `bson` on the way in and out.
//
// Normalisation (depth-limited to 100 levels, needs `bson`): inbound turns bson.ObjectId into
// ObjectId, bson.Decimal128 into float and bson.Regex into {"$regex", "$options"}; outbound turns
// ObjectId, and 24-hex texts under "_id" (not under the wire values mode of convert.h, where a
// text is a String a driver sent), into bson.ObjectId. Swapping (to/from PyMongo, no depth
// limit beyond the interpreter's recursion limit, works without `bson`) touches identifiers only.
// Every routine builds new dicts and lists and leaves its argument untouched; "dict" and "list"
// include subclasses, every other value (tuples included) passes through as it is.
#pragma once

#include <Python.h>

namespace nimbat::py {

inline constexpr int MAX_NORMALIZE_DEPTH = 100;

// All return a new reference, or nullptr with an exception set.
PyObject* normalize_inbound_value(PyObject* doc);
PyObject* normalize_outbound_doc(PyObject* doc);
PyObject* normalize_outbound_doc_list(PyObject* docs);  // docs: a list (or subclass)
// The same for the documents a wire reply returns: these reach as deep as a stored document may,
// so that whatever a client could store it can read back.
PyObject* normalize_outbound_reply_doc(PyObject* doc);
PyObject* normalize_outbound_reply_docs(PyObject* docs);
PyObject* to_pymongo_value(PyObject* value);
PyObject* from_pymongo_value(PyObject* value);

}  // namespace nimbat::py

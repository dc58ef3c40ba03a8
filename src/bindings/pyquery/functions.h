// Bodies of the module functions of the Python-side query values (shape: see kit/entry.h). Their
// names, signatures and docstrings are in the registry's query and storage-layer tables.
#pragma once

#include "bindings/kit/entry.h"

namespace nimbat::py {

PyObject* resolve_expr_body(PyObject* module, Args& args);      // (doc, expr)
PyObject* apply_projection_body(PyObject* module, Args& args);  // (doc, fields)

PyObject* sortable_encode_body(PyObject* module, Args& args);          // (value)
PyObject* invert_encoded_body(PyObject* module, Args& args);           // (s)
PyObject* encode_index_key_body(PyObject* module, Args& args);         // (field_values, doc_id,
                                                                       //  directions)
PyObject* encode_index_key_prefix_body(PyObject* module, Args& args);  // (field_values,
                                                                       //  directions)
PyObject* validate_document_body(PyObject* module, Args& args);        // (doc, schema)

PyObject* rs_tokenize_body(PyObject* module, Args& args);     // (text)
PyObject* rs_hash_value_body(PyObject* module, Args& args);   // (value)
PyObject* rs_flatten_doc_body(PyObject* module, Args& args);  // (doc)

}  // namespace nimbat::py

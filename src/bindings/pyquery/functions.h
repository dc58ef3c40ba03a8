// Bodies of the module functions of the Python-side query values (shape: see kit/entry.h). Their
// names, signatures and docstrings are in the registry's query and storage-layer tables.
#pragma once

#include "bindings/kit/entry.h"

namespace nimbat::py {

PyObject* compile_query_body(PyObject* module, Args& args);     // (query)
PyObject* resolve_expr_body(PyObject* module, Args& args);      // (doc, expr)
PyObject* apply_projection_body(PyObject* module, Args& args);  // (doc, fields)
PyObject* apply_update_body(PyObject* module,
                            Args& args);  // (doc, update, *, array_filters, query)
// apply_update(doc, update) with a dict `doc` and no keyword arguments.
PyObject* apply_update_plain(PyObject* doc, PyObject* update);

// The CompiledQuery class.
PyTypeObject* compiled_query_type();

// The keyword arguments `array_filters` (None or a list) and `query` (None or a dict) of the
// update functions, at parameters `array_filters` and `query` (borrowed; None when omitted);
// TypeError naming the argument otherwise.
struct UpdateOptions {
  PyObject* array_filters;
  PyObject* query;
};
Fallible<UpdateOptions> update_options(const Args& args, size_t array_filters, size_t query);

// The storage-layer fast paths.
PyObject* scan_and_filter_body(PyObject* module, Args& args);        // (cursor, query)
PyObject* scan_and_filter_batch_body(PyObject* module, Args& args);  // (py_cursor, query,
                                                                     //  batch_size=100)
PyObject* batch_insert_body(PyObject* module, Args& args);           // (cursor, docs)
PyObject* batch_update_body(PyObject* module, Args& args);    // (cursor, docs, update_spec, *,
                                                              //  array_filters, query)
PyObject* cursor_get_doc_body(PyObject* module, Args& args);  // (raw_value)
PyObject* doc_to_bson_body(PyObject* module, Args& args);     // (doc)
PyObject* match_doc_body(PyObject* module, Args& args);       // (doc, query)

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

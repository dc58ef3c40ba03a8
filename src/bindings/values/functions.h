// Bodies of the module functions of the values area (shape: see kit/entry.h). Their names,
// signatures and docstrings are in the registry's values table.
#pragma once

#include "bindings/kit/entry.h"

namespace nimbat::py {

PyObject* get_value_body(PyObject* module, Args& args);                // (doc, key)
PyObject* field_exists_body(PyObject* module, Args& args);             // (doc, key)
PyObject* set_value_body(PyObject* module, Args& args);                // (doc, key, value)
PyObject* unset_value_body(PyObject* module, Args& args);              // (doc, key)
PyObject* to_bson_body(PyObject* module, Args& args);                  // (doc)
PyObject* from_bson_body(PyObject* module, Args& args);                // (raw)
PyObject* normalize_inbound_body(PyObject* module, Args& args);        // (doc)
PyObject* normalize_outbound_body(PyObject* module, Args& args);       // (doc)
PyObject* normalize_outbound_docs_body(PyObject* module, Args& args);  // (docs)
PyObject* to_pymongo_body(PyObject* module, Args& args);               // (value)
PyObject* from_pymongo_body(PyObject* module, Args& args);             // (value)

}  // namespace nimbat::py
